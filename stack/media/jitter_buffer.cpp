/* The receive side's jitter buffer: reordering, adaptive delay, concealment
 * and clock drift (see jitter_buffer.h). */
#include "media/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

/* spandsp's headers need telephony.h first. */
// clang-format off
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
}
// clang-format on

namespace zorv {
namespace {

/* The margin kept above the measured jitter, and how far above the target
 * the delay may go before a frame is dropped. That band is two frames wide,
 * so one dropped or inserted frame never overshoots to the other side. */
constexpr int kMarginMs = 10;
constexpr int kAboveMs = 40;
/* Where a packet's timestamp says it is more than this ahead of the time
 * that passed, the far end has jumped (restarted, or a re-INVITE). */
constexpr int kAheadJumpMs = 1000;
/* Packets later than the longest delay, this many in a row, mean the far
 * end's timestamps went back: start again from them. */
constexpr unsigned kFarLateRestart = 3;
constexpr unsigned kStuckRestart = 25;
/* A forward jump in sequence numbers beyond this is a new stream too
 * (RFC 3550's largest dropout). */
constexpr int64_t kMaxDropout = 3000;
/* Frames waited for quiet audio before a frame is inserted or dropped
 * anyway: growth is urgent (packets are coming late), shrinking is not. */
constexpr unsigned kInsertPatience = 5;
constexpr unsigned kDropPatience = 50;
/* Mean square below which a frame counts as quiet (about -38 dBFS). */
constexpr double kQuietEnergy = 400.0 * 400.0;
/* The delay a (re)started stream begins with, before any jitter is known. */
constexpr int kStartDelayMs = 40;

int64_t ms_to_ticks(int64_t ms, unsigned rate) {
    return ms * rate / 1000;
}

double mean_square(const int16_t *s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return n ? sum / static_cast<double>(n) : 0;
}

int16_t saturate(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

} // namespace

/* Fills missing audio and blends the first real audio after a gap into it.
 * received() sees every decoded piece in playing order (and may change its
 * start to blend); fill() makes n samples where nothing arrived. */
class JitterConcealer {
  public:
    virtual ~JitterConcealer() = default;
    virtual bool ok() const { return true; }
    virtual void received(int16_t *pcm, size_t n) = 0;
    virtual void fill(int16_t *out, size_t n) = 0;
};

namespace {

/* 8 kHz: spandsp's concealment (the G.711 appendix method, tuned for 20 ms
 * packets); it repeats the last pitch period and fades to silence within
 * about 50 ms, and blends the next real audio in.
 *
 * spandsp keeps its history (280 samples) as a ring, and at the start of a
 * gap straightens it with a memcpy whose source and destination overlap
 * unless the ring happens to start at 0 or past its middle: undefined, and
 * AddressSanitizer stops on it. After every real piece it is therefore
 * handed our own copy of the last 320 samples once more; that long a piece
 * replaces its whole history and leaves the ring starting at 0. */
class PlcConcealer : public JitterConcealer {
  public:
    PlcConcealer() : plc_(plc_init(nullptr)) {}
    ~PlcConcealer() override {
        if (plc_)
            plc_free(plc_);
    }
    PlcConcealer(const PlcConcealer &) = delete;
    PlcConcealer &operator=(const PlcConcealer &) = delete;
    bool ok() const override { return plc_ != nullptr; }
    void received(int16_t *pcm, size_t n) override {
        /* Blends the start of pcm into the fill after a gap. */
        plc_rx(plc_, pcm, static_cast<int>(n));
        if (n >= kHistory) {
            std::copy(pcm + n - kHistory, pcm + n, history_.begin());
        } else {
            std::move(history_.begin() + static_cast<long>(n), history_.end(), history_.begin());
            std::copy(pcm, pcm + n, history_.end() - static_cast<long>(n));
        }
        plc_rx(plc_, history_.data(), static_cast<int>(kHistory));
    }
    /* At the start of a gap spandsp writes a quarter of the pitch period it
     * found (up to PLC_PITCH_OVERLAP_MAX samples) whatever length it is
     * asked for, so a short piece (a gap of a few samples at the end of a
     * frame) would run past `out`: every piece goes through a buffer with
     * room for that. */
    void fill(int16_t *out, size_t n) override {
        while (n > 0) {
            size_t piece = std::min(n, kHistory);
            plc_fillin(plc_, fill_.data(), static_cast<int>(piece));
            std::copy_n(fill_.data(), piece, out);
            out += piece;
            n -= piece;
        }
    }

  private:
    static constexpr size_t kHistory = 320;
    plc_state_t *plc_;
    std::array<int16_t, kHistory> history_{};
    std::array<int16_t, kHistory + PLC_PITCH_OVERLAP_MAX> fill_{};
};

/* 16 kHz (G.722): spandsp's concealment is made for 8 kHz, so this repeats
 * the last pitch period of the real audio (found by correlation) with a gain
 * that falls to zero over 60 ms, and cross-fades the next real audio in. */
class RepeatConcealer : public JitterConcealer {
  public:
    void received(int16_t *pcm, size_t n) override {
        if (gap_) {
            size_t m = std::min(n, kBlend);
            for (size_t i = 0; i < m; ++i) {
                double w = static_cast<double>(i + 1) / static_cast<double>(m + 1);
                pcm[i] = saturate(pcm[i] * w + next() * (1 - w));
            }
            gap_ = false;
        }
        if (n >= kHistory) {
            std::copy(pcm + n - kHistory, pcm + n, history_.begin());
        } else {
            std::move(history_.begin() + static_cast<long>(n), history_.end(), history_.begin());
            std::copy(pcm, pcm + n, history_.end() - static_cast<long>(n));
        }
    }

    void fill(int16_t *out, size_t n) override {
        if (!gap_) {
            gap_ = true;
            period_ = find_period();
            pos_ = 0;
            gain_ = 1.0;
        }
        for (size_t i = 0; i < n; ++i)
            out[i] = saturate(next());
    }

  private:
    static constexpr size_t kHistory = 640;   /* 40 ms */
    static constexpr size_t kMinPeriod = 32;  /* 500 Hz */
    static constexpr size_t kMaxPeriod = 320; /* 50 Hz */
    static constexpr size_t kMatch = 160;     /* 10 ms compared per lag */
    static constexpr size_t kFade = 960;      /* 60 ms to silence */
    /* 20 ms cross-fade back: after a gap the G.722 decoder predicts from
     * where the gap began and overshoots for a while; a shorter blend
     * measured a jump 1.4 times a clean tone's largest step. */
    static constexpr size_t kBlend = 320;

    /* The next sample of the faded repeat. */
    double next() {
        double v = history_[kHistory - period_ + pos_ % period_] * gain_;
        ++pos_;
        gain_ = std::max(0.0, gain_ - 1.0 / kFade);
        return v;
    }

    /* The lag at which the last 10 ms best match the audio before them. */
    size_t find_period() const {
        const int16_t *end = history_.data() + kHistory;
        size_t best = kMaxPeriod;
        double best_score = 0;
        for (size_t lag = kMinPeriod; lag <= kMaxPeriod; ++lag) {
            double xy = 0, yy = 0;
            for (size_t i = 1; i <= kMatch; ++i) {
                double x = end[-static_cast<long>(i)];
                double y = end[-static_cast<long>(i + lag)];
                xy += x * y;
                yy += y * y;
            }
            double score = yy > 0 ? xy / std::sqrt(yy) : 0;
            if (score > best_score * 1.0001) {
                best_score = score;
                best = lag;
            }
        }
        return best;
    }

    std::array<int16_t, kHistory> history_{};
    bool gap_ = false;
    size_t period_ = kMaxPeriod;
    size_t pos_ = 0;
    double gain_ = 1.0;
};

} // namespace

JitterBuffer::JitterBuffer(const CodecEntry &codec)
    : clock_rate_(codec.clock_rate), rtp_rate_(codec.rtp_rate),
      ratio_(codec.rtp_rate ? codec.clock_rate / codec.rtp_rate : 0),
      frame_samples_(codec.clock_rate * kFrameMs / 1000) {
    if (ratio_ == 0 || ratio_ * rtp_rate_ != clock_rate_ || frame_samples_ > spare_.size())
        return;
    decoder_.reset(codec_coder_new(codec.kind));
    if (clock_rate_ == 8000)
        concealer_.reset(new (std::nothrow) PlcConcealer());
    else
        concealer_.reset(new (std::nothrow) RepeatConcealer());
    slots_.reset(new (std::nothrow) std::array<Slot, kSlots>());
    ok_ = decoder_ && concealer_ && concealer_->ok() && slots_;
}

JitterBuffer::~JitterBuffer() = default;

int64_t JitterBuffer::now_rtp(int64_t us) const {
    /* In two parts, so a large clock value cannot overflow. */
    return us / 1000000 * rtp_rate_ + us % 1000000 * rtp_rate_ / 1000000;
}

void JitterBuffer::put(const Packet &p) {
    if (!ok_)
        return;
    if (!p.payload || p.len == 0 || p.len > kMaxPayload) {
        ++counters_.invalid;
        return;
    }
    if (!have_stream_ || p.ssrc != ssrc_) {
        restart(p);
        return;
    }
    int64_t seq = top_seq_ + static_cast<int16_t>(p.seq - static_cast<uint16_t>(top_seq_));
    int64_t dseq = seq - top_seq_;
    if (dseq <= 0 && -dseq < 64 && ((seen_ >> -dseq) & 1)) {
        ++counters_.duplicates;
        return;
    }
    int64_t ts = last_ts_ + static_cast<int32_t>(p.timestamp - static_cast<uint32_t>(last_ts_));
    int64_t transit = now_rtp(p.arrival_us) - ts;
    int64_t rel = transit - transit_min_;
    if (dseq > kMaxDropout || rel < -ms_to_ticks(kAheadJumpMs, rtp_rate_)) {
        restart(p);
        return;
    }
    if (rel > ms_to_ticks(kMaxDelayMs, rtp_rate_)) {
        /* Old packets held up somewhere are only dropped; new ones that
         * keep coming this late mean the timestamps went back. Half a
         * second of nothing else means that too, whatever the numbers. */
        ++counters_.late;
        ++far_late_run_;
        if ((dseq > 0 && far_late_run_ >= kFarLateRestart) || far_late_run_ >= kStuckRestart)
            restart(p);
        return;
    }
    far_late_run_ = 0;

    if (dseq > 0) {
        seen_ = dseq < 64 ? (seen_ << dseq) | 1 : 1;
        top_seq_ = seq;
        last_ts_ = ts;
    } else if (-dseq < 64) {
        seen_ |= uint64_t{1} << -dseq;
    }
    /* Late packets count too: they are what makes the delay grow. */
    note_transit(transit);
    if (ts + static_cast<int64_t>(p.len) <= play_ts_) {
        ++counters_.late;
        return;
    }
    store(p, seq, ts);
}

void JitterBuffer::restart(const Packet &p) {
    if (have_stream_)
        ++counters_.restarts;
    for (Slot &s : *slots_)
        s.used = false;
    have_stream_ = true;
    ssrc_ = p.ssrc;
    top_seq_ = p.seq;
    last_ts_ = p.timestamp;
    seen_ = 1;
    far_late_run_ = 0;
    transit_count_ = 0;
    transit_next_ = 0;
    note_transit(now_rtp(p.arrival_us) - last_ts_);
    /* Audio still decoded from the old stream is dropped; when something was
     * playing, the time until the new stream starts is concealed, so it
     * fades out instead of stopping hard. */
    decoded_len_ = decoded_pos_ = 0;
    started_ = true;
    play_ts_ = last_ts_ - ms_to_ticks(kStartDelayMs, rtp_rate_);
    adjust_wait_ = 0;
    store(p, top_seq_, last_ts_);
}

void JitterBuffer::store(const Packet &p, int64_t seq, int64_t ts) {
    Slot &s = (*slots_)[static_cast<size_t>(((seq % kSlots) + kSlots) % kSlots)];
    if (s.used && s.seq >= seq) {
        /* Either the same packet (beyond the duplicate window) or one far
         * newer that already took the place: keep what is there. */
        ++(s.seq == seq ? counters_.duplicates : counters_.late);
        return;
    }
    if (s.used)
        ++counters_.late; /* a packet never played, 64 packets behind */
    s.used = true;
    s.seq = seq;
    s.ts = ts;
    /* All three codecs carry 64 kbit/s on an 8000 Hz RTP clock: each byte
     * covers one RTP tick (one G.711 sample, two G.722 samples). */
    s.span = static_cast<uint32_t>(p.len);
    s.len = static_cast<uint16_t>(p.len);
    std::memcpy(s.data.data(), p.payload, p.len);
}

void JitterBuffer::note_transit(int64_t transit) {
    transit_[transit_next_] = transit;
    transit_next_ = (transit_next_ + 1) % kTransitWindow;
    transit_count_ = std::min(transit_count_ + 1, kTransitWindow);
    /* The jitter is the spread from the fastest packet to the slowest but
     * one: a single stray packet is left to concealment instead of adding
     * its whole lateness to the delay. */
    int64_t lo = transit_[0], hi = INT64_MIN, hi2 = INT64_MIN;
    for (size_t i = 0; i < transit_count_; ++i) {
        int64_t t = transit_[i];
        lo = std::min(lo, t);
        if (t > hi) {
            hi2 = hi;
            hi = t;
        } else if (t > hi2) {
            hi2 = t;
        }
    }
    transit_min_ = lo;
    spread_ = transit_count_ > 1 ? hi2 - lo : 0;
}

JitterBuffer::Slot *JitterBuffer::find_covering(int64_t ts) {
    for (Slot &s : *slots_)
        if (s.used && s.ts <= ts && ts < s.ts + s.span)
            return &s;
    return nullptr;
}

int64_t JitterBuffer::next_start_after(int64_t ts) const {
    int64_t best = INT64_MAX;
    for (const Slot &s : *slots_)
        if (s.used && s.ts > ts)
            best = std::min(best, s.ts);
    return best;
}

void JitterBuffer::release_played() {
    for (Slot &s : *slots_)
        if (s.used && s.ts + s.span <= play_ts_)
            s.used = false;
}

/* Writes one frame from the playing position on: decoded audio first, then
 * the packets in timestamp order, concealment where one is missing. */
void JitterBuffer::fill(int16_t *out, bool &concealed, bool &real) {
    release_played();
    size_t produced = 0;
    const size_t fs = frame_samples_;
    /* Each round writes samples or decodes a packet, whose span is at least
     * one tick; the bound only guards against a mistake here. */
    for (unsigned round = 0; produced < fs && round < 4 * fs; ++round) {
        if (decoded_pos_ < decoded_len_) {
            size_t n = std::min(fs - produced, decoded_len_ - decoded_pos_);
            std::copy_n(decoded_.data() + decoded_pos_, n, out + produced);
            decoded_pos_ += n;
            produced += n;
            real = true;
            continue;
        }
        if (Slot *s = find_covering(play_ts_)) {
            size_t got = decoder_->decode(s->data.data(), s->len, decoded_.data(), decoded_.size());
            size_t skip = static_cast<size_t>(play_ts_ - s->ts) * ratio_;
            s->used = false;
            play_ts_ = s->ts + s->span;
            decoded_len_ = got;
            decoded_pos_ = std::min(skip, got);
            if (got > decoded_pos_) {
                concealer_->received(decoded_.data() + decoded_pos_, got - decoded_pos_);
                played_audio_ = true;
            }
            continue;
        }
        /* Nothing for this moment: fill up to the next packet or the end of
         * the frame, whichever comes first. */
        int64_t need_rtp = static_cast<int64_t>((fs - produced + ratio_ - 1) / ratio_);
        int64_t next = next_start_after(play_ts_);
        int64_t n_rtp = next == INT64_MAX ? need_rtp : std::min(need_rtp, next - play_ts_);
        size_t n = std::min(fs - produced, static_cast<size_t>(n_rtp) * ratio_);
        if (played_audio_) {
            concealer_->fill(out + produced, n);
            concealed = true;
        } else {
            std::fill_n(out + produced, n, int16_t{0});
        }
        produced += n;
        play_ts_ += n_rtp;
    }
    std::fill(out + produced, out + fs, int16_t{0});
}

void JitterBuffer::update_delay(int64_t now_us) {
    int64_t delay = now_rtp(now_us) - play_ts_ - transit_min_;
    int64_t target =
        std::clamp(spread_ + ms_to_ticks(kMarginMs, rtp_rate_), ms_to_ticks(kMinDelayMs, rtp_rate_),
                   ms_to_ticks(kMaxDelayMs, rtp_rate_));
    counters_.delay_ms =
        static_cast<unsigned>(std::clamp<int64_t>(delay * 1000 / rtp_rate_, 0, 100000));
    counters_.target_ms = static_cast<unsigned>(target * 1000 / rtp_rate_);
}

void JitterBuffer::get(int64_t now_us, int16_t *out) {
    const size_t fs = frame_samples_;
    /* Nothing was played for longer than the longest delay (the call was on
     * hold): where the buffer plays and what it holds are stale, and the far
     * end's timestamps will have moved on by the pause. The next packet
     * starts the buffer afresh instead of waiting for the old playing
     * position to catch up with it. */
    if (last_get_us_ >= 0 && now_us - last_get_us_ > int64_t{kMaxDelayMs} * 1000) {
        for (Slot &s : *slots_)
            s.used = false;
        have_stream_ = false;
        started_ = false;
        decoded_len_ = decoded_pos_ = 0;
    }
    last_get_us_ = now_us;
    if (!ok_ || !started_) {
        std::fill_n(out, fs, int16_t{0});
        if (ok_)
            ++counters_.silent;
        return;
    }
    update_delay(now_us);
    const int delay = static_cast<int>(counters_.delay_ms);
    const int target = static_cast<int>(counters_.target_ms);
    const bool low = delay < target;
    const bool high = delay > target + kAboveMs;
    adjust_wait_ = (low || high) ? adjust_wait_ + 1 : 0;
    const bool quiet = last_energy_ < kQuietEnergy;

    if (low && (quiet || adjust_wait_ >= kInsertPatience)) {
        /* One frame more in the buffer: play a made-up frame and leave the
         * playing position where it is. */
        if (played_audio_)
            concealer_->fill(out, fs);
        else
            std::fill_n(out, fs, int16_t{0});
        ++counters_.stretched;
        adjust_wait_ = 0;
        last_energy_ = mean_square(out, fs);
        return;
    }

    bool concealed = false, real = false;
    fill(out, concealed, real);
    if (high && (quiet || adjust_wait_ >= kDropPatience || delay > int{kMaxDelayMs})) {
        /* One frame less: play the next two frames as one, the first fading
         * out while the second fades in, so nothing is cut hard. */
        fill(spare_.data(), concealed, real);
        for (size_t i = 0; i < fs; ++i) {
            double w = static_cast<double>(i) / static_cast<double>(fs);
            out[i] = saturate(out[i] * (1 - w) + spare_[i] * w);
        }
        ++counters_.shrunk;
        adjust_wait_ = 0;
    }
    if (concealed)
        ++counters_.concealed;
    else if (real)
        ++counters_.played;
    else
        ++counters_.silent;
    last_energy_ = mean_square(out, fs);
}

} // namespace zorv
