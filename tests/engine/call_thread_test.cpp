// The call thread on the fake stack: batches, the stack's creation and its
// failures, the quit command and the exit steps, and the two log paths.
#include <string.h>

#include <future>
#include <thread>

#include "engine_harness.h"

using call_thread_test = engine_test;

TEST_F(call_thread_test, each_failing_creation_step_answers_3_and_the_next_start_retries) {
    // The four stack calls at which creation can fail; each round makes one of them return an
    // error.
    const char *steps[] = {"create", "init", "transport_create_tls", "start"};
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "ua");
    int64_t token = 100;
    for (const char *step : steps) {
        fake_stack::reset();
        fake_stack::fail(step, STACK_EINVALIDOP);
        size_t before = rec.of("done").size();
        zorv_sip_start(token, "u", "p", "d", 5061, nullptr, 0, 0);
        // Each start answers through on_done, so waiting for one more done keeps the rounds apart.
        ASSERT_TRUE(rec.wait_count("done", before + 1)) << step;

        std::vector<reported> events = rec.events();
        ASSERT_GE(events.size(), 2u);
        // The error log line must come right before the answer: the log is reported first, then
        // done with result 3.
        const reported &log = events[events.size() - 2];
        const reported &done = events.back();
        EXPECT_EQ(log.kind, "log");
        EXPECT_EQ(log.level, 1);
        EXPECT_EQ(log.text, "PJSIP start mislukt: fake error " + std::to_string(STACK_EINVALIDOP));
        EXPECT_EQ(done.token, token);
        EXPECT_EQ(done.result, 3);
        EXPECT_EQ(done.detail, "PJSIP start niet");
        // Every creation starts from the beginning and ends in a destroy.
        std::vector<std::string> calls = fake_stack::calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "create") << step;
        EXPECT_EQ(calls.back(), "destroy") << step;
        // Creation stops before set_no_snd_dev, the step the harness takes as its sign that
        // creation got past the stack's start.
        EXPECT_EQ(fake_stack::count("set_no_snd_dev"), 0);
        // No transport id is left behind, even in the round where the transport was made before
        // start failed.
        EXPECT_EQ(sip_engine.transport_id, -1);
        ++token;
    }
    fake_stack::reset();
    zorv_sip_start(token, "u", "p", "d", 5061, nullptr, 0, 0);
    // A failed creation does not count as created, so the next start runs the whole creation
    // again.
    EXPECT_TRUE(fake_stack::wait_for("set_no_snd_dev")) << "a later start creates the stack";
}

TEST_F(call_thread_test, creation_configures_the_stack_and_logs_its_version) {
    zorv_sip_callbacks cb = rec.callbacks();
    // The user agent given to init goes into the stack's configuration and is appended to the
    // start log line.
    zorv_sip_init(&cb, "Quillane (pc)");
    const char ca[] = "-----BEGIN CERTIFICATE-----";
    // sizeof ca - 1 leaves out the terminating zero: 27 bytes, the ca=27 expected in the transport
    // line.
    zorv_sip_start(1, "1001", "pw", "pbx.test", 5061, ca, sizeof ca - 1, 0);
    // Waits for the start log line, which is reported once creation has finished.
    ASSERT_TRUE(rec.wait([](const std::vector<reported> &events) {
        for (const reported &r : events)
            if (r.kind == "log" && r.text.find("gestart") != std::string::npos)
                return true;
        return false;
    }));
    std::vector<reported> logs = rec.of("log");
    EXPECT_EQ(logs.back().level, 3);
    EXPECT_EQ(logs.back().text, "ZorvSip PJSIP fake-1.0 gestart, Quillane (pc)");

    std::vector<std::string> calls = fake_stack::calls();
    // The expected order: init, TLS transport, start, no sound device, the codec priorities, then
    // the ringback generator added to the conference; only this prefix is compared and later calls
    // may follow.
    std::vector<std::string> want = {
        "create",
        "init level=3 console=3 vad_off=1 ec=200 close=-1",
        "transport_create_tls port=0 proto=48 verify=1 ca=27",
        "start",
        "set_no_snd_dev",
        "enum_codecs",
        "codec_set_priority speex/16000/1 0",
        "codec_set_priority PCMU/8000/1 253",
        "codec_set_priority G722/16000/1 255",
        "codec_set_priority PCMA/8000/1 254",
        "codec_set_priority L16 0",
        "codec_set_priority GSM/8000/1 0",
        "tonegen_create ringback 16000 1 320 16 1",
        "conf_add_port",
    };
    ASSERT_GE(calls.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want.size()), want);
    EXPECT_EQ(fake_stack::ca_bundle(), ca);
    EXPECT_EQ(std::string(fake_stack::config().user_agent), "Quillane (pc)");
    // The stack is asked for no threads of its own, so its work runs in the call thread's polls.
    EXPECT_EQ(fake_stack::config().thread_cnt, 0u);
    // 7 is the transport id the fake stack hands out.
    EXPECT_EQ(sip_engine.transport_id, 7);
    EXPECT_EQ(sip_engine.started, 1);
    // The stack's first lines went out before the engine's writer existed.
    EXPECT_FALSE(fake_stack::plain_lines().empty());
}

TEST_F(call_thread_test, verbose_asks_for_level_5_and_only_the_first_start_counts) {
    // verbose 1 raises both the log level and the console level from 3 to 5.
    start_engine(1, 1);
    EXPECT_EQ(fake_stack::log_config().level, 5u);
    EXPECT_EQ(fake_stack::log_config().console_level, 5u);
    fake_stack::reset();
    zorv_sip_start(2, "u", "p", "d", 5061, nullptr, 0, 0);
    // Two empty runs let the second start's command be taken and run before the count is read.
    on_call_thread([] {});
    on_call_thread([] {});
    EXPECT_EQ(fake_stack::count("create"), 0) << "the stack is created once";
}

TEST_F(call_thread_test, the_codec_enumeration_failing_changes_no_priority) {
    // Both failures are tolerated: no codec priority is set and the tone generator stays null.
    fake_stack::fail("enum_codecs", STACK_ENOMEM);
    fake_stack::fail("tonegen_create", STACK_ENOMEM);
    start_engine();
    EXPECT_EQ(fake_stack::count("codec_set_priority"), 0);
    EXPECT_EQ(sip_engine.started, 1) << "neither failure fails the creation";
    EXPECT_EQ(sip_engine.tonegen, nullptr);
    // A successful creation by itself sends no done.
    EXPECT_EQ(rec.of("done").size(), 0u);
}

TEST_F(call_thread_test, commands_after_quit_in_its_batch_run_and_later_ones_never) {
    // The first answer holds the call thread inside its callback while the
    // next commands are queued, so that they arrive as one batch.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // after runs on the call thread: for token 1 it blocks that thread until release, and for
    // token 2 it queues token 4 from inside the callback, a start that must never run.
    rec.after = [&](const reported &r) {
        if (r.kind == "done" && r.token == 1)
            released.wait();
        if (r.kind == "done" && r.token == 2)
            zorv_sip_start(4, "u", "p", "d", 5061, nullptr, 0, 0); // queued from a callback
    };
    // Every start fails at create, so each answers quickly and no stack is left to take down.
    fake_stack::fail("create", STACK_EINVALIDOP);
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "ua");
    zorv_sip_start(1, "u", "p", "d", 5061, nullptr, 0, 0);
    // The call thread is now held inside token 1's callback, so later commands pile up in the
    // queue.
    ASSERT_TRUE(rec.wait_count("done", 1));

    zorv_sip_start(2, "u", "p", "d", 5061, nullptr, 0, 0);
    // shutdown runs on its own thread because it waits for the call thread, which is still held.
    std::thread quitter([] { zorv_sip_shutdown(); });
    // The quit is queued once shutdown runs; then one more start follows it.
    while (true) {
        // The tail is read under queue_lock because the quitter thread is appending to the queue.
        pthread_mutex_lock(&sip_engine.queue_lock);
        bool quit_queued = sip_engine.queue_tail && sip_engine.queue_tail->type == CMD_QUIT;
        pthread_mutex_unlock(&sip_engine.queue_lock);
        if (quit_queued)
            break;
        std::this_thread::yield();
    }
    // Queued after the quit but taken in the same batch, since the held call thread takes the
    // queue only once released.
    zorv_sip_start(3, "u", "p", "d", 5061, nullptr, 0, 0);
    release.set_value();
    quitter.join();

    std::vector<int64_t> tokens;
    for (const reported &r : rec.of("done"))
        tokens.push_back(r.token);
    // Tokens 2 and 3 ran in the batch that held the quit; token 4, queued during token 2's
    // callback, fell after that batch and never ran.
    EXPECT_EQ(tokens, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_FALSE(sip_engine.running);
}

TEST_F(call_thread_test, quit_during_a_call_hangs_up_with_603_before_the_stack_goes) {
    start_engine();
    on_call_thread([] {
        // Puts in place what a running call and account would leave, plus a start still waiting
        // for its answer.
        sip_engine.current_call = new_call(3, 1, 5, "c42");
        sip_engine.acc_id = 0;
        strcpy(sip_engine.password, "secret");
        strcpy(sip_engine.user, "1001");
        strcpy(sip_engine.domain, "pbx.test");
        sip_engine.port = 5061;
        sip_engine.start_pending = 1;
    });
    fake_stack::reset();
    // The stack reports the end inside the hang-up, as the real one does.
    fake_stack::on_hangup(
        [] { finish_call(sip_engine.current_call, sip_engine.current_call->local_reason, ""); });
    zorv_sip_shutdown();

    std::vector<std::string> calls = fake_stack::calls();
    // The hang-up with 603 comes first, then the account is deleted, then the stack destroyed; the
    // tone stop calls are filtered out of the comparison.
    std::vector<std::string> want = {"call_hangup 5 603", "acc_del 0", "destroy"};
    std::vector<std::string> got;
    for (const std::string &c : calls)
        if (c != "conf_disconnect 1 0" && c != "tonegen_stop")
            got.push_back(c);
    EXPECT_EQ(got, want);

    std::vector<reported> events = rec.events();
    std::vector<std::string> kinds;
    for (const reported &r : events)
        if (r.kind != "log")
            kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"state", "ended"}))
        << "no done for the pending start";
    EXPECT_EQ(rec.of("state").back().state.phase, 0);
    // The reason comes from the local_reason the quit's hang-up stored on the call.
    EXPECT_EQ(rec.of("ended").back().reason, "hangup");
    EXPECT_EQ(rec.of("ended").back().id, "c42");

    char zero[256] = {};
    // The first 256 bytes of the password are checked, not only its first byte.
    EXPECT_EQ(memcmp(sip_engine.password, zero, sizeof zero), 0);
    EXPECT_EQ(sip_engine.user[0], 0);
    EXPECT_EQ(sip_engine.domain[0], 0);
    EXPECT_EQ(sip_engine.port, 0);
    // The ended call kept in last_call is released on exit.
    EXPECT_EQ(sip_engine.last_call, nullptr);
    EXPECT_EQ(sip_engine.started, 0);
}

TEST_F(call_thread_test, quit_before_any_start_only_wipes_and_a_second_shutdown_returns) {
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "ua");
    // While the engine runs, a second init keeps the first user agent.
    zorv_sip_init(&cb, "other"); // ignored while running
    EXPECT_STREQ(sip_engine.user_agent, "ua");
    zorv_sip_shutdown();
    // The second shutdown returns at once.
    zorv_sip_shutdown();
    // With no start run, quit touches no stack and reports nothing.
    EXPECT_TRUE(fake_stack::calls().empty());
    EXPECT_TRUE(rec.events().empty());

    // The call thread runs once per process: a new one ends at once.
    zorv_sip_init(&cb, "ua");
    zorv_sip_start(1, "u", "p", "d", 5061, nullptr, 0, 0);
    zorv_sip_shutdown();
    // The second init's start was never taken, so again no stack call and no event.
    EXPECT_TRUE(fake_stack::calls().empty());
    EXPECT_TRUE(rec.events().empty());
}

TEST_F(call_thread_test, an_unknown_command_type_is_only_released) {
    start_engine();
    fake_stack::reset();
    command *cmd = static_cast<command *>(calloc(1, sizeof(command)));
    // 19 is a type the command handling does not know; the command and its text are freed without
    // effect.
    cmd->type = 19;
    cmd->text2 = strdup("x");
    pthread_mutex_lock(&sip_engine.queue_lock);
    // Queued by hand under the lock, as the interface functions would queue it.
    sip_engine.queue_head = sip_engine.queue_tail = cmd;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    on_call_thread([] {});
    on_call_thread([] {});
    // The call thread keeps taking the queue: read it under its lock.
    pthread_mutex_lock(&sip_engine.queue_lock);
    command *left = sip_engine.queue_head;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    // The command was taken and released, so the queue is empty and no done was sent.
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(rec.of("done").size(), 0u);
}

TEST(log_paths, on_pj_log_drops_trailing_line_ends_and_cuts_at_4095) {
    static std::vector<std::pair<int, std::string>> got;
    // Each log test starts from the initial engine with only on_log set, so no call thread takes
    // part.
    sip_engine = initial_engine;
    sip_engine.callbacks.on_log = [](void *, int32_t level, const char *text) {
        got.emplace_back(level, text);
    };
    std::string long_text(5000, 'x');
    // Line ends at the end are dropped and inner ones kept; len bounds the text, so "abc\nrest"
    // with len 4 gives "abc"; a len of 0 or below still reports an empty line; 4095 'y' plus a
    // newline with len 4096 gives the 4095 'y'.
    struct {
        std::string data;
        int len;
        std::string want;
    } cases[] = {
        {"abc\r\n", 5, "abc"},
        {"\r\n\n", 3, ""},
        {"abc", 0, ""},
        {"abc", -4, ""},
        {"a\nb\r\nc\n", 7, "a\nb\r\nc"},
        {"abc\nrest", 4, "abc"},
        {long_text, 5000, std::string(4095, 'x')},
        {std::string(4095, 'y') + "\n", 4096, std::string(4095, 'y')},
        {std::string(4094, 'z') + "\n\n", 4096, std::string(4094, 'z')},
    };
    for (const auto &c : cases) {
        got.clear();
        // Called with the stack's log arguments: level, text and length.
        on_pj_log(4, c.data.data(), c.len);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, 4);
        EXPECT_EQ(got[0].second, c.want) << "len " << c.len;
    }
    sip_engine.callbacks.on_log = nullptr;
    on_pj_log(4, "quiet", 5); // no writer: nothing happens
}

TEST(log_paths, report_error_cuts_at_511_and_reports_level_1) {
    static std::vector<std::pair<int, std::string>> got;
    sip_engine = initial_engine;
    sip_engine.callbacks.on_log = [](void *, int32_t level, const char *text) {
        got.emplace_back(level, text);
    };
    // 600 bytes, so the prefix plus the argument is longer than 511 and is cut.
    std::string long_text(600, 'e');
    struct {
        std::string arg;
        std::string want;
    } cases[] = {
        {"kort", "PJSIP start mislukt: kort"},
        {long_text, ("PJSIP start mislukt: " + long_text).substr(0, 511)},
    };
    for (const auto &c : cases) {
        got.clear();
        // Formats printf-style and always reports at level 1.
        report_error("PJSIP start mislukt: %s", c.arg.c_str());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, 1);
        EXPECT_EQ(got[0].second, c.want);
    }
    // Resets so the engine no longer holds this test's on_log.
    sip_engine = initial_engine;
}
