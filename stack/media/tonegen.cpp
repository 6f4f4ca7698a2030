/* The tone generator: a list of tones, each `on_msec` of one or two sines
 * then `off_msec` of silence, optionally looping. The volume is the peak
 * amplitude (0 means 12288); two frequencies are averaged so the peak stays
 * the same. With a silent gap after a tone, its start fades in over 1 ms and
 * its end fades out over 2 ms, so the cadence does not click. A stopped or
 * finished generator gives silence. */
#include "media/tonegen.h"

#include "core.h"
#include "media/port.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace zorv {
namespace {

constexpr int kDefaultVolume = 12288;
constexpr unsigned kFadeInMs = 1;
constexpr unsigned kFadeOutMs = 2;
constexpr unsigned kMaxTones = 32;

class ToneGen : public stack_port {
  public:
    using stack_port::stack_port;

    /* Appends to the tones still to play, as pjsua's generator does; a
     * finished list starts again with the new tones. */
    bool play(const stack_tone_desc *tones, unsigned count, bool loop) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tones_.size() + count > kMaxTones)
            return false;
        if (index_ >= tones_.size()) {
            tones_.clear();
            restart();
        }
        tones_.insert(tones_.end(), tones, tones + count);
        loop_ = loop;
        return true;
    }
    void rewind() {
        std::lock_guard<std::mutex> lock(mutex_);
        restart();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        tones_.clear();
        restart();
    }

    void read_mono(int16_t *out, unsigned count, unsigned rate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned i = 0; i < count; ++i)
            out[i] = next_sample(rate);
    }

    /* Only read while connected: an unconnected generator stands still. */
    bool ticks_unconnected() const override { return false; }

    /* A frame in the generator's own format. */
    void get_frame(int16_t *out) {
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned ch = channel_count ? channel_count : 1;
        for (unsigned i = 0; i < samples_per_frame / ch; ++i) {
            int16_t s = next_sample(clock_rate);
            for (unsigned c = 0; c < ch; ++c)
                out[i * ch + c] = s;
        }
    }

  private:
    void restart() {
        index_ = 0;
        pos_ = 0;
    }

    /* The sample at the current position, then one step on. Time is counted
     * in samples of `rate` so frequency and cadence stay exact. */
    int16_t next_sample(unsigned rate) {
        if (rate != rate_) {
            /* Keep the position in time when the rate changes. */
            pos_ = rate_ ? pos_ * rate / rate_ : 0;
            rate_ = rate;
        }
        /* Skip finished tones; a looping list whose tones are all empty
         * would skip forever, so give up after one round. */
        for (size_t steps = 0; index_ < tones_.size(); ++steps) {
            const stack_tone_desc &t = tones_[index_];
            if (pos_ < samples_of(t.on_msec) + samples_of(t.off_msec))
                break;
            if (steps > tones_.size())
                return 0;
            pos_ = 0;
            if (++index_ == tones_.size() && loop_)
                index_ = 0;
        }
        if (index_ >= tones_.size())
            return 0;

        const stack_tone_desc &t = tones_[index_];
        uint64_t on = samples_of(t.on_msec);
        uint64_t n = pos_++;
        if (n >= on)
            return 0;

        double volume = t.volume > 0 ? t.volume : kDefaultVolume;
        double phase = 2.0 * M_PI * static_cast<double>(n) / rate_;
        double v = std::sin(phase * t.freq1);
        if (t.freq2 != 0)
            v = (v + std::sin(phase * t.freq2)) / 2.0;
        v *= volume;
        if (t.off_msec > 0) {
            uint64_t fade_in = samples_of(kFadeInMs);
            uint64_t fade_out = samples_of(kFadeOutMs);
            if (n < fade_in)
                v *= static_cast<double>(n) / fade_in;
            else if (on - n <= fade_out)
                v *= static_cast<double>(on - n - 1) / fade_out;
        }
        return static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
    }

    uint64_t samples_of(unsigned ms) const {
        return ms > 0 && ms <= 32767 ? static_cast<uint64_t>(ms) * rate_ / 1000 : 0;
    }

    std::mutex mutex_;
    std::vector<stack_tone_desc> tones_;
    bool loop_ = false;
    size_t index_ = 0;
    uint64_t pos_ = 0; /* samples into the current tone */
    unsigned rate_ = 0;
};

/* Generators belong to the stack and go with stack_destroy. */
std::vector<std::unique_ptr<ToneGen>> g_tonegens;

ToneGen *find(stack_port *port) {
    for (auto &t : g_tonegens)
        if (t.get() == port)
            return t.get();
    return nullptr;
}

} // namespace

stack_status tonegen_get_frame(stack_port *port, int16_t *out) {
    ToneGen *t = find(port);
    if (!t || !out)
        return STACK_EINVAL;
    t->get_frame(out);
    return STACK_SUCCESS;
}

void tonegen_destroy_all() {
    g_tonegens.clear();
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_tonegen_create(const char *name, unsigned clock_rate, unsigned channel_count,
                                  unsigned samples_per_frame, unsigned bits_per_sample,
                                  unsigned options, stack_port **port) {
    (void)options;
    if (!port)
        return STACK_EINVAL;
    *port = nullptr;
    if (!stack_exists())
        return STACK_EINVALIDOP;
    if (clock_rate < 8000 || clock_rate > 192000 || channel_count < 1 || channel_count > 2 ||
        samples_per_frame == 0 || samples_per_frame % channel_count != 0 || bits_per_sample != 16)
        return STACK_EINVAL;
    std::unique_ptr<ToneGen> t(new (std::nothrow) ToneGen(name ? name : "tonegen", clock_rate,
                                                          channel_count, samples_per_frame));
    if (!t)
        return STACK_ENOMEM;
    *port = t.get();
    g_tonegens.push_back(std::move(t));
    return STACK_SUCCESS;
}

stack_status stack_tonegen_play(stack_port *port, unsigned count, const stack_tone_desc tones[],
                                unsigned options) {
    ToneGen *t = find(port);
    if (!t || (count > 0 && !tones))
        return STACK_EINVAL;
    if (!t->play(tones, count, (options & STACK_TONEGEN_LOOP) != 0))
        return STACK_ETOOMANY;
    return STACK_SUCCESS;
}

stack_status stack_tonegen_rewind(stack_port *port) {
    ToneGen *t = find(port);
    if (!t)
        return STACK_EINVAL;
    t->rewind();
    return STACK_SUCCESS;
}

stack_status stack_tonegen_stop(stack_port *port) {
    ToneGen *t = find(port);
    if (!t)
        return STACK_EINVAL;
    t->stop();
    return STACK_SUCCESS;
}
}
