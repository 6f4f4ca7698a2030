/* Echo cancellation with speexdsp's multi-delay filter, followed by its
 * preprocessor's residual echo suppression (the filter alone leaves a
 * clearly audible echo). */
#include "media/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <new>
#include <vector>

namespace zorv {

struct EchoCanceller::State {
    SpeexEchoState *echo = nullptr;
    SpeexPreprocessState *pre = nullptr;
    std::vector<int16_t> tmp;
};

EchoCanceller::EchoCanceller(unsigned frame, unsigned rate, unsigned tail_ms) : frame_(frame) {
    if (frame == 0 || rate == 0 || tail_ms == 0)
        return;
    int tail = static_cast<int>(rate * tail_ms / 1000);
    SpeexEchoState *echo = speex_echo_state_init(static_cast<int>(frame), tail);
    if (!echo)
        return;
    int r = static_cast<int>(rate);
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    SpeexPreprocessState *pre = speex_preprocess_state_init(static_cast<int>(frame), r);
    if (!pre) {
        speex_echo_state_destroy(echo);
        return;
    }
    /* Only the echo suppression: no noise suppression, gain control or
     * voice detection (off by default) changes the caller's voice. */
    int off = 0;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    state_ = new (std::nothrow) State{echo, pre, {}};
    if (!state_) {
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
        return;
    }
    state_->tmp.assign(frame, 0);
}

EchoCanceller::~EchoCanceller() {
    if (!state_)
        return;
    speex_preprocess_state_destroy(state_->pre);
    speex_echo_state_destroy(state_->echo);
    delete state_;
}

void EchoCanceller::process(const int16_t *captured, const int16_t *played, int16_t *out) {
    if (!state_) {
        if (out != captured)
            std::copy(captured, captured + frame_, out);
        return;
    }
    int16_t *tmp = state_->tmp.data();
    speex_echo_cancellation(state_->echo, captured, played, tmp);
    speex_preprocess_run(state_->pre, tmp);
    std::copy(tmp, tmp + frame_, out);
}

} // namespace zorv
