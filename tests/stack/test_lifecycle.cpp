/* Life cycle, the event loop and the wake-up, texts and the stubs of this
 * stage. */
#include "helpers.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace zorv_test;

namespace {

// Each round runs the full create, init, start, destroy sequence, so the second round only passes
// if destroy resets whatever the first round left behind. The stack_create call runs under
// capture_stdout because no writer is set yet, and its start-up text is expected to reach standard
// output.
TEST(Lifecycle, CreateInitStartDestroyTwiceInOneProcess) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string out = capture_stdout([] { ASSERT_EQ(stack_create(), STACK_SUCCESS); });
        EXPECT_NE(out.find("libre"), std::string::npos) << out;
        stack_log_config lc;
        stack_log_config_default(&lc);
        // Routing the log to LogCapture::writer keeps later lines off standard output. The clear
        // at the end of the test drops what both rounds captured, so the next test starts with an
        // empty capture.
        lc.cb = LogCapture::writer;
        ASSERT_EQ(stack_init(nullptr, &lc, nullptr), STACK_SUCCESS);
        ASSERT_EQ(stack_start(), STACK_SUCCESS);
        // While a stack exists, the loop returns a count of zero or more. The check after destroy
        // expects -1, which is the only sign here that no stack is present.
        EXPECT_GE(stack_handle_events(1), 0);
        EXPECT_EQ(stack_destroy(), STACK_SUCCESS);
        EXPECT_EQ(stack_handle_events(1), -1);
    }
    LogCapture::clear();
}

// Destroy must succeed even with nothing created, and twice in a row. TearDown code can therefore
// call it unconditionally, as Registration::TearDown does.
TEST(Lifecycle, DestroyWithoutCreateSucceeds) {
    EXPECT_EQ(stack_destroy(), STACK_SUCCESS);
    EXPECT_EQ(stack_destroy(), STACK_SUCCESS);
}

TEST(Lifecycle, StepsOutOfOrderFailAndDestroyCleansUp) {
    // Order rules: init and start before create are refused with STACK_EINVALIDOP. After create, a
    // second create and a start before init are refused the same way.
    EXPECT_EQ(stack_init(nullptr, nullptr, nullptr), STACK_EINVALIDOP);
    EXPECT_EQ(stack_start(), STACK_EINVALIDOP);
    capture_stdout([] { ASSERT_EQ(stack_create(), STACK_SUCCESS); });
    EXPECT_EQ(stack_create(), STACK_EINVALIDOP);
    EXPECT_EQ(stack_start(), STACK_EINVALIDOP);

    /* A failed init leaves the stack created; destroy still works. */
    stack_config cfg;
    stack_config_default(&cfg);
    // A thread_cnt of 1 is refused with STACK_ENOTSUP, while the default of 0 (checked in
    // DefaultsAreFilled) is accepted. A media clock_rate of 1234 is refused with STACK_EINVAL,
    // against the default of 16000.
    cfg.thread_cnt = 1;
    EXPECT_EQ(stack_init(&cfg, nullptr, nullptr), STACK_ENOTSUP);
    stack_media_config media;
    stack_media_config_default(&media);
    media.clock_rate = 1234;
    EXPECT_EQ(stack_init(nullptr, nullptr, &media), STACK_EINVAL);
    // Destroy runs under capture_stdout because no writer was installed by the failed inits.
    // Anything it prints therefore stays out of the test output.
    capture_stdout([] { EXPECT_EQ(stack_destroy(), STACK_SUCCESS); });

    /* And the stack comes back afterwards. */
    ScopedStack s;
    EXPECT_TRUE(s.ok());
}

TEST(Lifecycle, DefaultsAreFilled) {
    stack_media_config m;
    // Filling each struct with 0x55 bytes first means every checked field proves the _default call
    // wrote it. For example, an unsigned field left unwritten would read 0x55555555, not 16000.
    memset(&m, 0x55, sizeof m);
    stack_media_config_default(&m);
    EXPECT_EQ(m.clock_rate, 16000u);
    EXPECT_EQ(m.audio_frame_ptime, 20u);
    EXPECT_EQ(m.no_vad, 0);
    EXPECT_EQ(m.snd_auto_close_time, 1);
    stack_log_config l;
    memset(&l, 0x55, sizeof l);
    stack_log_config_default(&l);
    EXPECT_EQ(l.msg_logging, 1);
    EXPECT_EQ(l.level, 5u);
    EXPECT_EQ(l.console_level, 4u);
    EXPECT_EQ(l.cb, nullptr);
    stack_config c;
    memset(&c, 0x55, sizeof c);
    stack_config_default(&c);
    EXPECT_EQ(c.thread_cnt, 0u);
    EXPECT_EQ(c.cb.on_call_state, nullptr);
    // A length below the array size shows the default user_agent is terminated inside its own
    // buffer.
    EXPECT_LT(strlen(c.user_agent), sizeof c.user_agent);
    stack_transport_config t;
    memset(&t, 0x55, sizeof t);
    stack_transport_config_default(&t);
    EXPECT_EQ(t.port, 0u);
    EXPECT_EQ(t.tls_setting.ca_buf, nullptr);
    EXPECT_EQ(t.tls_setting.proto, 0u);
}

TEST(EventLoop, HandleEventsReturnsAfterItsTime) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    auto start = std::chrono::steady_clock::now();
    // A 30 ms wait must come back on its own. A zero timeout must also return a non-negative count
    // rather than block or fail.
    EXPECT_GE(stack_handle_events(30), 0);
    auto took = std::chrono::steady_clock::now() - start;
    /* Generous bound: only that it returned by itself, not how precisely. */
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GE(stack_handle_events(0), 0);
}

TEST(EventLoop, WithNothingToHandleItWaitsItsWholeTime) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    /* A lower bound only: nothing may end the wait early. */
    for (unsigned ms : {1u, 50u, 300u}) {
        SCOPED_TRACE(ms);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(stack_handle_events(ms), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(ms) - std::chrono::milliseconds(1));
    }
}

TEST(EventLoop, WakeupFromAnotherThreadEndsTheWaitEarly) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    // The waker keeps calling stack_wakeup every 5 ms until the main thread sets this flag. It
    // must therefore be set before the join, or the join would never return.
    std::atomic<bool> returned{false};
    std::thread waker([&] {
        /* Keep waking until the loop has returned: the first wake-up may
         * come before the loop is running, which also ends it at once. */
        while (!returned.load()) {
            stack_wakeup();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto start = std::chrono::steady_clock::now();
    // The 60 s timeout is far above the 30 s bound checked below. A return within that bound can
    // only come from a wake-up, and the wake-up is expected to count as one handled event.
    int n = stack_handle_events(60000);
    returned.store(true);
    waker.join();
    EXPECT_GE(n, 1) << "the wake-up counts as an event";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(EventLoop, WakeupWithoutStackIsHarmless) {
    // Wake-ups with no stack, before create and after destroy, must be accepted without effect.
    // Ten thousand wake-ups in a row must still let a 10 ms loop return.
    stack_wakeup(); /* before create */
    {
        ScopedStack s;
        ASSERT_TRUE(s.ok());
        /* Many wake-ups fold into one; the loop still returns. */
        for (int i = 0; i < 10000; ++i)
            stack_wakeup();
        EXPECT_GE(stack_handle_events(10), 0);
    }
    stack_wakeup(); /* after destroy */
    EXPECT_EQ(stack_handle_events(1), -1);
}

// One thread calls stack_wakeup in a tight loop while five stacks are created and destroyed on
// this thread. The wake-up path must therefore tolerate the stack appearing and vanishing between
// its calls. The loop result is deliberately not checked.
TEST(EventLoop, WakeupRacesWithCreateAndDestroy) {
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop.load())
            stack_wakeup();
    });
    for (int i = 0; i < 5; ++i) {
        ScopedStack s;
        ASSERT_TRUE(s.ok());
        stack_handle_events(1);
    }
    stop.store(true);
    waker.join();
}

TEST(EventLoop, StackLivesOnTheThreadThatCreatedIt) {
    /* The engine creates and runs the stack on its own call thread. */
    std::thread call_thread([] {
        ScopedStack s;
        ASSERT_TRUE(s.ok());
        EXPECT_GE(stack_handle_events(5), 0);
    });
    call_thread.join();
}

struct ErrorCase {
    stack_status status;
    const char *text;
};

TEST(Texts, StrerrorTable) {
    // Named statuses map to fixed texts, and STACK_ERRNO_START plus an errno value maps to the C
    // library's strerror text. Anything else reads "Unknown error N", where N is the full status
    // value. The last row only passes if STACK_ERRNO_START is 120000, since 120000 + 99999 =
    // 219999.
    const ErrorCase cases[] = {
        {STACK_SUCCESS, "Success"},
        {STACK_EINVAL, "Invalid argument"},
        {STACK_ENOTFOUND, "Not found"},
        {STACK_EEXISTS, "Object already exists"},
        {STACK_ENOMEM, "Not enough memory"},
        {STACK_EINVALIDOP, "Invalid operation"},
        {STACK_ETOOMANY, "Too many objects"},
        {STACK_ENOTSUP, "Not supported"},
        {STACK_ETLS, "TLS set-up failed"},
        {STACK_EUNKNOWN, "Unknown error"},
        {STACK_ERRNO_START + ECONNREFUSED, strerror(ECONNREFUSED)},
        {STACK_ERRNO_START + EPROTO, strerror(EPROTO)},
        {12345, "Unknown error 12345"},
        {STACK_ERRNO_START + 99999, "Unknown error 219999"},
    };
    for (const ErrorCase &c : cases) {
        char buf[128];
        EXPECT_STREQ(stack_strerror(c.status, buf, sizeof buf), c.text) << c.status;
    }
}

// With an 8-byte buffer, "Invalid operation" is cut to its first 7 characters plus the terminator,
// giving "Invalid". A 1-byte buffer yields an empty string, and a null buffer yields nullptr.
TEST(Texts, StrerrorCutsAndTerminates) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(stack_strerror(STACK_EINVALIDOP, buf, sizeof buf), "Invalid");
    char one[1] = {'x'};
    EXPECT_STREQ(stack_strerror(STACK_EINVAL, one, 1), "");
    EXPECT_EQ(stack_strerror(STACK_EINVAL, nullptr, 0), nullptr);
}

TEST(Texts, VersionIsShortAndNamesLibre) {
    std::string v = stack_version();
    EXPECT_NE(v.find("libre 1."), std::string::npos) << v;
    // The version text must stay under 40 characters.
    EXPECT_LT(v.size(), 40u);
}

// No account or call exists, so every id, including -1 and 99, is reported as STACK_ENOTFOUND.
TEST(Stubs, NoAccountOrCallExistsYet) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    for (int id : {-1, 0, 1, 99}) {
        EXPECT_EQ(stack_acc_del(id), STACK_ENOTFOUND) << id;
        EXPECT_EQ(stack_call_hangup(id, 0, nullptr), STACK_ENOTFOUND) << id;
    }
    EXPECT_EQ(stack_set_no_snd_dev(), STACK_SUCCESS);
}

TEST(Calls, WithoutAnAccountNoCallIsPlacedAndNoCallIsFound) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    stack_call_setting opt;
    stack_call_setting_default(&opt);
    EXPECT_EQ(opt.aud_cnt, 1u);
    EXPECT_EQ(opt.vid_cnt, 0u);
    EXPECT_EQ(opt.flag, 0u);
    // call_id starts at 42 so the next check can show that a failed call_make overwrites it with
    // STACK_INVALID_ID.
    int call_id = 42;
    int user_data = 0;
    EXPECT_EQ(stack_call_make(0, "sip:123@pbx.test", &opt, &user_data, &call_id), STACK_ENOTFOUND);
    EXPECT_EQ(call_id, STACK_INVALID_ID);
    // Account 0 does not exist, yet "sip:123@" yields STACK_EINVALIDHOST and a null URI yields
    // STACK_EINVAL. The URI is therefore checked before the account lookup.
    EXPECT_EQ(stack_call_make(0, "sip:123@", &opt, &user_data, &call_id), STACK_EINVALIDHOST);
    EXPECT_EQ(stack_call_make(0, nullptr, &opt, &user_data, &call_id), STACK_EINVAL);
    stack_call_info info;
    for (int id : {-1, 0, 1}) {
        EXPECT_EQ(stack_call_answer(id, 486, nullptr), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_answer2(id, &opt, 180, nullptr), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_set_hold(id), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_reinvite(id, &opt), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_dial_dtmf(id, "1"), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_xfer(id, "sip:200@pbx.test"), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_set_user_data(id, &user_data), STACK_ENOTFOUND);
        // Unlike the other calls, the user-data getter reports an unknown id by returning nullptr
        // rather than a status.
        EXPECT_EQ(stack_call_get_user_data(id), nullptr);
        EXPECT_EQ(stack_call_hangup(id, 0, nullptr), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_get_info(id, &info), STACK_ENOTFOUND);
    }
}

} // namespace
