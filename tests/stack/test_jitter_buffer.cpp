/* The receive side's jitter buffer, driven by a simulated clock: a 1 kHz
 * tone coded into 20 ms packets goes through networks that reorder, delay,
 * lose, repeat and drift, and what comes out is measured frame by frame. */
#include "helpers.h"
#include "media/codecs.h"
#include "media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zorv_test;
using zorv::CodecEntry;
using zorv::CodecKind;
using zorv::JitterBuffer;

namespace {

constexpr double kToneHz = 1000;
constexpr double kToneAmp = 8000;
constexpr int64_t kTickUs = 20000;

CodecEntry codec_of(CodecKind kind) {
    if (kind == CodecKind::G722)
        return {"G722/16000/1", "G722", CodecKind::G722, 9, 16000, 8000, 130};
    return {"PCMU/8000/1", "PCMU", CodecKind::PCMU, 0, 8000, 8000, 128};
}

/* One packet on its way: what the far end sent and when it arrives. */
struct Arrival {
    int64_t at_us = 0;
    uint32_t ssrc = 0x1234;
    uint16_t seq = 0;
    uint32_t ts = 0;
    size_t index = 0; /* into the payloads */
};

/* The far end: a continuous 1 kHz tone cut into 20 ms packets, sent every
 * 20 ms of its own clock, which runs `drift` faster than ours. */
struct FarEnd {
    FarEnd(CodecKind kind, size_t packets, uint16_t seq0 = 1000, uint32_t ts0 = 50000,
           double drift = 0, int64_t start_us = 1000000)
        : codec(codec_of(kind)) {
        std::unique_ptr<zorv::CodecCoder> enc(zorv::codec_coder_new(kind));
        const unsigned spf = codec.clock_rate / 50;
        std::vector<int16_t> pcm(spf);
        uint8_t buf[JitterBuffer::kMaxPayload];
        for (size_t k = 0; k < packets; ++k) {
            for (unsigned i = 0; i < spf; ++i) {
                double t = static_cast<double>(k * spf + i) / codec.clock_rate;
                pcm[i] =
                    static_cast<int16_t>(std::lround(kToneAmp * std::sin(2 * M_PI * kToneHz * t)));
            }
            size_t n = enc->encode(pcm.data(), spf, buf, sizeof buf);
            payloads.emplace_back(buf, buf + n);
            Arrival a;
            a.at_us =
                start_us + std::llround(static_cast<double>(k) * kTickUs / (1 + drift)) + 5000;
            a.seq = static_cast<uint16_t>(seq0 + k);
            a.ts = static_cast<uint32_t>(ts0 + k * 160);
            a.index = k;
            sent.push_back(a);
        }
    }
    CodecEntry codec;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<Arrival> sent; /* in sending order, arriving 5 ms later */
};

/* What came out, frame by frame. */
struct Played {
    std::vector<double> tone;       /* 1 kHz amplitude of each frame */
    std::vector<unsigned> delay_ms; /* the buffer's delay at each frame */
    std::vector<int16_t> pcm;       /* everything played */
    size_t first_audible = SIZE_MAX;

    /* The longest run of frames without the tone after it first appeared,
     * up to frame `end`. */
    size_t longest_gap(size_t end = SIZE_MAX, size_t from = 0) const {
        size_t run = 0, longest = 0;
        for (size_t i = std::max(from, first_audible); i < std::min(end, tone.size()); ++i) {
            run = tone[i] < kToneAmp / 4 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
    /* The largest jump between neighbouring samples, against the largest a
     * clean tone makes: a hard cut or a badly joined repeat shows as a jump
     * well above it. */
    double worst_step(unsigned rate) const {
        int step = 0;
        for (size_t i = 1; i < pcm.size(); ++i)
            step = std::max(step, std::abs(pcm[i] - pcm[i - 1]));
        return step / (2 * kToneAmp * std::sin(M_PI * kToneHz / rate));
    }
    unsigned max_delay(size_t from = 0) const {
        unsigned m = 0;
        for (size_t i = from; i < delay_ms.size(); ++i)
            m = std::max(m, delay_ms[i]);
        return m;
    }
};

/* Runs the media clock from 1 s for `frames` ticks (from tick `first` on),
 * handing the buffer each packet whose arrival time has come before the
 * tick. */
Played play(JitterBuffer &jb, const FarEnd &far, std::vector<Arrival> arrivals, size_t frames,
            size_t first = 0) {
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival &a, const Arrival &b) { return a.at_us < b.at_us; });
    Played out;
    std::vector<int16_t> frame(jb.frame_samples());
    size_t next = 0;
    for (size_t f = first; f < frames; ++f) {
        int64_t now = 1000000 + static_cast<int64_t>(f) * kTickUs;
        for (; next < arrivals.size() && arrivals[next].at_us <= now; ++next) {
            const Arrival &a = arrivals[next];
            JitterBuffer::Packet p;
            p.ssrc = a.ssrc;
            p.seq = a.seq;
            p.timestamp = a.ts;
            p.payload = far.payloads[a.index].data();
            p.len = far.payloads[a.index].size();
            p.arrival_us = a.at_us;
            jb.put(p);
        }
        jb.get(now, frame.data());
        double amp = goertzel_amplitude(frame.data(), frame.size(), kToneHz, jb.clock_rate());
        out.tone.push_back(amp);
        out.delay_ms.push_back(jb.counters().delay_ms);
        out.pcm.insert(out.pcm.end(), frame.begin(), frame.end());
        if (out.first_audible == SIZE_MAX && amp > kToneAmp / 2)
            out.first_audible = f;
    }
    return out;
}

class JitterBufferTest : public testing::TestWithParam<CodecKind> {
  protected:
    void SetUp() override { ASSERT_TRUE(jb.ok()); }
    JitterBuffer jb{codec_of(GetParam())};
};

TEST_P(JitterBufferTest, InOrderPlaysEveryFrame) {
    FarEnd far(GetParam(), 250);
    Played out = play(jb, far, far.sent, 245);
    const auto &c = jb.counters();
    ASSERT_LT(out.first_audible, 5u);
    EXPECT_EQ(out.longest_gap(), 0u);
    EXPECT_EQ(c.concealed, 0u);
    EXPECT_EQ(c.late, 0u);
    EXPECT_GE(c.played, 240u);
    /* The tone comes through at its level. */
    for (size_t i = out.first_audible + 1; i < 245; ++i)
        ASSERT_NEAR(out.tone[i], kToneAmp, kToneAmp * 0.15) << "frame " << i;
    EXPECT_LE(out.max_delay(), 60u);
}

TEST_P(JitterBufferTest, ReorderedPairsPlayInOrder) {
    FarEnd far(GetParam(), 250);
    auto arrivals = far.sent;
    for (size_t k = 0; k + 1 < arrivals.size(); k += 2)
        arrivals[k].at_us = arrivals[k + 1].at_us + 1000; /* just after its successor */
    Played out = play(jb, far, arrivals, 245);
    const auto &c = jb.counters();
    EXPECT_EQ(out.longest_gap(), 0u);
    EXPECT_EQ(c.concealed, 0u);
    EXPECT_EQ(c.late, 0u);
    EXPECT_GE(c.played, 240u);
}

TEST_P(JitterBufferTest, JitterOf60MsGrowsTheDelayAndShrinksItAfterwards) {
    /* 20 s with up to 60 ms of random extra delay, then 20 s of calm. */
    FarEnd far(GetParam(), 2000);
    auto arrivals = far.sent;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> jitter(0, 60000);
    for (size_t k = 0; k < 1000; ++k)
        arrivals[k].at_us += jitter(rng);
    Played out = play(jb, far, arrivals, 2010);
    const auto &c = jb.counters();
    EXPECT_LE(out.longest_gap(1000), 1u);
    EXPECT_LE(c.late, 20u);
    EXPECT_LE(c.concealed, 20u);
    EXPECT_GE(out.max_delay(), 60u);
    EXPECT_LE(out.max_delay(), 130u);
    /* The network calmed at frame 1000: the delay came back down to the
     * calm band (the least target, 20 ms, and up to two frames above). */
    EXPECT_LE(out.delay_ms[1990], 60u);
    EXPECT_GT(c.shrunk, 0u);
    EXPECT_EQ(out.longest_gap(2000), out.longest_gap(1000));
}

TEST_P(JitterBufferTest, LossOf3PercentIsConcealed) {
    FarEnd far(GetParam(), 1500);
    std::vector<Arrival> arrivals;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    size_t lost = 0;
    for (const Arrival &a : far.sent) {
        if (u(rng) < 0.03 && a.index > 10 && a.index < 1490)
            ++lost;
        else
            arrivals.push_back(a);
    }
    ASSERT_GT(lost, 20u);
    Played out = play(jb, far, arrivals, 1500);
    const auto &c = jb.counters();
    /* Each lost frame is filled with something like the tone, never with a
     * silent gap. */
    EXPECT_EQ(out.longest_gap(1495), 0u);
    EXPECT_LT(out.worst_step(jb.clock_rate()), 1.2);
    EXPECT_GE(c.concealed, lost);
    EXPECT_LE(c.concealed, lost + 5);
    EXPECT_EQ(c.late, 0u);
}

TEST_P(JitterBufferTest, LongLossFadesToSilenceAndComesBack) {
    FarEnd far(GetParam(), 300);
    std::vector<Arrival> arrivals;
    for (const Arrival &a : far.sent)
        if (a.index < 100 || a.index >= 150) /* one second missing */
            arrivals.push_back(a);
    Played out = play(jb, far, arrivals, 300);
    /* Around frame 100 the fill starts (the buffer holds about two frames);
     * before 110 it has faded out, after 155 the tone is back. */
    for (size_t i = 110; i < 148; ++i)
        ASSERT_LT(out.tone[i], kToneAmp / 50) << "frame " << i;
    for (size_t i = 155; i < 295; ++i)
        ASSERT_GT(out.tone[i], kToneAmp / 2) << "frame " << i;
    EXPECT_GE(jb.counters().concealed, 48u);
    EXPECT_LT(out.worst_step(jb.clock_rate()), 1.2);
}

/* A held call: nobody plays from the buffer for 4 s and the far end sends
 * nothing; then it sends again with the next sequence number and a
 * timestamp 4 s on. The tone must come back at once, not when the old
 * playing position has caught up with the new timestamps. */
TEST_P(JitterBufferTest, AfterAPauseInPlayingTheNextPacketPlaysAtOnce) {
    FarEnd far(GetParam(), 400);
    std::vector<Arrival> before, after;
    for (Arrival a : far.sent) {
        if (a.index < 100) {
            before.push_back(a);
        } else if (a.index >= 300) {
            a.seq = static_cast<uint16_t>(a.seq - 200);
            after.push_back(a);
        }
    }
    Played first = play(jb, far, before, 100);
    ASSERT_GT(first.tone[90], kToneAmp / 2);
    Played second = play(jb, far, after, 400, 300);
    /* second.tone[i] is tick 300 + i; the first packet arrives before tick 301. */
    for (size_t i = 10; i < 95; ++i)
        ASSERT_GT(second.tone[i], kToneAmp / 2) << "tick " << 300 + i;
}

TEST_P(JitterBufferTest, DuplicatesAreDroppedOnce) {
    FarEnd far(GetParam(), 250);
    auto arrivals = far.sent;
    for (size_t k = 0; k < 240; k += 5) {
        Arrival again = far.sent[k];
        again.at_us += 3000;
        arrivals.push_back(again);
    }
    Played out = play(jb, far, arrivals, 245);
    const auto &c = jb.counters();
    EXPECT_EQ(c.duplicates, 48u);
    EXPECT_EQ(c.concealed, 0u);
    EXPECT_EQ(out.longest_gap(), 0u);
}

TEST_P(JitterBufferTest, SequenceAndTimestampWrapAround) {
    /* Both wrap within the first second. */
    FarEnd far(GetParam(), 250, 65500, 0xFFFFFFFFu - 3000);
    auto arrivals = far.sent;
    for (size_t k = 30; k + 1 < 60; k += 2)
        arrivals[k].at_us = arrivals[k + 1].at_us + 1000;
    Played out = play(jb, far, arrivals, 245);
    const auto &c = jb.counters();
    EXPECT_EQ(c.restarts, 0u);
    EXPECT_EQ(c.concealed, 0u);
    EXPECT_EQ(c.late, 0u);
    EXPECT_EQ(out.longest_gap(), 0u);
}

TEST_P(JitterBufferTest, NewSsrcOrJumpRestartsCleanly) {
    /* A second far end (new SSRC, other numbers) takes over at 3 s; at 6 s
     * the same SSRC jumps ahead in sequence and time (a restart without a
     * new SSRC). */
    FarEnd far(GetParam(), 450);
    auto arrivals = far.sent;
    for (size_t k = 150; k < 450; ++k) {
        arrivals[k].ssrc = 0xBEEF;
        arrivals[k].seq = static_cast<uint16_t>(7 + k);
        arrivals[k].ts = static_cast<uint32_t>(123456789 + k * 160);
    }
    for (size_t k = 300; k < 450; ++k) {
        arrivals[k].seq = static_cast<uint16_t>(arrivals[k].seq + 20000);
        arrivals[k].ts += 80000000;
    }
    Played out = play(jb, far, arrivals, 450);
    const auto &c = jb.counters();
    EXPECT_EQ(c.restarts, 2u);
    EXPECT_EQ(c.late, 0u);
    /* A short fade at each switch, then the new stream plays. */
    EXPECT_LE(out.longest_gap(445), 3u);
    EXPECT_LE(c.concealed, 10u);
    EXPECT_LT(out.worst_step(jb.clock_rate()), 1.2);
    for (size_t i = 160; i < 295; ++i)
        ASSERT_GT(out.tone[i], kToneAmp / 2) << "frame " << i;
    for (size_t i = 310; i < 445; ++i)
        ASSERT_GT(out.tone[i], kToneAmp / 2) << "frame " << i;
}

TEST_P(JitterBufferTest, OneStrayPacketSilencesTheStreamOnlyBriefly) {
    /* At 2 s a packet of the same SSRC comes with numbers far from the
     * stream's (a broken far end): the buffer follows it, finds the real
     * stream late behind it, and goes back to the real stream. */
    FarEnd far(GetParam(), 400);
    auto arrivals = far.sent;
    Arrival stray = far.sent[100];
    stray.seq = static_cast<uint16_t>(stray.seq + 30000);
    stray.ts += 8000 * 3600;
    stray.at_us -= 1000;
    arrivals.push_back(stray);
    Played out = play(jb, far, arrivals, 395);
    EXPECT_EQ(jb.counters().restarts, 2u);
    EXPECT_LE(out.longest_gap(), 35u);
    for (size_t i = 140; i < 395; ++i)
        ASSERT_GT(out.tone[i], kToneAmp / 2) << "frame " << i;
}

class JitterBufferDrift : public testing::TestWithParam<std::tuple<CodecKind, double>> {};

TEST_P(JitterBufferDrift, DelayStaysBoundedOverAMinute) {
    const auto [kind, drift] = GetParam();
    JitterBuffer jb(codec_of(kind));
    ASSERT_TRUE(jb.ok());
    const size_t frames = 3000; /* 60 s */
    FarEnd far(kind, static_cast<size_t>(frames * (1 + drift)) + 10, 1000, 50000, drift);
    Played out = play(jb, far, far.sent, frames);
    const auto &c = jb.counters();
    /* 0.3 % of 3000 frames is 9 frames to drop or to make up. */
    if (drift > 0) {
        EXPECT_GE(c.shrunk, 5u);
        EXPECT_LE(c.shrunk, 15u);
    } else {
        EXPECT_GE(c.stretched + c.concealed, 5u);
        EXPECT_LE(c.stretched + c.concealed, 15u);
    }
    EXPECT_LE(out.max_delay(), 80u);
    EXPECT_LE(out.max_delay(2000), 80u);
    EXPECT_EQ(c.late, 0u);
    EXPECT_LE(c.concealed, 3u);
    EXPECT_EQ(out.longest_gap(frames - 5), 0u);
    EXPECT_LT(out.worst_step(jb.clock_rate()), 1.2);
}

INSTANTIATE_TEST_SUITE_P(Drift, JitterBufferDrift,
                         testing::Combine(testing::Values(CodecKind::PCMU, CodecKind::G722),
                                          testing::Values(0.003, -0.003)),
                         [](const testing::TestParamInfo<std::tuple<CodecKind, double>> &i) {
                             return std::string(std::get<0>(i.param) == CodecKind::G722 ? "G722"
                                                                                        : "PCMU") +
                                    (std::get<1>(i.param) > 0 ? "_FarEndFaster" : "_FarEndSlower");
                         });

TEST_P(JitterBufferTest, BurstOfLatePacketsGrowsTheDelayThenItReturns) {
    /* 10 s calm; then ten packets held back 120 ms and released together;
     * then calm again. */
    FarEnd far(GetParam(), 1500);
    auto arrivals = far.sent;
    for (size_t k = 500; k < 510; ++k)
        arrivals[k].at_us = far.sent[509].at_us + 120000;
    Played out = play(jb, far, arrivals, 1500);
    const auto &c = jb.counters();
    EXPECT_GE(c.late, 3u);
    EXPECT_LE(c.late, 10u);
    EXPECT_GE(out.max_delay(500), 100u);
    EXPECT_LE(out.max_delay(), unsigned{JitterBuffer::kMaxDelayMs});
    EXPECT_LE(out.delay_ms[1490], 60u);
    /* 200 ms without a packet fade out; the tone is back right after and
     * stays. */
    EXPECT_LE(out.longest_gap(520), 10u);
    EXPECT_EQ(out.longest_gap(1495, 520), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, JitterBufferTest,
                         testing::Values(CodecKind::PCMU, CodecKind::G722),
                         [](const testing::TestParamInfo<CodecKind> &i) {
                             return i.param == CodecKind::G722 ? "G722" : "PCMU";
                         });

TEST(JitterBufferHostile, AbsurdPacketsNeitherCrashNorStick) {
    JitterBuffer jb(codec_of(CodecKind::G722));
    ASSERT_TRUE(jb.ok());
    std::mt19937 rng(3);
    std::vector<uint8_t> big(100000, 0x55);
    std::vector<int16_t> frame(jb.frame_samples());
    int64_t now = 1000000;
    for (int i = 0; i < 20000; ++i) {
        JitterBuffer::Packet p;
        p.ssrc = rng() % 3;
        p.seq = static_cast<uint16_t>(rng());
        p.timestamp = rng();
        p.payload = big.data();
        switch (rng() % 4) {
        case 0:
            p.len = 0;
            break;
        case 1:
            p.len = rng() % big.size();
            break;
        case 2:
            p.payload = nullptr;
            p.len = 160;
            break;
        default:
            p.len = 1 + rng() % JitterBuffer::kMaxPayload;
            break;
        }
        p.arrival_us = now + static_cast<int64_t>(rng() % 100000) - 50000;
        jb.put(p);
        if (i % 3 == 0) {
            jb.get(now, frame.data());
            now += kTickUs;
        }
    }
    const auto &c = jb.counters();
    EXPECT_GT(c.invalid, 0u);
    EXPECT_GT(c.restarts, 0u);
    /* A proper stream afterwards plays normally. */
    FarEnd far(CodecKind::G722, 250, 42, 4242, 0, now);
    std::vector<Arrival> arrivals = far.sent;
    for (auto &a : arrivals)
        a.ssrc = 77;
    std::vector<int16_t> pcm(jb.frame_samples());
    size_t audible = 0;
    size_t next = 0;
    for (size_t f = 0; f < 250; ++f, now += kTickUs) {
        for (; next < arrivals.size() && arrivals[next].at_us <= now; ++next) {
            JitterBuffer::Packet p;
            p.ssrc = 77;
            p.seq = arrivals[next].seq;
            p.timestamp = arrivals[next].ts;
            p.payload = far.payloads[next].data();
            p.len = far.payloads[next].size();
            p.arrival_us = arrivals[next].at_us;
            jb.put(p);
        }
        jb.get(now, pcm.data());
        if (goertzel_amplitude(pcm.data(), pcm.size(), kToneHz, 16000) > kToneAmp / 2)
            ++audible;
    }
    EXPECT_GE(audible, 235u);
}

/* A gap of a few samples at the end of a frame (a packet shorter than
 * 20 ms, then nothing) is concealed within the frame: the concealment never
 * writes past the samples the caller asked for. */
TEST(JitterBufferConcealment, AShortGapAtTheEndOfAFrameStaysInsideIt) {
    const CodecEntry codec = codec_of(CodecKind::PCMU);
    JitterBuffer jb(codec);
    ASSERT_TRUE(jb.ok());
    std::unique_ptr<zorv::CodecCoder> enc(zorv::codec_coder_new(CodecKind::PCMU));
    const size_t fs = jb.frame_samples();
    constexpr int16_t kGuard = 0x5a5a;
    std::vector<int16_t> out(fs + 64, kGuard);
    int64_t now = 1000000;
    uint32_t ts = 0;
    /* A 100 Hz tone: a pitch period of 80 samples, whose quarter (20) is
     * more than the 10 samples of the gap. */
    for (uint16_t seq = 1; seq <= 30; ++seq, now += kTickUs) {
        if (seq <= 12) {
            size_t samples = seq == 12 ? fs - 10 : fs;
            std::vector<int16_t> pcm(samples);
            for (size_t i = 0; i < samples; ++i)
                pcm[i] = static_cast<int16_t>(
                    std::lround(kToneAmp * std::sin(2 * M_PI * 100.0 * (ts + i) / 8000.0)));
            uint8_t payload[JitterBuffer::kMaxPayload];
            size_t n = enc->encode(pcm.data(), samples, payload, sizeof payload);
            JitterBuffer::Packet p;
            p.seq = seq;
            p.timestamp = ts;
            p.payload = payload;
            p.len = n;
            p.arrival_us = now;
            jb.put(p);
            ts += static_cast<uint32_t>(samples);
        }
        jb.get(now, out.data());
        for (size_t i = fs; i < out.size(); ++i)
            ASSERT_EQ(out[i], kGuard) << "sample " << i << " written in frame " << seq;
    }
    EXPECT_GT(jb.counters().concealed, 0u);
}

} // namespace
