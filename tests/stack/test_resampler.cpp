/* Resampling between the bridge rate and device rates, and the sample ring
 * between the sound callback and the media thread. */
#include "helpers.h"
#include "media/resampler.h"
#include "media/sample_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

std::vector<int16_t> sine(double freq, unsigned rate, size_t n, double amp) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * freq * i / rate)));
    return s;
}

/* Converts in 20 ms pieces as the device path does. */
std::vector<int16_t> convert(zorv::Resampler &r, const std::vector<int16_t> &in, size_t piece) {
    std::vector<int16_t> out;
    std::vector<int16_t> buf(r.max_out(piece));
    // Each call takes exactly one piece, and any tail shorter than a piece is dropped. One second
    // at 16 kHz in 320-sample pieces is exactly 50 pieces.
    for (size_t i = 0; i + piece <= in.size(); i += piece) {
        size_t n = r.process(in.data() + i, piece, buf.data(), buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    return out;
}

class RoundTrip : public testing::TestWithParam<unsigned> {};

TEST_P(RoundTrip, KeepsAOneKilohertzTone) {
    const unsigned dev = GetParam();
    zorv::Resampler up(16000, dev), down(dev, 16000);
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(down.ok());
    auto in = sine(1000, 16000, 16000, 10000); /* one second */
    // 320 samples at 16 kHz is 20 ms, and dev / 50 is 20 ms at the device rate (960 at 48000, 882
    // at 44100, 160 at 8000).
    auto mid = convert(up, in, 320);
    // One second in should give about one second out, so dev samples, within 1 %.
    EXPECT_NEAR(static_cast<double>(mid.size()), dev, dev * 0.01);
    auto back = convert(down, mid, dev / 50);
    // The slice read below ends at 4000 + 8000 = 12000 samples, so at least that many must have
    // come back.
    ASSERT_GE(back.size(), 15000u);
    /* Away from the start, where the filters settle. */
    const int16_t *tail = back.data() + 4000;
    size_t n = 8000;
    EXPECT_NEAR(goertzel_amplitude(tail, n, 1000, 16000), 10000, 500);
    // Energy at 3000 Hz, which the input never had, must stay near zero after both conversions.
    EXPECT_LT(goertzel_amplitude(tail, n, 3000, 16000), 100);
    // The up-converted signal is checked directly too, from a quarter to three quarters of a
    // second at the device rate.
    EXPECT_NEAR(goertzel_amplitude(mid.data() + dev / 4, dev / 2, 1000, dev), 10000, 500);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, RoundTrip, testing::Values(48000u, 44100u, 32000u, 8000u));

TEST(Resampler, EqualRatesCopy) {
    zorv::Resampler r(16000, 16000);
    ASSERT_TRUE(r.ok());
    auto in = sine(425, 16000, 320, 9000);
    std::vector<int16_t> out(320);
    ASSERT_EQ(r.process(in.data(), in.size(), out.data(), out.size()), 320u);
    EXPECT_EQ(in, out);
}

TEST(SampleRing, KeepsOrderAndBounds) {
    zorv::SampleRing ring(100);
    // A request for 100 samples gives a ring of 128.
    EXPECT_EQ(ring.capacity(), 128u);
    std::vector<int16_t> in(200);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(i);
    // write returns how many samples it took: only 128 of the 200 fit.
    EXPECT_EQ(ring.write(in.data(), 200), 128u);
    std::vector<int16_t> out(50);
    EXPECT_EQ(ring.read(out.data(), 50), 50u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[49], 49);
    // After 50 were read, only 50 of these 72 fit, so the ring now holds 50..177.
    EXPECT_EQ(ring.write(in.data() + 128, 72), 50u);
    EXPECT_EQ(ring.fill(), 128u);
    std::vector<int16_t> rest(200);
    EXPECT_EQ(ring.read(rest.data(), 200), 128u);
    for (size_t i = 0; i < 128; ++i)
        ASSERT_EQ(rest[i], static_cast<int16_t>(50 + i));
}

TEST(SampleRing, OneWriterOneReaderOnTwoThreads) {
    zorv::SampleRing ring(256);
    constexpr int kTotal = 200000;
    std::thread writer([&] {
        int16_t v = 0;
        int sent = 0;
        while (sent < kTotal) {
            int16_t block[32];
            for (int16_t &b : block)
                b = v++;
            size_t n = ring.write(block, 32);
            // Steps v back by the samples the ring refused, so the next block starts with them and
            // the sequence has no gap. With n = 20, v goes back by 12.
            v = static_cast<int16_t>(v - static_cast<int16_t>(32 - n));
            sent += static_cast<int>(n);
        }
    });
    int16_t expect = 0;
    int got = 0;
    bool in_order = true;
    while (got < kTotal) {
        int16_t block[48];
        size_t n = ring.read(block, 48);
        for (size_t i = 0; i < n; ++i)
            in_order = in_order && block[i] == expect++;
        got += static_cast<int>(n);
    }
    writer.join();
    EXPECT_TRUE(in_order);
}

} // namespace
