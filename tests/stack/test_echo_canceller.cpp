/* The echo canceller removes most of a delayed, weakened copy of what was
 * played from what is captured. */
#include "media/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kFrame = 320;

double energy(const std::vector<int16_t> &s, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i)
        e += static_cast<double>(s[i]) * s[i];
    return e;
}

TEST(EchoCanceller, ReducesAnEchoOfThePlayback) {
    zorv::EchoCanceller ec(kFrame, kRate, 200);
    ASSERT_TRUE(ec.ok());
    /* Eight seconds of noise played; the microphone hears it 40 ms later at
     * half the level. */
    const size_t n = kRate * 8, delay = kRate / 25;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<int16_t> played(n), captured(n, 0), out(n);
    for (size_t i = 0; i < n; ++i)
        played[i] = static_cast<int16_t>(std::clamp(noise(rng), -32000.0, 32000.0));
    for (size_t i = delay; i < n; ++i)
        captured[i] = static_cast<int16_t>(played[i - delay] / 2);
    for (size_t i = 0; i + kFrame <= n; i += kFrame)
        ec.process(&captured[i], &played[i], &out[i]);

    /* The last two seconds, after the filter has adapted. */
    double before = energy(captured, n - 2 * kRate, n);
    double after = energy(out, n - 2 * kRate, n);
    double reduction_db = 10 * std::log10(before / std::max(after, 1.0));
    std::printf("echo reduced by %.1f dB\n", reduction_db);
    EXPECT_GT(reduction_db, 10);
}

TEST(EchoCanceller, ZeroTailIsOff) {
    zorv::EchoCanceller ec(kFrame, kRate, 0);
    EXPECT_FALSE(ec.ok());
}

} // namespace
