/* The echo canceller on the sound device's path (speexdsp): it removes from
 * each captured frame what the loudspeaker played of the bridge's frames,
 * with an adaptive filter as long as the configured tail. All memory is
 * taken when it is created; process never allocates. */
#ifndef ZORV_STACK_ECHO_CANCELLER_H
#define ZORV_STACK_ECHO_CANCELLER_H

#include <cstdint>

namespace zorv {

class EchoCanceller {
  public:
    /* frame: samples per frame at `rate`; tail_ms: how long an echo may be.
     * Check ok() afterwards. */
    EchoCanceller(unsigned frame, unsigned rate, unsigned tail_ms);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller &) = delete;
    EchoCanceller &operator=(const EchoCanceller &) = delete;

    bool ok() const { return state_ != nullptr; }

    /* captured and played are one frame each: the microphone's frame and
     * the frame the loudspeaker played at the same time. out may be
     * captured. */
    void process(const int16_t *captured, const int16_t *played, int16_t *out);

  private:
    struct State;
    unsigned frame_;
    State *state_ = nullptr;
};

} // namespace zorv

#endif
