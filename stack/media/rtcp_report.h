/* RTCP for one audio stream (RFC 3550): the receive statistics kept per
 * incoming RTP packet, the compound report we send every few seconds, and
 * the check and reading of the reports the far end sends.
 *
 * Threads: none, no locks, no memory taken after construction. The audio
 * stream calls everything from its one media thread; the packets written
 * and read here are plain RTCP, SRTCP protection is the stream's job.
 *
 * Clocks: two of them. `arrival_us`/`now_us` are the stream's monotonic
 * clock (for the delay since the far end's last sender report). NTP times
 * (`ntp_now`, `now_ntp_middle`) come from the wall clock through
 * ntp_from_us; our sender reports carry them and the far end echoes their
 * middle 32 bits back, so the round-trip time is measured on that clock. */
#ifndef ZORV_STACK_RTCP_REPORT_H
#define ZORV_STACK_RTCP_REPORT_H

#include <cstddef>
#include <cstdint>

namespace zorv {

/* The largest compound report rtcp_write_report makes (SR with one block,
 * SDES with a 255-byte CNAME, BYE). */
constexpr size_t kRtcpMaxReport = 28 + 24 + 268 + 8;

/* 64-bit NTP time (seconds since 1900 above, fraction below) of a wall
 * clock time in microseconds since 1970. */
uint64_t ntp_from_us(uint64_t unix_us);
/* The middle 32 bits of an NTP time, as LSR and round-trip times use them
 * (units of 1/65536 s). */
inline uint32_t ntp_middle32(uint64_t ntp) {
    return static_cast<uint32_t>(ntp >> 16);
}

/* One reception report block, about one source. */
struct RtcpReportBlock {
    uint32_t ssrc = 0;           /* the source it is about */
    uint8_t fraction_lost = 0;   /* of the last interval, in 1/256 */
    int32_t cumulative_lost = 0; /* 24-bit signed: -8388608..8388607 */
    uint32_t extended_highest_seq = 0;
    uint32_t jitter = 0; /* interarrival jitter, RTP clock units */
    uint32_t lsr = 0;    /* middle 32 bits of the last SR's NTP time, 0: none */
    uint32_t dlsr = 0;   /* delay since that SR, in 1/65536 s */
};

/* What we learn about the far end's RTP stream, one packet at a time
 * (RFC 3550 A.1, A.3, A.8). One source at a time: a packet with another
 * SSRC starts the statistics over for that SSRC. A source is counted only
 * after two packets in sequence (probation, as A.1 with MIN_SEQUENTIAL 2);
 * both count as received. A jump of 3000 or more ahead, or more than 100
 * back, is dropped unless the next packet follows it, which restarts the
 * sequence (the far end restarted). Duplicates count as received, as the
 * RFC says, so the cumulative loss may go below zero. */
class RtpReceiveStats {
  public:
    /* One RTP packet that passed SRTP; arrival_rtp_ts is its arrival time
     * converted to the stream's RTP clock (any origin, it only has to be
     * steady). */
    void on_packet(uint32_t ssrc, uint16_t seq, uint32_t rtp_ts, uint32_t arrival_rtp_ts);
    /* A sender report from `ssrc` arrived at arrival_us; ntp_middle is
     * ntp_middle32 of its NTP time. Reports from another source than the
     * one whose packets we count are ignored. */
    void on_sender_report(uint32_t ssrc, uint32_t ntp_middle, uint64_t arrival_us);

    /* The report block about the source for a report sent at now_us, and
     * the start of the next interval (for fraction_lost). False, and *out
     * untouched, while no source has passed probation. */
    bool take_report(uint64_t now_us, RtcpReportBlock *out);

    bool has_source() const { return state_ == State::Counting; }
    uint32_t ssrc() const { return ssrc_; }
    /* Since the source (re)started. */
    uint64_t received() const { return received_; }
    int64_t cumulative_lost() const;
    uint32_t jitter() const { return static_cast<uint32_t>(jitter_q4_ >> 4); }

  private:
    enum class State { None, Probation, Counting };
    void start_counting(uint16_t seq);
    /* False when the packet's sequence number is not (yet) counted. */
    bool update_seq(uint16_t seq);
    void update_jitter(uint32_t rtp_ts, uint32_t arrival_rtp_ts);
    uint32_t extended_max() const { return cycles_ + max_seq_; }

    State state_ = State::None;
    uint32_t ssrc_ = 0;
    uint16_t max_seq_ = 0;
    uint32_t cycles_ = 0;  /* wrap-arounds, shifted by 16 */
    int64_t base_ext_ = 0; /* extended seq of the first counted packet */
    uint32_t bad_seq_ = 0; /* after a big jump: the seq that confirms it */
    uint64_t received_ = 0;
    uint64_t expected_prior_ = 0;
    uint64_t received_prior_ = 0;

    bool have_transit_ = false;
    int32_t transit_ = 0;
    uint32_t jitter_q4_ = 0; /* jitter times 16, as A.8 keeps it */

    bool have_sr_ = false;
    uint32_t sr_ssrc_ = 0;
    uint32_t sr_middle_ = 0;
    uint64_t sr_arrival_us_ = 0;
};

/* What we send: our SSRC and counts (packets and payload octets since the
 * stream started), the RTP timestamp and NTP time of now. */
struct RtpSendStats {
    uint32_t ssrc = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    uint32_t rtp_ts_now = 0;
    uint64_t ntp_now = 0;
    /* SR when we sent RTP since the last report, RR otherwise. */
    bool sent_since_last_report = false;
};

/* Writes a compound report into buf: SR or RR (with `block` when given),
 * SDES with our CNAME (at most 255 bytes of it are used), then BYE when
 * `bye`. Keeps kSrtpTrailerRoom bytes free after it for SRTCP. Returns the
 * length, or 0 when it does not fit or cname is null. */
size_t rtcp_write_report(uint8_t *buf, size_t size, const RtpSendStats &us,
                         const RtcpReportBlock *block, const char *cname, bool bye);

/* What a received compound packet says. */
struct RtcpReceived {
    uint32_t sender_ssrc = 0; /* of its first packet (SR or RR) */

    bool has_sender_report = false; /* the first SR in it */
    uint64_t sr_ntp = 0;
    uint32_t sr_rtp_ts = 0;
    uint32_t sr_packets = 0;
    uint32_t sr_octets = 0;

    bool has_block_about_us = false; /* a report block about our SSRC */
    RtcpReportBlock about_us;
    /* From that block's LSR and DLSR; false when LSR is 0. A negative
     * result (the far end's delay rounded up, or its clock) gives 0. */
    bool has_rtt = false;
    uint32_t rtt_ms = 0;

    bool bye = false;
};

/* Checks a compound RTCP packet strictly (RFC 3550 6.1, A.2): version 2,
 * the first packet an SR or RR without padding, each packet's length
 * within the datagram and together covering it exactly, padding only in
 * the last one, SR/RR/BYE long enough for their counts. Packet types we do
 * not use (SDES contents, APP, XR, feedback) are skipped. now_ntp_middle is
 * ntp_middle32 of the arrival time, for the round-trip time. False, with
 * *out in an unspecified state, when the packet is refused. */
bool rtcp_read(const uint8_t *pkt, size_t len, uint32_t our_ssrc, uint32_t now_ntp_middle,
               RtcpReceived *out);

} // namespace zorv

#endif
