// The audio of calls, measured: the engine process with sound devices of
// the test's own on the test sound server (its input fed with a tone by
// paplay, its output recorded by sox) against far ends that send tones of
// their own: baresip phones through the exchange, and a sipp far end with
// early media whose stream the test sends itself.
// Users 1040..1044 are this file's; each test has its own.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "sipp_peer.h"
#include "sound_devices.h"
#include "srtp_sender.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tone_analysis.h"
#include "wav_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The engine's input carries 1 kHz, the phones send 1600 Hz; the local
// ringback is 425 Hz. They lie far apart, so that the filter of one does
// not pick up the others.
constexpr double kEngineTone = 1000, kPhoneTone = 1600, kRingback = 425;
constexpr int16_t kAmplitude = 8000;
// A tone counts as there in a 20 ms block from a tenth of its amplitude;
// what a codec leaves of silence stays far below.
constexpr double kThreshold = 800;
// A tone is there when it fills this share of a phase's blocks, and gone
// below the other. On a loaded machine the sound server and the phones drop
// a frame now and then; a tone that should be gone is not there at all.
constexpr double kPresent = 0.7, kGone = 0.02;
// How long each phase of a call lasts, and how much of its start is left
// out of the measure (the audio path's latency and sox's start-up).
constexpr double kPhaseS = 4.0, kSettleS = 1.2, kTailS = 0.3;

const std::string kSippKey = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";

// A stretch of a recording by the recorder's clock.
struct phase {
    std::string name;
    double from_s, to_s;
};

// What each end should hear in a phase of a call with a phone: 1 the
// tone, 0 not; -1 not measured.
struct heard_phase {
    phase when;
    int phone_hears_engine, engine_hears_phone, engine_plays_ringback;
};

class call_audio : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
        ASSERT_FALSE(dir.path.empty());
        engine_out = sinks.add("engine_out");
        engine_feed = sinks.add("engine_in");
        ASSERT_FALSE(engine_out.empty() || engine_feed.empty()) << sinks.why();
        engine_tone = dir.path + "/engine_tone.wav";
        phone_tone = dir.path + "/phone_tone.wav";
        phone_tone_8k = dir.path + "/phone_tone_8k.wav";
        // Long enough for every call of a test: a phone hangs up when its
        // file ends.
        ASSERT_TRUE(write_tone_wav(engine_tone, 16000, kEngineTone, 240, kAmplitude));
        ASSERT_TRUE(write_tone_wav(phone_tone, 16000, kPhoneTone, 240, kAmplitude));
        // baresip's own resampling to 8 kHz leaves little of a 16 kHz file's
        // tone: the narrowband phones get a file at their rate
        ASSERT_TRUE(write_tone_wav(phone_tone_8k, 8000, kPhoneTone, 240, kAmplitude));
    }

    // The engine's environment: the sound server, its own output and input.
    std::vector<std::string> engine_env() const {
        return sinks.process_env(engine_out, engine_feed + ".monitor");
    }

    // Runs a phase: what to do, then how long to keep it; returns the
    // stretch of recorder time it covered, without its settling time.
    phase run_phase(const std::string &name, const sound_recorder &clock,
                    double settle_s = kSettleS) {
        double from = clock.now_s();
        std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseS));
        return {name, from + settle_s, clock.now_s() - kTailS};
    }

    test_env env;
    temp_dir dir{"zorv-audio"};
    private_sinks sinks{env};
    std::string engine_out, engine_feed, engine_tone, phone_tone, phone_tone_8k;
};

// The codec a phone's log says it encodes with, e.g. "G722 16000Hz".
std::string phone_codec(const phone &p) {
    std::string log = p.log();
    const std::string key = "Set audio encoder: ";
    size_t at = log.rfind(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = log.find("Hz", at);
    return end == std::string::npos ? "" : log.substr(at, end + 2 - at);
}

TEST_F(call_audio, tones_go_both_ways_and_mute_hold_and_digits_act_on_them) {
    std::string phone_out = sinks.add("phone_out");
    ASSERT_FALSE(phone_out.empty()) << sinks.why();
    sound_process feed;
    ASSERT_TRUE(play_into(feed, sinks, engine_feed, engine_tone));
    sound_recorder engine_rec(sinks, engine_out + ".monitor", dir.path + "/engine_out.raw");
    sound_recorder phone_rec(sinks, phone_out + ".monitor", dir.path + "/phone_out.raw");
    ASSERT_TRUE(engine_rec.start() && phone_rec.start());

    engine_user engine(env, "1040", engine_env());
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    std::vector<heard_phase> phases;

    // One call per far end; the first one goes through every phase.
    struct far_end {
        std::string user, codecs, expect_codec, tone;
    } far_ends[] = {
        {"1041", "G722/16000/1,PCMA/8000/1,PCMU/8000/1", "G722 16000Hz", phone_tone},
        {"1042", "PCMA/8000/1", "PCMA 8000Hz", phone_tone_8k},
        {"1043", "PCMU/8000/1", "PCMU 8000Hz", phone_tone_8k},
    };
    std::string received_digits, phone_logs;
    int n = 0;
    for (const far_end &f : far_ends) {
        SCOPED_TRACE(f.codecs);
        phone far(env,
                  {.user = f.user, .codecs = f.codecs, .source_wav = f.tone, .sink = phone_out});
        ASSERT_TRUE(far.start()) << far.why();
        std::string id = "a" + std::to_string(++n);
        double calling_from = engine_rec.now_s();
        engine.send("call\t" + id + "\t" + far.user());
        ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
        if (n == 1) {
            // The ringback plays on the engine's own output (the devices
            // are the test's): it starts with a second of tone once the
            // sound device is open, which takes seconds on a slow machine
            // (a sanitizer build under load). So the phone answers a phase
            // after the call at the earliest, and not before the first
            // ringback tone plus a second and a half has been recorded or
            // 20 s have passed. (The phone plays its own ring meanwhile.)
            auto waited = std::chrono::steady_clock::now();
            double end_s = calling_from + kPhaseS;
            for (bool heard = false;
                 !heard && std::chrono::steady_clock::now() - waited < std::chrono::seconds(20);) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                tone_track so_far(engine_rec.samples(), engine_rec.rate(), kRingback);
                double onset = so_far.onset(calling_from, kThreshold);
                heard = onset >= 0;
                if (heard)
                    end_s = std::max(end_s, onset + 1.5);
            }
            std::this_thread::sleep_until(
                std::chrono::steady_clock::now() +
                std::chrono::duration<double>(end_s - engine_rec.now_s()));
            phases.push_back({{"ringing", calling_from, engine_rec.now_s()}, -1, 0, 1});
        }
        ASSERT_TRUE(far.accept());
        ASSERT_TRUE(engine.phase(3)) << engine.log();
        ASSERT_TRUE(far.wait_event("CALL_ESTABLISHED")) << far.event_types();
        EXPECT_EQ(phone_codec(far), f.expect_codec) << far.log();
        phases.push_back({run_phase(f.codecs + ": talk", engine_rec), 1, 1, 0});

        if (n == 1) {
            auto state_is = [&](const char *member, const char *value) {
                return engine.state([&](const json_event &e) { return e[member] == value; });
            };
            engine.send("mute\t1");
            ASSERT_TRUE(state_is("muted", "1")) << engine.log();
            phases.push_back({run_phase("muted", engine_rec), 0, 1, 0});
            engine.send("mute\t0");
            ASSERT_TRUE(state_is("muted", "0")) << engine.log();
            phases.push_back({run_phase("unmuted", engine_rec), 1, 1, 0});
            engine.send("hold\t1");
            ASSERT_TRUE(state_is("held", "1")) << engine.log();
            phases.push_back({run_phase("held", engine_rec), 0, 0, 0});
            engine.send("hold\t0");
            ASSERT_TRUE(state_is("held", "0")) << engine.log();
            phases.push_back({run_phase("resumed", engine_rec), 1, 1, 0});

            // One digit at a time, each once the phone has seen the one
            // before end (or not at all: then the next goes anyway).
            for (char digit : std::string("1234567890*#")) {
                engine.send(std::string("digit\t") + digit);
                far.wait_event("CALL_DTMF_END", nullptr, 10000);
            }
            for (const phone_event &ev : far.events()) {
                if (ev.type == "CALL_DTMF_START")
                    received_digits += ev.param;
                if (ev.type.rfind("CALL_DTMF", 0) == 0)
                    phone_logs += ev.line + "\n";
            }
        }
        engine.send("hangup");
        json_event ended;
        ASSERT_TRUE(engine.ended(&ended)) << engine.log();
        ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();
        phone_logs += far.log();
    }
    EXPECT_EQ(received_digits, "1234567890*#") << phone_logs;
    std::vector<int16_t> at_engine = engine_rec.samples(), at_phone = phone_rec.samples();
    engine_rec.stop();
    phone_rec.stop();
    feed.stop();

    // What each side hears in each phase: the phone the engine's input
    // unless muted or held, the engine the phone unless held.
    tone_track phone_hears(at_phone, phone_rec.rate(), kEngineTone);
    tone_track engine_hears(at_engine, engine_rec.rate(), kPhoneTone);
    tone_track ringback(at_engine, engine_rec.rate(), kRingback);
    for (const heard_phase &h : phases) {
        const phase &p = h.when;
        SCOPED_TRACE(p.name + " from " + std::to_string(p.from_s) + " s to " +
                     std::to_string(p.to_s) + " s");
        ASSERT_GT(phone_hears.blocks(p.from_s, p.to_s), 100u) << "the phone's recording is short";
        ASSERT_GT(engine_hears.blocks(p.from_s, p.to_s), 100u) << "the engine's recording is short";
        double at_p = phone_hears.share(p.from_s, p.to_s, kThreshold);
        double at_e = engine_hears.share(p.from_s, p.to_s, kThreshold);
        double ring = ringback.share(p.from_s, p.to_s, kThreshold);
        if (h.phone_hears_engine == 1) {
            EXPECT_GT(at_p, kPresent) << "phone hears " << phone_hears.summary(kThreshold);
        } else if (h.phone_hears_engine == 0) {
            EXPECT_LT(at_p, kGone) << "phone hears " << phone_hears.summary(kThreshold);
        }
        if (h.engine_hears_phone == 1) {
            EXPECT_GT(at_e, kPresent) << "engine hears " << engine_hears.summary(kThreshold);
        } else {
            EXPECT_LT(at_e, kGone) << "engine hears " << engine_hears.summary(kThreshold);
        }
        // At least most of one second of ringback.
        if (h.engine_plays_ringback == 1) {
            EXPECT_GE(ring * ringback.blocks(p.from_s, p.to_s), 40)
                << "ringback " << ringback.summary(kThreshold);
        } else {
            EXPECT_LT(ring, kGone) << "ringback " << ringback.summary(kThreshold);
        }
    }
    EXPECT_EQ(engine.quit(), 0);
}

// The sipp far end answers with early media (183 with SDP) and the test
// sends that stream: the engine plays it instead of its 425 Hz ringback.
TEST_F(call_audio, early_media_is_played_instead_of_the_local_ringback) {
    srtp_tone_sender far_media;
    ASSERT_TRUE(far_media.open()) << far_media.why();
    sipp_peer callee(
        {.scenario = "uas_early_media.xml",
         .fill = {{"EARLY_MS", "6000"}, {"MEDIA_PORT", std::to_string(far_media.port())}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    sound_recorder engine_rec(sinks, engine_out + ".monitor", dir.path + "/engine_out.raw");
    ASSERT_TRUE(engine_rec.start());
    engine_user engine(env, "1044", engine_env());
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;

    engine.send("call\te1\t" + env["SIPP_PORT_PREFIX"] + std::to_string(callee.port()));
    ASSERT_TRUE(engine.phase(1)) << engine.log();
    // The engine's RTP address, from its offer as sipp got it.
    std::string invite;
    for (int i = 0; i < 300 && invite.find("m=audio") == std::string::npos; ++i) {
        invite = callee.message_starting("INVITE ");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t c = invite.find("c=IN IP4 "), m = invite.find("m=audio ");
    ASSERT_TRUE(c != std::string::npos && m != std::string::npos) << invite;
    std::string ip = invite.substr(c + 9, invite.find_first_of("\r\n", c) - c - 9);
    int port = atoi(invite.c_str() + m + 8);
    ASSERT_GT(port, 0) << invite;

    // The 183's codec list starts with G.722, so that is what goes.
    ASSERT_TRUE(engine.state([](const json_event &e) { return e["ringback"] == "0"; }))
        << engine.log();
    ASSERT_TRUE(far_media.start(ip, port, kSippKey, tone_codec::g722, kEngineTone, kAmplitude))
        << far_media.why();
    phase early = run_phase("early media", engine_rec);
    far_media.stop();
    engine.send("hangup");
    json_event ended;
    ASSERT_TRUE(engine.ended(&ended)) << engine.log();
    callee.wait(60000);
    std::vector<int16_t> heard = engine_rec.samples();
    engine_rec.stop();

    tone_track far_tone(heard, engine_rec.rate(), kEngineTone);
    tone_track ringback(heard, engine_rec.rate(), kRingback);
    EXPECT_GT(far_media.sent(), 100u);
    EXPECT_GT(far_tone.share(early.from_s, early.to_s, kThreshold), kPresent)
        << far_tone.summary(kThreshold) << "\npackets from the engine: " << far_media.received()
        << "\n"
        << engine.log();
    EXPECT_LT(ringback.share(early.from_s, early.to_s, kThreshold), kGone)
        << ringback.summary(kThreshold);
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
