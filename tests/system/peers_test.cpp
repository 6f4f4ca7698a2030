// The far-end peers of the call tests, proven on their own: baresip phones
// calling each other through the exchange with SRTP.
// Users 1010..1019 are this file's; each test has its own (ctest runs the
// tests in parallel, and a user registered twice gets every call twice).
#include <gtest/gtest.h>

#include "phone.h"
#include "test_env.h"

#include <string>

namespace {

class peers : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    test_env env;
};

TEST_F(peers, two_phones_call_each_other_with_srtp_and_either_hangs_up) {
    phone a(env, {.user = "1010"});
    phone b(env, {.user = "1011", .play_to_sink = true});
    ASSERT_TRUE(a.start()) << a.why();
    ASSERT_TRUE(b.start()) << b.why();

    for (phone *closer : {&a, &b}) {
        SCOPED_TRACE(closer == &a ? "the caller hangs up" : "the callee hangs up");
        ASSERT_TRUE(a.dial(b.uri()));
        phone_event ev;
        ASSERT_TRUE(b.wait_event("CALL_INCOMING", &ev)) << b.event_types() << "\n" << b.log();
        EXPECT_EQ(ev.peer, a.uri());
        ASSERT_TRUE(a.wait_event("CALL_RINGING")) << a.event_types();
        ASSERT_TRUE(b.accept());
        ASSERT_TRUE(b.wait_event("CALL_ESTABLISHED")) << b.event_types();
        ASSERT_TRUE(a.wait_event("CALL_ESTABLISHED")) << a.event_types();
        ASSERT_TRUE(closer->hangup());
        ASSERT_TRUE(a.wait_event("CALL_CLOSED")) << a.event_types();
        ASSERT_TRUE(b.wait_event("CALL_CLOSED")) << b.event_types();
    }
    // Both calls were encrypted on both sides, and each phone recorded what
    // it received.
    for (phone *p : {&a, &b}) {
        int secured = 0;
        for (const phone_event &ev : p->events())
            secured += ev.type == "CALL_MENC";
        EXPECT_EQ(secured, 2) << p->event_types();
        EXPECT_NE(p->log().find("SRTP is Enabled"), std::string::npos);
        EXPECT_EQ(p->files_ending("-dec.wav").size(), 2u);
    }
}

TEST_F(peers, a_phone_reports_why_a_call_failed) {
    phone a(env, {.user = "1012", .answermode = "auto"});
    ASSERT_TRUE(a.start()) << a.why();
    struct {
        std::string callee, code;
    } cases[] = {
        {env["EXCHANGE_UNKNOWN_USER"], "404"},
        {"1039", "480"}, // a known user that nobody registers
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(a.dial("sip:" + c.callee + "@" + env["EXCHANGE_DOMAIN"]));
        phone_event ev;
        ASSERT_TRUE(a.wait_any({"CALL_CLOSED", "CALL_ESTABLISHED"}, &ev)) << a.event_types();
        EXPECT_EQ(ev.type, "CALL_CLOSED");
        EXPECT_EQ(ev.param.rfind(c.code, 0), 0u) << c.callee << ": " << ev.param;
    }
}

TEST_F(peers, a_phone_that_answers_by_itself_and_a_command_it_refuses) {
    phone a(env, {.user = "1013"});
    phone b(env, {.user = "1014", .answermode = "manual"});
    ASSERT_TRUE(a.start()) << a.why();
    ASSERT_TRUE(b.start()) << b.why();
    ASSERT_TRUE(b.answermode("auto"));
    // Nothing to hold without a call.
    EXPECT_FALSE(a.hold());
    ASSERT_TRUE(a.dial(b.uri()));
    ASSERT_TRUE(b.wait_event("CALL_ESTABLISHED")) << b.event_types();
    ASSERT_TRUE(a.wait_event("CALL_ESTABLISHED")) << a.event_types();
    ASSERT_TRUE(a.hangup());
    ASSERT_TRUE(b.wait_event("CALL_CLOSED")) << b.event_types();
}

} // namespace
