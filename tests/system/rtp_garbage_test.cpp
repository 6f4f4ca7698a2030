// Garbage at a call's media ports: while the engine and a phone send each
// other tones, the test sends a few hundred datagrams a second to the
// engine's RTP and RTCP ports (random bytes, cut-short RTP, RTP with a
// stranger's SSRC, unknown payload types, bad extension and CSRC lengths,
// RTCP lookalikes, empty datagrams). The tones go on both ways.
// Users 1224 (engine) and 1225 (phone) are this file's.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "sound_devices.h"
#include "temp_dir.h"
#include "test_env.h"
#include "tone_analysis.h"
#include "wav_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kEngineTone = 1000, kPhoneTone = 1600;
constexpr int16_t kAmplitude = 8000;
constexpr double kThreshold = 800, kPresent = 0.7;
constexpr double kPhaseS = 5.0, kSettleS = 1.2, kTailS = 0.3;
constexpr int kPacketsPerSecond = 400;

// One datagram of garbage of kind n (cycling through the kinds).
std::string garbage(unsigned n, std::mt19937 &rnd, int pt) {
    auto bytes = [&](size_t len) {
        std::string s(len, '\0');
        for (char &c : s)
            c = static_cast<char>(rnd());
        return s;
    };
    // A plausible RTP header: version 2, the given payload type, random
    // sequence, time stamp and SSRC.
    auto header = [&](int payload_type, int first_byte) {
        std::string h = bytes(12);
        h[0] = static_cast<char>(first_byte);
        h[1] = static_cast<char>(payload_type & 0x7f);
        return h;
    };
    switch (n % 9) {
    case 0: // random bytes of random length
        return bytes(1 + rnd() % 1400);
    case 1: // RTP cut short inside its fixed header
        return header(pt, 0x80).substr(0, 1 + rnd() % 11);
    case 2: // fifteen CSRCs announced, none there
        return header(pt, 0x8f) + bytes(8);
    case 3: // an extension announced longer than the packet
        return header(pt, 0x90) + std::string("\xbe\xde\xff\xff", 4) + bytes(20);
    case 4: // a stranger's SSRC with our payload type: fails SRTP's check
        return header(pt, 0x80) + bytes(160 + 10);
    case 5: // a payload type nobody agreed on
        return header(77, 0x80) + bytes(160 + 10);
    case 6: // an RTCP sender report lookalike
        return std::string("\x80\xc8\x00\x06", 4) + bytes(24 + 14);
    case 7: // padding announced with a pad count beyond the packet
        return header(pt, 0xa0) + bytes(20) + std::string("\xff", 1);
    default: // nothing at all
        return std::string();
    }
}

class garbage_sender {
  public:
    ~garbage_sender() { stop(); }
    bool start(const std::string &ip, int rtp_port, int pt) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        running_ = true;
        thread_ = std::thread([this, ip, rtp_port, pt] { run(ip, rtp_port, pt); });
        return true;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    unsigned sent() const { return sent_; }

  private:
    void run(const std::string &ip, int rtp_port, int pt) {
        std::mt19937 rnd(1889);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        auto next = std::chrono::steady_clock::now();
        for (unsigned n = 0; running_; ++n) {
            // alternately the RTP port and the RTCP port above it
            to.sin_port = htons(static_cast<uint16_t>(rtp_port + (n % 2)));
            std::string d = garbage(n / 2, rnd, pt);
            if (sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >=
                0)
                ++sent_;
            next += std::chrono::microseconds(1000000 / kPacketsPerSecond);
            std::this_thread::sleep_until(next);
        }
    }
    int fd_ = -1;
    std::atomic<bool> running_{false};
    std::atomic<unsigned> sent_{0};
    std::thread thread_;
};

// The media address of the first SDP in text: its c= address and m=audio
// port and first payload type.
bool first_sdp(const std::string &text, std::string *ip, int *port) {
    size_t m = text.find("m=audio ");
    if (m == std::string::npos)
        return false;
    size_t c = text.rfind("c=IN IP4 ", m);
    if (c == std::string::npos)
        return false;
    *ip = text.substr(c + 9, text.find_first_of("\r\n", c) - c - 9);
    *port = atoi(text.c_str() + m + 8);
    return *port > 0;
}

TEST(rtp_garbage, a_calls_audio_goes_on_under_garbage_at_its_media_ports) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    temp_dir dir{"zorv-garbage"};
    ASSERT_FALSE(dir.path.empty());
    private_sinks sinks(env);
    std::string engine_out = sinks.add("garbage_engine_out");
    std::string engine_feed = sinks.add("garbage_engine_in");
    std::string phone_out = sinks.add("garbage_phone_out");
    ASSERT_FALSE(engine_out.empty() || engine_feed.empty() || phone_out.empty()) << sinks.why();
    std::string engine_tone = dir.path + "/engine_tone.wav";
    std::string phone_tone = dir.path + "/phone_tone.wav";
    ASSERT_TRUE(write_tone_wav(engine_tone, 16000, kEngineTone, 120, kAmplitude));
    ASSERT_TRUE(write_tone_wav(phone_tone, 16000, kPhoneTone, 120, kAmplitude));

    sound_process feed;
    ASSERT_TRUE(play_into(feed, sinks, engine_feed, engine_tone));
    sound_recorder engine_rec(sinks, engine_out + ".monitor", dir.path + "/engine_out.raw");
    sound_recorder phone_rec(sinks, phone_out + ".monitor", dir.path + "/phone_out.raw");
    ASSERT_TRUE(engine_rec.start() && phone_rec.start());

    engine_user engine(env, "1224", sinks.process_env(engine_out, engine_feed + ".monitor"));
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    phone far(
        env,
        {.user = "1225", .codecs = "G722/16000/1", .source_wav = phone_tone, .sink = phone_out});
    ASSERT_TRUE(far.start()) << far.why();

    engine.send("call\tg1\t" + far.user());
    ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
    ASSERT_TRUE(far.accept());
    ASSERT_TRUE(engine.phase(3)) << engine.log();
    ASSERT_TRUE(far.wait_event("CALL_ESTABLISHED")) << far.event_types();

    // The engine's own offer is the first SDP in its log (it called).
    std::string ip;
    int port = 0;
    ASSERT_TRUE(first_sdp(engine.log(), &ip, &port)) << engine.log();

    // The engine's sound device starts playing seconds after the call on a
    // slow machine (a sanitizer build under load): the phases start once
    // the engine's output holds the phone's tone, or after 20 s.
    (void)wait_for_tone(engine_rec, kPhoneTone, engine_rec.now_s(), kThreshold, 20000);

    auto run_phase = [&] {
        double from = engine_rec.now_s();
        std::this_thread::sleep_for(std::chrono::duration<double>(kPhaseS));
        return std::make_pair(from + kSettleS, engine_rec.now_s() - kTailS);
    };
    auto before = run_phase();
    garbage_sender junk;
    ASSERT_TRUE(junk.start(ip, port, 9)); // 9: G.722, the call's payload type
    auto during = run_phase();
    junk.stop();
    auto after = run_phase();

    json_event snap = engine.snapshot();
    EXPECT_EQ(snap["phase"], "3") << snap.line;
    engine.send("hangup");
    json_event ended;
    ASSERT_TRUE(engine.ended(&ended)) << engine.log();
    EXPECT_EQ(ended["reason"], "hangup") << ended.line;
    ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();
    std::vector<int16_t> at_engine = engine_rec.samples(), at_phone = phone_rec.samples();
    engine_rec.stop();
    phone_rec.stop();
    feed.stop();

    std::cout << "[ garbage ] " << junk.sent() << " datagrams to " << ip << ":" << port << " and "
              << port + 1 << "\n";
    EXPECT_GT(junk.sent(), static_cast<unsigned>(kPacketsPerSecond * kPhaseS / 2));
    tone_track phone_hears(at_phone, phone_rec.rate(), kEngineTone);
    tone_track engine_hears(at_engine, engine_rec.rate(), kPhoneTone);
    for (auto [name, p] : {std::make_pair("before", before), std::make_pair("during", during),
                           std::make_pair("after", after)}) {
        SCOPED_TRACE(std::string(name) + " the garbage, " + std::to_string(p.first) + " s to " +
                     std::to_string(p.second) + " s");
        ASSERT_GT(phone_hears.blocks(p.first, p.second), 100u);
        ASSERT_GT(engine_hears.blocks(p.first, p.second), 100u);
        EXPECT_GT(phone_hears.share(p.first, p.second, kThreshold), kPresent)
            << "phone hears " << phone_hears.summary(kThreshold);
        EXPECT_GT(engine_hears.share(p.first, p.second, kThreshold), kPresent)
            << "engine hears " << engine_hears.summary(kThreshold);
    }
    EXPECT_EQ(engine.phase0_before_every_ended(), "");
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
