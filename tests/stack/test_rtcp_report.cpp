/* RTCP reports: receive statistics over scripted packet sequences, the
 * bytes of the report we write (against the RFC 3550 layouts and libre's
 * decoder), and the reading of the far end's reports, hostile ones too.
 * Every packet handed to rtcp_read sits in a buffer of exactly its size,
 * so the sanitizer builds catch any read past its end. */
#include "media/rtcp_report.h"
#include "media/srtp_context.h"

#include <gtest/gtest.h>

#include <re.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using zorv::kRtcpMaxReport;
using zorv::kSrtpTrailerRoom;
using zorv::ntp_from_us;
using zorv::ntp_middle32;
using zorv::rtcp_read;
using zorv::rtcp_write_report;
using zorv::RtcpReceived;
using zorv::RtcpReportBlock;
using zorv::RtpReceiveStats;
using zorv::RtpSendStats;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFar = 0xfa000001;
constexpr uint32_t kOurs = 0x0e000002;

void add16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void add32(Bytes &b, uint32_t v) {
    add16(b, static_cast<uint16_t>(v >> 16));
    add16(b, static_cast<uint16_t>(v));
}

/* A packet header: version 2, padding bit, count, type, length in words
 * minus one. */
void add_header(Bytes &b, bool pad, unsigned count, uint8_t type, uint16_t words_minus_one) {
    b.push_back(static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | count));
    b.push_back(type);
    add16(b, words_minus_one);
}

void add_block(Bytes &b, uint32_t ssrc, uint8_t fraction, uint32_t lost24, uint32_t ext_seq,
               uint32_t jitter, uint32_t lsr, uint32_t dlsr) {
    add32(b, ssrc);
    add32(b, static_cast<uint32_t>(fraction) << 24 | (lost24 & 0xffffff));
    add32(b, ext_seq);
    add32(b, jitter);
    add32(b, lsr);
    add32(b, dlsr);
}

/* An RR from the far end with `blocks` report blocks; the one about us is
 * the last. */
Bytes far_rr(unsigned blocks) {
    Bytes b;
    add_header(b, false, blocks, 201, static_cast<uint16_t>(1 + 6 * blocks));
    add32(b, kFar);
    for (unsigned i = 0; i + 1 < blocks; ++i)
        add_block(b, 0x51000000 + i, 1, 2, 3, 4, 5, 6);
    if (blocks)
        add_block(b, kOurs, 64, 7, 70000, 12, 0x00010000, 0x00008000);
    return b;
}

/* An SR from the far end with one block about us. */
Bytes far_sr() {
    Bytes b;
    add_header(b, false, 1, 200, 12);
    add32(b, kFar);
    add32(b, 0xe1234567);
    add32(b, 0x89abcdef);
    add32(b, 424242);
    add32(b, 1500);
    add32(b, 240000);
    add_block(b, kOurs, 0, 0xfffffe /* -2 */, 0x00020010, 33, 0x45678000, 0x00002000);
    return b;
}

/* SDES with one CNAME chunk "x@y" (3 bytes: item 5, end 1, pad 3). */
Bytes far_sdes() {
    Bytes b;
    add_header(b, false, 1, 202, 3);
    add32(b, kFar);
    b.insert(b.end(), {1, 3, 'x', '@', 'y', 0, 0, 0});
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/* Reads a copy of pkt held in a buffer of exactly its size. */
bool read_exact(const Bytes &pkt, RtcpReceived *out, uint32_t now_middle = 0) {
    std::vector<uint8_t> copy(pkt);
    return rtcp_read(copy.empty() ? nullptr : copy.data(), copy.size(), kOurs, now_middle, out);
}

/* Feeds a packet sequence of one source at 20 ms spacing, no jitter. */
void feed(RtpReceiveStats &st, const std::vector<uint16_t> &seqs, uint32_t ssrc = kFar) {
    for (uint16_t s : seqs) {
        uint32_t ts = static_cast<uint32_t>(s) * 160;
        st.on_packet(ssrc, s, ts, ts + 999);
    }
}

std::vector<uint16_t> run(uint16_t first, unsigned n) {
    std::vector<uint16_t> v;
    for (unsigned i = 0; i < n; ++i)
        v.push_back(static_cast<uint16_t>(first + i));
    return v;
}

} // namespace

TEST(NtpTime, FromUnixMicroseconds) {
    /* 1970 is 2208988800 s after 1900; half a second is half of 2^32. */
    EXPECT_EQ(ntp_from_us(0), uint64_t{2208988800} << 32);
    EXPECT_EQ(ntp_from_us(1500000), (uint64_t{2208988801} << 32) | 0x80000000u);
    uint64_t ntp = ntp_from_us(uint64_t{1700000000} * 1000000 + 250000);
    EXPECT_EQ(ntp >> 32, uint64_t{1700000000} + 2208988800u);
    EXPECT_EQ(static_cast<uint32_t>(ntp), 0x40000000u);
    EXPECT_EQ(ntp_middle32(0x1122334455667788ull), 0x33445566u);
}

/* The layouts of RFC 3550 6.4.1 (SR), 6.4.2 (RR), 6.5 (SDES) and 6.6 (BYE),
 * byte for byte. */
TEST(RtcpWrite, SenderReportWithBlockSdesAndBye) {
    RtpSendStats us;
    us.ssrc = 0x01020304;
    us.packets = 0x11;
    us.octets = 0x2233;
    us.rtp_ts_now = 0xaabbccdd;
    us.ntp_now = 0x0102030405060708ull;
    us.sent_since_last_report = true;
    RtcpReportBlock blk;
    blk.ssrc = 0x0a0b0c0d;
    blk.fraction_lost = 0x40;
    blk.cumulative_lost = -3;
    blk.extended_highest_seq = 0x00012345;
    blk.jitter = 0x99;
    blk.lsr = 0x12345678;
    blk.dlsr = 0x00018000;

    uint8_t buf[512];
    size_t n = rtcp_write_report(buf, sizeof buf, us, &blk, "ab", true);

    Bytes want;
    add_header(want, false, 1, 200, 12); /* 52 bytes */
    add32(want, 0x01020304);
    add32(want, 0x01020304);
    add32(want, 0x05060708);
    add32(want, 0xaabbccdd);
    add32(want, 0x11);
    add32(want, 0x2233);
    add_block(want, 0x0a0b0c0d, 0x40, 0xfffffd, 0x00012345, 0x99, 0x12345678, 0x00018000);
    add_header(want, false, 1, 202, 3); /* SSRC, "1 2 a b", end of items and pad */
    add32(want, 0x01020304);
    want.insert(want.end(), {1, 2, 'a', 'b', 0, 0, 0, 0});
    add_header(want, false, 1, 203, 1);
    add32(want, 0x01020304);
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(buf, buf + n), want);
}

TEST(RtcpWrite, ReceiverReportWithoutBlock) {
    RtpSendStats us;
    us.ssrc = 0xdeadbeef;
    us.sent_since_last_report = false;
    uint8_t buf[512];
    size_t n = rtcp_write_report(buf, sizeof buf, us, nullptr, "", false);
    Bytes want;
    add_header(want, false, 0, 201, 1);
    add32(want, 0xdeadbeef);
    add_header(want, false, 1, 202, 2);
    add32(want, 0xdeadbeef);
    want.insert(want.end(), {1, 0, 0, 0});
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(Bytes(buf, buf + n), want);
}

/* Whatever the CNAME's length, the SDES chunk ends its item list with a zero
 * octet and is padded to 32 bits; a name past 255 bytes is cut there. */
TEST(RtcpWrite, CnameLengthsAndTruncation) {
    RtpSendStats us;
    us.ssrc = 7;
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 254u, 255u, 256u, 1000u}) {
        SCOPED_TRACE(len);
        std::string cname(len, 'c');
        uint8_t buf[kRtcpMaxReport + kSrtpTrailerRoom];
        size_t n = rtcp_write_report(buf, sizeof buf, us, nullptr, cname.c_str(), true);
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, kRtcpMaxReport);
        EXPECT_EQ(n % 4, 0u);
        const uint8_t *sdes = buf + 8;
        size_t sdes_len = (static_cast<size_t>(sdes[2] << 8 | sdes[3]) + 1) * 4;
        size_t used = std::min<size_t>(len, 255);
        EXPECT_EQ(sdes[9], used);
        ASSERT_GE(sdes_len, 4 + 4 + 2 + used + 1);
        EXPECT_LT(sdes_len, 4 + 4 + 2 + used + 1 + 4);
        for (size_t i = 10 + used; i < sdes_len; ++i)
            EXPECT_EQ(sdes[i], 0) << i;
        RtcpReceived got;
        EXPECT_TRUE(rtcp_read(buf, n, kOurs, 0, &got));
        EXPECT_TRUE(got.bye);
    }
}

/* The report and SRTCP's trailer must both fit; otherwise nothing is
 * written. */
TEST(RtcpWrite, RefusesWhatDoesNotFit) {
    RtpSendStats us;
    us.ssrc = 1;
    us.sent_since_last_report = true;
    RtcpReportBlock blk;
    Bytes big(2000, 0x55);
    size_t full = rtcp_write_report(big.data(), big.size(), us, &blk, "abc", false);
    ASSERT_EQ(full, 28u + 24 + 16);
    Bytes exact(full + kSrtpTrailerRoom);
    EXPECT_EQ(rtcp_write_report(exact.data(), exact.size(), us, &blk, "abc", false), full);
    Bytes small(full + kSrtpTrailerRoom - 1);
    EXPECT_EQ(rtcp_write_report(small.data(), small.size(), us, &blk, "abc", false), 0u);
    EXPECT_EQ(rtcp_write_report(big.data(), 0, us, &blk, "abc", false), 0u);
    EXPECT_EQ(rtcp_write_report(big.data(), big.size(), us, &blk, nullptr, false), 0u);
    EXPECT_EQ(rtcp_write_report(nullptr, 100, us, &blk, "abc", false), 0u);
}

/* What we write, read back by rtcp_read on the far end's side. */
TEST(RtcpWrite, ReadsBackThroughOurReader) {
    RtpSendStats us;
    us.ssrc = kFar; /* we play the far end here */
    us.packets = 250;
    us.octets = 40000;
    us.rtp_ts_now = 12345;
    us.ntp_now = ntp_from_us(uint64_t{1700000000} * 1000000);
    us.sent_since_last_report = true;
    RtcpReportBlock blk;
    blk.ssrc = kOurs;
    blk.fraction_lost = 25;
    blk.cumulative_lost = 10;
    blk.extended_highest_seq = 65536 + 5;
    blk.jitter = 40;
    blk.lsr = 0x10000000;
    blk.dlsr = 65536 / 2;
    uint8_t buf[512];
    size_t n = rtcp_write_report(buf, sizeof buf, us, &blk, "far@example", false);
    ASSERT_GT(n, 0u);
    RtcpReceived got;
    /* Arrives 0.6 s after our SR went out: 0.5 s at the far end, 100 ms on
     * the wire. */
    ASSERT_TRUE(rtcp_read(buf, n, kOurs, 0x10000000 + 65536 * 6 / 10, &got));
    EXPECT_EQ(got.sender_ssrc, kFar);
    EXPECT_TRUE(got.has_sender_report);
    EXPECT_EQ(got.sr_ntp, us.ntp_now);
    EXPECT_EQ(got.sr_rtp_ts, 12345u);
    EXPECT_EQ(got.sr_packets, 250u);
    EXPECT_EQ(got.sr_octets, 40000u);
    ASSERT_TRUE(got.has_block_about_us);
    EXPECT_EQ(got.about_us.fraction_lost, 25);
    EXPECT_EQ(got.about_us.cumulative_lost, 10);
    EXPECT_EQ(got.about_us.extended_highest_seq, 65536u + 5);
    EXPECT_EQ(got.about_us.jitter, 40u);
    ASSERT_TRUE(got.has_rtt);
    EXPECT_NEAR(got.rtt_ms, 100u, 1u);
    EXPECT_FALSE(got.bye);
}

/* libre's decoder takes our compound packet, packet by packet. */
TEST(RtcpWrite, LibreDecodesIt) {
    RtpSendStats us;
    us.ssrc = 0x1234;
    us.packets = 9;
    us.octets = 900;
    us.rtp_ts_now = 77;
    us.ntp_now = 0xe100000080000000ull;
    us.sent_since_last_report = true;
    RtcpReportBlock blk;
    blk.ssrc = 0x5678;
    blk.fraction_lost = 3;
    blk.cumulative_lost = -4;
    blk.extended_highest_seq = 100;
    blk.jitter = 5;
    uint8_t buf[512];
    size_t n = rtcp_write_report(buf, sizeof buf, us, &blk, "me@here", true);
    ASSERT_GT(n, 0u);

    struct mbuf *mb = mbuf_alloc(n);
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ(mbuf_write_mem(mb, buf, n), 0);
    mbuf_set_pos(mb, 0);
    std::vector<int> types;
    for (int i = 0; i < 8 && mbuf_get_left(mb) > 0; ++i) {
        struct rtcp_msg *msg = nullptr;
        ASSERT_EQ(rtcp_decode(&msg, mb), 0);
        types.push_back(msg->hdr.pt);
        if (msg->hdr.pt == RTCP_SR) {
            EXPECT_EQ(msg->r.sr.ssrc, 0x1234u);
            EXPECT_EQ(msg->r.sr.ntp_sec, 0xe1000000u);
            EXPECT_EQ(msg->r.sr.ntp_frac, 0x80000000u);
            EXPECT_EQ(msg->r.sr.rtp_ts, 77u);
            EXPECT_EQ(msg->r.sr.psent, 9u);
            EXPECT_EQ(msg->r.sr.osent, 900u);
            ASSERT_EQ(msg->hdr.count, 1u);
            EXPECT_EQ(msg->r.sr.rrv[0].ssrc, 0x5678u);
            EXPECT_EQ(msg->r.sr.rrv[0].fraction, 3u);
            EXPECT_EQ(msg->r.sr.rrv[0].lost, -4);
            EXPECT_EQ(msg->r.sr.rrv[0].last_seq, 100u);
            EXPECT_EQ(msg->r.sr.rrv[0].jitter, 5u);
        } else if (msg->hdr.pt == RTCP_SDES) {
            ASSERT_EQ(msg->hdr.count, 1u);
            EXPECT_EQ(msg->r.sdesv[0].src, 0x1234u);
            ASSERT_GE(msg->r.sdesv[0].n, 1u);
            EXPECT_EQ(msg->r.sdesv[0].itemv[0].type, RTCP_SDES_CNAME);
            EXPECT_EQ(std::string(msg->r.sdesv[0].itemv[0].data, msg->r.sdesv[0].itemv[0].length),
                      "me@here");
        } else if (msg->hdr.pt == RTCP_BYE) {
            ASSERT_EQ(msg->hdr.count, 1u);
            EXPECT_EQ(msg->r.bye.srcv[0], 0x1234u);
        }
        mem_deref(msg);
    }
    mem_deref(mb);
    EXPECT_EQ(types, (std::vector<int>{RTCP_SR, RTCP_SDES, RTCP_BYE}));
}

/* Loss and the highest sequence number over scripted arrivals. */
TEST(RtpReceiveStats, LossOverScriptedSequences) {
    struct Case {
        const char *name;
        std::vector<uint16_t> seqs;
        uint32_t ext_highest;
        int32_t cumulative_lost;
        uint8_t fraction;
    };
    std::vector<uint16_t> lost_run = run(0, 40);
    for (uint16_t s : run(50, 50))
        lost_run.push_back(s);
    std::vector<uint16_t> dups = run(1000, 100);
    for (uint16_t s : run(1010, 5))
        dups.push_back(s);
    std::vector<uint16_t> swapped = run(200, 100);
    for (size_t i = 2; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    std::vector<uint16_t> late_over_wrap = run(65500, 36); /* 65500..65535 */
    std::vector<uint16_t> after = run(0, 20);
    std::swap(after[0], after[1]);
    late_over_wrap.insert(late_over_wrap.end(), after.begin(), after.end());
    late_over_wrap.insert(late_over_wrap.end() - 5, uint16_t{65534}); /* once more, late */
    std::vector<uint16_t> stray = run(500, 50);
    stray.insert(stray.begin() + 20, uint16_t{9000}); /* a lone jump: not counted */
    stray.insert(stray.begin() + 30, uint16_t{300});  /* far back: not counted */

    const std::vector<Case> cases = {
        {"in order", run(10, 100), 109, 0, 0},
        {"across the wrap", run(65500, 100), 65536 + 63, 0, 0},
        {"a run of 10 lost", lost_run, 99, 10, 10 * 256 / 100},
        {"5 duplicates", dups, 1099, -5, 0},
        {"pairs swapped", swapped, 299, 0, 0},
        {"late across the wrap", late_over_wrap, 65536 + 19, -1, 0},
        {"stray jumps", stray, 549, 0, 0},
        {"the first packet's seq 65535", run(65535, 3), 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RtpReceiveStats st;
        feed(st, c.seqs);
        RtcpReportBlock b;
        ASSERT_TRUE(st.take_report(5000000, &b));
        EXPECT_EQ(b.ssrc, kFar);
        EXPECT_EQ(b.extended_highest_seq, c.ext_highest);
        EXPECT_EQ(b.cumulative_lost, c.cumulative_lost);
        EXPECT_EQ(b.fraction_lost, c.fraction);
        EXPECT_EQ(b.lsr, 0u);
        EXPECT_EQ(b.dlsr, 0u);
    }
}

/* fraction_lost is about the interval since the last report only. */
TEST(RtpReceiveStats, FractionLostPerInterval) {
    RtpReceiveStats st;
    std::vector<uint16_t> first = run(0, 50);
    first.erase(first.begin() + 10, first.begin() + 15); /* 5 of 50 lost */
    feed(st, first);
    RtcpReportBlock b;
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.fraction_lost, 5 * 256 / 50);
    EXPECT_EQ(b.cumulative_lost, 5);

    feed(st, run(50, 100)); /* nothing lost */
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.fraction_lost, 0);
    EXPECT_EQ(b.cumulative_lost, 5);

    std::vector<uint16_t> third = run(150, 100);
    third.erase(third.begin() + 50, third.begin() + 75); /* 25 of 100 lost */
    feed(st, third);
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.fraction_lost, 64);
    EXPECT_EQ(b.cumulative_lost, 30);

    /* Nothing arrived: no loss counted for an empty interval. */
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.fraction_lost, 0);
    EXPECT_EQ(b.extended_highest_seq, 249u);
}

/* A source counts after two packets in sequence; another SSRC starts over;
 * two packets in sequence after a big jump restart the count. */
TEST(RtpReceiveStats, ProbationNewSourceAndRestart) {
    RtpReceiveStats st;
    RtcpReportBlock b;
    EXPECT_FALSE(st.take_report(0, &b));
    feed(st, {100});
    EXPECT_FALSE(st.has_source());
    EXPECT_FALSE(st.take_report(0, &b));
    feed(st, {300, 500}); /* not in sequence: still on probation */
    EXPECT_FALSE(st.has_source());
    feed(st, {501});
    ASSERT_TRUE(st.has_source());
    EXPECT_EQ(st.received(), 2u);
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.extended_highest_seq, 501u);
    EXPECT_EQ(b.cumulative_lost, 0);

    /* Another SSRC: its own probation, then its own counts. */
    feed(st, {7}, 0x77);
    EXPECT_FALSE(st.has_source());
    feed(st, run(8, 10), 0x77);
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.ssrc, 0x77u);
    EXPECT_EQ(b.extended_highest_seq, 17u);
    EXPECT_EQ(st.received(), 11u);

    /* The far end restarts at 40000: the first packet there is doubted,
     * the second confirms the restart. */
    feed(st, run(40000, 10), 0x77);
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.extended_highest_seq, 40009u);
    EXPECT_EQ(b.cumulative_lost, 0);
    EXPECT_EQ(st.received(), 9u);
}

/* The 24-bit field saturates both ways. */
TEST(RtpReceiveStats, CumulativeLostClamped) {
    RtpReceiveStats st;
    /* Steps of 2999 (just under the jump limit) lose 2998 packets each. */
    uint16_t seq = 0;
    feed(st, {0, 1});
    seq = 1;
    for (int i = 0; i < 3000; ++i) {
        seq = static_cast<uint16_t>(seq + 2999);
        feed(st, {seq});
    }
    EXPECT_GT(st.cumulative_lost(), 0x7fffff);
    RtcpReportBlock b;
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.cumulative_lost, 0x7fffff);
    EXPECT_EQ(b.fraction_lost, 255);

    RtpReceiveStats dup;
    feed(dup, {10, 11});
    for (int i = 0; i < 0x800000 + 10; ++i)
        dup.on_packet(kFar, 11, 11 * 160, 0);
    ASSERT_TRUE(dup.take_report(0, &b));
    EXPECT_EQ(b.cumulative_lost, -0x800000);
    EXPECT_EQ(b.fraction_lost, 0);

    uint8_t buf[512];
    RtpSendStats us;
    RtcpReceived got;
    b.ssrc = kOurs;
    size_t n = rtcp_write_report(buf, sizeof buf, us, &b, "x", false);
    ASSERT_TRUE(rtcp_read(buf, n, kOurs, 0, &got));
    EXPECT_EQ(got.about_us.cumulative_lost, -0x800000);
}

/* Interarrival jitter as RFC 3550 6.4.1 defines it (J += (|D| - J) / 16),
 * against a floating-point reference; steady transit gives none. */
TEST(RtpReceiveStats, InterarrivalJitter) {
    struct Case {
        const char *name;
        unsigned max_delay; /* RTP ticks of random extra delay */
        uint32_t ts0;
    };
    const std::vector<Case> cases = {
        {"steady", 0, 1000},
        {"up to 10 ms", 80, 4294960000u},
        {"up to 60 ms", 480, 123},
        /* arrival - timestamp goes across 2^31 and back */
        {"transit wraps", 480, 2152483848u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(42);
        RtpReceiveStats st;
        double ref = 0;
        double last_transit = 0;
        for (unsigned k = 0; k < 2000; ++k) {
            uint32_t ts = c.ts0 + k * 160;
            unsigned delay = c.max_delay ? rng() % (c.max_delay + 1) : 0;
            uint32_t arrival = 5000000 + k * 160 + delay;
            st.on_packet(kFar, static_cast<uint16_t>(k), ts, arrival);
            double transit = delay;
            if (k > 0)
                ref += (std::fabs(transit - last_transit) - ref) / 16;
            last_transit = transit;
        }
        RtcpReportBlock b;
        ASSERT_TRUE(st.take_report(0, &b));
        EXPECT_NEAR(static_cast<double>(b.jitter), ref, 1.5);
        if (!c.max_delay) {
            EXPECT_EQ(b.jitter, 0u);
        } else {
            /* Uniform delay over [0, m]: the mean |D| is m / 3. */
            EXPECT_NEAR(static_cast<double>(b.jitter), c.max_delay / 3.0, c.max_delay / 6.0);
        }
    }
}

/* LSR is the SR's middle NTP bits, DLSR the time since it arrived in
 * 1/65536 s; an SR from another source is not ours to echo. */
TEST(RtpReceiveStats, LastSenderReportAndDelay) {
    RtpReceiveStats st;
    st.on_sender_report(kFar, 0x11111111, 0); /* before any packet: ignored */
    feed(st, run(0, 10));
    RtcpReportBlock b;
    ASSERT_TRUE(st.take_report(0, &b));
    EXPECT_EQ(b.lsr, 0u);
    st.on_sender_report(0x999, 0x22222222, 1000000);
    ASSERT_TRUE(st.take_report(2000000, &b));
    EXPECT_EQ(b.lsr, 0u);
    EXPECT_EQ(b.dlsr, 0u);
    st.on_sender_report(kFar, 0x12345678, 1000000);
    ASSERT_TRUE(st.take_report(1500000, &b));
    EXPECT_EQ(b.lsr, 0x12345678u);
    EXPECT_EQ(b.dlsr, 32768u);
    ASSERT_TRUE(st.take_report(4000000, &b));
    EXPECT_EQ(b.dlsr, 3u * 65536);
    /* A clock that went back gives no delay rather than a huge one. */
    ASSERT_TRUE(st.take_report(10, &b));
    EXPECT_EQ(b.dlsr, 0u);
}

/* Round-trip time = arrival - LSR - DLSR (RFC 3550 6.4.1), in ms. */
TEST(RtcpRead, RoundTripTime) {
    struct Case {
        const char *name;
        uint32_t lsr, dlsr, now;
        bool has_rtt;
        uint32_t rtt_ms;
    };
    const std::vector<Case> cases = {
        {"100 ms", 0x00010000, 0x00008000, 0x00010000 + 0x8000 + 6554, true, 100},
        {"no SR seen", 0, 0x8000, 0x12345678, false, 0},
        {"NTP middle wraps", 0xffff0000, 0x00010000, 0x00000000 + 65536 / 4, true, 250},
        {"negative gives 0", 0x00010000, 0x00020000, 0x00020000, true, 0},
        {"exactly 0", 0x00010000, 0x1000, 0x00011000, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        add_header(b, false, 1, 201, 7);
        add32(b, kFar);
        add_block(b, kOurs, 0, 0, 0, 0, c.lsr, c.dlsr);
        RtcpReceived got;
        ASSERT_TRUE(read_exact(b, &got, c.now));
        ASSERT_TRUE(got.has_block_about_us);
        EXPECT_EQ(got.has_rtt, c.has_rtt);
        EXPECT_NEAR(got.rtt_ms, c.rtt_ms, 1u);
    }
}

/* Compound packets that must be taken, with what they say. */
TEST(RtcpRead, AcceptsValidCompounds) {
    RtcpReceived got;

    /* SR, SDES, then types we do not use, then a padded BYE. */
    Bytes app;
    add_header(app, false, 0, 204, 3);
    add32(app, kFar);
    app.insert(app.end(), {'N', 'A', 'M', 'E', 1, 2, 3, 4});
    Bytes xr;
    add_header(xr, false, 0, 207, 1);
    add32(xr, kFar);
    Bytes fb;
    add_header(fb, false, 1, 205, 3);
    add32(fb, kFar);
    add32(fb, kOurs);
    add32(fb, 0x00050001);
    Bytes bye;
    add_header(bye, true, 1, 203, 2);
    add32(bye, kFar);
    bye.insert(bye.end(), {0, 0, 0, 4});
    ASSERT_TRUE(read_exact(cat({far_sr(), far_sdes(), app, xr, fb, bye}), &got));
    EXPECT_EQ(got.sender_ssrc, kFar);
    ASSERT_TRUE(got.has_sender_report);
    EXPECT_EQ(got.sr_ntp, 0xe123456789abcdefull);
    EXPECT_EQ(got.sr_rtp_ts, 424242u);
    EXPECT_EQ(got.sr_packets, 1500u);
    EXPECT_EQ(got.sr_octets, 240000u);
    ASSERT_TRUE(got.has_block_about_us);
    EXPECT_EQ(got.about_us.cumulative_lost, -2);
    EXPECT_EQ(got.about_us.extended_highest_seq, 0x00020010u);
    EXPECT_EQ(got.about_us.jitter, 33u);
    EXPECT_EQ(got.about_us.lsr, 0x45678000u);
    EXPECT_EQ(got.about_us.dlsr, 0x2000u);
    EXPECT_TRUE(got.bye);

    /* An RR with the most blocks a packet holds; ours is the last. */
    ASSERT_TRUE(read_exact(cat({far_rr(31), far_sdes()}), &got));
    EXPECT_FALSE(got.has_sender_report);
    ASSERT_TRUE(got.has_block_about_us);
    EXPECT_EQ(got.about_us.fraction_lost, 64);
    EXPECT_EQ(got.about_us.cumulative_lost, 7);
    EXPECT_EQ(got.about_us.extended_highest_seq, 70000u);
    EXPECT_FALSE(got.bye);

    /* An RR alone, about other sources only; an empty RR. */
    Bytes others;
    add_header(others, false, 1, 201, 7);
    add32(others, kFar);
    add_block(others, 0x1111, 9, 9, 9, 9, 9, 9);
    ASSERT_TRUE(read_exact(others, &got));
    EXPECT_FALSE(got.has_block_about_us);
    ASSERT_TRUE(read_exact(far_rr(0), &got));
    EXPECT_EQ(got.sender_ssrc, kFar);

    /* An RR with an extension after its blocks (profile-specific). */
    Bytes ext = far_rr(1);
    ext[3] = static_cast<uint8_t>(ext[3] + 2);
    add32(ext, 0xabcdef01);
    add32(ext, 0x23456789);
    ASSERT_TRUE(read_exact(ext, &got));
    EXPECT_TRUE(got.has_block_about_us);

    /* Close to 1 MB: one RR followed by unknown packets of the largest length. */
    Bytes huge = far_rr(1);
    while (huge.size() + 262144 <= (1u << 20)) {
        Bytes unk;
        add_header(unk, false, 0, 210, 65535);
        unk.resize(262144, 0xee);
        huge.insert(huge.end(), unk.begin(), unk.end());
    }
    ASSERT_TRUE(read_exact(huge, &got));
    EXPECT_TRUE(got.has_block_about_us);
}

/* A compound that libre builds with its own encoder, as a far end on it
 * sends it: SR with one block, then SDES CNAME. */
TEST(RtcpRead, ReadsWhatLibreWrites) {
    /* The handler type rtcp_encode calls for report blocks and chunks. */
    using EncodeFn = int (*)(struct mbuf *, void *);
    struct mbuf *mb = mbuf_alloc(512);
    ASSERT_NE(mb, nullptr);
    auto blocks = [](struct mbuf *m, void *) -> int {
        int err = mbuf_write_u32(m, htonl(kOurs));
        err |= mbuf_write_u32(m, htonl(0x10000005)); /* fraction 16, lost 5 */
        err |= mbuf_write_u32(m, htonl(4242));
        err |= mbuf_write_u32(m, htonl(17));
        err |= mbuf_write_u32(m, htonl(0xabcd0000));
        err |= mbuf_write_u32(m, htonl(0x00004000));
        return err;
    };
    auto sdes = [](struct mbuf *m, void *) -> int {
        return rtcp_sdes_encode(m, kFar, 1, RTCP_SDES_CNAME, "far@libre");
    };
    ASSERT_EQ(rtcp_encode(mb, RTCP_SR, 1, kFar, 0xe2000000u, 0x40000000u, 8000u, 50u, 8000u,
                          static_cast<EncodeFn>(blocks), nullptr),
              0);
    ASSERT_EQ(rtcp_encode(mb, RTCP_SDES, 1, static_cast<EncodeFn>(sdes), nullptr), 0);
    Bytes pkt(mb->buf, mb->buf + mb->end);
    mem_deref(mb);

    RtcpReceived got;
    ASSERT_TRUE(read_exact(pkt, &got, 0xabcd0000 + 0x4000 + 65536 / 20));
    EXPECT_EQ(got.sender_ssrc, kFar);
    ASSERT_TRUE(got.has_sender_report);
    EXPECT_EQ(got.sr_ntp, 0xe200000040000000ull);
    EXPECT_EQ(got.sr_rtp_ts, 8000u);
    EXPECT_EQ(got.sr_packets, 50u);
    EXPECT_EQ(got.sr_octets, 8000u);
    ASSERT_TRUE(got.has_block_about_us);
    EXPECT_EQ(got.about_us.fraction_lost, 16);
    EXPECT_EQ(got.about_us.cumulative_lost, 5);
    EXPECT_EQ(got.about_us.extended_highest_seq, 4242u);
    ASSERT_TRUE(got.has_rtt);
    EXPECT_NEAR(got.rtt_ms, 50u, 1u);
}

/* Everything here is refused, without reading outside the packet. */
TEST(RtcpRead, RefusesHostileInput) {
    const Bytes good = cat({far_sr(), far_sdes()});
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.emplace_back("empty", Bytes{});
    cases.emplace_back("four bytes", Bytes{0x80, 201, 0, 0});
    cases.emplace_back("truncated by a word", Bytes(good.begin(), good.end() - 4));
    cases.emplace_back("truncated by a byte", Bytes(good.begin(), good.end() - 1));
    cases.emplace_back("a byte too many", cat({good, Bytes{0}}));
    cases.emplace_back("a word too many", cat({good, Bytes{0, 0, 0, 0}}));
    Bytes v1 = good;
    v1[0] = static_cast<uint8_t>((v1[0] & 0x3f) | 0x40);
    cases.emplace_back("version 1", v1);
    Bytes later_v3 = good;
    later_v3[52] = static_cast<uint8_t>(later_v3[52] | 0xc0);
    cases.emplace_back("second packet version 3", later_v3);
    cases.emplace_back("first packet SDES", cat({far_sdes(), far_sr()}));
    Bytes first_bye;
    add_header(first_bye, false, 1, 203, 1);
    add32(first_bye, kFar);
    cases.emplace_back("first packet BYE", cat({first_bye, far_sdes()}));
    Bytes long_len = good;
    long_len[3] = static_cast<uint8_t>(long_len[3] + 1);
    cases.emplace_back("first length a word too long", long_len);
    Bytes short_len = good;
    short_len[3] = static_cast<uint8_t>(short_len[3] - 1);
    cases.emplace_back("first length a word too short", short_len);
    Bytes last_long = good;
    last_long[55] = static_cast<uint8_t>(last_long[55] + 1);
    cases.emplace_back("last length past the end", last_long);
    Bytes max_len = far_rr(1);
    max_len[2] = 0xff;
    max_len[3] = 0xff;
    cases.emplace_back("length 65535 in a small datagram", max_len);
    Bytes pad_mid = good;
    pad_mid[0] = static_cast<uint8_t>(pad_mid[0] | 0x20);
    cases.emplace_back("padding in the first packet", pad_mid);
    Bytes pad_mid2 = cat({far_rr(1), far_sdes(), far_sdes()});
    pad_mid2[32] = static_cast<uint8_t>(pad_mid2[32] | 0x20);
    cases.emplace_back("padding in a middle packet", pad_mid2);
    Bytes pad_zero = good;
    pad_zero[52] = static_cast<uint8_t>(pad_zero[52] | 0x20);
    pad_zero.back() = 0;
    cases.emplace_back("pad count 0", pad_zero);
    Bytes pad_big = good;
    pad_big[52] = static_cast<uint8_t>(pad_big[52] | 0x20);
    pad_big.back() = 13;
    cases.emplace_back("pad count past the packet body", pad_big);
    Bytes rr_short = far_rr(31);
    rr_short[3] = static_cast<uint8_t>(rr_short[3] - 6);
    rr_short.erase(rr_short.end() - 24, rr_short.end());
    cases.emplace_back("31 blocks counted, 30 there", rr_short);
    Bytes sr_short;
    add_header(sr_short, false, 0, 200, 3);
    add32(sr_short, kFar);
    add32(sr_short, 1);
    add32(sr_short, 2);
    cases.emplace_back("SR without its sender info", sr_short);
    Bytes bye_short;
    add_header(bye_short, false, 3, 203, 1);
    add32(bye_short, kFar);
    cases.emplace_back("BYE counting more sources than it holds", cat({far_rr(0), bye_short}));
    Bytes zero_len_tail = far_rr(0);
    zero_len_tail.insert(zero_len_tail.end(), {0x80, 204, 0, 0});
    zero_len_tail.push_back(0);
    cases.emplace_back("a stray byte after a header-only packet", zero_len_tail);
    Bytes empty_first{0x80, 201, 0, 0};
    cases.emplace_back("RR without its SSRC", cat({empty_first, far_sdes()}));

    for (const auto &[name, pkt] : cases) {
        SCOPED_TRACE(name);
        RtcpReceived got;
        EXPECT_FALSE(read_exact(pkt, &got));
    }
    /* Arguments that cannot be read. */
    RtcpReceived got;
    EXPECT_FALSE(rtcp_read(good.data(), good.size(), kOurs, 0, nullptr));
    EXPECT_FALSE(rtcp_read(nullptr, 100, kOurs, 0, &got));
    /* The good one, to show the cases above fail for their fault. */
    EXPECT_TRUE(read_exact(good, &got));
}

/* Random bytes and every truncation of a valid packet: refused or read,
 * never a read outside the buffer. */
TEST(RtcpRead, GarbageAndTruncations) {
    std::mt19937 rng(7);
    Bytes garbage(1u << 20);
    for (auto &b : garbage)
        b = static_cast<uint8_t>(rng());
    RtcpReceived got;
    EXPECT_FALSE(read_exact(garbage, &got));
    /* The same garbage behind a valid first header: the walk goes on into
     * it and stops at its first fault. */
    Bytes behind = cat({far_rr(1), garbage});
    EXPECT_FALSE(read_exact(behind, &got));

    const Bytes good = cat({far_sr(), far_sdes()});
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        bool ok = read_exact(cut, &got);
        /* Only the SR alone is a whole compound. */
        EXPECT_EQ(ok, n == far_sr().size());
    }
    /* Every single-byte change: never a crash, and a changed version or
     * length is never taken. */
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t x : {uint8_t{0x01}, uint8_t{0x20}, uint8_t{0x80}, uint8_t{0xff}}) {
            Bytes m = good;
            m[i] ^= x;
            bool ok = read_exact(m, &got);
            if (i == 0 && (x & 0xe0)) {
                EXPECT_FALSE(ok) << i;
            }
        }
    }
}
