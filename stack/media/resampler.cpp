/* Sample rate conversion with the speexdsp resampler. */
#include "media/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <new>

namespace zorv {

/* Quality 5 of 10: speexdsp's default for voice, well below a millisecond of
 * work per 20 ms frame. */
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_VOIP + 2;

struct Resampler::State {
    SpeexResamplerState *st = nullptr;
};

Resampler::Resampler(unsigned in_rate, unsigned out_rate)
    : in_rate_(in_rate), out_rate_(out_rate), passthrough_(in_rate == out_rate) {
    if (passthrough_ || in_rate == 0 || out_rate == 0)
        return;
    int err = 0;
    SpeexResamplerState *st = speex_resampler_init(1, in_rate, out_rate, kQuality, &err);
    if (!st || err != RESAMPLER_ERR_SUCCESS)
        return;
    /* Without this the first output samples are the filter's zero history:
     * skip them so a tone starts where it starts. */
    speex_resampler_skip_zeros(st);
    state_ = new (std::nothrow) State{st};
    if (!state_)
        speex_resampler_destroy(st);
}

Resampler::~Resampler() {
    if (state_) {
        speex_resampler_destroy(state_->st);
        delete state_;
    }
}

size_t Resampler::max_out(size_t n) const {
    if (passthrough_)
        return n;
    return n * out_rate_ / in_rate_ + 2;
}

size_t Resampler::process(const int16_t *in, size_t n, int16_t *out, size_t out_room) {
    if (passthrough_) {
        size_t k = std::min(n, out_room);
        std::copy(in, in + k, out);
        return k;
    }
    if (!state_)
        return 0;
    spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(out_room);
    speex_resampler_process_int(state_->st, 0, in, &in_len, out, &out_len);
    return out_len;
}

} // namespace zorv
