/* The tone generator's samples: level, frequency, cadence, loop, rewind and
 * stop, measured with a Goertzel filter over 20 ms frames at 16 kHz. */
#include "helpers.h"
#include "media/tonegen.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace zorv_test;

namespace {

// 320 samples at 16 kHz make one 20 ms frame, so 50 frames are 1 s.
constexpr unsigned kRate = 16000;
constexpr unsigned kFrame = 320;

class ToneGenTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.ok());
        // Mono, 320 samples a frame. Putting 8 in place of the 16 is refused further down.
        ASSERT_EQ(stack_tonegen_create("tone", kRate, 1, kFrame, 16, 0, &port_), STACK_SUCCESS);
    }
    // Each call takes the next frame, advancing the generator by 20 ms.
    std::vector<int16_t> frame() {
        std::vector<int16_t> f(kFrame);
        EXPECT_EQ(zorv::tonegen_get_frame(port_, f.data()), STACK_SUCCESS);
        return f;
    }
    /* The 425 Hz level of each of `n` frames. */
    std::vector<double> levels(size_t n, double freq = 425) {
        std::vector<double> out;
        for (size_t i = 0; i < n; ++i) {
            auto f = frame();
            out.push_back(goertzel_amplitude(f.data(), f.size(), freq, kRate));
        }
        return out;
    }
    // Works in int, so the absolute value of -32768 fits.
    static int peak(const std::vector<int16_t> &f) {
        int p = 0;
        for (int16_t s : f)
            p = std::max(p, std::abs(static_cast<int>(s)));
        return p;
    }

    ScopedStack stack_;
    stack_port *port_ = nullptr;
};

TEST_F(ToneGenTest, SingleToneHasItsVolumeAsPeak) {
    // The fields as these tests use them are two frequencies (0 for a single tone), on time in ms,
    // off time in ms, and volume. The cadence test bears out the on and off meaning.
    stack_tone_desc t{425, 0, 1000, 0, 9000, 0};
    ASSERT_EQ(stack_tonegen_play(port_, 1, &t, 0), STACK_SUCCESS);
    auto f = frame();
    // The peak must be within 1% of the volume and the 425 Hz amplitude within 10%, while 1000 Hz
    // stays under a tenth of it.
    EXPECT_NEAR(peak(f), 9000, 90);
    EXPECT_NEAR(goertzel_amplitude(f.data(), f.size(), 425, kRate), 9000, 900);
    EXPECT_LT(goertzel_amplitude(f.data(), f.size(), 1000, kRate), 900);
}

TEST_F(ToneGenTest, VolumeZeroMeansDefaultAndDualToneKeepsThePeak) {
    stack_tone_desc t{440, 0, 1000, 0, 0, 0};
    ASSERT_EQ(stack_tonegen_play(port_, 1, &t, 0), STACK_SUCCESS);
    // Volume 0 gives a peak near 12288, within about 1%.
    EXPECT_NEAR(peak(frame()), 12288, 130);

    ASSERT_EQ(stack_tonegen_stop(port_), STACK_SUCCESS);
    // The volume of 10000 is split evenly between 350 and 440 Hz, about 5000 each, so the summed
    // peak stays at or below 10000.
    stack_tone_desc dual{350, 440, 1000, 0, 10000, 0};
    ASSERT_EQ(stack_tonegen_play(port_, 1, &dual, 0), STACK_SUCCESS);
    auto f = frame();
    EXPECT_LE(peak(f), 10000);
    EXPECT_GT(peak(f), 9000);
    EXPECT_NEAR(goertzel_amplitude(f.data(), f.size(), 350, kRate), 5000, 700);
    EXPECT_NEAR(goertzel_amplitude(f.data(), f.size(), 440, kRate), 5000, 700);
}

TEST_F(ToneGenTest, CadenceOnOffAndLoop) {
    // 1000 ms on plus 4000 ms off is a 5 s period, 250 frames, of which the first 50 sound.
    stack_tone_desc t{425, 0, 1000, 4000, 9000, 0};
    ASSERT_EQ(stack_tonegen_play(port_, 1, &t, STACK_TONEGEN_LOOP), STACK_SUCCESS);
    /* Two full periods of 5 s: 250 frames each. */
    auto lv = levels(500);
    // Half the 9000 volume, so the faded edge frames still count as on.
    auto on = [](double a) { return a > 4500; };
    for (size_t period = 0; period < 2; ++period) {
        size_t base = period * 250;
        for (size_t i = 0; i < 50; ++i)
            EXPECT_TRUE(on(lv[base + i])) << "frame " << base + i << " " << lv[base + i];
        for (size_t i = 50; i < 250; ++i)
            EXPECT_LT(lv[base + i], 1.0) << "frame " << base + i;
    }
}

TEST_F(ToneGenTest, FadeInAndOutWhenThereIsAGap) {
    // 40 ms on is exactly two frames. The ramps are 16 samples in and 32 samples out, the 20 ms
    // gap fills frame three, and frame four is silent because there is no loop.
    stack_tone_desc t{425, 0, 40, 20, 9000, 0};
    ASSERT_EQ(stack_tonegen_play(port_, 1, &t, 0), STACK_SUCCESS);
    auto f1 = frame();
    auto f2 = frame();
    /* The first 1 ms (16 samples) rises from zero. */
    EXPECT_EQ(f1[0], 0);
    for (int i = 1; i < 16; ++i)
        EXPECT_LE(std::abs(f1[i]), 9000 * i / 16 + 1) << i;
    /* The last 2 ms (32 samples) fall to zero. */
    EXPECT_EQ(f2[kFrame - 1], 0);
    for (int i = 1; i < 32; ++i)
        EXPECT_LE(std::abs(f2[kFrame - 1 - i]), 9000 * i / 32 + 1) << i;
    /* Then the gap, then nothing (no loop). */
    EXPECT_EQ(peak(frame()), 0);
    EXPECT_EQ(peak(frame()), 0);
}

TEST_F(ToneGenTest, WithoutLoopTheListPlaysOnce) {
    // Frame one is 425 Hz, frame two the 20 ms gap, frame three 1000 Hz with no gap, and then
    // silence because there is no loop.
    stack_tone_desc tones[2] = {{425, 0, 20, 20, 9000, 0}, {1000, 0, 20, 0, 9000, 0}};
    ASSERT_EQ(stack_tonegen_play(port_, 2, tones, 0), STACK_SUCCESS);
    auto f = frame();
    EXPECT_GT(goertzel_amplitude(f.data(), kFrame, 425, kRate), 4500);
    EXPECT_EQ(peak(frame()), 0);
    f = frame();
    EXPECT_GT(goertzel_amplitude(f.data(), kFrame, 1000, kRate), 4500);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(peak(frame()), 0);
}

TEST_F(ToneGenTest, RewindRestartsAndStopGivesSilence) {
    stack_tone_desc t{425, 0, 100, 100, 9000, 0};
    ASSERT_EQ(stack_tonegen_play(port_, 1, &t, STACK_TONEGEN_LOOP), STACK_SUCCESS);
    // The next frame, 140 to 160 ms, is still in the 100 to 200 ms gap. After rewinding, the
    // following frame starts again in the tone.
    levels(7); /* 140 ms: inside the gap */
    EXPECT_LT(levels(1)[0], 1.0);
    ASSERT_EQ(stack_tonegen_rewind(port_), STACK_SUCCESS);
    EXPECT_GT(levels(1)[0], 4500);
    ASSERT_EQ(stack_tonegen_stop(port_), STACK_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peak(frame()), 0);
}

TEST_F(ToneGenTest, FreshGeneratorIsSilentAndBadArgumentsFail) {
    // Before any play, the port yields silence.
    EXPECT_EQ(peak(frame()), 0);
    stack_port *p = nullptr;
    // Refused are 8 in place of 16, a frame size of 0, and a null output pointer.
    EXPECT_EQ(stack_tonegen_create("x", kRate, 1, kFrame, 8, 0, &p), STACK_EINVAL);
    EXPECT_EQ(stack_tonegen_create("x", kRate, 1, 0, 16, 0, &p), STACK_EINVAL);
    EXPECT_EQ(stack_tonegen_create("x", kRate, 1, kFrame, 16, 0, nullptr), STACK_EINVAL);
    stack_tone_desc t{425, 0, 100, 0, 0, 0};
    EXPECT_EQ(stack_tonegen_play(nullptr, 1, &t, 0), STACK_EINVAL);
    EXPECT_EQ(stack_tonegen_play(port_, 1, nullptr, 0), STACK_EINVAL);
    EXPECT_EQ(stack_tonegen_rewind(nullptr), STACK_EINVAL);
    EXPECT_EQ(stack_tonegen_stop(nullptr), STACK_EINVAL);
    std::vector<stack_tone_desc> many(33, t);
    // A list of 33 tones is over the limit and refused as too many.
    EXPECT_EQ(stack_tonegen_play(port_, 33, many.data(), 0), STACK_ETOOMANY);
}

// A plain TEST with no ScopedStack, so creation fails as an invalid operation and `p` stays null.
TEST(ToneGen, NeedsAStack) {
    stack_port *p = nullptr;
    EXPECT_EQ(stack_tonegen_create("x", kRate, 1, kFrame, 16, 0, &p), STACK_EINVALIDOP);
    EXPECT_EQ(p, nullptr);
}

} // namespace
