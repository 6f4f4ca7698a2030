/* The jitter buffer over a bad network: two calls' media in one process,
 * each one's SDP pointed at a UDP relay (tests/support/udp_relay.h) that
 * delays each RTP packet by up to 60 ms (so they overtake each other) and
 * drops 3 % of them. Over a minute of call, what B plays of A's steady tone
 * has no gap that concealment should have filled, and the delay of short
 * tone bursts stays where it was after the first seconds: no growth, no
 * drift. The delay is measured on the bridge's own clock: a recorder on the
 * burst's source and one on what B plays get the same ticks. */
#include "helpers.h"
#include "media/bridge.h"
#include "media/call_media.h"
#include "media/port.h"
#include "stack.h"
#include "tone_analysis.h"
#include "udp_relay.h"

#include <re.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

constexpr unsigned kRate = 16000;
constexpr short kSteady = 1000; /* A's steady tone */
constexpr short kBurst = 600;   /* A's bursts: 100 ms every second */
constexpr short kVolume = 8000;
constexpr double kCallS = 60;

/* A bridge port that keeps everything it is given. */
class WholeRecorder : public stack_port {
  public:
    WholeRecorder() : stack_port("whole recorder", kRate, 1, 320) {
        samples_.reserve(static_cast<size_t>((kCallS + 30) * kRate));
    }
    ~WholeRecorder() override { zorv::bridge_remove_port(this); }
    void read_mono(int16_t *out, unsigned count, unsigned) override {
        std::fill(out, out + count, int16_t(0));
    }
    void write_mono(const int16_t *in, unsigned count, unsigned) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (samples_.size() + count <= samples_.capacity())
            samples_.insert(samples_.end(), in, in + count);
    }
    std::vector<int16_t> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    double seconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<double>(samples_.size()) / kRate;
    }

  private:
    std::mutex mutex_;
    std::vector<int16_t> samples_;
};

std::string text_of(const struct mbuf *mb) {
    return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

/* The SDP with its audio port replaced (the address stays 127.0.0.1). */
std::string with_port(const std::string &sdp, int port) {
    const std::string key = "m=audio ";
    size_t at = sdp.find(key);
    if (at == std::string::npos)
        return sdp;
    at += key.size();
    size_t end = sdp.find(' ', at);
    return sdp.substr(0, at) + std::to_string(port) + sdp.substr(end);
}

struct mbuf *mbuf_of(const std::string &text) {
    struct mbuf *mb = mbuf_alloc(text.size() + 1);
    mbuf_write_str(mb, text.c_str());
    mb->pos = 0;
    return mb;
}

/* Where each burst starts in `track`: the first block at the threshold
 * after at least half a second below it. */
std::vector<double> burst_onsets(const tone_track &track, double threshold) {
    std::vector<double> out;
    double t = 0;
    while (true) {
        double on = track.onset(t, threshold);
        if (on < 0)
            return out;
        out.push_back(on);
        /* the burst's end, then the next start */
        double off = on;
        while (off < track.length_s() && track.share(off, off + track.block_s(), threshold) > 0)
            off += track.block_s();
        t = off + 0.5;
    }
}

/* The mean delay of B's bursts after the source's that start between
 * from_s and to_s; -1 when none matched. */
double mean_delay(const std::vector<double> &sent, const std::vector<double> &heard, double from_s,
                  double to_s, std::string *detail) {
    double sum = 0;
    int n = 0;
    for (double s : sent) {
        if (s < from_s || s >= to_s)
            continue;
        for (double h : heard) {
            if (h >= s && h < s + 0.5) {
                sum += h - s;
                ++n;
                *detail += std::to_string(static_cast<int>((h - s) * 1000)) + " ";
                break;
            }
        }
    }
    return n ? sum / n : -1;
}

TEST(JitterRelay, AMinuteThroughJitterAndLossStaysContinuousWithoutGrowingDelay) {
    ScopedStack stack;
    ASSERT_TRUE(stack.ok());
    struct sa laddr;
    ASSERT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
    zorv::CallMediaPtr a, b;
    ASSERT_EQ(zorv::call_media_create(&a, laddr), STACK_SUCCESS);
    ASSERT_EQ(zorv::call_media_create(&b, laddr), STACK_SUCCESS);

    /* RTP goes through the bad network; RTCP (the next port) goes direct. */
    relay_options options;
    options.seed = 20261214;
    options.drop_share = 0.03;
    options.jitter_ms = 60;
    udp_relay relay(options);
    std::string a_rtp = "127.0.0.1:" + std::to_string(zorv::call_media_local_rtp_port(*a));
    std::string b_rtp = "127.0.0.1:" + std::to_string(zorv::call_media_local_rtp_port(*b));
    int a_sends_to = 0, b_sends_to = 0;
    ASSERT_TRUE(relay.link(a_rtp, b_rtp, true, &a_sends_to, &b_sends_to)) << relay.why();
    ASSERT_TRUE(relay.start());

    /* Each side's description reaches the other with the relay's port. */
    struct mbuf *offer = nullptr, *answer = nullptr;
    ASSERT_EQ(zorv::call_media_offer(*a, &offer), 0);
    struct mbuf *offer_in = mbuf_of(with_port(text_of(offer), b_sends_to));
    EXPECT_EQ(zorv::call_media_take_offer(*b, offer_in, &answer), zorv::SdpVerdict::Usable);
    ASSERT_TRUE(answer);
    struct mbuf *answer_in = mbuf_of(with_port(text_of(answer), a_sends_to));
    EXPECT_EQ(zorv::call_media_take_answer(*a, answer_in), zorv::SdpVerdict::Usable);
    mem_deref(offer);
    mem_deref(offer_in);
    mem_deref(answer);
    mem_deref(answer_in);
    EXPECT_EQ(zorv::call_media_stream(*a).codec_id, "G722/16000/1");

    /* A sends the steady tone and the bursts; one recorder takes the bursts
     * as they go in, one what B plays. */
    int steady = -1, burst = -1, sent_slot = -1, heard_slot = -1;
    ASSERT_EQ(stack_conf_add_port(looping_tone(kSteady, 10000, 0, kVolume), &steady),
              STACK_SUCCESS);
    ASSERT_EQ(stack_conf_add_port(looping_tone(kBurst, 100, 900, kVolume), &burst), STACK_SUCCESS);
    WholeRecorder sent, heard;
    ASSERT_EQ(stack_conf_add_port(&sent, &sent_slot), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_add_port(&heard, &heard_slot), STACK_SUCCESS);
    int slot_a = zorv::call_media_slot(*a), slot_b = zorv::call_media_slot(*b);
    ASSERT_GT(slot_a, 0);
    ASSERT_GT(slot_b, 0);
    ASSERT_EQ(stack_conf_connect(steady, slot_a), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(burst, slot_a), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(burst, sent_slot), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(slot_b, heard_slot), STACK_SUCCESS);
    zorv::call_media_start(*a);
    zorv::call_media_start(*b);

    /* A minute of the bridge's clock (bounded in wall time: a slow machine
     * under a sanitizer may tick late, never forever). */
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (heard.seconds() < kCallS && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    zorv::StreamCounters counters = zorv::call_media_stream_counters(*b);
    relay_counts through = relay.counts();
    stack_conf_disconnect(steady, slot_a);
    stack_conf_disconnect(burst, slot_a);
    stack_conf_disconnect(burst, sent_slot);
    stack_conf_disconnect(slot_b, heard_slot);
    a.reset();
    b.reset();
    relay.stop();

    std::vector<int16_t> at_b = heard.samples(), bursts = sent.samples();
    ASSERT_GE(at_b.size(), static_cast<size_t>(kCallS * kRate * 0.99));
    std::string stats =
        "relay: " + std::to_string(through.in) + " in, " + std::to_string(through.dropped) +
        " dropped, " + std::to_string(through.reordered) +
        " reordered; B: " + std::to_string(counters.rtp_received) + " received, jitter buffer " +
        std::to_string(counters.jitter.played) + " played, " +
        std::to_string(counters.jitter.concealed) + " concealed, " +
        std::to_string(counters.jitter.late) + " late, " + std::to_string(counters.jitter.shrunk) +
        " shrunk, " + std::to_string(counters.jitter.stretched) + " stretched, " +
        std::to_string(counters.jitter.restarts) + " restarts, delay " +
        std::to_string(counters.jitter.delay_ms) + " ms, target " +
        std::to_string(counters.jitter.target_ms) + " ms";
    SCOPED_TRACE(stats);
    /* The network was as bad as meant. */
    EXPECT_GT(through.dropped, through.in / 100);
    EXPECT_GT(through.reordered, through.in / 10);
    EXPECT_EQ(counters.jitter.restarts, 0u);

    /* Continuous: past the start, the steady tone never drops below a
     * quarter of its level for more than one 20 ms block. */
    tone_track steady_at_b(at_b, kRate, kSteady);
    const double level = kVolume / 4.0;
    EXPECT_GT(steady_at_b.share(2, kCallS, level), 0.99) << steady_at_b.summary(level);
    EXPECT_LE(steady_at_b.longest_gap(2, kCallS, level), 1u) << steady_at_b.summary(level);

    /* The delay of the bursts at the end is not above the delay after ten
     * seconds plus 40 ms (two frames: the buffer's steering band). */
    tone_track burst_sent(bursts, kRate, kBurst), burst_heard(at_b, kRate, kBurst);
    std::vector<double> s = burst_onsets(burst_sent, kVolume / 2.0);
    std::vector<double> h = burst_onsets(burst_heard, kVolume / 2.0);
    std::string early_detail, late_detail;
    double early = mean_delay(s, h, 5, 15, &early_detail);
    double late = mean_delay(s, h, kCallS - 10, kCallS - 0.5, &late_detail);
    ASSERT_GT(early, 0) << "no burst heard between 5 s and 15 s";
    ASSERT_GT(late, 0) << "no burst heard in the last 10 s";
    EXPECT_LE(late, early + 0.04) << "delays (ms) at 5-15 s: " << early_detail
                                  << "\nat the end: " << late_detail;
    /* And it stays within what 60 ms of jitter calls for. */
    EXPECT_LT(late, 0.3) << late_detail;
    std::printf("burst delays (ms) at 5-15 s: %s\nat %.0f-%.0f s: %s\n%s\n", early_detail.c_str(),
                kCallS - 10, kCallS, late_detail.c_str(), stats.c_str());
}

} // namespace
