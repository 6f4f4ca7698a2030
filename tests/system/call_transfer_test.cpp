// Blind transfer through the engine process: to a phone that answers (the
// call ends as "transferred" and the far end reaches the target), and one
// that the far end reports as failed by NOTIFY (the call stays up).
// Users 1035..1038 are this file's; each test has its own.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <string>

namespace {

class call_transfer : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }
    test_env env;
};

TEST_F(call_transfer, a_blind_transfer_to_a_phone_ends_the_call_as_transferred) {
    engine_user engine(env, "1035");
    phone far(env, {.user = "1036"});
    phone target(env, {.user = "1037"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();
    ASSERT_TRUE(target.start()) << target.why();

    engine.send("call\tx1\t" + far.user());
    ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
    ASSERT_TRUE(far.accept());
    json_event ev;
    ASSERT_TRUE(engine.phase(3, &ev)) << engine.log();

    engine.send("xfer\t" + target.user());
    // The far end follows the REFER and calls the target, who answers.
    phone_event rang;
    ASSERT_TRUE(target.wait_event("CALL_INCOMING", &rang))
        << target.event_types() << far.event_types() << engine.log();
    EXPECT_EQ(rang.peer, far.uri());
    ASSERT_TRUE(target.accept());
    ASSERT_TRUE(target.wait_event("CALL_ESTABLISHED")) << target.event_types();

    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["id"], "x1");
    EXPECT_EQ(ev["reason"], "transferred");
    EXPECT_EQ(ev["detail"], target.user());
    EXPECT_EQ(engine.phase0_before_every_ended(), "");
    EXPECT_NE(engine.log().find("doorverbonden naar " + target.user() + " (200 "),
              std::string::npos)
        << engine.log();

    // The far end's call with the engine ends; its call with the target stays.
    phone_event closed;
    ASSERT_TRUE(far.wait_event("CALL_CLOSED", &closed)) << far.event_types();
    EXPECT_TRUE(target.wait_any({"CALL_CLOSED"}, nullptr, 1000) == false) << target.event_types();
    ASSERT_TRUE(target.hangup());
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(call_transfer, a_transfer_the_far_end_reports_as_failed_leaves_the_call_up) {
    engine_user engine(env, "1038");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    sipp_peer callee({.scenario = "uas_refer_notify.xml",
                      .fill = {{"SIPFRAG", "SIP/2.0 503 Service Unavailable"},
                               {"SUBSTATE", "terminated;reason=noresource"}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    engine.send("call\tx2\t" + env["SIPP_PORT_PREFIX"] + std::to_string(callee.port()));
    json_event ev;
    ASSERT_TRUE(engine.phase(3, &ev)) << engine.log() << callee.messages();

    engine.send("xfer\t0201234567");
    ASSERT_TRUE(engine.process().wait_err("doorverbinden naar 0201234567 mislukt: 503 ", 60000))
        << engine.log() << callee.messages();
    std::string refer = callee.message_starting("REFER ");
    EXPECT_NE(refer.find("Refer-To: <sip:0201234567@" + env["EXCHANGE_DOMAIN"]), std::string::npos)
        << refer;
    ev = engine.snapshot();
    EXPECT_EQ(ev["phase"], "3");
    EXPECT_EQ(ev["id"], "x2");

    // Its later end is the engine's own hang-up, not a transfer.
    engine.send("hangup");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["reason"], "hangup");
    EXPECT_EQ(ev["detail"], "200 OK");
    EXPECT_EQ(callee.wait(), 0) << callee.output() << callee.messages();
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
