// Calls through the engine process against real peers: a baresip phone
// with mandatory SRTP, or sipp through the exchange, as the application sees
// them in the state and ended events.
// Users 1020..1029 are this file's; each test has its own.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

const std::string kCrypto =
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";

class call_flow : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    // A sipp caller that calls user through the exchange with a good offer.
    sipp_options caller_of(const std::string &user, const std::string &from) {
        return {.scenario = "uac_offer.xml",
                .fill = {{"FROM", from}, {"PROTO", "RTP/SAVP"}, {"CRYPTO", kCrypto}},
                .service = user,
                .remote = "127.0.0.1:" + env["EXCHANGE_UDP_PORT"]};
    }
    std::string sipp_number(const sipp_peer &peer) {
        return env["SIPP_PORT_PREFIX"] + std::to_string(peer.port());
    }

    test_env env;
};

TEST_F(call_flow, an_outgoing_call_to_a_phone_is_answered_and_hung_up_from_either_side) {
    engine_user engine(env, "1020");
    phone far(env, {.user = "1021"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();

    struct {
        std::string what;
        bool local_hangup;
        std::string reason, detail;
    } cases[] = {
        {"the engine hangs up", true, "hangup", "200 OK"},
        {"the phone hangs up", false, "remote", "200 Normal call clearing"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = "out" + std::to_string(++n);
        engine.send("call\t" + id + "\t" + far.user());
        json_event ev;
        ASSERT_TRUE(engine.phase(1, &ev)) << engine.log();
        EXPECT_EQ(ev["id"], id);
        EXPECT_EQ(ev["number"], far.user());
        EXPECT_EQ(ev["outgoing"], "1");
        EXPECT_EQ(ev["ringback"], "1");
        phone_event rang;
        ASSERT_TRUE(far.wait_event("CALL_INCOMING", &rang)) << far.event_types() << engine.log();
        EXPECT_EQ(rang.peer, engine.uri());
        ASSERT_TRUE(far.accept());
        ASSERT_TRUE(engine.phase(3, &ev)) << engine.log();
        EXPECT_EQ(ev["id"], id);
        EXPECT_EQ(ev["ringback"], "0");
        EXPECT_NE(ev["answered_at"], "0");
        ASSERT_TRUE(far.wait_event("CALL_ESTABLISHED")) << far.event_types();
        // The call is encrypted on the phone's side.
        EXPECT_NE(far.event_types().find("CALL_MENC"), std::string::npos) << far.event_types();

        if (c.local_hangup)
            engine.send("hangup");
        else
            ASSERT_TRUE(far.hangup());
        ASSERT_TRUE(engine.ended(&ev)) << engine.log();
        EXPECT_EQ(ev["id"], id);
        EXPECT_EQ(ev["reason"], c.reason);
        EXPECT_EQ(ev["detail"], c.detail);
        ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();
    }
    EXPECT_EQ(engine.phase0_before_every_ended(), "");
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(call_flow, an_incoming_call_from_a_phone_rings_and_is_answered_or_declined) {
    engine_user engine(env, "1022");
    phone far(env, {.user = "1023"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();

    // Answered, then the phone hangs up.
    ASSERT_TRUE(far.dial(engine.uri()));
    json_event ev;
    ASSERT_TRUE(engine.phase(2, &ev)) << engine.log();
    std::string id = ev["id"];
    EXPECT_EQ(id.rfind("c", 0), 0u) << ev.line;
    EXPECT_EQ(ev["outgoing"], "0");
    EXPECT_EQ(ev["number"], far.user());
    EXPECT_EQ(ev["name"], "");
    EXPECT_EQ(ev["ringback"], "0");
    ASSERT_TRUE(far.wait_event("CALL_RINGING")) << far.event_types();
    engine.send("answer");
    ASSERT_TRUE(engine.phase(3, &ev)) << engine.log();
    EXPECT_EQ(ev["id"], id);
    EXPECT_NE(ev["answered_at"], "0");
    ASSERT_TRUE(far.wait_event("CALL_ESTABLISHED")) << far.event_types();
    ASSERT_TRUE(far.hangup());
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["id"], id);
    EXPECT_EQ(ev["reason"], "remote");
    EXPECT_EQ(ev["detail"], "200 Normal call clearing");
    ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();

    // Declined while it rings: the phone hears busy.
    ASSERT_TRUE(far.dial(engine.uri()));
    ASSERT_TRUE(engine.phase(2, &ev)) << engine.log();
    std::string second = ev["id"];
    EXPECT_NE(second, id);
    engine.send("decline");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["id"], second);
    EXPECT_EQ(ev["reason"], "declined");
    EXPECT_EQ(ev["detail"], "486 Busy Here");
    phone_event closed;
    ASSERT_TRUE(far.wait_event("CALL_CLOSED", &closed)) << far.event_types();
    EXPECT_EQ(closed.param.rfind("486", 0), 0u) << closed.line;

    EXPECT_EQ(engine.phase0_before_every_ended(), "");
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(call_flow, the_callers_name_and_number_come_from_a_real_call) {
    engine_user engine(env, "1024");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    sipp_peer caller(caller_of(engine.user(), "\"Jan de Vries\" <sip:0612345678@pbx.zorv.test>"));
    ASSERT_TRUE(caller.start()) << caller.why();
    json_event ev;
    ASSERT_TRUE(engine.phase(2, &ev)) << engine.log() << caller.messages();
    EXPECT_EQ(ev["name"], "Jan de Vries");
    EXPECT_EQ(ev["number"], "0612345678");
    engine.send("decline");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["reason"], "declined");
    EXPECT_EQ(caller.wait(), 0) << caller.output() << caller.messages();
    EXPECT_NE(caller.message_starting("SIP/2.0 486 Busy Here"), "") << caller.messages();
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(call_flow, a_second_call_and_a_call_under_dnd_get_busy_without_a_word_to_the_application) {
    engine_user engine(env, "1025");
    phone far(env, {.user = "1026"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();

    // A call in progress: the second caller hears busy, the first call goes on.
    engine.send("call\tfirst\t" + far.user());
    ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
    ASSERT_TRUE(far.accept());
    json_event ev;
    ASSERT_TRUE(engine.phase(3, &ev)) << engine.log();
    size_t lines = engine.events().size();
    {
        sipp_peer second(caller_of(engine.user(), "<sip:0201111111@pbx.zorv.test>"));
        ASSERT_TRUE(second.start()) << second.why();
        EXPECT_EQ(second.wait(), 0) << second.output() << second.messages();
        EXPECT_NE(second.message_starting("SIP/2.0 486 Busy Here"), "") << second.messages();
        EXPECT_EQ(second.message_starting("SIP/2.0 180"), "") << second.messages();
    }
    ev = engine.snapshot();
    EXPECT_EQ(ev["phase"], "3");
    EXPECT_EQ(ev["id"], "first");
    // Nothing but the snapshot was written meanwhile.
    EXPECT_EQ(engine.events().size(), lines + 1) << engine.process().out();
    engine.send("hangup");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["id"], "first");
    ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();

    // Do not disturb: busy again, without a word; off again: it rings.
    engine.send("dnd\t1");
    // Commands run in order on the call thread (a snapshot does not: the
    // front end answers it): once a call without a number is refused, the
    // dnd command has been taken.
    engine.send("call\tsync\t");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["id"], "sync");
    EXPECT_EQ(ev["detail"], "geen nummer");
    lines = engine.events().size();
    {
        sipp_peer caller(caller_of(engine.user(), "<sip:0202222222@pbx.zorv.test>"));
        ASSERT_TRUE(caller.start()) << caller.why();
        EXPECT_EQ(caller.wait(), 0) << caller.output() << caller.messages();
        EXPECT_NE(caller.message_starting("SIP/2.0 486 Busy Here"), "") << caller.messages();
    }
    EXPECT_EQ(engine.events().size(), lines) << engine.process().out();
    engine.send("dnd\t0");
    engine.send("call\tsync2\t");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["id"], "sync2");
    ASSERT_TRUE(far.dial(engine.uri()));
    ASSERT_TRUE(engine.phase(2, &ev)) << engine.log();
    engine.send("decline");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["reason"], "declined");
    EXPECT_EQ(engine.quit(), 0);
}

// The SDP of the last INVITE in a phone's trace after from, or empty. Each
// traced message ends where the colour code of the next trace line begins.
std::string last_invite_sdp(const std::string &text, size_t from) {
    size_t at = text.rfind("INVITE sip:");
    if (at == std::string::npos || at < from)
        return "";
    size_t body = text.find("v=0", at);
    return body == std::string::npos ? "" : text.substr(body, text.find("\x1b[", body) - body);
}

TEST_F(call_flow, hold_and_resume_either_way_show_in_the_offers) {
    engine_user engine(env, "1027");
    phone far(env, {.user = "1028"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();
    engine.send("call\th\t" + far.user());
    ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
    ASSERT_TRUE(far.accept());
    json_event ev;
    ASSERT_TRUE(engine.phase(3, &ev)) << engine.log();
    ASSERT_TRUE(far.wait_event("CALL_ESTABLISHED")) << far.event_types();

    // The engine holds and resumes: the phone receives sendonly, then
    // sendrecv. The held flag shows at once; a resume is only taken once the
    // hold's re-INVITE has its answer, which shows in the engine's log.
    const std::string answered = "Response msg 200/INVITE";
    for (bool hold : {true, false}) {
        size_t mark = far.log().size();
        size_t answers = count_of(engine.log(), answered);
        engine.send(hold ? "hold\t1" : "hold\t0");
        std::string held = hold ? "1" : "0";
        ASSERT_TRUE(engine.state([&](const json_event &e) { return e["held"] == held; }, &ev))
            << engine.log();
        EXPECT_EQ(ev["phase"], "3");
        ASSERT_TRUE(engine.process().wait_err_count(answered, answers + 1, 60000)) << engine.log();
        std::string want = hold ? "a=sendonly" : "a=sendrecv", sdp;
        for (int waited = 0; waited < 20000 && sdp.find(want) == std::string::npos; waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sdp = last_invite_sdp(far.log(), mark);
        }
        EXPECT_NE(sdp.find(want), std::string::npos) << sdp;
    }

    // The phone holds and resumes: the engine answers each re-INVITE (the
    // phone takes the answer), and its own snapshot does not change.
    for (bool hold : {true, false}) {
        size_t mark = far.log().size();
        ASSERT_TRUE(hold ? far.hold() : far.resume());
        // The phone traces the engine's answer whole, up to the next trace line.
        std::string answer;
        for (int waited = 0; waited < 20000 && answer.empty(); waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::string trace = far.log().substr(mark);
            size_t ok = trace.find("SIP/2.0 200 OK");
            size_t end = ok == std::string::npos ? ok : trace.find("\x1b[", ok);
            if (end != std::string::npos)
                answer = trace.substr(ok, end - ok);
        }
        ASSERT_NE(answer, "") << far.log().substr(mark);
        EXPECT_NE(answer.find(hold ? "a=recvonly" : "a=sendrecv"), std::string::npos) << answer;
        ev = engine.snapshot();
        EXPECT_EQ(ev["phase"], "3");
        EXPECT_EQ(ev["held"], "0");
    }

    engine.send("hangup");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["reason"], "hangup");
    EXPECT_EQ(engine.quit(), 0);
}

TEST_F(call_flow, early_media_ends_the_local_ringback) {
    engine_user engine(env, "1029");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    sipp_peer callee({.scenario = "uas_early_media.xml", .fill = {{"EARLY_MS", "2000"}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    engine.send("call\tem\t" + sipp_number(callee));
    json_event ev;
    ASSERT_TRUE(engine.phase(1, &ev)) << engine.log();
    EXPECT_EQ(ev["ringback"], "1");
    // The 183 with its SDP: still ringing, but the far end's sound now.
    ASSERT_TRUE(engine.state([](const json_event &e) { return e["ringback"] == "0"; }, &ev))
        << engine.log() << callee.messages();
    EXPECT_EQ(ev["phase"], "1");
    ASSERT_TRUE(engine.phase(3, &ev)) << engine.log();
    EXPECT_EQ(ev["ringback"], "0");
    engine.send("hangup");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    EXPECT_EQ(ev["reason"], "hangup");
    EXPECT_EQ(callee.wait(), 0) << callee.output() << callee.messages();
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
