// The stack's call events on the fake stack: incoming calls taken or
// refused, the caller's name and number, the road of an outgoing call with
// the reason of its end, answered elsewhere, early media and transfer
// outcomes.
#include <string.h>
#include <sys/time.h>

#include "call_test_support.h"

namespace {

using call_events_test = call_test;

// For an incoming call, the engine fetches the call's info, sets the record as user data, and
// answers 180. Only after that does it publish a phase-2 state with the caller's name and number
// and no ringback.
TEST_F(call_events_test, an_incoming_call_rings_after_the_180_with_name_and_number) {
    // 99 is a sentinel that stays if no state is ever published.
    size_t answers_at_publish = 99;
    rec.after = [&](const reported &r) {
        if (r.kind == "state")
            answers_at_publish = fake_stack::count("call_answer2");
    };
    // The remote text gives both a quoted display name and a sip URI.
    on_call_thread([] { fake_stack::incoming_call(7, "\"Helpdesk\" <sip:0201234567@pbx.test>"); });
    rec.after = nullptr;
    EXPECT_EQ(stack_calls("call_"),
              (std::vector<std::string>{"call_get_info 7", "call_set_user_data 7",
                                        "call_answer2 7 180 aud=1 vid=0 flag=0"}));
    // By the time the state was published, call_answer2 had been sent exactly once.
    EXPECT_EQ(answers_at_publish, 1u);
    ASSERT_EQ(states(), 1u);
    zorv_sip_state s = rec.of("state")[0].state;
    EXPECT_EQ(s.phase, 2);
    EXPECT_EQ(s.outgoing, 0);
    EXPECT_STREQ(s.name, "Helpdesk");
    EXPECT_STREQ(s.number, "0201234567");
    EXPECT_EQ(s.ringback, 0);
    ASSERT_NE(sip_engine.current_call, nullptr);
    EXPECT_EQ(fake_stack::user_data(7), sip_engine.current_call);
    EXPECT_EQ(sip_engine.current_call->call_id, 7);
}

// An incoming call is refused with 486 while any call exists, in any phase, or while dnd is set.
// It is refused with 500 when call_get_info fails. In each case no record is made, no user data is
// set and nothing is reported.
TEST_F(call_events_test, busy_dnd_and_missing_details_are_refused_without_a_word) {
    const struct {
        const char *what;
        int existing_phase; // 0: no call
        int dnd;
        bool info_fails;
        const char *answer;
    } cases[] = {
        {"outgoing call ringing", 1, 0, false, "call_answer 8 486"},
        {"incoming call ringing", 2, 0, false, "call_answer 8 486"},
        {"call connected", 3, 0, false, "call_answer 8 486"},
        {"do not disturb", 0, 1, false, "call_answer 8 486"},
        {"no call information", 0, 0, true, "call_answer 8 500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The call is put in place before the reset, so only the stack calls of the incoming call
        // are checked.
        call_record *existing = c.existing_phase ? put_call(c.existing_phase, 1) : nullptr;
        // A reset per case also clears the call_get_info failure set by the earlier case.
        fake_stack::reset();
        size_t events_before = rec.events().size();
        if (c.info_fails)
            fake_stack::fail("call_get_info", STACK_ENOTFOUND);
        // dnd is set on the call thread, in the same run as the incoming call and its later
        // events.
        on_call_thread([&] {
            sip_engine.dnd = c.dnd;
            fake_stack::incoming_call(8, "<sip:300@pbx.test>");
            // Later events of the refused call reach nothing.
            fake_stack::call_state(8, STACK_INV_STATE_DISCONNECTED, 486, "Busy Here");
            fake_stack::media_state(8, STACK_CALL_MEDIA_ACTIVE, 3);
        });
        // The refusal uses call_answer with a final code; no 180 is sent.
        EXPECT_EQ(stack_calls("call_answer"), std::vector<std::string>{c.answer});
        EXPECT_EQ(stack_calls("call_set_user_data"), std::vector<std::string>{});
        // The existing call, or nullptr, is untouched.
        EXPECT_EQ(sip_engine.current_call, existing);
        EXPECT_EQ(rec.events().size(), events_before);
        on_call_thread([] {
            free(sip_engine.current_call);
            sip_engine.current_call = nullptr;
            sip_engine.dnd = 0;
        });
    }
}

// The name is the quoted display name, trimmed of spaces and tabs and cut to 127 characters. The
// number is the user part of a sip or sips URI, cut to 63 characters. An unclosed quote or an
// unquoted name gives no name. A URI with no user part, a user with parameters, an empty user or a
// tel URI gives no number. A user of "anonymous" in any case gives no number, but "anonymous1" is
// kept. A name equal to the number is dropped. The name ends at the next quote, even an escaped
// one, and other bytes are kept as they are.
TEST_F(call_events_test, caller_name_and_number_come_from_the_remote_text) {
    const std::string long_name(200, 'n');
    const std::string long_user(80, '7');
    const struct {
        std::string remote, name, number;
    } cases[] = {
        {"\"Helpdesk\" <sip:0201234567@pbx.test>", "Helpdesk", "0201234567"},
        {"<sip:0201234567@pbx.test>", "", "0201234567"},
        {" \t\"  Help desk \t\" <sips:112@pbx.test>", "Help desk", "112"},
        {"\"" + long_name + "\" <sip:1@h>", long_name.substr(0, 127), "1"},
        {"<sip:" + long_user + "@h>", "", long_user.substr(0, 63)},
        {"\"unclosed <sip:55@h>", "", "55"},
        {"Bare <sip:56@h>", "", "56"},
        {"\"Nobody\" <sip:pbx.test>", "Nobody", ""},
        {"\"Tel\" <tel:+31201234567>", "Tel", ""},
        {"\"Par\" <sip:57;user=phone@h>", "Par", ""},
        {"\"X\" <sip:@h>", "X", ""},
        {"\"Anonymous\" <sip:anonymous@anonymous.invalid>", "Anonymous", ""},
        {"<sip:ANONYMOUS@h>", "", ""},
        {"<sip:anonymous1@h>", "", "anonymous1"},
        {"\"0201234567\" <sip:0201234567@h>", "", "0201234567"},
        {"\"a\\\"b\" <sip:58@h>", "a\\", "58"},
        {"\"caf\xc3\xa9 \x01\xff\" <sip:59@h>", "caf\xc3\xa9 \x01\xff", "59"},
        {"", "", ""},
        // A name that looks like an address is never taken for the number.
        {"\"sip:112@evil\" <sip:60@h>", "sip:112@evil", "60"},
    };
    // Each case is fed as incoming stack call 9, and its record is freed afterwards so the next
    // case is not refused as busy.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remote);
        on_call_thread([&] { fake_stack::incoming_call(9, c.remote); });
        ASSERT_NE(sip_engine.current_call, nullptr);
        EXPECT_EQ(std::string(sip_engine.current_call->name), c.name);
        EXPECT_EQ(std::string(sip_engine.current_call->number), c.number);
        on_call_thread([] {
            free(sip_engine.current_call);
            sip_engine.current_call = nullptr;
        });
    }
}

// place() makes the outgoing call with id "out" to 0201234567 on stack id 0, and each step is then
// fed by hand.
TEST_F(call_events_test, the_road_of_an_outgoing_call_answered_and_ended_by_the_far_end) {
    call_record *call = place();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(stack_calls("call_make"),
              std::vector<std::string>{"call_make 0 sip:0201234567@pbx.test aud=1 vid=0 flag=0"});
    size_t after_place = states();
    // An EARLY 180 is provisional, so nothing is published.
    on_call_thread([] { fake_stack::call_state(0, STACK_INV_STATE_EARLY, 180, "Ringing"); });
    EXPECT_EQ(states(), after_place) << "a provisional response changes nothing";

    struct timeval before;
    gettimeofday(&before, nullptr);
    // The first CONFIRMED publishes phase 3 and sets answered_at in wall-clock milliseconds.
    on_call_thread([] { fake_stack::call_state(0, STACK_INV_STATE_CONFIRMED, 200, "OK"); });
    ASSERT_EQ(states(), after_place + 1);
    zorv_sip_state s = rec.of("state").back().state;
    EXPECT_EQ(s.phase, 3);
    double first = s.answered_at;
    // Lower bound only: the seconds of the earlier time times 1000, minus 1. For example, tv_sec
    // 1000 needs at least 999999.
    EXPECT_GE(first, static_cast<double>(before.tv_sec) * 1000 - 1);
    // answered_at holds a whole number of milliseconds.
    EXPECT_EQ(first, static_cast<double>(static_cast<long long>(first)));

    // A repeated CONFIRMED publishes again but keeps the first answered_at.
    on_call_thread([] { fake_stack::call_state(0, STACK_INV_STATE_CONFIRMED, 200, "OK"); });
    EXPECT_EQ(states(), after_place + 2);
    EXPECT_EQ(rec.of("state").back().state.answered_at, first) << "set once";

    // Phase 0 is published before the end is reported.
    on_call_thread([] {
        // The disconnect's status and text become the detail "200 Normal call clearing", and the
        // record moves to last_call.
        fake_stack::call_state(0, STACK_INV_STATE_DISCONNECTED, 200, "Normal call clearing");
    });
    std::vector<reported> events = rec.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, "state");
    EXPECT_EQ(events[events.size() - 2].state.phase, 0);
    EXPECT_EQ(ends(), std::vector<std::string>{"out|remote|200 Normal call clearing"});
    EXPECT_EQ(sip_engine.last_call, call);

    // Late events of the ended call change nothing.
    size_t total = rec.events().size();
    // After the end the stack id no longer leads to a record, so media, a second disconnect and a
    // transfer report add no events.
    on_call_thread([] {
        fake_stack::media_state(0, STACK_CALL_MEDIA_ACTIVE, 3);
        fake_stack::call_state(0, STACK_INV_STATE_DISCONNECTED, 200, "OK");
        fake_stack::transfer_status(0, 200, "OK", 1);
    });
    EXPECT_EQ(rec.events().size(), total);
}

// In order: a stored transfer target gives "transferred", with the target as detail. A local
// "hangup" or "declined" gives that reason. Answered elsewhere and never answered gives
// "elsewhere". An incoming call gives "remote". An outgoing call never answered with status 400 or
// more, other than 487, gives "failed". Anything else gives "remote". The detail is "status text",
// with the text cut to 95 characters.
TEST_F(call_events_test, the_end_of_a_call_is_worded_by_the_first_rule_that_applies) {
    const std::string long_text(150, 't');
    const struct {
        const char *what;
        int role;
        bool answered;
        const char *local_reason;
        bool elsewhere;
        const char *xfer;
        int status;
        std::string text;
        std::string reason, detail;
    } cases[] = {
        {"transfer wins over a hang-up", 0, true, "hangup", false, "200", 200, "OK", "transferred",
         "200"},
        {"hang-up", 0, false, "hangup", false, "", 487, "Request Terminated", "hangup",
         "487 Request Terminated"},
        {"decline", 1, false, "declined", true, "", 486, "Busy Here", "declined", "486 Busy Here"},
        {"elsewhere", 1, false, nullptr, true, "", 487, "Request Terminated", "elsewhere",
         "487 Request Terminated"},
        {"elsewhere after an answer", 1, true, nullptr, true, "", 200, "OK", "remote", "200 OK"},
        {"incoming, any status", 1, false, nullptr, false, "", 503, "Unavailable", "remote",
         "503 Unavailable"},
        {"outgoing, never answered, 487", 0, false, nullptr, false, "", 487, "Request Terminated",
         "remote", "487 Request Terminated"},
        {"outgoing, busy", 0, false, nullptr, false, "", 486, "Busy Here", "failed",
         "486 Busy Here"},
        {"outgoing, time-out", 0, false, nullptr, false, "", 408, "Request Timeout", "failed",
         "408 Request Timeout"},
        {"outgoing, answered, then 500", 0, true, nullptr, false, "", 500, "Oops", "remote",
         "500 Oops"},
        {"outgoing, below 400", 0, false, nullptr, false, "", 200, "", "remote", "200 "},
        {"long status text", 0, false, nullptr, false, "", 404, long_text, "failed",
         "404 " + long_text.substr(0, 95)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Role 1 makes an incoming call in phase 2; role 0 makes an outgoing call in phase 1.
        call_record *call = put_call(c.role == 1 ? 2 : 1, c.role == 0);
        on_call_thread([&] {
            // The role is read from the call info of stack id 5.
            fake_stack::set_call_info(5, stack_call_info{.id = 5, .role = c.role});
            // Any non-zero answered_at counts as answered; 0 means the call was never answered.
            call->answered_at = c.answered ? 1.0e12 : 0;
            call->local_reason = c.local_reason;
            call->answered_elsewhere = c.elsewhere;
            // "%s" copies the case's target; an empty text leaves no target.
            snprintf(call->xfer_target, sizeof call->xfer_target, "%s", c.xfer);
            fake_stack::call_state(5, STACK_INV_STATE_DISCONNECTED, c.status, c.text);
        });
        ASSERT_FALSE(ends().empty());
        EXPECT_EQ(ends().back(), "c1|" + c.reason + "|" + c.detail);
        // Every end clears the current call.
        EXPECT_EQ(sip_engine.current_call, nullptr);
    }
}

// The hang-up command is followed by the stack's own disconnect. The end keeps the local reason
// "hangup" and takes the stack's status as detail.
TEST_F(call_events_test, a_hangup_is_reported_when_the_stack_ends_the_call) {
    call_record *call = place();
    ASSERT_NE(call, nullptr);
    // The fake reports DISCONNECTED 487 while call_hangup runs.
    fake_stack::on_hangup(
        [] { fake_stack::call_state(0, STACK_INV_STATE_DISCONNECTED, 487, "Request Terminated"); });
    zorv_sip_hangup();
    settle();
    EXPECT_EQ(stack_calls("call_hangup"), std::vector<std::string>{"call_hangup 0 0"});
    EXPECT_EQ(ends(), std::vector<std::string>{"out|hangup|487 Request Terminated"});
}

// A call counts as answered elsewhere only after a received CANCEL, seen in a transaction state
// event, that has a Reason header whose value is SIP with cause 200. The header name may be in any
// case, and spaces and case in the value are allowed. Any Reason header may carry it, not only the
// first. Cause 2000, Q.850, a combined value, another header name, a BYE, a response, a sent
// message or a 300-space value do not count.
TEST_F(call_events_test, a_cancel_saying_answered_elsewhere_ends_the_call_as_elsewhere) {
    using headers = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char *what;
        int type, cause;
        const char *method;
        headers hdrs;
        bool elsewhere;
    } cases[] = {
        {"plain",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", "SIP;cause=200;text=\"Call completed elsewhere\""}},
         true},
        {"spaces and case",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"reason", " SIP ; Cause = 200 ;text=x"}},
         true},
        {"the value alone",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"REASON", "sip;cause=200"}},
         true},
        {"second header",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", "Q.850;cause=16"}, {"Via", "x"}, {"Reason", "SIP;cause=200"}},
         true},
        {"2000",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", "SIP;cause=2000"}},
         false},
        {"Q.850 only",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", "Q.850;cause=16"}},
         false},
        {"combined value",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", "Q.850;cause=16, SIP;cause=200"}},
         false},
        {"no Reason", STACK_EVENT_TSX_STATE, STACK_EVENT_RX_MSG, "CANCEL", {}, false},
        {"other header name",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"X-Reason", "SIP;cause=200"}},
         false},
        {"a BYE",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "BYE",
         {{"Reason", "SIP;cause=200"}},
         false},
        {"a response",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         nullptr,
         {{"Reason", "SIP;cause=200"}},
         false},
        {"sent, not received",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_TX_MSG,
         "CANCEL",
         {{"Reason", "SIP;cause=200"}},
         false},
        {"not a transaction event",
         STACK_EVENT_RX_MSG,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", "SIP;cause=200"}},
         false},
        {"a very long value",
         STACK_EVENT_TSX_STATE,
         STACK_EVENT_RX_MSG,
         "CANCEL",
         {{"Reason", std::string(300, ' ') + "SIP;cause=200"}},
         false},
    };
    // The flag shows only in the reason of the end.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        on_call_thread([&] {
            // The incoming call and its transaction event are fed in one run on the call thread,
            // before the disconnect.
            fake_stack::incoming_call(6, "<sip:400@pbx.test>");
            fake_stack::tsx_event(6, c.type, c.cause, c.method, c.hdrs);
        });
        ASSERT_NE(sip_engine.current_call, nullptr);
        size_t states_before = states();
        on_call_thread([] {
            fake_stack::call_state(6, STACK_INV_STATE_DISCONNECTED, 487, "Request Terminated");
        });
        // The CANCEL published nothing; the only new state is the final phase 0.
        EXPECT_EQ(states(), states_before + 1) << "nothing published before the end";
        ASSERT_FALSE(ends().empty());
        // Without the flag, an incoming call ends as "remote", as in the rules above.
        EXPECT_EQ(rec.of("ended").back().reason, c.elsewhere ? "elsewhere" : "remote");
        EXPECT_EQ(rec.of("ended").back().detail, "487 Request Terminated");
    }
}

// For a ringing outgoing call, the first active media sets early_media and publishes ringback 0
// once. Each active media connects the call's port to port 0.
TEST_F(call_events_test, early_media_of_a_ringing_outgoing_call_ends_the_local_ringback) {
    call_record *call = place();
    ASSERT_NE(call, nullptr);
    size_t before = states();
    // Media that is not active, with no port, publishes and connects nothing.
    on_call_thread([] { fake_stack::media_state(0, STACK_CALL_MEDIA_NONE, STACK_INVALID_ID); });
    EXPECT_EQ(states(), before) << "nothing connected";
    // Port 3 comes from the media event and is connected to port 0.
    on_call_thread([] { fake_stack::media_state(0, STACK_CALL_MEDIA_ACTIVE, 3); });
    ASSERT_EQ(states(), before + 1);
    EXPECT_EQ(rec.of("state").back().state.ringback, 0);
    EXPECT_EQ(call->early_media, 1);
    EXPECT_EQ(fake_stack::count("conf_connect 3 0"), 1);
    // A second active event connects again but publishes nothing.
    on_call_thread([] { fake_stack::media_state(0, STACK_CALL_MEDIA_ACTIVE, 3); });
    EXPECT_EQ(states(), before + 1) << "once only";
    EXPECT_EQ(fake_stack::count("conf_connect 3 0"), 2) << "but connected again";

    // Media of a connected or an incoming call publishes nothing.
    for (int phase : {3, 2}) {
        // Frees the current record so put_call can add a new one for each phase.
        on_call_thread([] {
            free(sip_engine.current_call);
            sip_engine.current_call = nullptr;
        });
        put_call(phase, phase == 3);
        size_t n = states();
        on_call_thread([] { fake_stack::media_state(5, STACK_CALL_MEDIA_ACTIVE, 4); });
        EXPECT_EQ(states(), n);
        // GE because port 4 is connected in both loop runs, so the count adds up.
        EXPECT_GE(fake_stack::count("conf_connect 4 0"), 1);
    }
}

// transfer_status returns the continue flag: 1 for a report that is not final and 0 for a final
// one. A final failure writes a log line, clears the target and keeps the call, with no state. A
// final 2xx writes a log line, hangs up with 0, and the end is worded "transferred" with the
// target as detail.
TEST_F(call_events_test, transfer_reports_end_the_call_or_clear_the_target) {
    call_record *call = put_call(3, 1);
    zorv_sip_transfer("200");
    settle();
    ASSERT_STREQ(call->xfer_target, "200");

    // Not final: nothing changes, the continue flag stays.
    int flag = 0;
    // 100 Trying is not final, so the target stays and the call is not hung up.
    on_call_thread([&] { flag = fake_stack::transfer_status(5, 100, "Trying", 0); });
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(call->xfer_target, "200");
    EXPECT_EQ(stack_calls("call_hangup").size(), 0u);

    // A final failure: logged, target cleared, the call goes on.
    on_call_thread([&] { flag = fake_stack::transfer_status(5, 603, "Decline", 1); });
    // 603 is final, so the continue flag is 0.
    EXPECT_EQ(flag, 0);
    EXPECT_STREQ(call->xfer_target, "");
    // The log line holds the target and the stack's status and text.
    EXPECT_EQ(engine_lines().back(), "2 doorverbinden naar 200 mislukt: 603 Decline");
    EXPECT_EQ(sip_engine.current_call, call);
    EXPECT_EQ(stack_calls("call_hangup").size(), 0u);
    EXPECT_EQ(states(), 0u);

    // A final 2xx without a text: logged, hung up, ended as transferred.
    zorv_sip_transfer("300");
    // A new target is needed because the failure cleared the old one.
    settle();
    // The fake reports DISCONNECTED 200 while call_hangup runs, which ends the call.
    fake_stack::on_hangup(
        [] { fake_stack::call_state(5, STACK_INV_STATE_DISCONNECTED, 200, "OK"); });
    // With no text, the log shows the status followed by an empty text, "202 ".
    on_call_thread([&] { flag = fake_stack::transfer_status(5, 202, nullptr, 1); });
    EXPECT_EQ(flag, 0);
    // The log line ends in "(202 )" because the text was null.
    EXPECT_EQ(engine_lines().back(), "3 doorverbonden naar 300 (202 )");
    EXPECT_EQ(stack_calls("call_hangup"), std::vector<std::string>{"call_hangup 5 0"});
    EXPECT_EQ(ends(), std::vector<std::string>{"c1|transferred|300"});
}

// A disconnect from the far end while a transfer target is stored is worded "transferred", with
// the target as detail, by the first rule.
TEST_F(call_events_test, the_far_end_ending_during_a_transfer_counts_as_transferred) {
    put_call(3, 1);
    zorv_sip_transfer("201");
    settle();
    // The disconnect comes with no transfer report before it.
    on_call_thread([] {
        fake_stack::call_state(5, STACK_INV_STATE_DISCONNECTED, 200, "Normal call clearing");
    });
    EXPECT_EQ(ends(), std::vector<std::string>{"c1|transferred|201"});
}

// Shutdown during a ringing incoming call hangs up with 603. The end keeps the reason "hangup",
// with the stack's status and text as detail, and the current call is cleared.
TEST_F(call_events_test, quit_during_a_call_hangs_up_with_603_as_hangup) {
    on_call_thread([] { fake_stack::incoming_call(4, "<sip:500@pbx.test>"); });
    // The fake reports DISCONNECTED 603 while call_hangup runs.
    fake_stack::on_hangup(
        [] { fake_stack::call_state(4, STACK_INV_STATE_DISCONNECTED, 603, "Decline"); });
    zorv_sip_shutdown();
    // zorv_sip_shutdown returns only after the hang-up, so no settle is needed before these
    // checks.
    EXPECT_EQ(stack_calls("call_hangup"), std::vector<std::string>{"call_hangup 4 603"});
    ASSERT_EQ(ends().size(), 1u);
    EXPECT_EQ(rec.of("ended")[0].reason, "hangup");
    EXPECT_EQ(rec.of("ended")[0].detail, "603 Decline");
    EXPECT_EQ(sip_engine.current_call, nullptr);
}

} // namespace
