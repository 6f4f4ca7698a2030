/* Sound devices against a private PulseAudio with two null sinks: the list,
 * opening and closing, the ringback heard on the output sink with its
 * cadence, and capture from the input sink's monitor reaching the bridge.
 * The server is started for the suite and always stopped; a server that does
 * not start fails the tests. */
#include "helpers.h"
#include "media/bridge.h"
#include "media/media_clock.h"
#include "sound/sound_device.h"
#include "sound_server.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kFrame = 320;
constexpr unsigned kRecordRate = 48000;
constexpr size_t kBlock = kRecordRate / 50; /* 20 ms */

/* The state of each 20 ms block: tone heard or not, with its run lengths. */
struct Segment {
    bool on;
    size_t blocks;
};

std::vector<double> block_levels(const std::vector<int16_t> &s, double freq) {
    std::vector<double> out;
    for (size_t i = 0; i + kBlock <= s.size(); i += kBlock)
        out.push_back(goertzel_amplitude(s.data() + i, kBlock, freq, kRecordRate));
    return out;
}

/* Runs of blocks above and below threshold. A run of at most ten blocks
 * (200 ms) between two runs of the other kind is a dropout or a click of a
 * busy sound server (up to 100 ms were measured on a loaded machine), not
 * part of a cadence, whose shortest run is a second: it joins its
 * neighbours. */
std::vector<Segment> segments(const std::vector<double> &levels, double threshold) {
    std::vector<Segment> out;
    for (double l : levels) {
        bool on = l > threshold;
        if (out.empty() || out.back().on != on)
            out.push_back({on, 0});
        ++out.back().blocks;
    }
    std::vector<Segment> joined;
    for (size_t i = 0; i < out.size(); ++i) {
        bool inner = i > 0 && i + 1 < out.size();
        if (inner && out[i].blocks <= 10 && !joined.empty()) {
            joined.back().blocks += out[i].blocks + out[i + 1].blocks;
            ++i;
        } else if (!joined.empty() && joined.back().on == out[i].on) {
            joined.back().blocks += out[i].blocks;
        } else {
            joined.push_back(out[i]);
        }
    }
    return joined;
}

std::string describe(const std::vector<Segment> &segs) {
    std::string s;
    for (const Segment &g : segs)
        s += (g.on ? "on " : "off ") + std::to_string(g.blocks * 20) + " ms, ";
    return s;
}

class SoundDeviceTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new SoundServer;
        if (!server_->start(&start_error_))
            server_->stop();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_ && server_->running()) << start_error_;
        stack_ = std::make_unique<ScopedStack>();
        ASSERT_TRUE(stack_->ok());
    }
    void TearDown() override { stack_.reset(); }

    int add(stack_port *p) {
        int slot = -1;
        EXPECT_EQ(stack_conf_add_port(p, &slot), STACK_SUCCESS);
        return slot;
    }

    static SoundServer *server_;
    static std::string start_error_;
    std::unique_ptr<ScopedStack> stack_;
};

SoundServer *SoundDeviceTest::server_ = nullptr;
std::string SoundDeviceTest::start_error_;

TEST_F(SoundDeviceTest, ListsTheServersDevicesWithChannelCounts) {
    unsigned n = stack_aud_dev_count();
    ASSERT_GE(n, 1u);
    bool found = false;
    for (unsigned i = 0; i < n; ++i) {
        stack_aud_dev_info info;
        memset(&info, 'x', sizeof info);
        ASSERT_EQ(stack_aud_dev_get_info(static_cast<int>(i), &info), STACK_SUCCESS);
        EXPECT_LE(strnlen(info.name, sizeof info.name), 63u);
        std::string name = info.name;
        if ((name == "pulse" || name == "default") && info.input_count >= 1 &&
            info.output_count >= 1)
            found = true;
    }
    EXPECT_TRUE(found) << "no pulse/default device with input and output channels";

    stack_aud_dev_info info;
    EXPECT_EQ(stack_aud_dev_get_info(static_cast<int>(n), &info), STACK_EINVAL);
    EXPECT_EQ(stack_aud_dev_get_info(-1, &info), STACK_EINVAL);
    EXPECT_EQ(stack_aud_dev_get_info(0, nullptr), STACK_EINVAL);

    ASSERT_EQ(stack_aud_dev_refresh(), STACK_SUCCESS);
    EXPECT_EQ(stack_aud_dev_count(), n);
}

TEST_F(SoundDeviceTest, OpensAndClosesTheDefaultPair) {
    EXPECT_EQ(stack_set_no_snd_dev(), STACK_SUCCESS); /* none open: fine */
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);
    EXPECT_TRUE(zorv::sound_is_open());
    EXPECT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS); /* the same ids: kept open */
    EXPECT_TRUE(zorv::sound_is_open());
    EXPECT_EQ(stack_aud_dev_refresh(), STACK_EINVALIDOP);
    EXPECT_EQ(stack_set_no_snd_dev(), STACK_SUCCESS);
    EXPECT_FALSE(zorv::sound_is_open());
    EXPECT_EQ(stack_set_no_snd_dev(), STACK_SUCCESS);
    EXPECT_EQ(stack_aud_dev_refresh(), STACK_SUCCESS);

    /* Explicit ids of the list open too, and replace the open pair. */
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);
    ASSERT_EQ(stack_set_snd_dev(0, 0), STACK_SUCCESS);
    EXPECT_TRUE(zorv::sound_is_open());
}

TEST_F(SoundDeviceTest, AnInvalidIdFailsAndLeavesTheDeviceClosed) {
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);
    int n = static_cast<int>(stack_aud_dev_count());
    stack_status st = stack_set_snd_dev(n + 5, -2);
    EXPECT_NE(st, STACK_SUCCESS);
    char text[80];
    EXPECT_STRNE(stack_strerror(st, text, sizeof text), "");
    EXPECT_FALSE(zorv::sound_is_open());
    EXPECT_NE(stack_set_snd_dev(-1, -7), STACK_SUCCESS);
    EXPECT_FALSE(zorv::sound_is_open());
}

TEST_F(SoundDeviceTest, ControlCallsNeedAnInitializedStack) {
    stack_.reset();
    EXPECT_EQ(stack_set_snd_dev(-1, -2), STACK_EINVALIDOP);
    EXPECT_EQ(stack_aud_dev_count(), 0u);
    EXPECT_EQ(stack_aud_dev_refresh(), STACK_EINVALIDOP);
    EXPECT_EQ(stack_set_no_snd_dev(), STACK_SUCCESS);
}

/* The ringback as the engine plays it: 425 Hz, 1 s on, 4 s off, looping,
 * connected to slot 0 with the device open, measured on the output sink. */
TEST_F(SoundDeviceTest, RingbackIsHeardOnTheOutputWithItsCadence) {
    stack_port *p = nullptr;
    ASSERT_EQ(stack_tonegen_create("ringback", kRate, 1, kFrame, 16, 0, &p), STACK_SUCCESS);
    int slot = add(p);
    ASSERT_EQ(stack_conf_connect(slot, 0), STACK_SUCCESS);
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);

    std::vector<int16_t> rec;
    bool recorded = false;
    std::thread recorder([&] { recorded = server_->record_output(8.0, kRecordRate, &rec); });
    /* Let sox connect first so the recording starts in silence. */
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stack_tone_desc t{425, 0, 1000, 4000, 9000, 0};
    ASSERT_EQ(stack_tonegen_play(p, 1, &t, STACK_TONEGEN_LOOP), STACK_SUCCESS);
    recorder.join();
    ASSERT_TRUE(recorded);
    ASSERT_GE(rec.size(), kRecordRate * 7u);

    auto levels = block_levels(rec, 425);
    auto segs = segments(levels, 2000);
    std::string seen = describe(segs);
    RecordProperty("cadence", seen);
    std::printf("measured cadence: %s\n", seen.c_str());

    /* Find the first tone burst that starts after the recording began. */
    size_t i = 0;
    while (i < segs.size() && !(segs[i].on && i > 0))
        ++i;
    ASSERT_LT(i + 2, segs.size()) << seen;
    double on1 = segs[i].blocks * 0.02, off = segs[i + 1].blocks * 0.02;
    EXPECT_GE(on1, 0.7) << seen;
    EXPECT_LE(on1, 1.3) << seen;
    EXPECT_GE(off, 3.6) << seen;
    EXPECT_LE(off, 4.4) << seen;
    EXPECT_TRUE(segs[i + 2].on) << seen;

    /* The burst has the tone's level and hardly anything of other tones. */
    double peak = 0;
    for (double l : levels)
        peak = std::max(peak, l);
    EXPECT_GT(peak, 6000) << "425 Hz level";
    EXPECT_LT(peak, 12000) << "425 Hz level";
}

TEST_F(SoundDeviceTest, AToneNotConnectedToSlotZeroIsNotHeard) {
    stack_port *p = looping_tone(425, 10000, 0, 9000);
    int slot = add(p);
    (void)slot;
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);
    std::vector<int16_t> rec;
    ASSERT_TRUE(server_->record_output(1.5, kRecordRate, &rec));
    ASSERT_GT(rec.size(), kRecordRate);
    double peak = 0;
    for (double l : block_levels(rec, 425))
        peak = std::max(peak, l);
    EXPECT_LT(peak, 100);
}

TEST_F(SoundDeviceTest, CaptureReachesASinkConnectedFromSlotZero) {
    stack_port *sink = looping_tone(1000, 10000, 0, 0);
    ASSERT_EQ(stack_tonegen_stop(sink), STACK_SUCCESS); /* only a sink here */
    int slot = add(sink);
    ASSERT_EQ(stack_conf_connect(0, slot), STACK_SUCCESS);
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);

    /* Feed 1 kHz into the sink whose monitor is the default input. */
    const std::string feed = "timeout 15 sox -q -n -t pulseaudio '" + server_->in_feed_sink() +
                             "' synth 3 sine 1000 vol 0.25";
    int feed_rc = -1;
    std::thread feeder([&] { feed_rc = run(feed); });

    double best = 0;
    std::vector<int16_t> f(kFrame);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < deadline && best < 4000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(zorv::bridge_get_frame(slot, f.data()), STACK_SUCCESS);
        best = std::max(best, goertzel_amplitude(f.data(), kFrame, 1000, kRate));
    }
    feeder.join();
    EXPECT_EQ(feed_rc, 0);
    std::printf("1 kHz level at the sink: %.0f (fed at about 8200)\n", best);
    EXPECT_GT(best, 4000);
}

TEST_F(SoundDeviceTest, TheMediaClockTakesOverWhenTheDeviceCloses) {
    stack_port *src = looping_tone(425, 100, 100, 8000);
    stack_port *sink = looping_tone(1000, 10000, 0, 0);
    int a = add(src), b = add(sink);
    ASSERT_EQ(stack_conf_connect(a, b), STACK_SUCCESS);
    ASSERT_EQ(stack_set_snd_dev(-1, -2), STACK_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(stack_set_no_snd_dev(), STACK_SUCCESS);
    uint64_t before = zorv::media_clock_ticks();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (zorv::media_clock_ticks() < before + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(zorv::media_clock_ticks(), before + 10);
}

} // namespace
