/* The receive side of a call's audio stream: RTP payloads go in as they
 * arrive, one 20 ms frame of decoded audio comes out per media clock tick.
 *
 * It puts packets back in order, drops duplicates and late ones, fills lost
 * frames (spandsp's concealment at 8 kHz, a fading pitch repeat at 16 kHz),
 * adapts its delay to the jitter it measures (it grows at once when packets
 * come late and shrinks slowly when the network calms), and keeps that delay
 * near its target while the far end's clock runs faster or slower than ours
 * by dropping or inserting a frame now and then, preferably in quiet audio.
 *
 * Why it decodes itself instead of taking decoded frames: G.722 is ADPCM,
 * its decoder's state follows the bytes in playing order, and concealment
 * needs the decoded audio in that order too; arrival order is not it.
 *
 * Threads: none of its own and no locks. The stream that owns it calls put
 * and get from its one media thread. All memory is taken in the constructor;
 * put and get never allocate.
 *
 * Only audio goes in: the stream keeps telephone-event (RFC 4733) packets
 * and comfort noise out, and gives one buffer per SSRC it accepts (a new
 * SSRC given to put restarts the buffer). */
#ifndef ZORV_STACK_JITTER_BUFFER_H
#define ZORV_STACK_JITTER_BUFFER_H

#include "media/codecs.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorv {

/* Fills lost audio; one kind per sample rate (jitter_buffer.cpp). */
class JitterConcealer;

class JitterBuffer {
  public:
    static constexpr unsigned kFrameMs = 20;
    /* The longest payload taken: 60 ms of any of the codecs. */
    static constexpr size_t kMaxPayload = 480;
    /* Packets later than this are dropped, and a delay above it is brought
     * down at once rather than in quiet moments. */
    static constexpr unsigned kMaxDelayMs = 240;
    static constexpr unsigned kMinDelayMs = 20;

    struct Packet {
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint32_t timestamp = 0; /* RTP clock */
        bool marker = false;    /* unused: the timestamps say where talk starts */
        const uint8_t *payload = nullptr;
        size_t len = 0;
        int64_t arrival_us = 0; /* monotonic clock */
    };

    struct Counters {
        uint64_t played = 0;     /* frames made only of received audio */
        uint64_t concealed = 0;  /* frames with a lost or missing part filled */
        uint64_t silent = 0;     /* frames of silence before the first audio */
        uint64_t late = 0;       /* packets dropped because their time had passed */
        uint64_t duplicates = 0; /* packets dropped because they came before */
        uint64_t invalid = 0;    /* packets dropped for an empty or oversized payload */
        uint64_t shrunk = 0;     /* frames dropped to bring the delay down */
        uint64_t stretched = 0;  /* frames inserted to bring the delay up */
        uint64_t restarts = 0;   /* new SSRC or a jump in sequence or time */
        /* How much later than the fastest packet of the last 3.2 s a packet
         * may come and still be played: the delay the buffer adds. */
        unsigned delay_ms = 0;
        /* Where the delay is steered: the spread of those packets' transit
         * times (the slowest one left out) plus 10 ms, at least 20 ms. A
         * frame is inserted below it and dropped 40 ms above it. */
        unsigned target_ms = 0;
    };

    /* A buffer for the codec; check ok() afterwards (out of memory). */
    explicit JitterBuffer(const CodecEntry &codec);
    ~JitterBuffer();
    JitterBuffer(const JitterBuffer &) = delete;
    JitterBuffer &operator=(const JitterBuffer &) = delete;

    bool ok() const { return ok_; }
    /* Samples in one frame at the codec's rate (160 or 320). */
    unsigned frame_samples() const { return frame_samples_; }
    unsigned clock_rate() const { return clock_rate_; }

    /* Takes one packet's payload (copied). Bad or unwanted packets are
     * counted and dropped. */
    void put(const Packet &p);
    /* Writes frame_samples() samples for the tick at now_us (the clock of
     * the arrival times). */
    void get(int64_t now_us, int16_t *out);

    const Counters &counters() const { return counters_; }

  private:
    struct Slot {
        bool used = false;
        int64_t seq = 0; /* extended past wrap-around */
        int64_t ts = 0;  /* extended past wrap-around */
        uint32_t span = 0;
        uint16_t len = 0;
        std::array<uint8_t, kMaxPayload> data{};
    };
    static constexpr size_t kSlots = 64;
    static constexpr size_t kTransitWindow = 160; /* 3.2 s of 20 ms packets */
    static constexpr size_t kMaxDecoded = kMaxPayload * 2;

    void restart(const Packet &p);
    void store(const Packet &p, int64_t seq, int64_t ts);
    void note_transit(int64_t transit);
    void update_delay(int64_t now_us);
    void fill(int16_t *out, bool &concealed, bool &real);
    Slot *find_covering(int64_t ts);
    int64_t next_start_after(int64_t ts) const;
    void release_played();
    int64_t now_rtp(int64_t us) const;

    bool ok_ = false;
    unsigned clock_rate_;
    unsigned rtp_rate_;
    unsigned ratio_; /* codec samples per RTP tick */
    unsigned frame_samples_;
    std::unique_ptr<CodecCoder> decoder_;
    std::unique_ptr<JitterConcealer> concealer_;
    std::unique_ptr<std::array<Slot, kSlots>> slots_;

    /* The stream: its SSRC and the highest sequence number and timestamp
     * seen, both extended past their wrap-around. */
    bool have_stream_ = false;
    uint32_t ssrc_ = 0;
    int64_t top_seq_ = 0;
    int64_t last_ts_ = 0;
    uint64_t seen_ = 0; /* bit i: top_seq_ - i arrived */
    unsigned far_late_run_ = 0;

    /* Transit (arrival on our clock minus timestamp, in RTP ticks) of the
     * last packets; its spread above the minimum is the jitter. */
    std::array<int64_t, kTransitWindow> transit_{};
    size_t transit_count_ = 0;
    size_t transit_next_ = 0;
    int64_t transit_min_ = 0;
    int64_t spread_ = 0;

    /* Playout: the timestamp of the next sample to play, decoded samples
     * not yet played, and whether any audio has been played since the
     * stream (re)started. */
    int64_t play_ts_ = 0;
    int64_t last_get_us_ = -1; /* when get last ran, -1: never */
    bool started_ = false;
    bool played_audio_ = false;
    std::array<int16_t, kMaxDecoded> decoded_{};
    size_t decoded_len_ = 0;
    size_t decoded_pos_ = 0;
    std::array<int16_t, 320> spare_{};
    unsigned adjust_wait_ = 0; /* frames since the delay left its band */
    double last_energy_ = 0;

    Counters counters_;
};

} // namespace zorv

#endif
