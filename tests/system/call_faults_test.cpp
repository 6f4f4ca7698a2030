// Faults during a call, as the application sees them: the engine process in
// a call with a baresip phone, each test on an exchange of its own (it may
// be stopped, or a password changed, without reaching any other test), with
// sound devices of its own whose audio is measured where audio must go on:
// the engine's input carries 1 kHz, the phone sends 1600 Hz.
// Every test checks the events: the call stays until it is hung up, one
// "ended" per call with a phase 0 state before it, and `registered`.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "private_exchange.h"
#include "process_runner.h"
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kEngineTone = 1000, kPhoneTone = 1600;
constexpr int16_t kAmplitude = 8000;
// A tone counts as there in a 20 ms block from a tenth of its amplitude, and
// as carried when it fills this share of a phase's blocks (a loaded machine
// drops a frame now and then).
constexpr double kThreshold = 800, kPresent = 0.7;
// How long a measured phase lasts, and what of its start and end is left
// out (the audio path's latency, sox's start-up).
constexpr double kPhaseS = 4.0, kSettleS = 1.2, kTailS = 0.3;

// Each test's exchange has a block of ports of its own (private_exchange).
enum exchange_slot {
    slot_exchange_restart = 0,
    slot_hangup_while_down,
    slot_tls_reset,
    slot_network_change,
    slot_far_end_gone,
    slot_sound_device_gone,
    slot_wrong_password,
    slot_far_end_rekey,
    slot_incoming_network_change,
};

enum class direction { outgoing, incoming };

// On a test's own exchange the users are free for the taking.
const std::string kEngineUser = "1010", kPhoneUser = "1011";

struct phase {
    std::string name;
    double from_s, to_s;
};

size_t ended_events(const engine_user &engine) {
    size_t n = 0;
    for (const json_event &ev : engine.events())
        n += ev["ev"] == "ended";
    return n;
}

class call_faults : public ::testing::Test {
  protected:
    // This test's exchange in its slot, sound devices and tone files.
    void prepare(exchange_slot slot) {
        ASSERT_TRUE(shared.ok()) << "no test environment: ZORV_ENV_DIR";
        ASSERT_FALSE(dir.path.empty());
        exchange = std::make_unique<private_exchange>(shared, slot);
        ASSERT_TRUE(exchange->start()) << exchange->why();
        engine_out = sinks.add("engine_out");
        engine_feed = sinks.add("engine_in");
        phone_out = sinks.add("phone_out");
        ASSERT_FALSE(engine_out.empty() || engine_feed.empty() || phone_out.empty()) << sinks.why();
        engine_tone = dir.path + "/engine_tone.wav";
        phone_tone = dir.path + "/phone_tone.wav";
        // Longer than any test: a phone hangs up when its file ends.
        ASSERT_TRUE(write_tone_wav(engine_tone, 16000, kEngineTone, 240, kAmplitude));
        ASSERT_TRUE(write_tone_wav(phone_tone, 16000, kPhoneTone, 240, kAmplitude));
    }

    // The engine signed in, the phone registered, the engine's input fed,
    // both outputs recorded, and a call between them connected: made by the
    // engine ("f1") or by the phone and answered by the engine.
    void connect(direction way = direction::outgoing) {
        feed = std::make_unique<sound_process>();
        ASSERT_TRUE(play_into(*feed, sinks, engine_feed, engine_tone));
        engine_rec = std::make_unique<sound_recorder>(sinks, engine_out + ".monitor",
                                                      dir.path + "/engine_out.raw");
        phone_rec = std::make_unique<sound_recorder>(sinks, phone_out + ".monitor",
                                                     dir.path + "/phone_out.raw");
        ASSERT_TRUE(engine_rec->start() && phone_rec->start());

        const test_env &env = exchange->env();
        engine = std::make_unique<engine_user>(
            env, kEngineUser, sinks.process_env(engine_out, engine_feed + ".monitor"));
        std::string why;
        ASSERT_TRUE(engine->start(&why)) << why;
        far = std::make_unique<phone>(
            env, phone_options{.user = kPhoneUser, .source_wav = phone_tone, .sink = phone_out});
        ASSERT_TRUE(far->start()) << far->why();

        if (way == direction::outgoing) {
            engine->send("call\tf1\t" + kPhoneUser);
            ASSERT_TRUE(far->wait_event("CALL_INCOMING")) << far->event_types() << engine->log();
            ASSERT_TRUE(far->accept());
        } else {
            ASSERT_TRUE(far->dial(engine->uri()));
            json_event ringing;
            ASSERT_TRUE(engine->phase(2, &ringing)) << engine->log();
            call_id = ringing["id"];
            ASSERT_TRUE(far->wait_event("CALL_RINGING")) << far->event_types();
            engine->send("answer");
        }
        ASSERT_TRUE(engine->phase(3)) << engine->log();
        ASSERT_TRUE(far->wait_event("CALL_ESTABLISHED")) << far->event_types();
        // The engine's sound device starts playing seconds after the call
        // on a slow machine (a sanitizer build under load): the test goes on
        // once each end's recording holds the other's tone, or after 20 s.
        double from = engine_rec->now_s();
        (void)wait_for_tone(*engine_rec, kPhoneTone, from, kThreshold, 20000);
        (void)wait_for_tone(*phone_rec, kEngineTone, from, kThreshold, 20000);
    }

    // Lets the call run for a phase; the stretch of the engine's recording
    // it covered, without its settling time.
    phase run_phase(const std::string &name, const sound_recorder &clock) {
        double from = clock.now_s();
        std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseS));
        return {name, from + kSettleS, clock.now_s() - kTailS};
    }

    // The engine hears the phone in what `at_engine` recorded, and the
    // phone the engine, over the phase. Both recorders started together,
    // unless at_engine was started later by `engine_offset_s`.
    void expect_both_ways(const phase &p, const sound_recorder &at_engine,
                          double engine_offset_s = 0) {
        SCOPED_TRACE(p.name + " from " + std::to_string(p.from_s) + " s to " +
                     std::to_string(p.to_s) + " s");
        tone_track engine_hears(at_engine.samples(), at_engine.rate(), kPhoneTone);
        tone_track phone_hears(phone_rec->samples(), phone_rec->rate(), kEngineTone);
        double e_from = p.from_s - engine_offset_s, e_to = p.to_s - engine_offset_s;
        ASSERT_GT(engine_hears.blocks(e_from, e_to), 100u) << "the engine's recording is short";
        ASSERT_GT(phone_hears.blocks(p.from_s, p.to_s), 100u) << "the phone's recording is short";
        EXPECT_GT(engine_hears.share(e_from, e_to, kThreshold), kPresent)
            << "engine hears " << engine_hears.summary(kThreshold) << "\n"
            << engine->log();
        EXPECT_GT(phone_hears.share(p.from_s, p.to_s, kThreshold), kPresent)
            << "phone hears " << phone_hears.summary(kThreshold) << "\n"
            << far->log();
    }

    // The engine's registered flag changes to `value` (a state event).
    bool registered_becomes(const char *value, int timeout_ms) {
        return engine->state([&](const json_event &e) { return e["registered"] == value; }, nullptr,
                             timeout_ms);
    }

    // The user hangs up: exactly one "ended" ("hangup") follows, after a
    // state with phase 0, and the engine still answers.
    void hang_up_and_check_the_end() {
        engine->send("hangup");
        json_event ended;
        ASSERT_TRUE(engine->ended(&ended, 20000)) << engine->log();
        EXPECT_EQ(ended["id"], call_id);
        EXPECT_EQ(ended["reason"], "hangup") << ended.line;
        json_event now = engine->snapshot();
        EXPECT_EQ(now["phase"], "0") << now.line;
        EXPECT_EQ(ended_events(*engine), 1u) << engine->process().out();
        EXPECT_EQ(engine->phase0_before_every_ended(), "");
    }

    // After `net`: the engine is registered again, the call is up with its
    // audio both ways, and it ends cleanly at both ends; the engine exits
    // with 0.
    void moved_call_goes_on_and_ends() {
        EXPECT_EQ(engine->snapshot()["registered"], "1") << engine->log();
        expect_both_ways(run_phase("after the network change", *engine_rec), *engine_rec);
        json_event now = engine->snapshot();
        EXPECT_EQ(now["phase"], "3") << now.line;
        EXPECT_EQ(ended_events(*engine), 0u);

        ASSERT_NO_FATAL_FAILURE(hang_up_and_check_the_end());
        EXPECT_TRUE(far->wait_event("CALL_CLOSED", nullptr, 20000)) << far->event_types();
        EXPECT_EQ(engine->quit(), 0) << engine->process().err();
    }

    test_env shared;
    temp_dir dir{"zorv-faults"};
    private_sinks sinks{shared};
    std::string engine_out, engine_feed, phone_out, engine_tone, phone_tone;
    std::string call_id = "f1";
    // Declared after what they use, so that they go first.
    std::unique_ptr<private_exchange> exchange;
    std::unique_ptr<sound_process> feed;
    std::unique_ptr<sound_recorder> engine_rec, phone_rec;
    std::unique_ptr<engine_user> engine;
    std::unique_ptr<phone> far;
};

// The exchange goes away under a call and comes back: the media, which runs
// between the two ends, goes on all the while; the registration is lost and
// comes back by itself once the exchange is there again (the stack's next
// attempt falls 20 to 40 s after the last failed one).
TEST_F(call_faults, exchange_restart_keeps_the_media_and_the_registration_recovers) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_exchange_restart));
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_both_ways(run_phase("before", *engine_rec), *engine_rec);

    ASSERT_TRUE(exchange->down()) << exchange->why();
    ASSERT_TRUE(registered_becomes("0", 20000)) << engine->log();
    expect_both_ways(run_phase("exchange down", *engine_rec), *engine_rec);
    EXPECT_EQ(ended_events(*engine), 0u) << engine->process().out();

    ASSERT_TRUE(exchange->up()) << exchange->why();
    json_event back;
    ASSERT_TRUE(
        engine->state([](const json_event &e) { return e["registered"] == "1"; }, &back, 60000))
        << engine->log();
    EXPECT_EQ(back["phase"], "3") << back.line;
    expect_both_ways(run_phase("exchange back", *engine_rec), *engine_rec);

    hang_up_and_check_the_end();
    EXPECT_EQ(engine->quit(), 0);
}

// A hang-up while the exchange is away: its BYE cannot go, yet the call ends
// at once and is reported once, and the engine signs off without hanging.
TEST_F(call_faults, hangup_while_the_exchange_is_down_ends_the_call) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_hangup_while_down));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(exchange->down()) << exchange->why();
    ASSERT_TRUE(registered_becomes("0", 20000)) << engine->log();

    hang_up_and_check_the_end();
    // Nothing more comes for the call later.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ended_events(*engine), 1u) << engine->process().out();
    EXPECT_EQ(engine->quit(), 0) << engine->log();
}

// The engine's local port of its established TLS connection to port, from
// ss; 0 when there is none.
int engine_connection_port(pid_t engine_pid, const std::string &port, std::string *listing) {
    process_result r = run_process(
        {"/usr/bin/ss", "-Htnp", "state", "established", "dst", "127.0.0.1:" + port}, "", 10000);
    *listing = r.out + r.err;
    std::istringstream lines(r.out);
    std::string line;
    const std::string pid_text = "pid=" + std::to_string(engine_pid) + ",";
    while (std::getline(lines, line)) {
        if (line.find(pid_text) == std::string::npos)
            continue;
        // Recv-Q Send-Q Local Peer Process: the first address is ours.
        std::istringstream words(line);
        std::string word;
        while (words >> word)
            if (word.rfind("127.0.0.1:", 0) == 0)
                return atoi(word.c_str() + 10);
    }
    return 0;
}

// The engine's TLS connection to the exchange is reset under a call (the
// kernel aborts it, both ends see it go): the registration, which lived on
// it, is lost and made again over a new connection; the call stays, its
// audio goes on, and a hang-up still ends it at both ends.
TEST_F(call_faults, tls_connection_reset_keeps_the_call) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_tls_reset));
    ASSERT_NO_FATAL_FAILURE(connect());
    std::string tls_port = exchange->env()["EXCHANGE_TLS_PORT"], listing;
    int port = engine_connection_port(engine->process().pid(), tls_port, &listing);
    ASSERT_GT(port, 0) << "no connection of the engine in:\n" << listing;

    process_result killed =
        run_process({"/usr/bin/ss", "-K", "-tn", "state", "established", "src",
                     "127.0.0.1:" + std::to_string(port), "dst", "127.0.0.1:" + tls_port},
                    "", 10000);
    ASSERT_EQ(killed.exit_status, 0) << killed.out << killed.err;
    ASSERT_NE(killed.out.find(":" + std::to_string(port)), std::string::npos)
        << "ss killed nothing (does the kernel let it?): " << killed.out << killed.err;

    ASSERT_TRUE(registered_becomes("0", 20000)) << engine->log();
    json_event back;
    ASSERT_TRUE(
        engine->state([](const json_event &e) { return e["registered"] == "1"; }, &back, 30000))
        << engine->log();
    EXPECT_EQ(back["phase"], "3") << back.line;
    EXPECT_GT(engine_connection_port(engine->process().pid(), tls_port, &listing), 0) << listing;
    expect_both_ways(run_phase("after the reset", *engine_rec), *engine_rec);

    hang_up_and_check_the_end();
    EXPECT_TRUE(far->wait_event("CALL_CLOSED", nullptr, 20000)) << far->event_types();
    EXPECT_EQ(engine->quit(), 0);
}

// The last message the engine logged as sent whose head line holds `what`
// (e.g. "Request msg INVITE"), empty when none.
std::string last_sent(const std::string &log, const std::string &what) {
    size_t at = std::string::npos;
    for (size_t pos = log.find("TX "); pos != std::string::npos; pos = log.find("TX ", pos + 1)) {
        size_t eol = log.find('\n', pos);
        if (log.substr(pos, eol == std::string::npos ? eol : eol - pos).find(what) !=
            std::string::npos)
            at = pos;
    }
    if (at == std::string::npos)
        return "";
    size_t end = log.find("--end msg--", at);
    return log.substr(at, end == std::string::npos ? end : end - at);
}

// `net` during a call (the desktop's network changed): the connections are
// made again, the account registers again, and the call is moved with a
// re-INVITE that still offers SRTP; the audio goes both ways afterwards.
TEST_F(call_faults, network_change_moves_the_call_with_srtp) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_network_change));
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_both_ways(run_phase("before", *engine_rec), *engine_rec);
    size_t invites_before = count_of(engine->log(), "Request msg INVITE");

    engine->send("net");
    ASSERT_TRUE(engine->process().wait_err("re-INVITE after the network change", 30000))
        << engine->log();
    // The far end took the new offer: the call is still up and its answer
    // came back.
    std::string log = engine->log();
    EXPECT_GT(count_of(log, "Request msg INVITE"), invites_before) << log;
    std::string reinvite = last_sent(log, "Request msg INVITE");
    EXPECT_NE(reinvite.find("RTP/SAVP"), std::string::npos) << reinvite;
    EXPECT_NE(reinvite.find("a=crypto:"), std::string::npos) << reinvite;
    ASSERT_NO_FATAL_FAILURE(moved_call_goes_on_and_ends());
}

// Whether a TCP connection from local port `from` to port `to` on
// loopback is established; the listing in *listing.
bool connection_established(int from, const std::string &to, std::string *listing) {
    process_result r = run_process({"/usr/bin/ss", "-Htn", "state", "established", "src",
                                    "127.0.0.1:" + std::to_string(from), "dst", "127.0.0.1:" + to},
                                   "", 10000);
    *listing = r.out + r.err;
    return r.out.find("127.0.0.1:") != std::string::npos;
}

// `net` during a call the phone made. The connection the call came in on is
// still held by the call (its INVITE is kept for the answers), yet it is
// closed all the same, so the exchange sees it go. Whatever is left of it at
// the exchange's end is then closed from there too, while the call is up:
// the call moves with a re-INVITE, its audio goes both ways, it ends once,
// and the engine exits cleanly.
TEST_F(call_faults, network_change_closes_the_connection_an_incoming_call_came_on) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_incoming_network_change));
    ASSERT_NO_FATAL_FAILURE(connect(direction::incoming));
    expect_both_ways(run_phase("before", *engine_rec), *engine_rec);
    std::string tls_port = exchange->env()["EXCHANGE_TLS_PORT"], listing;
    int old_port = engine_connection_port(engine->process().pid(), tls_port, &listing);
    ASSERT_GT(old_port, 0) << "no connection of the engine in:\n" << listing;

    engine->send("net");
    ASSERT_TRUE(engine->process().wait_err("re-INVITE after the network change", 30000))
        << engine->log();
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
        closed = !connection_established(old_port, tls_port, &listing);
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << "the old connection is still up:\n" << listing;
    process_result killed =
        run_process({"/usr/bin/ss", "-K", "-tn", "state", "established", "src",
                     "127.0.0.1:" + tls_port, "dst", "127.0.0.1:" + std::to_string(old_port)},
                    "", 10000);
    EXPECT_EQ(killed.exit_status, 0) << killed.out << killed.err;

    ASSERT_NO_FATAL_FAILURE(moved_call_goes_on_and_ends());
}

// The phone vanishes (SIGKILL: no BYE). Nothing tells the engine, so the
// call stays until the user hangs up; then it ends at once, reported once,
// though its BYE reaches no one.
TEST_F(call_faults, far_end_gone_without_bye_stays_until_hangup) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_far_end_gone));
    ASSERT_NO_FATAL_FAILURE(connect());
    far->kill_now();

    json_event ended;
    EXPECT_FALSE(engine->ended(&ended, 5000)) << ended.line;
    json_event now = engine->snapshot();
    EXPECT_EQ(now["phase"], "3") << now.line;

    hang_up_and_check_the_end();
    EXPECT_EQ(engine->quit(), 0) << engine->log();
}

// The engine's sound devices go away mid-call (their sinks are unloaded from
// the sound server, as a headset that is pulled out): the call stays and the
// engine keeps answering. Once they are back, `use` brings the audio back.
TEST_F(call_faults, sound_device_gone_keeps_the_call_and_use_recovers) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_sound_device_gone));
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_both_ways(run_phase("before", *engine_rec), *engine_rec);

    feed->stop();
    engine_rec->stop();
    ASSERT_TRUE(sinks.remove(engine_out)) << sinks.why();
    ASSERT_TRUE(sinks.remove(engine_feed)) << sinks.why();
    json_event ended;
    EXPECT_FALSE(engine->ended(&ended, 3000)) << ended.line;
    json_event now = engine->snapshot();
    EXPECT_EQ(now["phase"], "3") << now.line;

    ASSERT_TRUE(sinks.restore(engine_out)) << sinks.why();
    ASSERT_TRUE(sinks.restore(engine_feed)) << sinks.why();
    ASSERT_TRUE(play_into(*feed, sinks, engine_feed, engine_tone));
    auto again = std::make_unique<sound_recorder>(sinks, engine_out + ".monitor",
                                                  dir.path + "/engine_out_again.raw");
    ASSERT_TRUE(again->start());
    double offset = phone_rec->now_s() - again->now_s();
    // The same devices as before: the names the engine was given, none.
    engine->send("use\t\t");
    now = engine->snapshot();
    EXPECT_EQ(now["phase"], "3") << now.line;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expect_both_ways(run_phase("devices back", *phone_rec), *again, offset);

    hang_up_and_check_the_end();
    EXPECT_TRUE(far->wait_event("CALL_CLOSED", nullptr, 20000)) << far->event_types();
    EXPECT_EQ(engine->quit(), 0);
}

// The user's password is changed at the exchange while a call is up, and
// the engine registers again: the registration fails with 401 and is not
// tried again and again (at most a handful of REGISTERs in 25 s, at the
// engine and at the exchange), and the call is unharmed.
TEST_F(call_faults, wrong_password_during_a_call_gives_no_register_storm) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_wrong_password));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(exchange->set_password(kEngineUser, "not-the-secret")) << exchange->why();
    size_t sent_before = count_of(engine->log(), "Request msg REGISTER");
    // The engine's REGISTERs name the exchange's port, the phone's do not.
    const std::string engine_register = "REGISTER sip:" + exchange->env()["EXCHANGE_DOMAIN"] + ":" +
                                        exchange->env()["EXCHANGE_TLS_PORT"] + ";";
    size_t seen_before = count_of(exchange->log(), engine_register);

    auto refreshed = std::chrono::steady_clock::now();
    engine->send("refresh");
    ASSERT_TRUE(registered_becomes("0", 20000)) << engine->log();
    expect_both_ways(run_phase("registration refused", *engine_rec), *engine_rec);
    std::this_thread::sleep_until(refreshed + std::chrono::seconds(25));

    // The refresh itself, an answer to the challenge, and one more should
    // the exchange change its nonce: never more.
    constexpr size_t kMaxRegisters = 4;
    std::string log = engine->log();
    size_t sent = count_of(log, "Request msg REGISTER") - sent_before;
    size_t seen = count_of(exchange->log(), engine_register) - seen_before;
    EXPECT_GE(sent, 1u) << log;
    EXPECT_LE(sent, kMaxRegisters) << log;
    EXPECT_GE(seen, 1u) << exchange->log();
    EXPECT_LE(seen, kMaxRegisters) << exchange->log();
    EXPECT_NE(log.find("401"), std::string::npos) << log;
    json_event now = engine->snapshot();
    EXPECT_EQ(now["phase"], "3") << now.line;
    EXPECT_EQ(now["registered"], "0") << now.line;

    hang_up_and_check_the_end();
    EXPECT_TRUE(far->wait_event("CALL_CLOSED", nullptr, 20000)) << far->event_types();
    EXPECT_EQ(engine->quit(), 0);
}

// The messages sipp received whose first line starts with start_line, in
// order (its trace heads each message with a line of dashes that says
// "message received" or "message sent").
std::vector<std::string> received_by_sipp(const std::string &trace, const std::string &start_line) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    std::string line, current;
    // After a line of dashes: the line that says sent or received, then the
    // message's first line.
    enum { in_message, want_kind, want_start } at = in_message;
    bool received = false, in_match = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("----", 0) == 0) {
            if (in_match)
                out.push_back(current);
            in_match = false;
            at = want_kind;
            continue;
        }
        if (line.empty() && at != in_message)
            continue;
        if (at == want_kind) {
            received = line.find("message received") != std::string::npos;
            at = want_start;
            continue;
        }
        if (at == want_start) {
            at = in_message;
            in_match = received && line.rfind(start_line, 0) == 0;
            current.clear();
        }
        if (in_match)
            current += line + "\n";
    }
    if (in_match)
        out.push_back(current);
    return out;
}

// The inline key of the first "a=crypto:TAG AES_CM_128_HMAC_SHA1_80" line
// of an SDP (any tag when tag is empty), empty when there is none.
std::string crypto_key(const std::string &sdp, const std::string &tag = "") {
    for (size_t at = sdp.find("a=crypto:"); at != std::string::npos;
         at = sdp.find("a=crypto:", at + 1)) {
        std::string line = sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
        if ((!tag.empty() && line.rfind("a=crypto:" + tag + " ", 0) != 0) ||
            line.find("AES_CM_128_HMAC_SHA1_80") == std::string::npos)
            continue;
        size_t key = line.find("inline:");
        if (key == std::string::npos)
            continue;
        key += 7;
        return line.substr(key, line.find_first_of("|; ", key) - key);
    }
    return "";
}

// The far end changes its SRTP key and its stream (a new SSRC, its sequence
// and time stamps afresh) with a re-INVITE in the middle of a call: a sipp
// far end whose audio the test sends and receives itself. The engine takes
// the new key, and the audio goes both ways afterwards: the engine plays the
// far end's new stream, and the far end decrypts and hears the engine's.
TEST_F(call_faults, far_end_rekey_in_a_reinvite_keeps_the_audio_both_ways) {
    ASSERT_NO_FATAL_FAILURE(prepare(slot_far_end_rekey));
    const std::string key1 = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR",
                      key2 = "WVNfX19zRGV2aWNlSGFzQmVlblJla2V5ZWQxMjM0";
    srtp_tone_sender far_media;
    ASSERT_TRUE(far_media.open()) << far_media.why();
    sipp_peer callee({.scenario = "uas_rekey.xml",
                      .fill = {{"KEY1", key1},
                               {"KEY2", key2},
                               {"REKEY_MS", "7000"},
                               {"MEDIA_PORT", std::to_string(far_media.port())}}});
    ASSERT_TRUE(callee.start()) << callee.why();
    feed = std::make_unique<sound_process>();
    ASSERT_TRUE(play_into(*feed, sinks, engine_feed, engine_tone));
    engine_rec = std::make_unique<sound_recorder>(sinks, engine_out + ".monitor",
                                                  dir.path + "/engine_out.raw");
    ASSERT_TRUE(engine_rec->start());
    engine = std::make_unique<engine_user>(exchange->env(), kEngineUser,
                                           sinks.process_env(engine_out, engine_feed + ".monitor"));
    std::string why;
    ASSERT_TRUE(engine->start(&why)) << why;

    engine->send("call	f1	" + exchange->env()["SIPP_PORT_PREFIX"] +
                 std::to_string(callee.port()));
    ASSERT_TRUE(engine->phase(3)) << engine->log() << callee.output();
    std::vector<std::string> invites = received_by_sipp(callee.messages(), "INVITE ");
    ASSERT_FALSE(invites.empty()) << callee.messages();
    const std::string &offer = invites.front();
    size_t c = offer.find("c=IN IP4 "), m = offer.find("m=audio ");
    ASSERT_TRUE(c != std::string::npos && m != std::string::npos) << offer;
    std::string ip = offer.substr(c + 9, offer.find_first_of("\r\n", c) - c - 9);
    int port = atoi(offer.c_str() + m + 8);
    // sipp's answer took the offer's crypto tag 1.
    std::string engine_key = crypto_key(offer, "1");
    ASSERT_FALSE(engine_key.empty()) << offer;
    ASSERT_TRUE(far_media.hear(engine_key, tone_codec::g722)) << far_media.why();
    ASSERT_TRUE(far_media.start(ip, port, key1, tone_codec::g722, kPhoneTone, kAmplitude))
        << far_media.why();
    phase before = run_phase("before the new key", *engine_rec);
    size_t heard_before = far_media.heard().size();

    // The re-INVITE comes 7 s after the ACK; its answer carries the key the
    // engine sends with from then on.
    std::string answer;
    for (int i = 0; i < 300 && answer.empty(); ++i) {
        std::vector<std::string> answers = received_by_sipp(callee.messages(), "SIP/2.0 200");
        if (!answers.empty())
            answer = answers.front();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(answer.empty()) << callee.messages() << callee.output();
    far_media.stop();
    std::string engine_key2 = crypto_key(answer);
    ASSERT_FALSE(engine_key2.empty()) << answer;
    ASSERT_TRUE(far_media.hear(engine_key2, tone_codec::g722)) << far_media.why();
    ASSERT_TRUE(
        far_media.start(ip, port, key2, tone_codec::g722, kPhoneTone, kAmplitude, 0x0badcafe))
        << far_media.why();
    size_t heard_at_rekey = far_media.heard().size();
    phase after = run_phase("after the new key", *engine_rec);
    std::vector<int16_t> far_heard = far_media.heard();
    far_media.stop();

    json_event now = engine->snapshot();
    EXPECT_EQ(now["phase"], "3") << now.line;
    hang_up_and_check_the_end();
    EXPECT_EQ(callee.wait(30000), 0) << callee.output();
    EXPECT_EQ(engine->quit(), 0);

    // The engine plays the far end's tone before and after.
    tone_track engine_hears(engine_rec->samples(), engine_rec->rate(), kPhoneTone);
    for (const phase &p : {before, after})
        EXPECT_GT(engine_hears.share(p.from_s, p.to_s, kThreshold), kPresent)
            << p.name << ": engine hears " << engine_hears.summary(kThreshold);
    // The far end hears the engine's tone in what it decrypted, before and
    // after (leaving out the settling time at the start of each stretch).
    tone_track far_hears(far_heard, 16000, kEngineTone);
    double rekey_s = heard_at_rekey / 16000.0;
    EXPECT_GT(heard_before, 16000u * 2) << "decrypted: " << far_media.decrypted();
    EXPECT_GT(far_heard.size(), heard_at_rekey + 16000 * 2)
        << "decrypted after the new key: " << far_media.decrypted();
    EXPECT_GT(far_hears.share(kSettleS, heard_before / 16000.0, kThreshold), kPresent)
        << "far end hears " << far_hears.summary(kThreshold);
    EXPECT_GT(far_hears.share(rekey_s + kSettleS, far_heard.size() / 16000.0, kThreshold), kPresent)
        << "far end hears " << far_hears.summary(kThreshold);
}

} // namespace
