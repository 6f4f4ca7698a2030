/* RTCP reports: receive statistics (RFC 3550 A.1, A.3, A.8), writing our
 * compound report, and checking and reading the far end's (6.1, A.2).
 * Everything works on the caller's buffers; nothing here allocates. */
#include "media/rtcp_report.h"

#include "media/byte_order.h"
#include "media/srtp_context.h"

#include <cstring>

namespace zorv {
namespace {

constexpr uint8_t kTypeSr = 200;
constexpr uint8_t kTypeRr = 201;
constexpr uint8_t kTypeSdes = 202;
constexpr uint8_t kTypeBye = 203;
constexpr uint8_t kSdesCname = 1;

constexpr size_t kHeaderLen = 4;
constexpr size_t kSenderInfoLen = 20;
constexpr size_t kBlockLen = 24;
constexpr size_t kMaxCname = 255;

/* A.1's limits: a forward jump this large or a step back this far means
 * the source restarted (or the packet is stray). */
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;

constexpr int32_t kMaxLost = 0x7fffff;
constexpr int32_t kMinLost = -0x800000;

/* The common header: version 2, no padding, count, type, and the length in
 * 32-bit words minus one. */
void put_header(uint8_t *p, unsigned count, uint8_t type, size_t len) {
    p[0] = static_cast<uint8_t>(0x80 | count);
    p[1] = type;
    put16(p + 2, static_cast<uint16_t>(len / 4 - 1));
}

void put_block(uint8_t *p, const RtcpReportBlock &b) {
    int32_t lost = b.cumulative_lost;
    if (lost > kMaxLost)
        lost = kMaxLost;
    if (lost < kMinLost)
        lost = kMinLost;
    put32(p, b.ssrc);
    put32(p + 4,
          static_cast<uint32_t>(b.fraction_lost) << 24 | (static_cast<uint32_t>(lost) & 0xffffff));
    put32(p + 8, b.extended_highest_seq);
    put32(p + 12, b.jitter);
    put32(p + 16, b.lsr);
    put32(p + 20, b.dlsr);
}

RtcpReportBlock get_block(const uint8_t *p) {
    RtcpReportBlock b;
    b.ssrc = get32(p);
    b.fraction_lost = p[4];
    uint32_t lost = get32(p + 4) & 0xffffff;
    /* Sign-extend the 24-bit field. */
    b.cumulative_lost = static_cast<int32_t>(lost & 0x800000 ? lost | 0xff000000u : lost);
    b.extended_highest_seq = get32(p + 8);
    b.jitter = get32(p + 12);
    b.lsr = get32(p + 16);
    b.dlsr = get32(p + 20);
    return b;
}

} // namespace

uint64_t ntp_from_us(uint64_t unix_us) {
    /* Seconds from 1900 to 1970. */
    constexpr uint64_t kEpochOffset = 2208988800u;
    uint64_t secs = unix_us / 1000000 + kEpochOffset;
    uint64_t frac = ((unix_us % 1000000) << 32) / 1000000;
    return secs << 32 | frac;
}

void RtpReceiveStats::start_counting(uint16_t seq) {
    /* The packet before this one (the first of the probation) counts too. */
    state_ = State::Counting;
    max_seq_ = seq;
    cycles_ = 0;
    base_ext_ = static_cast<int64_t>(seq) - 1;
    bad_seq_ = kSeqMod + 1;
    received_ = 2;
    expected_prior_ = 0;
    received_prior_ = 0;
}

bool RtpReceiveStats::update_seq(uint16_t seq) {
    if (state_ == State::Probation) {
        if (seq == static_cast<uint16_t>(max_seq_ + 1)) {
            start_counting(seq);
            return true;
        }
        max_seq_ = seq;
        return false;
    }
    uint16_t udelta = static_cast<uint16_t>(seq - max_seq_);
    if (udelta < kMaxDropout) {
        if (seq < max_seq_)
            cycles_ += kSeqMod;
        max_seq_ = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        if (seq != bad_seq_) {
            bad_seq_ = static_cast<uint16_t>(seq + 1);
            return false;
        }
        /* Two packets in sequence after a jump: the source restarted. It
         * counts from here on, this packet alone; its timing restarts too. */
        start_counting(seq);
        base_ext_ = seq;
        received_ = 0;
        have_transit_ = false;
    }
    /* Otherwise a duplicate or a late packet: counted, no change. */
    ++received_;
    return true;
}

void RtpReceiveStats::update_jitter(uint32_t rtp_ts, uint32_t arrival_rtp_ts) {
    int32_t transit = static_cast<int32_t>(arrival_rtp_ts - rtp_ts);
    if (have_transit_) {
        /* The difference modulo 2^32, so a transit that wraps is no jump. */
        int64_t d =
            static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(transit_));
        if (d < 0)
            d = -d;
        /* J += (|D| - J) / 16, kept times 16. A difference above 2^27 is a
         * broken timestamp rather than jitter; capping it keeps J sane. */
        if (d > (1 << 27))
            d = 1 << 27;
        int64_t j = static_cast<int64_t>(jitter_q4_) + d - ((jitter_q4_ + 8) >> 4);
        jitter_q4_ = static_cast<uint32_t>(j < 0 ? 0 : j);
    }
    transit_ = transit;
    have_transit_ = true;
}

void RtpReceiveStats::on_packet(uint32_t ssrc, uint16_t seq, uint32_t rtp_ts,
                                uint32_t arrival_rtp_ts) {
    if (state_ == State::None || ssrc != ssrc_) {
        /* A new source: its first packet starts the probation. */
        state_ = State::Probation;
        ssrc_ = ssrc;
        max_seq_ = seq;
        received_ = 0;
        jitter_q4_ = 0;
        have_transit_ = false;
        update_jitter(rtp_ts, arrival_rtp_ts);
        return;
    }
    if (!update_seq(seq))
        return;
    update_jitter(rtp_ts, arrival_rtp_ts);
}

void RtpReceiveStats::on_sender_report(uint32_t ssrc, uint32_t ntp_middle, uint64_t arrival_us) {
    if (state_ == State::None || ssrc != ssrc_)
        return;
    have_sr_ = true;
    sr_ssrc_ = ssrc;
    sr_middle_ = ntp_middle;
    sr_arrival_us_ = arrival_us;
}

int64_t RtpReceiveStats::cumulative_lost() const {
    if (state_ != State::Counting)
        return 0;
    int64_t expected = static_cast<int64_t>(extended_max()) - base_ext_ + 1;
    return expected - static_cast<int64_t>(received_);
}

bool RtpReceiveStats::take_report(uint64_t now_us, RtcpReportBlock *out) {
    if (state_ != State::Counting || !out)
        return false;
    RtcpReportBlock b;
    b.ssrc = ssrc_;
    b.extended_highest_seq = extended_max();

    int64_t lost = cumulative_lost();
    b.cumulative_lost = static_cast<int32_t>(lost > kMaxLost   ? kMaxLost
                                             : lost < kMinLost ? kMinLost
                                                               : lost);

    uint64_t expected = static_cast<uint64_t>(static_cast<int64_t>(extended_max()) - base_ext_ + 1);
    int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
    int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
    int64_t lost_interval = expected_interval - received_interval;
    expected_prior_ = expected;
    received_prior_ = received_;
    if (expected_interval > 0 && lost_interval > 0)
        b.fraction_lost = static_cast<uint8_t>((lost_interval << 8) / expected_interval);

    b.jitter = jitter();
    if (have_sr_ && sr_ssrc_ == ssrc_) {
        b.lsr = sr_middle_;
        uint64_t delay_us = now_us > sr_arrival_us_ ? now_us - sr_arrival_us_ : 0;
        /* In 1/65536 s; a delay past 18 hours would not fit and is capped. */
        uint64_t dlsr = (delay_us << 16) / 1000000;
        b.dlsr = dlsr > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(dlsr);
    }
    *out = b;
    return true;
}

size_t rtcp_write_report(uint8_t *buf, size_t size, const RtpSendStats &us,
                         const RtcpReportBlock *block, const char *cname, bool bye) {
    if (!buf || !cname)
        return 0;
    size_t cname_len = strnlen(cname, kMaxCname + 1);
    if (cname_len > kMaxCname)
        cname_len = kMaxCname;

    const bool sr = us.sent_since_last_report;
    const unsigned blocks = block ? 1 : 0;
    const size_t first_len = kHeaderLen + 4 + (sr ? kSenderInfoLen : 0) + blocks * kBlockLen;
    /* SDES chunk: SSRC, CNAME item (type, length, text), then at least one
     * zero octet ending the item list, padded to 32 bits. */
    const size_t chunk_len = (4 + 2 + cname_len + 1 + 3) / 4 * 4;
    const size_t sdes_len = kHeaderLen + chunk_len;
    const size_t bye_len = bye ? kHeaderLen + 4 : 0;
    const size_t total = first_len + sdes_len + bye_len;
    if (size < total || size - total < kSrtpTrailerRoom)
        return 0;

    uint8_t *p = buf;
    put_header(p, blocks, sr ? kTypeSr : kTypeRr, first_len);
    put32(p + 4, us.ssrc);
    p += 8;
    if (sr) {
        put32(p, static_cast<uint32_t>(us.ntp_now >> 32));
        put32(p + 4, static_cast<uint32_t>(us.ntp_now));
        put32(p + 8, us.rtp_ts_now);
        put32(p + 12, us.packets);
        put32(p + 16, us.octets);
        p += kSenderInfoLen;
    }
    if (block) {
        put_block(p, *block);
        p += kBlockLen;
    }

    memset(p, 0, sdes_len);
    put_header(p, 1, kTypeSdes, sdes_len);
    put32(p + 4, us.ssrc);
    p[8] = kSdesCname;
    p[9] = static_cast<uint8_t>(cname_len);
    memcpy(p + 10, cname, cname_len);
    p += sdes_len;

    if (bye) {
        put_header(p, 1, kTypeBye, bye_len);
        put32(p + 4, us.ssrc);
        p += bye_len;
    }
    return static_cast<size_t>(p - buf);
}

bool rtcp_read(const uint8_t *pkt, size_t len, uint32_t our_ssrc, uint32_t now_ntp_middle,
               RtcpReceived *out) {
    if (!pkt || !out || len < kHeaderLen + 4 || len % 4 != 0)
        return false;
    *out = RtcpReceived{};

    /* The first packet: version 2, no padding, SR or RR. */
    if ((pkt[0] & 0xe0) != 0x80 || (pkt[1] != kTypeSr && pkt[1] != kTypeRr))
        return false;
    out->sender_ssrc = get32(pkt + 4);

    size_t pos = 0;
    while (pos < len) {
        const size_t left = len - pos;
        if (left < kHeaderLen)
            return false;
        const uint8_t *p = pkt + pos;
        if ((p[0] & 0xc0) != 0x80)
            return false;
        const bool padded = p[0] & 0x20;
        const unsigned count = p[0] & 0x1f;
        const uint8_t type = p[1];
        const size_t plen = (static_cast<size_t>(get16(p + 2)) + 1) * 4;
        if (plen > left)
            return false;
        size_t body = plen - kHeaderLen;
        if (padded) {
            /* Only the last packet may be padded; the pad count is its last
             * octet and covers at least itself. */
            if (plen != left || body == 0)
                return false;
            const size_t pad = pkt[len - 1];
            if (pad == 0 || pad > body)
                return false;
            body -= pad;
        }
        const uint8_t *b = p + kHeaderLen;

        if (type == kTypeSr || type == kTypeRr) {
            const size_t fixed = 4 + (type == kTypeSr ? kSenderInfoLen : 0);
            if (body < fixed + count * kBlockLen)
                return false;
            /* The sender's own report opens the compound; a later SR
             * would be about another source. */
            if (type == kTypeSr && pos == 0) {
                out->has_sender_report = true;
                out->sr_ntp = static_cast<uint64_t>(get32(b + 4)) << 32 | get32(b + 8);
                out->sr_rtp_ts = get32(b + 12);
                out->sr_packets = get32(b + 16);
                out->sr_octets = get32(b + 20);
            }
            for (unsigned i = 0; i < count; ++i) {
                const uint8_t *blk = b + fixed + i * kBlockLen;
                if (out->has_block_about_us || get32(blk) != our_ssrc)
                    continue;
                out->has_block_about_us = true;
                out->about_us = get_block(blk);
            }
        } else if (type == kTypeBye) {
            if (body < count * 4)
                return false;
            out->bye = true;
        }
        /* SDES and any other type: their length is all we need. */
        pos += plen;
    }

    if (out->has_block_about_us && out->about_us.lsr != 0) {
        out->has_rtt = true;
        const uint32_t units = now_ntp_middle - out->about_us.lsr - out->about_us.dlsr;
        if (static_cast<int32_t>(units) > 0)
            out->rtt_ms = static_cast<uint32_t>((static_cast<uint64_t>(units) * 1000) >> 16);
    }
    return true;
}

} // namespace zorv
