// The call commands on the fake stack: refusals of a new call, the number
// filter, the call ids, and answer, decline, hang-up, mute, speaker, hold,
// digits and transfer in each phase.
#include <string.h>

#include "call_test_support.h"

namespace {

using call_commands_test = call_test;

// Builds n digits that cycle 0 to 9, so digits(12) is "012345678901". Every result is a prefix of
// a longer one, which is why digits(100) cut to 63 characters equals digits(63) in the tests that
// check truncation.
std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('0' + i % 10);
    return s;
}

// Runs without the fixture. It resets the engine and the fake stack itself and initialises with
// the recorder's callbacks, but never starts the stack. A call placed in that state must come back
// as exactly one ended event and never reach call_make.
TEST(call_refusal, before_the_stack_is_started_the_call_is_refused_with_the_empty_id) {
    // The engine is reset here and again at the end, so no state from other tests comes in and
    // none from this test goes out.
    sip_engine = initial_engine;
    fake_stack::reset_all();
    recorder rec;
    zorv_sip_callbacks cb = rec.callbacks();
    zorv_sip_init(&cb, "Quillane (pc)");
    zorv_sip_call("", "0201234567");
    // The refusal is reported through the callbacks, so the test waits for the ended event before
    // it shuts down and reads the recorded events.
    ASSERT_TRUE(rec.wait_count("ended", 1));
    zorv_sip_shutdown();
    std::vector<reported> events = rec.events();
    ASSERT_EQ(events.size(), 1u) << "no state event";
    EXPECT_EQ(events[0].id, "");
    EXPECT_EQ(events[0].reason, "failed");
    EXPECT_EQ(events[0].detail, "niet aangemeld");
    // The refusal happens before the stack is asked for anything.
    EXPECT_EQ(fake_stack::count("call_make"), 0);
    sip_engine = initial_engine;
}

// Every refusal must give one ended report that carries the id exactly as passed, publish no
// state, leave any existing call in place and never reach call_make. The 100-character id shows
// that refused ids are not cut, while accepted ids are cut to 63 characters.
TEST_F(call_commands_test, refusals_report_the_id_as_given_and_change_nothing) {
    const std::string long_id(100, 'x');
    const struct {
        const char *what;
        bool no_account;
        bool call_exists;
        std::string id, number, detail;
    } cases[] = {
        {"no account", true, false, "a1", "0201234567", "niet aangemeld"},
        {"a call exists", false, true, long_id, "0201234567", "er loopt al een gesprek"},
        {"letters only", false, false, "a3", "abc def", "geen nummer"},
        {"empty number", false, false, "", "", "geen nummer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Holds the record put in place for the "a call exists" case, so the check below can prove
        // the refused call did not replace it.
        call_record *existing = nullptr;
        if (c.call_exists)
            existing = put_call(3, 0);
        // An acc_id of -1, set on the call thread, makes the "no account" case.
        if (c.no_account)
            on_call_thread([] { sip_engine.acc_id = -1; });
        // Counts taken before the command, so the checks below see only what this case adds.
        size_t states_before = states();
        size_t ends_before = ends().size();
        zorv_sip_call(c.id.c_str(), c.number.c_str());
        // Lets the command posted by zorv_sip_call be handled before anything is checked.
        settle();
        ASSERT_EQ(ends().size(), ends_before + 1);
        // Ended reports are joined as id|reason|detail, so the empty-number case expects
        // "|failed|geen nummer".
        EXPECT_EQ(ends().back(), c.id + "|failed|" + c.detail);
        EXPECT_EQ(states(), states_before);
        EXPECT_EQ(fake_stack::count("call_make"), 0);
        // The existing call, or nullptr when there was none, is still current.
        EXPECT_EQ(sip_engine.current_call, existing);
        // Runs on the call thread. It frees any record the case put in place and restores acc_id
        // to 0, so each case starts from the fixture's state.
        on_call_thread([] {
            free(sip_engine.current_call);
            sip_engine.current_call = nullptr;
            sip_engine.acc_id = 0;
        });
    }
}

// The filter keeps 0-9, '#', '*' and '+', drops every other character and stops at 63 kept
// characters. For example, "+31 (0)20-123.45 67" becomes "+310201234567". In the last case the 'x'
// and '-' are dropped, the 62 digits and the '4' make 63, and the '5' is cut.
TEST_F(call_commands_test, the_number_keeps_digits_hash_star_and_plus_up_to_63) {
    const struct {
        std::string typed, dialled;
    } cases[] = {
        {"+31 (0)20-123.45 67", "+310201234567"},
        {"*#12ab#\t9", "*#12#9"},
        {"tel. 112", "112"},
        {digits(100), digits(63)},
        {"x" + digits(62) + "-45", digits(62) + "4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // Clears the recorded stack calls, so each case sees only its own call_make.
        fake_stack::reset();
        zorv_sip_call("id", c.typed.c_str());
        settle();
        ASSERT_NE(sip_engine.current_call, nullptr);
        // The dialled URI is sip:<filtered>@pbx.test, made on account 0 for audio only.
        EXPECT_EQ(stack_calls("call_make"),
                  std::vector<std::string>{"call_make 0 sip:" + c.dialled +
                                           "@pbx.test aud=1 vid=0 flag=0"});
        // The published state shows the filtered number, not the typed text.
        EXPECT_EQ(rec.of("state").back().state.number, c.dialled);
        // Ending the call frees the slot; without this the next case would be refused because a
        // call exists.
        on_call_thread([] { finish_call(sip_engine.current_call, "hangup", ""); });
    }
}

// Checks the order of steps: the phase-1 state is published before call_make reaches the stack.
TEST_F(call_commands_test, an_accepted_call_is_shown_in_phase_1_before_the_stack_is_asked) {
    fake_stack::reset();
    // 99 is a sentinel. If no phase-1 state is ever published the value stays 99, and the check
    // below fails.
    size_t makes_at_publish = 99;
    // The hook runs for each reported event. When it sees the phase-1 state it records how many
    // call_make calls had been made by then.
    rec.after = [&](const reported &r) {
        if (r.kind == "state" && r.state.phase == 1)
            makes_at_publish = fake_stack::count("call_make");
    };
    const std::string long_id(100, 'i');
    zorv_sip_call(long_id.c_str(), "0201234567");
    settle();
    // Cleared before the local it captures goes out of scope.
    rec.after = nullptr;
    EXPECT_EQ(makes_at_publish, 0u);
    zorv_sip_state s = rec.of("state").back().state;
    EXPECT_EQ(s.phase, 1);
    EXPECT_EQ(s.outgoing, 1);
    // An accepted id is cut to its first 63 characters.
    EXPECT_EQ(std::string(s.id), long_id.substr(0, 63));
    // An outgoing call that is ringing asks for local ringback.
    EXPECT_EQ(s.ringback, 1);
    ASSERT_NE(sip_engine.current_call, nullptr);
    // The fake stack gave stack id 0. The record stores that id, and the stack's user data points
    // back at the record, which links later stack events to this call.
    EXPECT_EQ(sip_engine.current_call->call_id, 0) << "the stack's id was written back";
    EXPECT_EQ(fake_stack::user_data(0), sip_engine.current_call);
    EXPECT_TRUE(ends().empty());
}

// When the id passed is empty, the engine makes one: "c", then the counter in hex, then the
// monotonic clock in milliseconds in hex, with no separators. For example, counter 1 at 4660 ms
// gives "c11234".
TEST_F(call_commands_test, engine_made_ids_carry_the_counter_and_the_monotonic_clock) {
    char hex[32];
    for (unsigned counter = 1; counter <= 2; ++counter) {
        int64_t before = monotonic_ms();
        zorv_sip_call("", "123");
        settle();
        int64_t after = monotonic_ms();
        ASSERT_NE(sip_engine.current_call, nullptr);
        std::string id = sip_engine.current_call->id;
        bool matched = false;
        // The clock may tick while the call is placed, so every millisecond between the two
        // readings is tried.
        for (int64_t ms = before; ms <= after && !matched; ++ms) {
            snprintf(hex, sizeof hex, "c%x%llx", counter, static_cast<unsigned long long>(ms));
            matched = id == hex;
        }
        EXPECT_TRUE(matched) << id;
        on_call_thread([] { finish_call(sip_engine.current_call, "hangup", ""); });
    }
    // Incoming calls draw from the same counter.
    on_call_thread([] { fake_stack::incoming_call(9, "<sip:200@pbx.test>"); });
    ASSERT_NE(sip_engine.current_call, nullptr);
    // The two outgoing calls used counters 1 and 2, so the incoming call's id starts with "c3".
    EXPECT_EQ(std::string(sip_engine.current_call->id).substr(0, 2), "c3");
}

// When call_make fails, the phase-1 state that was already published is followed by phase 0. The
// end carries the caller's id, "failed" and the stack's error text. The record moves to last_call
// with call_id -1, since the stack never gave it an id.
TEST_F(call_commands_test, a_call_the_stack_refuses_ends_as_failed_with_the_record_id) {
    fake_stack::fail("call_make", STACK_EINVALIDOP);
    zorv_sip_call("my-id", "123");
    settle();
    std::vector<reported> st = rec.of("state");
    ASSERT_GE(st.size(), 2u);
    // The second-to-last state is the phase-1 one published before the stack was asked.
    EXPECT_EQ(st[st.size() - 2].state.phase, 1);
    EXPECT_EQ(st.back().state.phase, 0);
    EXPECT_EQ(ends(), std::vector<std::string>{"my-id|failed|fake error " +
                                               std::to_string(STACK_EINVALIDOP)});
    EXPECT_EQ(sip_engine.current_call, nullptr);
    ASSERT_NE(sip_engine.last_call, nullptr);
    EXPECT_EQ(sip_engine.last_call->call_id, -1);
    // A later call is not refused.
    fake_stack::fail("call_make", STACK_SUCCESS);
    // Proves the failed call left the slot free.
    zorv_sip_call("next", "123");
    settle();
    EXPECT_NE(sip_engine.current_call, nullptr);
}

TEST_F(call_commands_test, a_call_and_a_hangup_in_one_batch_end_the_new_call) {
    // Both commands are posted from the call thread in one run. The hang-up still finds the new
    // call and hangs up stack id 0 with code 0.
    on_call_thread([] {
        zorv_sip_call("b", "123");
        zorv_sip_hangup();
    });
    settle();
    EXPECT_EQ(stack_calls("call_hangup"), std::vector<std::string>{"call_hangup 0 0"});
    // The record stays current because the fake stack reports no disconnect here; only
    // local_reason is set.
    ASSERT_NE(sip_engine.current_call, nullptr);
    EXPECT_STREQ(sip_engine.current_call->local_reason, "hangup");
}

// Each phase is tried with each command. Answer acts only in phase 2, with 200. Decline acts only
// in phase 2, with 486, and marks the call "declined". Hang-up acts in every phase: with 486 in
// phase 2 and with 0 otherwise. Records from put_call have stack id 5, as the expected strings
// show.
TEST_F(call_commands_test, answer_decline_and_hangup_act_by_phase) {
    const struct {
        int phase;
        void (*command)();
        const char *stack_call; // null: nothing asked of the stack
        const char *local_reason;
    } cases[] = {
        {1, zorv_sip_answer, nullptr, nullptr},
        {2, zorv_sip_answer, "call_answer2 5 200 aud=1 vid=0 flag=0", nullptr},
        {3, zorv_sip_answer, nullptr, nullptr},
        {1, zorv_sip_decline, nullptr, nullptr},
        {2, zorv_sip_decline, "call_hangup 5 486", "declined"},
        {3, zorv_sip_decline, nullptr, nullptr},
        {1, zorv_sip_hangup, "call_hangup 5 0", "hangup"},
        {2, zorv_sip_hangup, "call_hangup 5 486", "hangup"},
        {3, zorv_sip_hangup, "call_hangup 5 0", "hangup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.phase) + " " + (c.stack_call ? c.stack_call : "-"));
        fake_stack::reset();
        call_record *call = put_call(c.phase, c.phase == 1);
        size_t states_before = states();
        c.command();
        settle();
        std::vector<std::string> asked = stack_calls("call_answer");
        for (const std::string &h : stack_calls("call_hangup"))
            asked.push_back(h);
        EXPECT_EQ(asked, c.stack_call ? std::vector<std::string>{c.stack_call}
                                      : std::vector<std::string>{});
        // The local reason is set only when the stack was asked.
        EXPECT_STREQ(call->local_reason, c.local_reason);
        // Commands only ask the stack. The phase moves when the stack reports a change, which the
        // fake does not do here.
        EXPECT_EQ(call->phase, c.phase) << "the stack reports the change";
        EXPECT_EQ(states(), states_before);
        EXPECT_EQ(sip_engine.current_call, call);
        on_call_thread([] {
            free(sip_engine.current_call);
            sip_engine.current_call = nullptr;
        });
    }
    // With no call, nothing at all.
    fake_stack::reset();
    zorv_sip_answer();
    zorv_sip_decline();
    zorv_sip_hangup();
    settle();
    EXPECT_EQ(stack_calls("call_"), std::vector<std::string>{});
}

// When the stack refuses the hang-up, no disconnect will come, so the engine ends the call itself:
// reason "hangup", the stack's error as detail, and a last state in phase 0.
TEST_F(call_commands_test, a_hangup_the_stack_refuses_ends_the_call_at_once) {
    put_call(3, 1);
    fake_stack::fail("call_hangup", STACK_ENOTFOUND);
    zorv_sip_hangup();
    settle();
    EXPECT_EQ(ends(),
              std::vector<std::string>{"c1|hangup|fake error " + std::to_string(STACK_ENOTFOUND)});
    EXPECT_EQ(rec.of("state").back().state.phase, 0);
}

// Before there is a call, mute and speaker publish nothing. During a call, each command publishes
// a state, even when the value does not change.
TEST_F(call_commands_test, mute_and_speaker_publish_every_time_during_a_call_only) {
    zorv_sip_set_muted(1);
    zorv_sip_set_speaker(1);
    settle();
    EXPECT_EQ(states(), 0u);
    call_record *call = put_call(3, 1);
    // Gives the call one active audio stream on conference port 4, so that muting has a port to
    // cut from port 0.
    fake_stack::set_call_info(
        5, stack_call_info{.id = 5,
                           .media_cnt = 1,
                           .media = {{STACK_MEDIA_TYPE_AUDIO, STACK_CALL_MEDIA_ACTIVE, 4}}});
    zorv_sip_set_muted(1);
    zorv_sip_set_muted(1);
    settle();
    EXPECT_EQ(states(), 2u);
    EXPECT_EQ(call->muted, 1);
    EXPECT_EQ(rec.of("state").back().state.muted, 1);
    // Each mute cuts port 4 from port 0 again, even when the call is already muted.
    EXPECT_EQ(stack_calls("conf_disconnect 0 4").size(), 2u) << "the microphone is cut at once";
    zorv_sip_set_speaker(1);
    zorv_sip_set_speaker(0);
    settle();
    EXPECT_EQ(states(), 4u);
    // Indices 2 and 3 are the speaker states that follow the two mute states.
    EXPECT_EQ(rec.of("state")[2].state.speaker, 1);
    EXPECT_EQ(rec.of("state")[3].state.speaker, 0);
    // Speaker changes leave the mute flag alone.
    EXPECT_EQ(call->muted, 1);
}

// Hold is tried only on a connected call that is not held, and resume only on a held call. Hold
// uses call_set_hold; resume uses a reinvite with flag 1. The held flag changes, and a state is
// published, only when the stack accepts. A refusal writes one log line with the stack's error and
// keeps the old flag.
TEST_F(call_commands_test, hold_and_resume_follow_the_accepted_request) {
    const struct {
        const char *what;
        int phase, held, flag;
        stack_status failure;
        const char *stack_call; // null: nothing asked
        int held_after;
        bool published;
        const char *log;
    } cases[] = {
        {"hold", 3, 0, 1, 0, "call_set_hold 5", 1, true, nullptr},
        {"resume", 3, 1, 0, 0, "call_reinvite 5 aud=1 vid=0 flag=1", 0, true, nullptr},
        {"hold a held call", 3, 1, 1, 0, nullptr, 1, false, nullptr},
        {"resume a call not held", 3, 0, 0, 0, nullptr, 0, false, nullptr},
        {"hold while ringing", 1, 0, 1, 0, nullptr, 0, false, nullptr},
        {"hold refused", 3, 0, 1, STACK_EINVALIDOP, "call_set_hold 5", 0, false, "2 wacht aan: "},
        {"resume refused", 3, 1, 0, STACK_EINVALIDOP, "call_reinvite 5 aud=1 vid=0 flag=1", 1,
         false, "2 wacht uit: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_stack::reset();
        // Both requests fail with the same status; 0 in the success cases lets them succeed.
        fake_stack::fail("call_set_hold", c.failure);
        fake_stack::fail("call_reinvite", c.failure);
        call_record *call = put_call(c.phase, 1);
        call->held = c.held;
        size_t states_before = states();
        // The log line count is taken before, so a refusal must add exactly one line.
        size_t lines_before = engine_lines().size();
        zorv_sip_set_held(c.flag);
        settle();
        std::vector<std::string> asked = stack_calls("call_set_hold");
        for (const std::string &r : stack_calls("call_reinvite"))
            asked.push_back(r);
        EXPECT_EQ(asked, c.stack_call ? std::vector<std::string>{c.stack_call}
                                      : std::vector<std::string>{});
        EXPECT_EQ(call->held, c.held_after);
        // A state is published only when the held flag really changed.
        EXPECT_EQ(states(), states_before + (c.published ? 1 : 0));
        if (c.published) {
            EXPECT_EQ(rec.of("state").back().state.held, c.held_after);
        }
        std::vector<std::string> lines = engine_lines();
        if (c.log) {
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_EQ(lines.back(),
                      std::string(c.log) + "fake error " + std::to_string(STACK_EINVALIDOP));
        } else {
            EXPECT_EQ(lines.size(), lines_before);
        }
        on_call_thread([] {
            free(sip_engine.current_call);
            sip_engine.current_call = nullptr;
        });
    }
}

// Digits go out only in phase 3. Each accepted digit is appended to sent and published, up to 63
// recorded characters.
TEST_F(call_commands_test, digits_are_sent_in_phase_3_and_recorded_up_to_63) {
    call_record *call = put_call(3, 1);
    // Calls run_send_digit directly on the call thread with a text. This tries inputs a
    // single-character zorv_sip_send_digit cannot make, such as several characters or an empty
    // text.
    auto send_text = [&](const char *text) {
        on_call_thread([text] {
            command cmd{};
            cmd.type = CMD_SEND_DIGIT;
            cmd.text1 = const_cast<char *>(text);
            run_send_digit(&cmd);
        });
    };
    // None of these is a single allowed digit, so none reaches call_dial_dtmf.
    for (const char *ignored : {"a", "12", "", " ", "A", "p"})
        send_text(ignored);
    EXPECT_EQ(stack_calls("call_dial_dtmf"), std::vector<std::string>{});
    // Each of the four goes to stack id 5, is appended to sent, and publishes a state, which gives
    // four states.
    for (char d : {'1', '*', '#', '0'})
        zorv_sip_send_digit(d);
    settle();
    EXPECT_EQ(stack_calls("call_dial_dtmf"),
              (std::vector<std::string>{"call_dial_dtmf 5 1", "call_dial_dtmf 5 *",
                                        "call_dial_dtmf 5 #", "call_dial_dtmf 5 0"}));
    EXPECT_STREQ(call->sent, "1*#0");
    EXPECT_EQ(states(), 4u);
    EXPECT_STREQ(rec.of("state").back().state.sent, "1*#0");

    // A digit the stack refuses is dropped without a word.
    fake_stack::fail("call_dial_dtmf", STACK_EINVALIDOP);
    // The refused '5' still shows as a stack call, but it is not recorded and publishes nothing.
    zorv_sip_send_digit('5');
    settle();
    EXPECT_STREQ(call->sent, "1*#0");
    EXPECT_EQ(states(), 4u);
    fake_stack::fail("call_dial_dtmf", STACK_SUCCESS);

    // The 64th digit goes out but is neither recorded nor published.
    on_call_thread([call] { snprintf(call->sent, sizeof call->sent, "%s", digits(62).c_str()); });
    zorv_sip_send_digit('7');
    zorv_sip_send_digit('8');
    settle();
    EXPECT_EQ(std::string(call->sent), digits(62) + "7");
    EXPECT_EQ(states(), 5u);
    EXPECT_EQ(stack_calls("call_dial_dtmf").back(), "call_dial_dtmf 5 8");

    // Not while the call rings.
    call->phase = 1;
    // With phase 1 the digit is not sent. The count stays 7: the four digits, the refused '5', '7'
    // and '8'.
    zorv_sip_send_digit('1');
    settle();
    EXPECT_EQ(stack_calls("call_dial_dtmf").size(), 7u);
}

// A transfer target must be 1 to 63 digits and nothing else. '+', '*', '#', letters, an empty text
// and 64 digits are ignored without asking the stack.
TEST_F(call_commands_test, a_transfer_takes_only_digits_and_a_refusal_clears_the_target) {
    call_record *call = put_call(3, 1);
    const std::string too_long = digits(64);
    // too_long is 64 digits, one over the limit.
    for (const char *ignored : {"+200", "20*", "2#", "12a", "", too_long.c_str()}) {
        zorv_sip_transfer(ignored);
        settle();
        EXPECT_STREQ(call->xfer_target, "") << ignored;
    }
    EXPECT_EQ(stack_calls("call_xfer"), std::vector<std::string>{});

    // The longest allowed target goes to sip:<digits>@pbx.test, is stored in xfer_target, and
    // publishes no state.
    const std::string longest = digits(63);
    zorv_sip_transfer(longest.c_str());
    settle();
    EXPECT_EQ(stack_calls("call_xfer"),
              std::vector<std::string>{"call_xfer 5 sip:" + longest + "@pbx.test"});
    EXPECT_EQ(std::string(call->xfer_target), longest);
    EXPECT_EQ(states(), 0u) << "nothing published";

    // A refused transfer clears the stored target.
    fake_stack::fail("call_xfer", STACK_EINVALIDOP);
    zorv_sip_transfer("200");
    settle();
    EXPECT_STREQ(call->xfer_target, "");

    fake_stack::fail("call_xfer", STACK_SUCCESS);
    // Phase 2 is an incoming call that is ringing, where transfer is not allowed.
    call->phase = 2;
    zorv_sip_transfer("200");
    settle();
    // The two calls are the 63-digit target and the refused "200"; the phase-2 try adds none.
    EXPECT_EQ(stack_calls("call_xfer").size(), 2u) << "not while ringing";
}

} // namespace
