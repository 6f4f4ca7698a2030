/* What happens to an established call: hold and resume both ways, blind
 * transfer, a network change; between the stack and baresip phones with
 * mandatory SRTP through the suite's own exchange. */
#include "call_peers.h"

#include <gtest/gtest.h>

#include <string>

using namespace zorv_test;

namespace {

class CallEstablished : public CallTest {
  protected:
    /* An established call from us to `far`; its id. */
    int connect_to(phone &far) {
        int call = -1;
        std::string dst = far.uri();
        EXPECT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
        EXPECT_TRUE(wait_phone(far, "CALL_INCOMING")) << far.event_types();
        EXPECT_TRUE(far.accept());
        EXPECT_GE(wait_state(call, STACK_INV_STATE_CONFIRMED), 0) << trace();
        EXPECT_TRUE(wait_phone(far, "CALL_ESTABLISHED")) << far.event_types();
        return call;
    }
    /* The media status after the next media report from index `from`. */
    int next_media(int call, size_t from) {
        int i = wait_for([&](const CallEvent &e) { return e.what == "media" && e.call_id == call; },
                         from);
        return i < 0 ? -1 : events[static_cast<size_t>(i)].media_status;
    }
    /* How often the phone's SIP trace holds text. */
    static size_t count(const std::string &log, const std::string &text) {
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++n;
        return n;
    }
};

TEST_F(CallEstablished, WeHoldAndResumeAndTheFarEndSeesIt) {
    phone far(env(), {.user = "1025"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1024");
    int call = connect_to(far);
    ASSERT_GE(call, 0);
    size_t sendonly_before = count(far.log(), "a=sendonly");

    size_t from = events.size();
    ASSERT_EQ(stack_call_set_hold(call), STACK_SUCCESS);
    /* One re-INVITE at a time. */
    EXPECT_EQ(stack_call_set_hold(call), STACK_EINVALIDOP);
    EXPECT_EQ(next_media(call, from), STACK_CALL_MEDIA_LOCAL_HOLD) << trace();
    EXPECT_GT(count(far.log(), "a=sendonly"), sendonly_before);
    stack_call_info info;
    ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    EXPECT_NE(info.media[0].conf_slot, STACK_INVALID_ID);
    EXPECT_EQ(info.state, STACK_INV_STATE_CONFIRMED);

    from = events.size();
    stack_call_setting opt;
    stack_call_setting_default(&opt);
    opt.flag = STACK_CALL_UNHOLD;
    ASSERT_EQ(stack_call_reinvite(call, &opt), STACK_SUCCESS);
    EXPECT_EQ(next_media(call, from), STACK_CALL_MEDIA_ACTIVE) << trace();
    /* Re-INVITEs give no state reports. */
    for (size_t i = from; i < events.size(); ++i)
        EXPECT_NE(events[i].what, "state") << trace();
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    ASSERT_TRUE(wait_phone(far, "CALL_CLOSED")) << far.event_types();
}

TEST_F(CallEstablished, TheFarEndHoldsAndResumes) {
    phone far(env(), {.user = "1027"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1026");
    int call = connect_to(far);
    ASSERT_GE(call, 0);
    size_t from = events.size();
    ASSERT_TRUE(far.hold());
    EXPECT_EQ(next_media(call, from), STACK_CALL_MEDIA_REMOTE_HOLD) << trace();
    from = events.size();
    ASSERT_TRUE(far.resume());
    EXPECT_EQ(next_media(call, from), STACK_CALL_MEDIA_ACTIVE) << trace();
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    ASSERT_TRUE(wait_phone(far, "CALL_CLOSED")) << far.event_types();
}

TEST_F(CallEstablished, ABlindTransferReportsItsProgressUntilTheTargetAnswers) {
    phone far(env(), {.user = "1029"});
    phone target(env(), {.user = "1030", .answermode = "auto"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    ASSERT_TRUE(start_phone(target)) << target.why();
    add_account("1028");
    int call = connect_to(far);
    ASSERT_GE(call, 0);
    std::string to = target.uri();
    ASSERT_EQ(stack_call_xfer(call, to.c_str()), STACK_SUCCESS);
    int fin = wait_for([](const CallEvent &e) { return e.what == "xfer" && e.final; });
    ASSERT_GE(fin, 0) << trace();
    EXPECT_EQ(events[static_cast<size_t>(fin)].status, 200) << trace();
    int accepted = wait_for([](const CallEvent &e) { return e.what == "xfer"; }, 0, 0);
    EXPECT_EQ(events[static_cast<size_t>(accepted)].status, 100) << trace();
    EXPECT_EQ(events[static_cast<size_t>(accepted)].text, "Accepted");
    EXPECT_FALSE(events[static_cast<size_t>(accepted)].final);
    ASSERT_TRUE(wait_phone(target, "CALL_ESTABLISHED")) << target.event_types();
    /* The call is not ended by the transfer itself. */
    stack_call_info info;
    EXPECT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
}

TEST_F(CallEstablished, AFailedTransferIsFinalAndLeavesTheCallUp) {
    phone far(env(), {.user = "1032"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1031");
    int call = connect_to(far);
    ASSERT_GE(call, 0);
    /* A known user that nobody registers: the far end's new call fails. */
    std::string to = uri_of("1049");
    ASSERT_EQ(stack_call_xfer(call, to.c_str()), STACK_SUCCESS);
    int fin = wait_for([](const CallEvent &e) { return e.what == "xfer" && e.final; });
    ASSERT_GE(fin, 0) << trace();
    EXPECT_GE(events[static_cast<size_t>(fin)].status, 300) << trace();
    stack_call_info info;
    ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    EXPECT_EQ(info.state, STACK_INV_STATE_CONFIRMED);
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
}

/* After a network change the call is not ended: once registered again, a
 * re-INVITE carries the new contact to the far end. */
TEST_F(CallEstablished, ANetworkChangeMovesTheCallWithAReInvite) {
    phone far(env(), {.user = "1034"});
    ASSERT_TRUE(start_phone(far)) << far.why();
    add_account("1033");
    int call = connect_to(far);
    ASSERT_GE(call, 0);
    size_t invites = count(far.log(), "INVITE sip:");
    size_t from = events.size();
    ASSERT_EQ(stack_handle_ip_change(), STACK_SUCCESS);
    EXPECT_TRUE(wait([&] { return count(far.log(), "INVITE sip:") > invites; }, 10000))
        << far.log();
    /* Let the re-INVITE complete: still the same call, confirmed. */
    wait([] { return false; }, 500);
    for (size_t i = from; i < events.size(); ++i)
        EXPECT_NE(events[i].what, "state") << trace();
    stack_call_info info;
    ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    EXPECT_EQ(info.state, STACK_INV_STATE_CONFIRMED);
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    ASSERT_TRUE(wait_phone(far, "CALL_CLOSED")) << far.event_types();
}

} // namespace
