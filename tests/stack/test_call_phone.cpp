/* Calls between the stack and a baresip phone with mandatory SRTP, through
 * the suite's own exchange: the states in pjsua's order with their
 * statuses, hang-up from either side, cancel, decline and busy, the far
 * end's text, and the exchange's own refusals. Each test has its own phone
 * users (the whole binary also runs in one process on one exchange). */
#include "call_peers.h"

#include <gtest/gtest.h>

#include <string>

using namespace zorv_test;

namespace {

// Adds no members; the tests use CallTest's account acc_, its events list and its wait helpers as
// they stand.
class CallPhone : public CallTest {};

/* The states of call_id in the order they came, as names. */
std::string states_of(int call_id) {
    // Joins with single spaces, in arrival order, the "state" events of the call by state name and
    // its "media" events as the word media; events of other kinds and other calls are skipped, so
    // CALLING, a tsx event, then EARLY gives "CALLING EARLY", and a call with no events gives an
    // empty string.
    std::string out;
    for (const CallEvent &e : CallTest::events) {
        if (e.call_id != call_id)
            continue;
        // The separator goes in only once out holds an entry, so the result never starts with a
        // space.
        if (e.what == "state")
            out += std::string(out.empty() ? "" : " ") + state_name(e.state);
        else if (e.what == "media")
            out += std::string(out.empty() ? "" : " ") + "media";
    }
    return out;
}

// Scans all of events and keeps the last "state" event of the call, so it returns the newest
// state; it returns nullptr when the call has none, and the tests dereference it without a check.
const CallEvent *last_state(int call_id) {
    const CallEvent *found = nullptr;
    for (const CallEvent &e : CallTest::events)
        if (e.call_id == call_id && e.what == "state")
            found = &e;
    return found;
}

TEST_F(CallPhone, AnOutgoingCallIsAnsweredAndEndedByEitherSide) {
    phone far(env(), {.user = "1011"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1010");

    // Both passes reuse the same phone and account; events is cleared at the start of each pass so
    // that index 0 is this pass's first event.
    for (bool we_hang_up : {true, false}) {
        SCOPED_TRACE(we_hang_up ? "we hang up" : "the phone hangs up");
        events.clear();
        // The address of this local is the call's user data and is read back through
        // stack_call_get_user_data before the call ends.
        int user_data = 7;
        int call = -1;
        std::string dst = far.uri();
        ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, &user_data, &call), STACK_SUCCESS);
        ASSERT_GE(call, 0);
        /* CALLING came inside stack_call_make, before the id was written. */
        ASSERT_FALSE(events.empty());
        // The first event of the pass must be CALLING, reported before stack_call_make returned.
        EXPECT_EQ(events[0].state, STACK_INV_STATE_CALLING);
        EXPECT_EQ(stack_call_get_user_data(call), &user_data);
        stack_call_info info;
        ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
        EXPECT_EQ(info.role, STACK_ROLE_UAC);
        EXPECT_EQ(std::string(info.remote_info), dst);

        ASSERT_TRUE(wait_phone(far, "CALL_INCOMING")) << far.event_types();
        // EARLY must arrive before the phone accepts, or the order checked below would differ.
        ASSERT_GE(wait_state(call, STACK_INV_STATE_EARLY), 0) << trace();
        ASSERT_TRUE(far.accept());
        ASSERT_GE(wait_state(call, STACK_INV_STATE_CONFIRMED), 0) << trace();
        // The exact order: media is reported after CONNECTING and before CONFIRMED.
        EXPECT_EQ(states_of(call), "CALLING EARLY CONNECTING media CONFIRMED") << trace();
        ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
        EXPECT_EQ(info.last_status, 200);
        ASSERT_EQ(info.media_cnt, 1u);
        EXPECT_EQ(info.media[0].status, STACK_CALL_MEDIA_ACTIVE);
        EXPECT_NE(info.media[0].conf_slot, STACK_INVALID_ID);
        ASSERT_TRUE(wait_phone(far, "CALL_ESTABLISHED")) << far.event_types();

        // Counts the events so far; our hang-up must add exactly one, and the phone's hang-up is
        // looked for from here on.
        size_t before = events.size();
        if (we_hang_up) {
            ASSERT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
            /* Reported inside the hang-up. */
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().state, STACK_INV_STATE_DISCONNECTED);
            EXPECT_EQ(events.back().status, 200);
            EXPECT_EQ(events.back().text, "OK");
            /* A second hang-up is no error; the id is free again. */
            EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_ENOTFOUND);
            ASSERT_TRUE(wait_phone(far, "CALL_CLOSED")) << far.event_types();
        } else {
            ASSERT_TRUE(far.hangup());
            // wait_state gives the index of the matching event in events, or a negative value if
            // it never came.
            int i = wait_state(call, STACK_INV_STATE_DISCONNECTED, before);
            ASSERT_GE(i, 0) << trace();
            EXPECT_EQ(events[static_cast<size_t>(i)].status, 200);
            // The phone's hang-up ends with status 200 but the far end's phrase, not the "OK" of
            // our own hang-up.
            EXPECT_EQ(events[static_cast<size_t>(i)].text, "Normal call clearing");
        }
        /* The slot was gone inside the DISCONNECTED report, and so is the
         * call now. */
        EXPECT_EQ(last_state(call)->slot, STACK_INVALID_ID);
        // Once DISCONNECTED has been reported the id is unknown to the stack, and its user data
        // reads back as null.
        EXPECT_EQ(stack_call_get_info(call, &info), STACK_ENOTFOUND);
        EXPECT_EQ(stack_call_get_user_data(call), nullptr);
        /* Nothing more arrives for the ended call. */
        size_t after = events.size();
        // The condition never holds, so this runs the loop for the whole 300 and lets any late
        // event arrive.
        wait([] { return false; }, 300);
        EXPECT_EQ(events.size(), after) << trace();
    }
}

// A hang-up while the call is EARLY cancels it: DISCONNECTED with 487 is reported inside the
// hang-up call itself.
TEST_F(CallPhone, AnOutgoingCallHungUpWhileRingingIsCancelled) {
    phone far(env(), {.user = "1013"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1012");
    int call = -1;
    std::string dst = far.uri();
    ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
    ASSERT_TRUE(wait_phone(far, "CALL_INCOMING")) << far.event_types();
    ASSERT_GE(wait_state(call, STACK_INV_STATE_EARLY), 0) << trace();
    size_t before = events.size();
    ASSERT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    // Exactly one event, the DISCONNECTED, came while stack_call_hangup ran.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().state, STACK_INV_STATE_DISCONNECTED);
    EXPECT_EQ(events.back().status, 487);
    EXPECT_EQ(events.back().text, "Request Terminated");
    phone_event ev;
    ASSERT_TRUE(wait_phone(far, "CALL_CLOSED", &ev)) << far.event_types();
    // After the loop has run on, still that single event: no later report for the cancelled call.
    wait([] { return false; }, 300);
    EXPECT_EQ(events.size(), before + 1) << trace();
}

// Here the phone dials our account, so the stack takes the UAS role.
TEST_F(CallPhone, AnIncomingCallRingsIsAnsweredAndEndedByThePhone) {
    phone far(env(), {.user = "1015"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1014");
    ASSERT_TRUE(far.dial(uri_of("1014")));
    // wait_for returns the index of the first event matching the predicate, negative if none came
    // in time.
    int i = wait_for([](const CallEvent &e) { return e.what == "incoming"; });
    ASSERT_GE(i, 0) << trace() << far.event_types();
    // A copy, so later events cannot change what is checked here.
    const CallEvent inc = events[static_cast<size_t>(i)];
    EXPECT_EQ(inc.text, "INVITE");
    EXPECT_EQ(inc.state, STACK_INV_STATE_INCOMING);
    // The remote text holds the phone's URI in angle brackets.
    EXPECT_NE(inc.remote.find("<" + far.uri() + ">"), std::string::npos) << inc.remote;
    int call = inc.call_id;
    ASSERT_TRUE(wait_phone(far, "CALL_RINGING")) << far.event_types();
    // Only EARLY: the INCOMING state arrives in the "incoming" event, which states_of skips.
    EXPECT_EQ(states_of(call), "EARLY") << trace();
    stack_call_info info;
    ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    EXPECT_EQ(info.role, STACK_ROLE_UAS);
    // 180 is the last status, the ringing already sent to the phone.
    EXPECT_EQ(info.last_status, 180);

    ASSERT_EQ(stack_call_answer(call, 200, nullptr), STACK_SUCCESS);
    /* Media and CONNECTING inside the answer, CONFIRMED on the ACK. */
    EXPECT_EQ(states_of(call), "EARLY media CONNECTING") << trace();
    ASSERT_GE(wait_state(call, STACK_INV_STATE_CONFIRMED), 0) << trace();
    ASSERT_TRUE(wait_phone(far, "CALL_ESTABLISHED")) << far.event_types();
    // A call that is already CONFIRMED cannot be answered again.
    EXPECT_EQ(stack_call_answer(call, 200, nullptr), STACK_EINVALIDOP);

    ASSERT_TRUE(far.hangup());
    int end = wait_state(call, STACK_INV_STATE_DISCONNECTED);
    ASSERT_GE(end, 0) << trace();
    EXPECT_EQ(events[static_cast<size_t>(end)].status, 200);
    EXPECT_EQ(events[static_cast<size_t>(end)].text, "Normal call clearing");
}

/* Refusals of a ringing call: the code goes to the phone, DISCONNECTED with
 * it comes inside the call. */
TEST_F(CallPhone, AnIncomingCallIsDeclinedOrBusy) {
    phone far(env(), {.user = "1017"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    // The three cases share one phone and one account; each pass is a new dial.
    add_account("1016");
    struct {
        bool hangup;
        unsigned code;
        int expected;
        const char *text;
    } cases[] = {
        {true, 0, 603, "Decline"},
        {false, 486, 486, "Busy Here"},
        {false, 500, 500, "Internal Server Error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        events.clear();
        ASSERT_TRUE(far.dial(uri_of("1016")));
        int i = wait_for([](const CallEvent &e) { return e.what == "incoming"; });
        ASSERT_GE(i, 0) << trace();
        int call = events[static_cast<size_t>(i)].call_id;
        ASSERT_GE(wait_state(call, STACK_INV_STATE_EARLY), 0) << trace();
        size_t before = events.size();
        // The case picks hang-up or answer; both must succeed and report DISCONNECTED before
        // returning.
        ASSERT_EQ(c.hangup ? stack_call_hangup(call, c.code, nullptr)
                           : stack_call_answer(call, c.code, nullptr),
                  STACK_SUCCESS);
        ASSERT_EQ(events.size(), before + 1) << trace();
        EXPECT_EQ(events.back().state, STACK_INV_STATE_DISCONNECTED);
        EXPECT_EQ(events.back().status, c.expected);
        EXPECT_EQ(events.back().text, c.text);
        phone_event ev;
        ASSERT_TRUE(wait_phone(far, "CALL_CLOSED", &ev)) << far.event_types();
        // rfind at position 0 is a prefix test: the phone's CALL_CLOSED parameter must start with
        // the expected code.
        EXPECT_EQ(ev.param.rfind(std::to_string(c.expected), 0), 0u) << ev.param;
    }
}

/* A second call while one is up still reaches the callback; answered 486
 * from inside it, it is gone at once. */
TEST_F(CallPhone, ASecondIncomingCallIsRefusedFromInsideTheCallback) {
    phone first(env(), {.user = "1019"});
    phone second(env(), {.user = "1020"});
    ASSERT_TRUE(start_phone(first)) << first.why();
    ASSERT_TRUE(start_phone(second)) << second.why();
    add_account("1018");
    ASSERT_TRUE(first.dial(uri_of("1018")));
    int i = wait_for([](const CallEvent &e) { return e.what == "incoming"; });
    ASSERT_GE(i, 0) << trace();
    int call = events[static_cast<size_t>(i)].call_id;
    // Set only after the first call has arrived, so the first call keeps ringing and only the
    // second one meets the 486.
    incoming_answer = 486;
    ASSERT_TRUE(second.dial(uri_of("1018")));
    // The search starts after the first incoming event so it cannot find that one again.
    int j = wait_for([](const CallEvent &e) { return e.what == "incoming"; },
                     static_cast<size_t>(i) + 1);
    ASSERT_GE(j, 0) << trace();
    int other = events[static_cast<size_t>(j)].call_id;
    EXPECT_NE(other, call);
    // By the time its incoming event is found, the second call's last state is already
    // DISCONNECTED with 486.
    EXPECT_EQ(last_state(other)->state, STACK_INV_STATE_DISCONNECTED);
    EXPECT_EQ(last_state(other)->status, 486);
    phone_event ev;
    ASSERT_TRUE(wait_phone(second, "CALL_CLOSED", &ev)) << second.event_types();
    EXPECT_EQ(ev.param.rfind("486", 0), 0u) << ev.param;
    /* The first call rings on. */
    stack_call_info info;
    ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    // The refusal left the first call untouched, still EARLY.
    EXPECT_EQ(info.state, STACK_INV_STATE_EARLY);
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    ASSERT_TRUE(wait_phone(first, "CALL_CLOSED")) << first.event_types();
}

/* The phone gives up while we ring: its CANCEL reaches on_call_tsx_state
 * before the call ends with 487. */
TEST_F(CallPhone, ACancelOfARingingCallIsSeenBeforeTheEnd) {
    phone far(env(), {.user = "1022"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1021");
    ASSERT_TRUE(far.dial(uri_of("1021")));
    int i = wait_for([](const CallEvent &e) { return e.what == "incoming"; });
    ASSERT_GE(i, 0) << trace();
    int call = events[static_cast<size_t>(i)].call_id;
    ASSERT_TRUE(wait_phone(far, "CALL_RINGING")) << far.event_types();
    // Hanging up before answer makes the phone cancel the ringing call.
    ASSERT_TRUE(far.hangup());
    int end = wait_state(call, STACK_INV_STATE_DISCONNECTED);
    ASSERT_GE(end, 0) << trace();
    EXPECT_EQ(events[static_cast<size_t>(end)].status, 487);
    EXPECT_EQ(events[static_cast<size_t>(end)].text, "Request Terminated");
    // Looks again from the first event for the transaction report; it must come before the
    // DISCONNECTED one.
    int tsx = wait_for([](const CallEvent &e) { return e.what == "tsx"; }, 0, 0);
    ASSERT_GE(tsx, 0) << trace();
    EXPECT_LT(tsx, end);
    EXPECT_EQ(events[static_cast<size_t>(tsx)].text, "CANCEL");
}

/* The exchange refuses: an unknown number, a user that is not registered,
 * its own 503 (a callee's 503 it would pass on as 500). */
TEST_F(CallPhone, RefusalsOfTheExchangeEndTheCallWithTheirCodeAndPhrase) {
    add_account("1023");
    // The environment names the unknown number and the user the exchange answers itself with 503;
    // 1049 is a user with no registration, which gets 480.
    test_env e = env();
    struct {
        std::string user;
        int code;
        const char *text;
    } cases[] = {
        {e["EXCHANGE_UNKNOWN_USER"], 404, "Not Found"},
        {"1049", 480, "Temporarily Unavailable"},
        {e["EXCHANGE_USER_503"], 503, "Service Unavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        events.clear();
        int call = -1;
        std::string dst = uri_of(c.user);
        // Each case is one outgoing call; the exchange's code and phrase end it.
        ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
        int end = wait_state(call, STACK_INV_STATE_DISCONNECTED);
        ASSERT_GE(end, 0) << trace();
        EXPECT_EQ(events[static_cast<size_t>(end)].status, c.code);
        EXPECT_EQ(events[static_cast<size_t>(end)].text, c.text);
    }
}

} // namespace
