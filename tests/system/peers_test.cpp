// The far-end peers of the call tests, proven on their own: baresip phones
// calling each other through the exchange with SRTP, and each sipp scenario
// against a phone.
// Users 1010..1019 are this file's; each test has its own (ctest runs the
// tests in parallel, and a user registered twice gets every call twice).
#include <gtest/gtest.h>

#include "phone.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <string>

namespace {

// Each test gets its own test_env; helpers build peer addresses from it.
class peers : public ::testing::Test {
  protected:
    // A failed assertion in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    // The number that the exchange routes to a sipp on port.
    std::string sipp_uri(const sipp_peer &peer) {
        // The sipp's port goes after SIPP_PORT_PREFIX, so every sipp started on its own port gets
        // its own number at the exchange.
        return "sip:" + env["SIPP_PORT_PREFIX"] + std::to_string(peer.port()) + "@" +
               env["EXCHANGE_DOMAIN"];
    }
    // Where a sipp caller sends: the exchange's UDP side.
    std::string exchange_udp() { return "127.0.0.1:" + env["EXCHANGE_UDP_PORT"]; }

    test_env env;
};

TEST_F(peers, two_phones_call_each_other_with_srtp_and_either_hangs_up) {
    phone a(env, {.user = "1010"});
    phone b(env, {.user = "1011", .play_to_sink = true});
    ASSERT_TRUE(a.start()) << a.why();
    ASSERT_TRUE(b.start()) << b.why();

    // The same two phones take two calls, so every event count after the loop covers both rounds;
    // SCOPED_TRACE names the round in any failure.
    for (phone *closer : {&a, &b}) {
        SCOPED_TRACE(closer == &a ? "the caller hangs up" : "the callee hangs up");
        ASSERT_TRUE(a.dial(b.uri()));
        phone_event ev;
        // The callee must see the caller's URI, and the caller must hear ringing before the callee
        // accepts.
        ASSERT_TRUE(b.wait_event("CALL_INCOMING", &ev)) << b.event_types() << "\n" << b.log();
        EXPECT_EQ(ev.peer, a.uri());
        ASSERT_TRUE(a.wait_event("CALL_RINGING")) << a.event_types();
        ASSERT_TRUE(b.accept());
        ASSERT_TRUE(b.wait_event("CALL_ESTABLISHED")) << b.event_types();
        ASSERT_TRUE(a.wait_event("CALL_ESTABLISHED")) << a.event_types();
        // Whichever side hangs up, both sides must report the call closed.
        ASSERT_TRUE(closer->hangup());
        ASSERT_TRUE(a.wait_event("CALL_CLOSED")) << a.event_types();
        ASSERT_TRUE(b.wait_event("CALL_CLOSED")) << b.event_types();
    }
    // Both calls were encrypted on both sides, and each phone recorded what
    // it received.
    for (phone *p : {&a, &b}) {
        // One CALL_MENC per call on each phone, so exactly 2 after the two rounds.
        int secured = 0;
        for (const phone_event &ev : p->events())
            secured += ev.type == "CALL_MENC";
        EXPECT_EQ(secured, 2) << p->event_types();
        EXPECT_NE(p->log().find("SRTP is Enabled"), std::string::npos);
        // One "-dec.wav" file per received call.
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
        {"1049", "480"}, // a known user that nobody registers
        {env["EXCHANGE_USER_503"], "503"},
    };
    // Each callee makes the call close instead of establish, with a reason starting with the code;
    // rfind(code, 0) == 0 is a prefix test.
    for (const auto &c : cases) {
        ASSERT_TRUE(a.dial("sip:" + c.callee + "@" + env["EXCHANGE_DOMAIN"]));
        phone_event ev;
        // Waiting for either event lets a wrongly established call fail at once instead of timing
        // out.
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
    // b starts in manual mode and is switched by command; the call below then establishes without
    // b.accept().
    ASSERT_TRUE(b.answermode("auto"));
    // Nothing to hold without a call.
    EXPECT_FALSE(a.hold());
    ASSERT_TRUE(a.dial(b.uri()));
    ASSERT_TRUE(b.wait_event("CALL_ESTABLISHED")) << b.event_types();
    ASSERT_TRUE(a.wait_event("CALL_ESTABLISHED")) << a.event_types();
    ASSERT_TRUE(a.hangup());
    ASSERT_TRUE(b.wait_event("CALL_CLOSED")) << b.event_types();
}

TEST_F(peers, a_sipp_callee_rings_then_refuses_with_the_code_it_is_given) {
    phone a(env, {.user = "1015"});
    ASSERT_TRUE(a.start()) << a.why();
    struct {
        std::string code, phrase;
    } cases[] = {{"486", "Busy Here"}, {"404", "Not Found"}, {"408", "Request Timeout"}};
    // A fresh sipp for each case, filled with that case's code and phrase.
    for (const auto &c : cases) {
        sipp_peer callee(
            {.scenario = "uas_final.xml", .fill = {{"CODE", c.code}, {"PHRASE", c.phrase}}});
        ASSERT_TRUE(callee.start()) << callee.why();
        ASSERT_TRUE(a.dial(sipp_uri(callee)));
        phone_event ev;
        ASSERT_TRUE(a.wait_event("CALL_RINGING", &ev)) << a.event_types();
        ASSERT_TRUE(a.wait_any({"CALL_CLOSED", "CALL_ESTABLISHED"}, &ev)) << a.event_types();
        EXPECT_EQ(ev.type, "CALL_CLOSED");
        // The close reason must be exactly the code and phrase the sipp sent.
        EXPECT_EQ(ev.param, c.code + " " + c.phrase);
        // The sipp's exit status must be 0 for the case to pass.
        EXPECT_EQ(callee.wait(), 0) << callee.output();
    }
}

TEST_F(peers, a_sipp_callee_sends_early_media_then_answers_and_takes_the_bye) {
    phone a(env, {.user = "1016"});
    ASSERT_TRUE(a.start()) << a.why();
    sipp_peer callee({.scenario = "uas_early_media.xml", .fill = {{"EARLY_MS", "1000"}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    ASSERT_TRUE(a.dial(sipp_uri(callee)));
    // Progress, then encryption from the early answer's SDP, then the established call, in that
    // order.
    ASSERT_TRUE(a.wait_event("CALL_PROGRESS")) << a.event_types();
    // The phone took the 183's SDP, crypto included.
    ASSERT_TRUE(a.wait_event("CALL_MENC")) << a.event_types();
    ASSERT_TRUE(a.wait_event("CALL_ESTABLISHED")) << a.event_types();
    ASSERT_TRUE(a.hangup());
    EXPECT_EQ(callee.wait(), 0) << callee.output();
    // The BYE that a's hangup caused must reach the sipp with a CSeq header.
    EXPECT_NE(callee.message_starting("BYE ").find("CSeq:"), std::string::npos)
        << callee.messages();
}

TEST_F(peers, a_sipp_caller_cancels_with_a_reason_that_reaches_the_callee) {
    phone b(env, {.user = "1017"});
    ASSERT_TRUE(b.start()) << b.why();
    const std::string harmless = "Subject: test";
    struct {
        std::string header1, header2, seen;
    } cases[] = {
        {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"", harmless,
         "SIP;cause=200;text=\"Call completed elsewhere\""},
        {"Reason: sip ; CAUSE = 200 ; text=\"Call completed elsewhere\"", harmless,
         "sip ; CAUSE = 200"},
        {"Reason: Q.850;cause=16", "Reason: SIP;cause=200", "SIP;cause=200"},
        {harmless, harmless, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header1);
        // b's log grows across cases; only the text after this mark belongs to this case.
        size_t before = b.log().size();
        // The sipp calls b's user through the exchange's UDP side, with the case's two header
        // lines filled into its scenario.
        sipp_peer caller(
            {.scenario = "uac_cancel.xml",
             .fill = {{"RING_MS", "500"}, {"HEADER1", c.header1}, {"HEADER2", c.header2}},
             .service = b.user(),
             .remote = exchange_udp()});
        ASSERT_TRUE(caller.start()) << caller.why();
        ASSERT_TRUE(b.wait_event("CALL_INCOMING")) << b.event_types();
        ASSERT_TRUE(b.wait_event("CALL_CLOSED")) << b.event_types();
        EXPECT_EQ(caller.wait(), 0) << caller.output() << caller.messages();
        // The exchange passes the CANCEL's Reason headers on.
        std::string trace = b.log().substr(before);
        // Cases: a Reason passed whole; an oddly spaced and cased one, of which only the part
        // before text is checked; a Q.850 Reason beside a SIP one, where the SIP one must arrive;
        // and no Reason at all, where none may arrive.
        size_t cancel = trace.find("CANCEL sip:");
        ASSERT_NE(cancel, std::string::npos) << trace;
        // The CANCEL runs from its request line to the first "\n\r\n", the end of its headers, so
        // a Reason in a later message does not count.
        std::string received = trace.substr(cancel, trace.find("\n\r\n", cancel) - cancel);
        if (c.seen.empty())
            EXPECT_EQ(received.find("Reason:"), std::string::npos) << received;
        else
            EXPECT_NE(received.find(c.seen), std::string::npos) << received;
    }
}

TEST_F(peers, a_sipp_callee_reports_a_failed_transfer_by_notify) {
    phone a(env, {.user = "1018"});
    ASSERT_TRUE(a.start()) << a.why();
    // The sipp answers a REFER with a NOTIFY whose sipfrag reports 503 and whose subscription is
    // terminated.
    sipp_peer callee({.scenario = "uas_refer_notify.xml",
                      .fill = {{"SIPFRAG", "SIP/2.0 503 Service Unavailable"},
                               {"SUBSTATE", "terminated;reason=noresource"}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    ASSERT_TRUE(a.dial(sipp_uri(callee)));
    ASSERT_TRUE(a.wait_event("CALL_ESTABLISHED")) << a.event_types();
    ASSERT_TRUE(a.transfer("sip:1019@" + env["EXCHANGE_DOMAIN"]));
    phone_event ev;
    // Waiting for CALL_CLOSED as well makes a dropped call fail at once.
    ASSERT_TRUE(a.wait_any({"TRANSFER_FAILED", "CALL_CLOSED"}, &ev)) << a.event_types();
    EXPECT_EQ(ev.type, "TRANSFER_FAILED");
    EXPECT_NE(ev.param.find("503"), std::string::npos) << ev.line;
    ASSERT_TRUE(a.hangup());
    EXPECT_EQ(callee.wait(), 0) << callee.output() << callee.messages();
    // The REFER that the sipp received must carry a Refer-To header.
    EXPECT_NE(callee.message_starting("REFER ").find("Refer-To:"), std::string::npos)
        << callee.messages();
}

TEST_F(peers, a_sipp_caller_offers_what_it_is_told) {
    phone b(env, {.user = "1019"});
    ASSERT_TRUE(b.start()) << b.why();
    const std::string crypto =
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    // The phone itself is no model for the engine here: it refuses plain RTP
    // with 488 and lets an SRTP offer without crypto ring.
    struct {
        // rings says whether b sees the call; final_line is the start of the final response the
        // sipp must receive.
        std::string what, from, proto, crypto;
        bool rings;
        std::string final_line;
    } cases[] = {
        {"plain RTP", "<sip:0201234567@pbx.zorv.test>", "RTP/AVP", "a=ptime:20", false,
         "SIP/2.0 488 "},
        {"SRTP without crypto", "<sip:0201234567@pbx.zorv.test>", "RTP/SAVP", "a=ptime:20", true,
         "SIP/2.0 486 "},
        {"a display name", "\"Jan de Vries\" <sip:0612345678@pbx.zorv.test>", "RTP/SAVP", crypto,
         true, "SIP/2.0 486 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sipp_peer caller({.scenario = "uac_offer.xml",
                          .fill = {{"FROM", c.from}, {"PROTO", c.proto}, {"CRYPTO", c.crypto}},
                          .service = b.user(),
                          .remote = exchange_udp()});
        ASSERT_TRUE(caller.start()) << caller.why();
        // Only calls that ring are hung up by b, which makes the sipp receive 486; plain RTP gets
        // 488 without ringing.
        if (c.rings) {
            phone_event ev;
            ASSERT_TRUE(b.wait_event("CALL_INCOMING", &ev)) << b.event_types();
            // Only the display-name case checks that the name shows in the incoming-call event.
            if (c.from.find("Jan") != std::string::npos) {
                EXPECT_NE(ev.line.find("Jan de Vries"), std::string::npos) << ev.line;
            }
            ASSERT_TRUE(b.hangup());
        }
        EXPECT_EQ(caller.wait(), 0) << caller.output() << caller.messages();
        // The sipp must have received a message that begins with this case's final status line.
        EXPECT_NE(caller.message_starting(c.final_line), "") << caller.messages();
    }
}

} // namespace
