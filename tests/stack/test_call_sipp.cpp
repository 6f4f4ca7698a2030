/* Calls with scripted far ends (sipp over UDP behind the suite's own
 * exchange), for what a phone will not do on demand: a CANCEL with Reason
 * headers, offers without usable crypto, final refusals with their
 * phrases, early media. */
#include "call_peers.h"
#include "sipp_peer.h"

#include <gtest/gtest.h>

#include <string>

using namespace zorv_test;

namespace {

class CallSipp : public CallTest {
  protected:
    std::string exchange_udp() { return "127.0.0.1:" + env()["EXCHANGE_UDP_PORT"]; }
    /* Runs the loop until sipp has finished; its exit status. */
    int finish(sipp_peer &peer) {
        wait([&] { return !peer.running(); }, 20000);
        return peer.wait(5000);
    }
    static int count(const std::string &what) {
        int n = 0;
        for (const CallEvent &e : events)
            n += e.what == what;
        return n;
    }
};

/* The Reason headers of a CANCEL reach on_call_tsx_state, with the CANCEL's
 * method, before the call ends with 487; spacing and case as sent. */
TEST_F(CallSipp, TheReasonsOfACancelArriveBeforeTheEnd) {
    add_account("1040");
    const std::string cases[][2] = {
        {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"", "X-Other: 1"},
        {"Reason: sip ; CAUSE = 200 ; text=\"elsewhere\"", "Reason: Q.850;cause=16"},
        {"X-Other: 1", "X-Other: 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        events.clear();
        sipp_peer caller({.scenario = "uac_cancel.xml",
                          .fill = {{"RING_MS", "300"}, {"HEADER1", c[0]}, {"HEADER2", c[1]}},
                          .service = "1040",
                          .remote = exchange_udp()});
        ASSERT_TRUE(caller.start()) << caller.why();
        int end = wait_for([](const CallEvent &e) {
            return e.what == "state" && e.state == STACK_INV_STATE_DISCONNECTED;
        });
        ASSERT_GE(end, 0) << trace();
        EXPECT_EQ(events[static_cast<size_t>(end)].status, 487);
        int tsx = wait_for([](const CallEvent &e) { return e.what == "tsx"; }, 0, 0);
        ASSERT_GE(tsx, 0) << trace();
        EXPECT_LT(tsx, end);
        const CallEvent &t = events[static_cast<size_t>(tsx)];
        EXPECT_EQ(t.text, "CANCEL");
        std::vector<std::string> expected;
        for (const std::string &h : c)
            if (h.rfind("Reason: ", 0) == 0)
                expected.push_back(h.substr(8));
        EXPECT_EQ(t.reasons, expected);
        EXPECT_EQ(finish(caller), 0) << caller.output();
    }
}

/* An offer we cannot take is refused before the callback is raised. */
TEST_F(CallSipp, OffersWithoutUsableCryptoAreRefusedUnseen) {
    add_account("1041");
    struct {
        const char *proto;
        const char *attr;
        const char *code;
    } cases[] = {
        {"RTP/AVP", "a=ptime:20", "480"},
        {"RTP/SAVP", "a=ptime:20", "406"},
        {"RTP/SAVP",
         "a=crypto:1 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw", "406"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.proto) + " " + c.attr);
        events.clear();
        sipp_peer caller({.scenario = "uac_offer.xml",
                          .fill = {{"FROM", "<sip:0201234567@pbx.zorv.test>"},
                                   {"PROTO", c.proto},
                                   {"CRYPTO", c.attr}},
                          .service = "1041",
                          .remote = exchange_udp()});
        ASSERT_TRUE(caller.start()) << caller.why();
        EXPECT_EQ(finish(caller), 0) << caller.output();
        EXPECT_FALSE(caller.message_starting(std::string("SIP/2.0 ") + c.code).empty())
            << caller.messages();
        EXPECT_EQ(count("incoming"), 0) << trace();
    }
}

/* The far end rings and refuses: its code and phrase end the call. */
TEST_F(CallSipp, FinalRefusalsEndTheCallWithTheFarEndsPhrase) {
    add_account("1042");
    struct {
        const char *code;
        const char *phrase;
    } cases[] = {{"486", "Busy Here"}, {"603", "Decline"}, {"404", "Nicht gefunden"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        events.clear();
        sipp_peer callee(
            {.scenario = "uas_final.xml", .fill = {{"CODE", c.code}, {"PHRASE", c.phrase}}});
        ASSERT_TRUE(callee.start()) << callee.why();
        std::string dst = uri_of("99" + std::to_string(callee.port()));
        int call = -1;
        ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
        int end = wait_state(call, STACK_INV_STATE_DISCONNECTED);
        ASSERT_GE(end, 0) << trace();
        EXPECT_EQ(events[static_cast<size_t>(end)].status, std::stoi(c.code));
        EXPECT_EQ(events[static_cast<size_t>(end)].text, c.phrase);
        EXPECT_GE(wait_state(call, STACK_INV_STATE_EARLY), 0) << trace();
        EXPECT_EQ(finish(callee), 0) << callee.output();
    }
}

/* A 183 with an answer: EARLY, then the media; on the 200 with the same
 * description no second media report. */
TEST_F(CallSipp, EarlyMediaIsReportedBeforeTheAnswer) {
    add_account("1043");
    sipp_peer callee({.scenario = "uas_early_media.xml", .fill = {{"EARLY_MS", "500"}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    std::string dst = uri_of("99" + std::to_string(callee.port()));
    int call = -1;
    ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
    ASSERT_GE(wait_state(call, STACK_INV_STATE_CONFIRMED), 0) << trace();
    std::string order;
    for (const CallEvent &e : events)
        order += (order.empty() ? "" : " ") +
                 (e.what == "state" ? std::string(state_name(e.state)) : e.what);
    EXPECT_EQ(order, "CALLING EARLY media CONNECTING CONFIRMED") << trace();
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    EXPECT_EQ(finish(callee), 0) << callee.output();
}

/* An answer without crypto: the call is acknowledged, ended with BYE and
 * reported as not acceptable. */
TEST_F(CallSipp, AnAnswerWithoutCryptoFailsTheCall) {
    add_account("1044");
    sipp_peer callee({.scenario = "answer_uas.xml"});
    ASSERT_TRUE(callee.start()) << callee.why();
    std::string dst = uri_of("99" + std::to_string(callee.port()));
    int call = -1;
    ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
    int end = wait_state(call, STACK_INV_STATE_DISCONNECTED);
    ASSERT_GE(end, 0) << trace();
    EXPECT_EQ(events[static_cast<size_t>(end)].status, 488);
    EXPECT_EQ(count("media"), 0) << trace();
    /* sipp got its ACK and BYE. */
    EXPECT_EQ(finish(callee), 0) << callee.output();
}

/* A transfer that the far end reports as failed by NOTIFY: 100 "Accepted"
 * for the 202, then the sipfrag's status, final; the call stays up. */
TEST_F(CallSipp, ATransferReportedAsFailedByNotifyLeavesTheCallUp) {
    add_account("1045");
    sipp_peer callee({.scenario = "uas_refer_notify.xml",
                      .fill = {{"SIPFRAG", "SIP/2.0 486 Busy Here"},
                               {"SUBSTATE", "terminated;reason=noresource"}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    std::string dst = uri_of("99" + std::to_string(callee.port()));
    int call = -1;
    ASSERT_EQ(stack_call_make(acc_, dst.c_str(), nullptr, nullptr, &call), STACK_SUCCESS);
    ASSERT_GE(wait_state(call, STACK_INV_STATE_CONFIRMED), 0) << trace();
    std::string to = uri_of("1046");
    ASSERT_EQ(stack_call_xfer(call, to.c_str()), STACK_SUCCESS);
    int fin = wait_for([](const CallEvent &e) { return e.what == "xfer" && e.final; });
    ASSERT_GE(fin, 0) << trace();
    EXPECT_EQ(events[static_cast<size_t>(fin)].status, 486);
    EXPECT_EQ(events[static_cast<size_t>(fin)].text, "Busy Here");
    int first = wait_for([](const CallEvent &e) { return e.what == "xfer"; }, 0, 0);
    EXPECT_EQ(events[static_cast<size_t>(first)].status, 100) << trace();
    EXPECT_FALSE(events[static_cast<size_t>(first)].final);
    EXPECT_FALSE(callee.message_starting("REFER ").find("Refer-To: <" + to + ">") ==
                 std::string::npos)
        << callee.messages();
    stack_call_info info;
    ASSERT_EQ(stack_call_get_info(call, &info), STACK_SUCCESS);
    EXPECT_EQ(info.state, STACK_INV_STATE_CONFIRMED);
    EXPECT_EQ(stack_call_hangup(call, 0, nullptr), STACK_SUCCESS);
    EXPECT_EQ(finish(callee), 0) << callee.output();
}

} // namespace
