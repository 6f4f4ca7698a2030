/* The audio stream of a call (see audio_stream.h): the hand-over of set-ups
 * from the call thread, the bridge tick's send and play paths, and the
 * receive thread. */
#include "media/audio_stream.h"

#include "media/bridge.h"
#include "media/dtmf_sender.h"
#include "media/packet_ring.h"
#include "media/resampler.h"
#include "media/rtcp_report.h"
#include "media/rtp_header.h"
#include "media/srtp_context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>

namespace zorv {
namespace {

// One RTP frame lasts 20 ms; at 8000 Hz that is 160 samples, and kMaxFrame below comes to 48000 *
// 20 / 1000 + 8 = 968.
constexpr unsigned kFrameMs = 20;
/* A payload type for comfort noise (RFC 3389); dropped, never played. */
constexpr uint8_t kComfortNoisePt = 13;
/* The largest packet taken from the network; anything longer is dropped. */
constexpr size_t kMaxPacket = 1500;
/* Packets read per socket before poll() is asked again, so one busy socket
 * cannot starve the other or the stop request. */
constexpr unsigned kReadBurst = 32;
/* Mean time between RTCP reports (RFC 3550's minimum for a two-party call). */
constexpr int64_t kRtcpIntervalUs = 5000000;
/* Samples of one frame at the highest rate we meet (48 kHz), with room for
 * a resampler's extra sample. */
constexpr size_t kMaxFrame = 48000 * kFrameMs / 1000 + 8;

// The steady clock is used for intervals and arrival times, so a change of the wall clock cannot
// shift reports or jitter figures.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* NTP time of now, for RTCP. */
uint64_t ntp_now() {
    // RTCP carries wall-clock time, so this reads the system clock rather than the steady one used
    // by now_us.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ntp_from_us(static_cast<uint64_t>(us));
}

// Each call draws from a fresh random_device; it seeds the SSRC, the first sequence number and
// timestamp, the CNAME and the receive thread's report timer.
uint32_t random_u32() {
    std::random_device rd;
    return static_cast<uint32_t>(rd());
}

/* New state for a media thread, handed over from the call thread. The call
 * thread offers; the media thread swaps it in when it next looks, without
 * ever waiting (try_lock), and leaves what it held behind, for the call
 * thread to free at its next offer: a media thread never frees or
 * allocates. */
template <class T> class Handover {
  public:
    // The previous pending state is moved into old and freed only when this function returns,
    // after the lock is released; this is how the state a media thread swapped out gets freed on
    // the call thread.
    void offer(std::unique_ptr<T> next) {
        std::unique_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = std::move(pending_);
            pending_ = std::move(next);
            fresh_ = true;
            ready_.store(true, std::memory_order_release);
        }
    }
    /* Media thread. True when `current` was replaced. */
    bool take(std::unique_ptr<T> &current) {
        // Fast path: while nothing is offered the media thread pays one atomic load and never
        // touches the mutex.
        if (!ready_.load(std::memory_order_acquire))
            return false;
        // If the call thread holds the mutex this tick gives up; ready_ stays true, so the next
        // call tries again.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        ready_.store(false, std::memory_order_relaxed);
        if (!fresh_)
            return false;
        // current gets the new state and pending_ keeps the old one until the next offer frees it.
        // Offering nullptr therefore turns that side off.
        std::swap(current, pending_);
        fresh_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<T> pending_;
    bool fresh_ = false;
    std::atomic<bool> ready_{false};
};

/* The send side, owned by the bridge tick. */
struct TxState {
    // The number of the apply call that built this state.
    uint32_t setup = 0;
    uint8_t pt = 0;
    int te_pt = -1;
    unsigned te_step = 160; /* event clock ticks per frame */
    unsigned bridge_rate = 0;
    unsigned frame = 0;   /* samples per frame at the codec's rate */
    unsigned ts_step = 0; /* RTP clock ticks per frame */
    std::unique_ptr<CodecCoder> coder;
    std::unique_ptr<Resampler> resampler;
    std::unique_ptr<SrtpContext> srtp;
};

/* The play side, owned by the bridge tick. */
struct PlayState {
    uint32_t setup = 0;
    unsigned bridge_rate = 0;
    std::unique_ptr<JitterBuffer> jitter;
    std::unique_ptr<Resampler> resampler;
};

/* The receive side, owned by the receive thread: the far end's key for what
 * arrives, ours for the RTCP reports we send (a session of its own, as the
 * tick's context belongs to the tick). */
struct RxState {
    // Matched against the tag of each ring packet, so the tick decodes only packets received under
    // the set-up it plays with.
    uint32_t setup = 0;
    int pt = 0;
    // A payload type of -1 never equals a received 7-bit type, so an absent local number matches
    // nothing.
    int pt_local = -1;
    int te_pt = -1;
    int te_pt_local = -1;
    unsigned rtp_rate = 8000;
    std::unique_ptr<SrtpContext> srtp_in;
    std::unique_ptr<SrtpContext> rtcp_out;
};

/* Where the far end is: set by the call thread from the SDP, moved by the
 * receive thread when authenticated packets come from elsewhere. */
struct Remote {
    UdpAddr rtp;
    UdpAddr rtcp;
};

// Relaxed atomics, written by the receive thread and the tick and read by counters() on any
// thread.
struct Counters {
    std::atomic<uint64_t> rtp_sent{0}, dtmf_sent{0}, rtp_received{0}, events_received{0},
        dropped_malformed{0}, dropped_oversized{0}, dropped_unknown_pt{0}, dropped_srtp{0},
        dropped_idle{0}, dropped_ring_full{0}, address_changes{0}, rtcp_sent{0}, rtcp_received{0},
        rtcp_dropped{0}, frames_played{0}, octets_sent{0};
    std::atomic<uint64_t> rtcp_byes{0};
    std::atomic<uint32_t> rtt_ms{0};
};

void bump(std::atomic<uint64_t> &c) {
    c.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

struct AudioStream::Impl {
    /* Call thread only. */
    RtpSocketPair sockets;
    // Incremented by every apply, so each new state and the packets received under it carry a
    // distinct number.
    uint32_t setups = 0;
    bool have_setup = false;
    AudioStreamSetup last; /* keys cleansed in the destructor */
    std::thread rx_thread;
    bool rx_running = false;

    /* Shared. */
    std::atomic<bool> started{false};
    std::atomic<bool> send{false};
    std::atomic<bool> receive{false};
    std::atomic<bool> stop_rx{false};
    std::atomic<bool> say_bye{false};
    // An eventfd that stop_rx_thread writes to wake the receive thread out of poll().
    int wake_fd = -1;
    Handover<TxState> tx_handover;
    Handover<PlayState> play_handover;
    Handover<RxState> rx_handover;
    std::mutex remote_mutex;
    Remote remote;
    // Bumped after every change of remote; readers keep their own copy of the version and lock
    // remote_mutex only when it differs.
    std::atomic<uint32_t> remote_version{0};
    PacketRing ring;
    DtmfSender dtmf;
    Counters counters;
    std::mutex snapshot_mutex;
    JitterBuffer::Counters jitter_snapshot;
    /* Our stream, for the RTCP sender report: the timestamp of the last
     * frame sent and when it went. */
    const uint32_t ssrc = random_u32();
    std::atomic<uint32_t> last_ts{0};
    std::atomic<int64_t> last_ts_us{0};
    std::atomic<unsigned> tx_rate{8000};
    char cname[24] = {}; /* random for each stream (RFC 7022) */

    /* Bridge tick only. */
    std::unique_ptr<TxState> tx;
    std::unique_ptr<PlayState> play;
    uint16_t seq = static_cast<uint16_t>(random_u32());
    uint32_t ts = random_u32();
    // True after a gap in sending, so the first packet sent afterwards carries the RTP marker bit.
    bool marker_next = true;
    // Set by read_mono and cleared by write_mono; when write_mono finds it clear, nothing read the
    // ring this tick and write_mono drains it instead.
    bool read_this_tick = false;
    UdpAddr dest;
    uint32_t dest_version = 0;
    std::array<int16_t, 2 * kMaxFrame> tx_fifo{};
    size_t tx_fifo_len = 0;
    std::array<int16_t, 2 * kMaxFrame> play_fifo{};
    size_t play_fifo_len = 0;
    std::array<int16_t, kMaxFrame> frame{};
    // Room for the header, the largest payload and the SRTP trailer, since protect_rtp grows the
    // packet in place.
    std::array<uint8_t, kRtpHeaderSize + JitterBuffer::kMaxPayload + kSrtpTrailerRoom> packet{};

    /* Receive thread only. */
    std::unique_ptr<RxState> rx;
    Remote learned;
    uint32_t learned_version = 0;
    // recvfrom is only offered kMaxPacket bytes; the extra room is for SRTP work in place.
    std::array<uint8_t, kMaxPacket + kSrtpTrailerRoom> rx_buf{};
    RtpReceiveStats stats;
    // Compared with the packets sent so far to tell whether we sent since the last report.
    uint64_t packets_at_last_report = 0;
    std::array<uint8_t, kRtcpMaxReport + kSrtpTrailerRoom> rtcp_buf{};

    ~Impl();
    void start_rx();
    void stop_rx_thread();
    void rx_loop();
    void rx_read(int fd, bool rtcp);
    void rx_rtp(size_t len, const UdpAddr &src);
    void rx_rtcp(size_t len, const UdpAddr &src);
    void rx_follow_remote();
    void rx_learn(const UdpAddr &src, bool rtcp);
    void send_rtcp(bool bye);
    void drain_ring(bool play_it);
    void send_packet(size_t payload_len, uint8_t pt, bool marker, uint32_t ts_value);
};

// The receive thread must be joined before wake_fd is closed, because it polls that descriptor.
AudioStream::Impl::~Impl() {
    stop_rx_thread();
    if (wake_fd >= 0)
        close(wake_fd);
    OPENSSL_cleanse(last.tx_key, sizeof last.tx_key);
    OPENSSL_cleanse(last.rx_key, sizeof last.rx_key);
}

void AudioStream::Impl::start_rx() {
    // Does nothing when the thread already runs, the sockets are closed or the constructor's
    // eventfd failed.
    if (rx_running || !sockets.is_open() || wake_fd < 0)
        return;
    // Cleared before the thread starts; left set from an earlier stop, it would end the new loop
    // at once.
    stop_rx.store(false);
    // std::thread throws when no thread can be made; the stream then stays without a receive
    // thread.
    try {
        rx_thread = std::thread([this] { rx_loop(); });
        rx_running = true;
    } catch (...) {
        rx_running = false;
    }
}

void AudioStream::Impl::stop_rx_thread() {
    if (!rx_running)
        return;
    // The flag is set before the eventfd write, so the thread woken from poll() sees it in its
    // check right after.
    stop_rx.store(true);
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
    rx_thread.join();
    rx_running = false;
}

/* ---- The receive thread ---- */

void AudioStream::Impl::rx_loop() {
    std::minstd_rand rnd(random_u32());
    auto interval = [&rnd] {
        // Uniform from 2.5 s up to 7.5 s, that is 0.5 to 1.5 times the 5 s mean, so reports of the
        // two ends do not fall into step.
        return kRtcpIntervalUs / 2 + static_cast<int64_t>(rnd() % kRtcpIntervalUs);
    };
    /* The first report comes after half the interval (RFC 3550, 6.2). */
    int64_t next_report = now_us() + interval() / 2;
    while (!stop_rx.load()) {
        // Rounded up so poll() does not wake just before the report is due and spin; 1500 us left
        // gives 2 ms, and an overdue report gives a negative value that the clamp turns into 0.
        int64_t wait_ms = (next_report - now_us() + 999) / 1000;
        pollfd fds[3] = {
            {sockets.rtp_fd(), POLLIN, 0}, {sockets.rtcp_fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // At most 10 s, twice the mean interval.
        int n = poll(fds, 3,
                     static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 2 * kRtcpIntervalUs / 1000)));
        // Any other poll failure ends the loop for good; rx_running stays true, so stop_rx_thread
        // still joins the thread.
        if (n < 0 && errno != EINTR)
            break;
        if (stop_rx.load())
            break;
        if (n > 0) {
            // Reading the eventfd resets its counter; without the read it would keep waking
            // poll().
            if (fds[2].revents & POLLIN) {
                uint64_t v;
                ssize_t r = read(wake_fd, &v, sizeof v);
                (void)r;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents & POLLIN) {
                    // The second descriptor is the RTCP socket.
                    rx_read(fds[i].fd, i == 1);
                } else if (fds[i].revents & POLLERR) {
                    /* A pending socket error would wake poll() at once
                     * forever: fetching it clears it. */
                    int err = 0;
                    socklen_t len = sizeof err;
                    getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
            }
        }
        // Checked after every round, so even busy sockets delay a due report by one burst at most.
        if (now_us() >= next_report) {
            send_rtcp(false);
            next_report = now_us() + interval();
        }
    }
    // say_bye is only set by the destructor, and only for a stream that was started.
    if (say_bye.load())
        send_rtcp(true);
}

void AudioStream::Impl::rx_read(int fd, bool rtcp) {
    for (unsigned i = 0; i < kReadBurst; ++i) {
        UdpAddr src;
        // recvfrom needs the capacity of the address buffer on entry and writes back the length it
        // used.
        src.len = sizeof src.ss;
        /* MSG_TRUNC: the real length of a datagram too large for the buffer. */
        ssize_t n = recvfrom(fd, rx_buf.data(), kMaxPacket, MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&src.ss), &src.len);
        if (n < 0)
            return; /* EAGAIN: drained; errors such as ICMP refusals: next poll */
        // With MSG_TRUNC a 1600-byte datagram reports 1600 and is dropped here instead of being
        // read cut to 1500 bytes.
        if (static_cast<size_t>(n) > kMaxPacket) {
            bump(rtcp ? counters.rtcp_dropped : counters.dropped_oversized);
            continue;
        }
        // The address from the SDP is taken first, so rx_learn compares the source with the
        // current one.
        rx_follow_remote();
        /* A new set-up replaces the old one before this packet is looked at. */
        rx_handover.take(rx);
        if (rtcp)
            rx_rtcp(static_cast<size_t>(n), src);
        else
            rx_rtp(static_cast<size_t>(n), src);
    }
}

/* Takes the far end's address from the call thread when it set a new one. */
void AudioStream::Impl::rx_follow_remote() {
    uint32_t v = remote_version.load(std::memory_order_acquire);
    if (v == learned_version)
        return;
    std::lock_guard<std::mutex> lock(remote_mutex);
    learned = remote;
    // Read again under the lock, so learned_version matches exactly the remote that was copied.
    learned_version = remote_version.load(std::memory_order_relaxed);
}

/* Symmetric RTP: authenticated packets from a new source move our sending
 * there. */
void AudioStream::Impl::rx_learn(const UdpAddr &src, bool rtcp) {
    // A packet from the known address takes no lock.
    if (rtcp ? learned.rtcp == src : learned.rtp == src)
        return;
    // An RTCP source moves only the RTCP destination; an RTP source moves both, guessing RTCP one
    // port higher (RTP from port 40000 sends RTCP to 40001). Only RTP moves count in
    // address_changes.
    if (rtcp) {
        learned.rtcp = src;
    } else {
        learned.rtp = src;
        learned.rtcp = src;
        learned.rtcp.set_port(static_cast<uint16_t>(src.port() + 1));
        bump(counters.address_changes);
    }
    std::lock_guard<std::mutex> lock(remote_mutex);
    remote = learned;
    // learned_version takes the new version, so rx_follow_remote does not copy this change back;
    // the tick sees the bump in write_mono and follows.
    learned_version = remote_version.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void AudioStream::Impl::rx_rtp(size_t len, const UdpAddr &src) {
    // The header is first read on the packet as it arrived to filter on its payload type, then
    // read again after unprotect_rtp has shortened len.
    RtpHeader h;
    if (!rtp_header_read(rx_buf.data(), len, false, &h) ||
        rtp_looks_like_rtcp(rx_buf.data(), len)) {
        bump(counters.dropped_malformed);
        return;
    }
    if (!rx) {
        bump(counters.dropped_idle);
        return;
    }
    const int pt = h.pt;
    // Telephone events and comfort noise go through SRTP and the statistics but never into the
    // ring.
    bool event =
        (rx->te_pt >= 0 && (pt == rx->te_pt || pt == rx->te_pt_local)) || pt == kComfortNoisePt;
    if (pt != rx->pt && pt != rx->pt_local && !event) {
        bump(counters.dropped_unknown_pt);
        return;
    }
    // Packets that fail to unprotect neither move the remote address nor touch the statistics.
    if (!rx->srtp_in || !rx->srtp_in->unprotect_rtp(rx_buf.data(), &len)) {
        bump(counters.dropped_srtp);
        return;
    }
    if (!rtp_header_read(rx_buf.data(), len, true, &h)) {
        bump(counters.dropped_malformed);
        return;
    }
    rx_learn(src, false);
    int64_t arrival = now_us();
    // Arrival time in RTP clock units, kept to 32 bits: at 8000 Hz an arrival at 2,000,000 us
    // gives 16000.
    stats.on_packet(h.ssrc, h.seq, h.ts,
                    static_cast<uint32_t>(static_cast<uint64_t>(arrival) * rx->rtp_rate / 1000000));
    if (event) {
        bump(counters.events_received);
        return;
    }
    // Checked after rx_learn and the statistics, so a paused stream still follows the far end and
    // keeps its report data.
    if (!started.load(std::memory_order_relaxed) || !receive.load(std::memory_order_relaxed)) {
        bump(counters.dropped_idle);
        return;
    }
    if (h.payload_len == 0) {
        bump(counters.dropped_malformed);
        return;
    }
    if (h.payload_len > JitterBuffer::kMaxPayload) {
        bump(counters.dropped_oversized);
        return;
    }
    // A full ring drops the packet; the receive thread never waits for the tick.
    RingPacket *p = ring.slot_to_fill();
    if (!p) {
        bump(counters.dropped_ring_full);
        return;
    }
    p->setup = rx->setup;
    p->ssrc = h.ssrc;
    p->seq = h.seq;
    p->ts = h.ts;
    p->pt = h.pt;
    p->len = static_cast<uint16_t>(h.payload_len);
    p->arrival_us = arrival;
    memcpy(p->payload.data(), rx_buf.data() + h.header_len, h.payload_len);
    ring.push();
    bump(counters.rtp_received);
}

void AudioStream::Impl::rx_rtcp(size_t len, const UdpAddr &src) {
    // Needs an active set-up with a key, at least the 8 bytes of an RTCP header and version 2 in
    // the top two bits of the first byte.
    if (!rx || !rx->srtp_in || len < 8 || (rx_buf[0] >> 6) != 2 ||
        !rx->srtp_in->unprotect_rtcp(rx_buf.data(), &len)) {
        bump(counters.rtcp_dropped);
        return;
    }
    RtcpReceived report;
    // Our SSRC and the middle 32 bits of the NTP time now go to rtcp_read, the form in which RTCP
    // measures round trips.
    if (!rtcp_read(rx_buf.data(), len, ssrc, ntp_middle32(ntp_now()), &report)) {
        bump(counters.rtcp_dropped);
        return;
    }
    bump(counters.rtcp_received);
    rx_learn(src, true);
    if (report.has_sender_report)
        stats.on_sender_report(report.sender_ssrc, ntp_middle32(report.sr_ntp),
                               static_cast<uint64_t>(now_us()));
    if (report.bye)
        bump(counters.rtcp_byes);
    if (report.has_rtt)
        counters.rtt_ms.store(report.rtt_ms, std::memory_order_relaxed);
}

/* Our compound report (SR while we send, else RR), or the BYE at the end,
 * protected as SRTCP with our key. */
void AudioStream::Impl::send_rtcp(bool bye) {
    // Takes the set-up and the remote itself, since a report is due even when no packet has
    // arrived.
    rx_handover.take(rx);
    rx_follow_remote();
    // No report before a set-up, without an outbound key or while the far end's RTCP address is
    // unknown.
    if (!rx || !rx->rtcp_out || !learned.rtcp.is_set())
        return;
    int64_t now = now_us();
    uint64_t packets = counters.rtp_sent.load() + counters.dtmf_sent.load();
    RtpSendStats us;
    us.ssrc = ssrc;
    // Both counts are cut to 32 bits, as RTCP carries them.
    us.packets = static_cast<uint32_t>(packets);
    us.octets = static_cast<uint32_t>(counters.octets_sent.load());
    int64_t since = now - last_ts_us.load(std::memory_order_relaxed);
    // Our RTP clock now, extrapolated from the last frame sent: last_ts 1000 sent 40 ms ago at
    // 8000 Hz gives 1000 + 320 = 1320.
    us.rtp_ts_now = last_ts.load(std::memory_order_relaxed) +
                    static_cast<uint32_t>(std::max<int64_t>(since, 0) * tx_rate.load() / 1000000);
    us.ntp_now = ntp_now();
    // Tells the report writer whether we sent since the last report.
    us.sent_since_last_report = packets != packets_at_last_report;
    packets_at_last_report = packets;
    RtcpReportBlock block;
    bool have_block = stats.take_report(static_cast<uint64_t>(now), &block);
    size_t len = rtcp_write_report(rtcp_buf.data(), rtcp_buf.size(), us,
                                   have_block ? &block : nullptr, cname, bye);
    // A report that cannot be written or protected is not sent at all.
    if (len == 0 || !rx->rtcp_out->protect_rtcp(rtcp_buf.data(), &len, rtcp_buf.size()))
        return;
    ssize_t n = sendto(sockets.rtcp_fd(), rtcp_buf.data(), len, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&learned.rtcp.ss), learned.rtcp.len);
    if (n > 0)
        bump(counters.rtcp_sent);
}

/* ---- The bridge tick ---- */

void AudioStream::Impl::drain_ring(bool play_it) {
    // Every queued packet is popped on every call, played or not, so the ring does not fill while
    // nothing plays.
    for (const RingPacket *p = ring.front(); p; p = ring.front()) {
        if (play_it && play && play->jitter && p->setup == play->setup) {
            JitterBuffer::Packet jp;
            jp.ssrc = p->ssrc;
            jp.seq = p->seq;
            jp.timestamp = p->ts;
            jp.payload = p->payload.data();
            jp.len = p->len;
            jp.arrival_us = p->arrival_us;
            play->jitter->put(jp);
        }
        ring.pop();
    }
}

void AudioStream::Impl::send_packet(size_t payload_len, uint8_t pt, bool marker,
                                    uint32_t ts_value) {
    RtpHeader h;
    h.marker = marker;
    h.pt = pt;
    h.seq = seq;
    h.ts = ts_value;
    h.ssrc = ssrc;
    rtp_header_write(h, packet.data(), packet.size());
    size_t len = kRtpHeaderSize + payload_len;
    // Without a working SRTP context nothing is sent and the sequence number stays where it was.
    if (!tx->srtp || !tx->srtp->protect_rtp(packet.data(), &len, packet.size()))
        return;
    ++seq;
    ssize_t n = sendto(sockets.rtp_fd(), packet.data(), len, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&dest.ss), dest.len);
    (void)n; /* a lost packet is as if the network lost it */
    // Counts payload bytes only, and counts them even when sendto failed.
    counters.octets_sent.fetch_add(payload_len, std::memory_order_relaxed);
}

} // namespace zorv

namespace zorv {

// 320 samples at 16000 Hz make one 20 ms frame, one channel.
AudioStream::AudioStream() : stack_port("call", 16000, 1, 320), impl_(new Impl()) {
    // On failure wake_fd stays -1: open then returns EMFILE and start_rx does nothing.
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // 16 hex digits plus "@zorv" make 21 characters, which fit the 24 bytes with the terminator.
    snprintf(impl_->cname, sizeof impl_->cname, "%08x%08x@zorv", random_u32(), random_u32());
}

AudioStream::~AudioStream() {
    // Set before the thread stops, so the loop sees it on its way out; a stream never started
    // sends no BYE.
    impl_->say_bye.store(impl_->started.load());
    impl_->stop_rx_thread();
}

int AudioStream::open(const UdpAddr &local) {
    if (impl_->wake_fd < 0)
        return EMFILE;
    return impl_->sockets.open(local);
}

int AudioStream::move_to(const UdpAddr &local) {
    RtpSocketPair next;
    // The new pair is opened first; if that fails the old sockets and the receive thread stay as
    // they were.
    int err = next.open(local);
    if (err)
        return err;
    bool running = impl_->rx_running;
    // The receive thread polls the old descriptors, so it is stopped around the swap and restarted
    // only if it ran before.
    impl_->stop_rx_thread();
    impl_->sockets.take_over(next);
    if (running)
        impl_->start_rx();
    return 0;
}

uint16_t AudioStream::local_rtp_port() const {
    return impl_->sockets.rtp_port();
}

bool AudioStream::apply(const AudioStreamSetup &s) {
    Impl &m = *impl_;
    const AudioStreamSetup &o = m.last;
    // Compared with the previous set-up, so that a re-INVITE that changes nothing keeps the
    // running coders, jitter buffer and SRTP contexts.
    bool same_codec =
        m.have_setup && strcmp(o.codec.id, s.codec.id) == 0 && o.payload_type == s.payload_type &&
        o.telephone_event_pt == s.telephone_event_pt &&
        o.telephone_event_rate == s.telephone_event_rate &&
        o.local_payload_type == s.local_payload_type &&
        o.local_telephone_event_pt == s.local_telephone_event_pt && o.suite == s.suite;
    bool new_tx = !same_codec || memcmp(o.tx_key, s.tx_key, kSrtpKeyLen) != 0;
    // The receive side is rebuilt whenever the send side is, since its RTCP context uses the send
    // key and its payload types follow the codec.
    bool new_rx = new_tx || memcmp(o.rx_key, s.rx_key, kSrtpKeyLen) != 0;
    bool new_remote = !m.have_setup || o.remote_rtp != s.remote_rtp;
    unsigned bridge_rate = bridge_clock_rate();
    if (bridge_rate == 0)
        bridge_rate = clock_rate; /* no bridge (a test without a stack): the port's own rate */
    // Incremented even when nothing is rebuilt; states built below carry the new number.
    ++m.setups;
    bool ok = true;

    if (new_tx) {
        std::unique_ptr<TxState> tx(new (std::nothrow) TxState());
        if (tx) {
            tx->setup = m.setups;
            tx->pt = s.payload_type;
            tx->te_pt = s.telephone_event_pt;
            // With an event rate of 8000 Hz, 160 ticks per 20 ms.
            tx->te_step = s.telephone_event_rate * kFrameMs / 1000;
            tx->bridge_rate = bridge_rate;
            // The sample count and the RTP step can differ: a clock rate of 16000 with an RTP rate
            // of 8000 gives frame 320 and ts_step 160.
            tx->frame = s.codec.clock_rate * kFrameMs / 1000;
            tx->ts_step = s.codec.rtp_rate * kFrameMs / 1000;
            tx->coder.reset(codec_coder_new(s.codec.kind));
            tx->resampler.reset(new (std::nothrow) Resampler(bridge_rate, s.codec.clock_rate));
            tx->srtp = SrtpContext::create(s.suite, s.tx_key, SrtpContext::Direction::Outbound);
        }
        // If any part failed, nullptr is offered, so the tick stops sending rather than keep the
        // old set-up.
        ok = tx && tx->coder && tx->resampler && tx->resampler->ok() && tx->srtp;
        m.tx_rate.store(s.codec.rtp_rate);
        m.tx_handover.offer(ok ? std::move(tx) : nullptr);
    }
    if (new_rx) {
        std::unique_ptr<PlayState> play(new (std::nothrow) PlayState());
        std::unique_ptr<RxState> rx(new (std::nothrow) RxState());
        if (play) {
            play->setup = m.setups;
            play->bridge_rate = bridge_rate;
            play->jitter.reset(new (std::nothrow) JitterBuffer(s.codec));
            play->resampler.reset(new (std::nothrow) Resampler(s.codec.clock_rate, bridge_rate));
        }
        if (rx) {
            rx->setup = m.setups;
            rx->pt = s.payload_type;
            rx->te_pt = s.telephone_event_pt;
            rx->pt_local = s.local_payload_type;
            rx->te_pt_local = s.local_telephone_event_pt;
            rx->rtp_rate = s.codec.rtp_rate;
            rx->srtp_in = SrtpContext::create(s.suite, s.rx_key, SrtpContext::Direction::Inbound);
            rx->rtcp_out = SrtpContext::create(s.suite, s.tx_key, SrtpContext::Direction::Outbound);
        }
        // Play and receive are judged apart: a failure on one side still hands the other its new
        // state.
        bool play_ok =
            play && play->jitter && play->jitter->ok() && play->resampler && play->resampler->ok();
        bool rx_ok = rx && rx->srtp_in && rx->rtcp_out;
        ok = ok && play_ok && rx_ok;
        m.play_handover.offer(play_ok ? std::move(play) : nullptr);
        m.rx_handover.offer(rx_ok ? std::move(rx) : nullptr);
    }
    if (new_remote) {
        std::lock_guard<std::mutex> lock(m.remote_mutex);
        m.remote.rtp = s.remote_rtp;
        m.remote.rtcp = s.remote_rtp;
        // An unset address leaves the RTCP address unset too, as no port is moved.
        if (s.remote_rtp.is_set())
            m.remote.rtcp.set_port(static_cast<uint16_t>(s.remote_rtp.port() + 1));
        m.remote_version.fetch_add(1, std::memory_order_acq_rel);
    }
    m.send.store(s.send);
    m.receive.store(s.receive);
    // The old keys are wiped before the copy overwrites them.
    OPENSSL_cleanse(m.last.tx_key, sizeof m.last.tx_key);
    OPENSSL_cleanse(m.last.rx_key, sizeof m.last.rx_key);
    m.last = s;
    m.have_setup = true;
    return ok;
}

void AudioStream::pause() {
    // Threads and set-ups stay; the tick keeps advancing the RTP timestamp meanwhile.
    impl_->send.store(false);
    impl_->receive.store(false);
}

void AudioStream::start() {
    impl_->started.store(true);
    impl_->start_rx();
}

bool AudioStream::started() const {
    return impl_->started.load();
}

stack_status AudioStream::queue_dtmf(const char *digits) {
    return impl_->dtmf.queue(digits);
}

StreamCounters AudioStream::counters() const {
    // Each counter is read on its own, so the values may come from slightly different moments;
    // only the jitter snapshot is read under a lock.
    const Counters &c = impl_->counters;
    StreamCounters out;
    out.rtp_sent = c.rtp_sent.load();
    out.dtmf_sent = c.dtmf_sent.load();
    out.rtp_received = c.rtp_received.load();
    out.events_received = c.events_received.load();
    out.dropped_malformed = c.dropped_malformed.load();
    out.dropped_oversized = c.dropped_oversized.load();
    out.dropped_unknown_pt = c.dropped_unknown_pt.load();
    out.dropped_srtp = c.dropped_srtp.load();
    out.dropped_idle = c.dropped_idle.load();
    out.dropped_ring_full = c.dropped_ring_full.load();
    out.address_changes = c.address_changes.load();
    out.rtcp_sent = c.rtcp_sent.load();
    out.rtcp_received = c.rtcp_received.load();
    out.rtcp_dropped = c.rtcp_dropped.load();
    out.frames_played = c.frames_played.load();
    out.rtt_ms = c.rtt_ms.load();
    out.rtcp_byes = c.rtcp_byes.load();
    std::lock_guard<std::mutex> lock(impl_->snapshot_mutex);
    out.jitter = impl_->jitter_snapshot;
    return out;
}

void AudioStream::read_mono(int16_t *out, unsigned count, unsigned rate) {
    Impl &m = *impl_;
    m.read_this_tick = true;
    // Samples left in the FIFO belong to the old resampler and codec, so they are dropped.
    if (m.play_handover.take(m.play))
        m.play_fifo_len = 0;
    int64_t now = now_us();
    // A bridge rate other than the one the play state was built for, or a frame larger than the
    // buffers, plays silence.
    bool playing = m.started.load(std::memory_order_relaxed) &&
                   m.receive.load(std::memory_order_relaxed) && m.play &&
                   m.play->bridge_rate == rate && count <= kMaxFrame;
    // Drained before the silence check, so packets that arrive while not playing are dropped
    // instead of piling up.
    m.drain_ring(playing);
    if (!playing) {
        std::fill(out, out + count, int16_t(0));
        return;
    }
    PlayState &p = *m.play;
    unsigned frame = p.jitter->frame_samples();
    p.jitter->get(now, m.frame.data());
    size_t room = m.play_fifo.size() - m.play_fifo_len;
    m.play_fifo_len +=
        p.resampler->process(m.frame.data(), frame, m.play_fifo.data() + m.play_fifo_len, room);
    /* The resampler may give one sample less now and one more later. */
    size_t n = std::min<size_t>(count, m.play_fifo_len);
    std::copy(m.play_fifo.begin(), m.play_fifo.begin() + n, out);
    int16_t last = n ? out[n - 1] : 0;
    std::fill(out + n, out + count, last);
    size_t left = m.play_fifo_len - n;
    std::copy(m.play_fifo.begin() + n, m.play_fifo.begin() + n + left, m.play_fifo.begin());
    // At most half a frame is carried over; with count 320 no more than 160 samples stay, so the
    // FIFO cannot grow tick after tick.
    m.play_fifo_len = std::min<size_t>(left, count / 2);
    bump(m.counters.frames_played);
    // If counters() holds the lock the snapshot is skipped this tick; the tick never waits.
    std::unique_lock<std::mutex> lock(m.snapshot_mutex, std::try_to_lock);
    if (lock.owns_lock())
        m.jitter_snapshot = p.jitter->counters();
}

void AudioStream::write_mono(const int16_t *in, unsigned count, unsigned rate) {
    Impl &m = *impl_;
    if (!m.read_this_tick)
        m.drain_ring(false); /* nobody listens to the call: what came is dropped */
    m.read_this_tick = false;
    if (m.tx_handover.take(m.tx))
        m.tx_fifo_len = 0;
    // When the lock is busy the version still differs, so the next tick tries again.
    if (m.remote_version.load(std::memory_order_acquire) != m.dest_version) {
        std::unique_lock<std::mutex> lock(m.remote_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            m.dest = m.remote.rtp;
            m.dest_version = m.remote_version.load(std::memory_order_relaxed);
        }
    }
    if (!m.started.load(std::memory_order_relaxed) || !m.tx)
        return;
    TxState &tx = *m.tx;
    uint32_t ts = m.ts;
    // ts is read before the step, so this frame gets the old value and a skipped frame still moves
    // the clock on.
    m.ts += tx.ts_step; /* time runs on while we do not send, as RFC 3550 wants */
    if (!m.send.load(std::memory_order_relaxed) || !m.dest.is_set() || tx.bridge_rate != rate ||
        count > kMaxFrame) {
        m.marker_next = true;
        return;
    }
    // Recorded for send_rtcp, which extrapolates the RTP clock of its sender report from these two
    // values.
    m.last_ts.store(ts, std::memory_order_relaxed);
    m.last_ts_us.store(now_us(), std::memory_order_relaxed);

    DtmfSender::Packet event;
    // While an event is being sent no voice frame goes out, and the samples gathered for voice are
    // discarded.
    if (tx.te_pt >= 0 && m.dtmf.next(ts, tx.te_step, &event)) {
        memcpy(m.packet.data() + kRtpHeaderSize, event.payload.data(), event.payload.size());
        m.send_packet(event.payload.size(), static_cast<uint8_t>(tx.te_pt), event.marker,
                      event.event_ts);
        bump(m.counters.dtmf_sent);
        m.tx_fifo_len = 0;
        return;
    }

    size_t room = m.tx_fifo.size() - m.tx_fifo_len;
    m.tx_fifo_len += tx.resampler->process(in, count, m.tx_fifo.data() + m.tx_fifo_len, room);
    // A frame the resampler left short is padded with its last sample, 319 of 320 getting one
    // copy.
    if (m.tx_fifo_len < tx.frame) {
        int16_t last = m.tx_fifo_len ? m.tx_fifo[m.tx_fifo_len - 1] : 0;
        std::fill(m.tx_fifo.begin() + m.tx_fifo_len, m.tx_fifo.begin() + tx.frame, last);
        m.tx_fifo_len = tx.frame;
    }
    size_t bytes = tx.coder->encode(m.tx_fifo.data(), tx.frame, m.packet.data() + kRtpHeaderSize,
                                    JitterBuffer::kMaxPayload);
    // The surplus beyond one frame is kept for the next tick, capped at half a frame like the play
    // FIFO.
    size_t left = std::min<size_t>(m.tx_fifo_len - tx.frame, tx.frame / 2);
    std::copy(m.tx_fifo.begin() + tx.frame, m.tx_fifo.begin() + tx.frame + left, m.tx_fifo.begin());
    m.tx_fifo_len = left;
    m.send_packet(bytes, tx.pt, m.marker_next, ts);
    m.marker_next = false;
    bump(m.counters.rtp_sent);
}

} // namespace zorv
