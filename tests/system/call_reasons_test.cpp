// The reason word and detail of every ended call, driven by real SIP
// outcomes: a phone that answers, refuses or hangs up; the exchange's own
// refusals; sipp callees that refuse with a chosen code and sipp callers
// that cancel with chosen Reason headers. Each row checks the ended line
// and that the state with phase 0 came right before it.
// Users 1030..1034 are this file's; each test has its own.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <string>

namespace {

// Each test makes its own engine_user and phones from env, so the environment is all the tests
// share.
class call_reasons : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test runs without an
    // environment.
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    // Waits for the end of the call and checks it.
    void expect_end(engine_user &engine, const std::string &reason, const std::string &detail) {
        json_event ev;
        // The ended event is taken from the engine's stream in order, so each call's end must be
        // waited for before the next call starts.
        ASSERT_TRUE(engine.ended(&ev)) << engine.log();
        EXPECT_EQ(ev["reason"], reason) << ev.line;
        EXPECT_EQ(ev["detail"], detail) << ev.line;
        // This scans every event the process has written so far, so one bad end fails again on
        // every later row of the same test.
        EXPECT_EQ(engine.phase0_before_every_ended(), "");
    }

    test_env env;
};

// All rows run on the one engine and phone pair, one call after another.
TEST_F(call_reasons, calls_with_a_phone_end_as_each_side_makes_them_end) {
    engine_user engine(env, "1030");
    phone far(env, {.user = "1031"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();

    // phone_hangs_up covers every phone-side end: refusing or hanging up while ringing, or hanging
    // up once answered, as the rows show.
    enum class act { phone_hangs_up, engine_hangs_up, engine_declines };
    struct {
        std::string what;
        bool outgoing, answered;
        act end;
        std::string reason, detail;
    } rows[] = {
        {"outgoing, answered, the phone hangs up", true, true, act::phone_hangs_up, "remote",
         "200 Normal call clearing"},
        {"outgoing, answered, the engine hangs up", true, true, act::engine_hangs_up, "hangup",
         "200 OK"},
        {"outgoing, ringing, the engine hangs up", true, false, act::engine_hangs_up, "hangup",
         "487 Request Terminated"},
        // with the phone's own phrase
        {"outgoing, ringing, the phone refuses", true, false, act::phone_hangs_up, "failed",
         "486 Rejected"},
        {"incoming, ringing, the phone gives up", false, false, act::phone_hangs_up, "remote",
         "487 Request Terminated"},
        {"incoming, ringing, the engine hangs up", false, false, act::engine_hangs_up, "hangup",
         "486 Busy Here"},
        {"incoming, ringing, the engine declines", false, false, act::engine_declines, "declined",
         "486 Busy Here"},
        {"incoming, answered, the engine hangs up", false, true, act::engine_hangs_up, "hangup",
         "200 OK"},
        {"incoming, answered, the phone hangs up", false, true, act::phone_hangs_up, "remote",
         "200 Normal call clearing"},
    };
    // Outgoing rows wait for phase 1 and, when answered, phase 3; incoming rows wait for phase 2
    // and then phase 3 or the phone's ringing.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        json_event ev;
        if (r.outgoing) {
            // The id field between "call" and the number is left empty.
            engine.send("call\t\t" + far.user());
            ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
            ASSERT_TRUE(engine.phase(1)) << engine.log();
            if (r.answered) {
                ASSERT_TRUE(far.accept());
                ASSERT_TRUE(engine.phase(3)) << engine.log();
            }
        } else {
            ASSERT_TRUE(far.dial(engine.uri()));
            ASSERT_TRUE(engine.phase(2)) << engine.log();
            if (r.answered) {
                engine.send("answer");
                ASSERT_TRUE(engine.phase(3)) << engine.log();
            } else {
                // Waiting for CALL_RINGING makes sure the phone's hang-up comes while the call is
                // ringing, which the row expects to end as 487 Request Terminated.
                ASSERT_TRUE(far.wait_event("CALL_RINGING")) << far.event_types();
            }
        }
        if (r.end == act::phone_hangs_up)
            ASSERT_TRUE(far.hangup());
        else
            engine.send(r.end == act::engine_declines ? "decline" : "hangup");
        expect_end(engine, r.reason, r.detail);
        // Waiting for the phone's close keeps the next row from dialling a phone still busy with
        // this call.
        ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();
    }
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(call_reasons, outgoing_calls_refused_on_the_way_fail_with_the_code_and_phrase) {
    engine_user engine(env, "1032");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;

    // Refused by the exchange itself.
    struct {
        std::string number, detail;
    } exchange_rows[] = {
        {env["EXCHANGE_UNKNOWN_USER"], "404 Not Found"},
        {"1049", "480 Temporarily Unavailable"}, // a user who is not registered
        {env["EXCHANGE_USER_503"], "503 Service Unavailable"},
    };
    // The exchange refuses these itself, yet each still shows phase 1 before its end.
    for (const auto &r : exchange_rows) {
        SCOPED_TRACE(r.number);
        engine.send("call\t\t" + r.number);
        ASSERT_TRUE(engine.phase(1)) << engine.log();
        expect_end(engine, "failed", r.detail);
    }

    // Refused by a callee that rang first.
    struct {
        std::string code, phrase;
    } callee_rows[] = {
        {"486", "Busy Here"},
        {"404", "Not Found"},
        {"408", "Request Timeout"},
        {"603", "Decline"},
    };
    for (const auto &r : callee_rows) {
        SCOPED_TRACE(r.code);
        // A fresh callee per row, filled with the code and phrase; the expected detail joins them
        // with a space, as "486 Busy Here".
        sipp_peer callee(
            {.scenario = "uas_final.xml", .fill = {{"CODE", r.code}, {"PHRASE", r.phrase}}});
        ASSERT_TRUE(callee.start()) << callee.why();
        // The number is SIPP_PORT_PREFIX followed by this callee's own port, so each row dials its
        // own callee.
        engine.send("call\t\t" + env["SIPP_PORT_PREFIX"] + std::to_string(callee.port()));
        ASSERT_TRUE(engine.phase(1)) << engine.log();
        expect_end(engine, "failed", r.code + " " + r.phrase);
        // Checked after the engine's end, so a scenario that did not run through shows with its
        // messages.
        EXPECT_EQ(callee.wait(), 0) << callee.output() << callee.messages();
    }
    EXPECT_EQ(engine.quit(), 0);
}

// Only a SIP cause of 200 in a header of its own counts as elsewhere, in any case and with spaces
// around ';' and '='; cause 2000, or SIP;cause=200 after another reason in one comma-separated
// header, gives remote.
TEST_F(call_reasons, a_cancel_that_says_answered_elsewhere_ends_the_ringing_call_as_elsewhere) {
    engine_user engine(env, "1033");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    // Fills a header slot without adding a Reason.
    const std::string none = "Subject: no reason";
    struct {
        std::string header1, header2, reason;
    } rows[] = {
        {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"", none, "elsewhere"},
        {"Reason: sip ; Cause = 200 ; text=\"Call completed elsewhere\"", none, "elsewhere"},
        {"REASON: SIP;CAUSE=200", none, "elsewhere"},
        {"Reason: Q.850;cause=16", "Reason: SIP;cause=200", "elsewhere"},
        {"Reason: SIP;cause=2000", none, "remote"},
        {"Reason: Q.850;cause=16, SIP;cause=200", none, "remote"},
        {none, none, "remote"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.header1 + " / " + r.header2);
        sipp_peer caller(
            {.scenario = "uac_cancel.xml",
             .fill = {{"RING_MS", "1000"}, {"HEADER1", r.header1}, {"HEADER2", r.header2}},
             .service = engine.user(),
             .remote = "127.0.0.1:" + env["EXCHANGE_UDP_PORT"]});
        ASSERT_TRUE(caller.start()) << caller.why();
        json_event ev;
        // The incoming state carries the caller's number and display name.
        ASSERT_TRUE(engine.phase(2, &ev)) << engine.log();
        EXPECT_EQ(ev["number"], "0201234567");
        EXPECT_EQ(ev["name"], "Caller");
        // Whatever the reason word, every row ends with 487 Request Terminated.
        expect_end(engine, r.reason, "487 Request Terminated");
        EXPECT_EQ(caller.wait(), 0) << caller.output() << caller.messages();
    }
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
