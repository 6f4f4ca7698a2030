/* Fuzz target: the readers of what arrives on a call's RTP and RTCP ports,
 * each on its own: the RTP header (stack/media/rtp_header.cpp), a compound
 * RTCP packet (rtcp_read), the receive statistics fed with any sequence
 * numbers, timestamps and sources (RtpReceiveStats), SRTP and SRTCP
 * (SrtpContext: forged packets, and our own packets back through the far
 * end's side), and the jitter buffer with its decoders fed with any payload,
 * order and timing (JitterBuffer). The first byte picks one of them.
 *
 * Checks, beyond the sanitizers: a header read fits its packet; a report
 * block about us carries our SSRC; the loss count stays within RTCP's 24
 * bits; what SRTP protects unprotects to the same bytes and a forged packet
 * never authenticates; the jitter buffer writes one frame and not a sample
 * more. */
#include "fuzz_fail.h"
#include "media/codecs.h"
#include "media/jitter_buffer.h"
#include "media/rtcp_report.h"
#include "media/rtp_header.h"
#include "media/srtp_context.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zorv;

namespace {

void fail(const char *what) {
    zorv_fuzz::fail("fuzz_rtp_packet", what);
}

void rtp_header(FuzzedDataProvider &in) {
    std::vector<uint8_t> pkt = in.ConsumeRemainingBytes<uint8_t>();
    for (bool padding : {false, true}) {
        RtpHeader h;
        if (!rtp_header_read(pkt.data(), pkt.size(), padding, &h))
            continue;
        if (h.header_len < kRtpHeaderSize || h.header_len + h.payload_len > pkt.size())
            fail("an RTP header beyond its packet");
    }
    (void)rtp_looks_like_rtcp(pkt.data(), pkt.size());
}

void rtcp_packet(FuzzedDataProvider &in) {
    uint32_t our_ssrc = in.ConsumeIntegral<uint32_t>();
    uint32_t now = in.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> pkt = in.ConsumeRemainingBytes<uint8_t>();
    RtcpReceived out;
    if (!rtcp_read(pkt.data(), pkt.size(), our_ssrc, now, &out))
        return;
    if (out.has_block_about_us && out.about_us.ssrc != our_ssrc)
        fail("a report block about another source taken as ours");
    if (out.about_us.cumulative_lost < -8388608 || out.about_us.cumulative_lost > 8388607)
        fail("a loss count beyond 24 bits");
}

void receive_stats(FuzzedDataProvider &in) {
    RtpReceiveStats stats;
    uint64_t now_us = in.ConsumeIntegral<uint32_t>();
    while (in.remaining_bytes() > 0) {
        uint8_t what = in.ConsumeIntegral<uint8_t>();
        uint32_t ssrc = what & 0x80 ? in.ConsumeIntegral<uint32_t>() : 0x1234;
        now_us += in.ConsumeIntegralInRange<uint32_t>(0, 100000);
        if ((what & 3) == 0) {
            stats.on_sender_report(ssrc, in.ConsumeIntegral<uint32_t>(), now_us);
        } else if ((what & 3) == 1) {
            RtcpReportBlock block;
            if (stats.take_report(now_us, &block) &&
                (block.cumulative_lost < -8388608 || block.cumulative_lost > 8388607))
                fail("a loss count beyond 24 bits");
        } else {
            stats.on_packet(ssrc, in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint32_t>(),
                            in.ConsumeIntegral<uint32_t>());
        }
    }
}

void srtp(FuzzedDataProvider &in) {
    uint8_t key[kSrtpKeyLen];
    for (uint8_t &b : key)
        b = in.ConsumeIntegral<uint8_t>();
    SrtpSuite suite =
        in.ConsumeBool() ? SrtpSuite::AesCm128HmacSha1_32 : SrtpSuite::AesCm128HmacSha1_80;
    bool rtcp = in.ConsumeBool();
    bool forged = in.ConsumeBool();
    auto sender = SrtpContext::create(suite, key, SrtpContext::Direction::Outbound);
    auto receiver = SrtpContext::create(suite, key, SrtpContext::Direction::Inbound);
    if (!sender || !receiver)
        fail("no SRTP context for a valid key");

    std::vector<uint8_t> plain = in.ConsumeRemainingBytes<uint8_t>();
    std::vector<uint8_t> buf(plain.size() + kSrtpTrailerRoom);
    std::copy(plain.begin(), plain.end(), buf.begin());
    size_t len = plain.size();
    if (forged) {
        /* The packet as it came: nobody made it with the key. */
        bool taken = rtcp ? receiver->unprotect_rtcp(buf.data(), &len)
                          : receiver->unprotect_rtp(buf.data(), &len);
        if (taken)
            fail("a packet nobody protected was taken as authentic");
        return;
    }
    /* Our packet through the far end's side: it must come back whole. Only
     * packets of the shape we send are compared. */
    RtpHeader h;
    bool well_formed = rtcp ? len >= 8 && (plain[0] >> 6) == 2 && !(plain[0] & 0x20)
                            : rtp_header_read(plain.data(), len, true, &h);
    if (!well_formed)
        return;
    bool sent = rtcp ? sender->protect_rtcp(buf.data(), &len, buf.size())
                     : sender->protect_rtp(buf.data(), &len, buf.size());
    if (!sent)
        return;
    if (len > buf.size())
        fail("a protected packet beyond its buffer");
    bool taken = rtcp ? receiver->unprotect_rtcp(buf.data(), &len)
                      : receiver->unprotect_rtp(buf.data(), &len);
    if (!taken || len != plain.size() || memcmp(buf.data(), plain.data(), len) != 0)
        fail("SRTP does not give back what it protected");
}

void jitter(FuzzedDataProvider &in) {
    static const std::vector<CodecEntry> codecs = codecs_by_priority();
    if (codecs.empty())
        fail("no codecs");
    const CodecEntry &codec = codecs[in.ConsumeIntegralInRange<size_t>(0, codecs.size() - 1)];
    JitterBuffer jb(codec);
    if (!jb.ok())
        fail("no jitter buffer");
    /* Room after the frame, to see whether anything (the decoders and
     * spandsp's concealment are not instrumented) writes past it. */
    constexpr int16_t kGuard = 0x5a5a;
    const size_t fs = jb.frame_samples();
    std::vector<int16_t> frame(fs + 64, kGuard);
    int64_t now = in.ConsumeIntegral<uint32_t>();
    uint32_t ssrc = 7;
    uint16_t seq = in.ConsumeIntegral<uint16_t>();
    uint32_t ts = in.ConsumeIntegral<uint32_t>();
    for (int i = 0; i < 2000 && in.remaining_bytes() > 0; ++i) {
        uint8_t what = in.ConsumeIntegral<uint8_t>();
        now += in.ConsumeIntegralInRange<int64_t>(0, 40000);
        if (what & 1) {
            jb.get(now, frame.data());
            for (size_t k = fs; k < frame.size(); ++k)
                if (frame[k] != kGuard)
                    fail("the jitter buffer wrote past its frame");
            continue;
        }
        if (what & 2)
            ssrc = in.ConsumeIntegral<uint32_t>();
        /* Mostly the next packet, sometimes a jump anywhere. */
        if (what & 4) {
            seq = in.ConsumeIntegral<uint16_t>();
            ts = in.ConsumeIntegral<uint32_t>();
        } else {
            seq = static_cast<uint16_t>(seq + 1);
            ts += 160;
        }
        std::vector<uint8_t> payload =
            in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
        JitterBuffer::Packet p;
        p.ssrc = ssrc;
        p.seq = seq;
        p.timestamp = ts;
        p.payload = payload.data();
        p.len = payload.size();
        p.arrival_us = now;
        jb.put(p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        rtp_header(in);
        break;
    case 1:
        rtcp_packet(in);
        break;
    case 2:
        receive_stats(in);
        break;
    case 3:
        srtp(in);
        break;
    default:
        jitter(in);
        break;
    }
    return 0;
}
