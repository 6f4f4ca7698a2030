/* Sample rate conversion of mono 16-bit audio between the bridge's rate and a
 * sound device's rate (speexdsp). All memory is taken when it is created;
 * process never allocates, so it may run on a media thread. */
#ifndef ZORV_STACK_RESAMPLER_H
#define ZORV_STACK_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorv {

class Resampler {
  public:
    /* A converter from in_rate to out_rate; check ok() afterwards. Equal
     * rates copy the samples through. */
    Resampler(unsigned in_rate, unsigned out_rate);
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    bool ok() const { return passthrough_ || state_ != nullptr; }
    unsigned in_rate() const { return in_rate_; }
    unsigned out_rate() const { return out_rate_; }

    /* Converts all n input samples; writes at most out_room samples and
     * returns how many it wrote. The count per call may differ by one from
     * the exact ratio: the converter keeps the fraction for the next call. */
    size_t process(const int16_t *in, size_t n, int16_t *out, size_t out_room);

    /* The most output samples that n input samples can give. */
    size_t max_out(size_t n) const;

  private:
    struct State;
    unsigned in_rate_;
    unsigned out_rate_;
    bool passthrough_;
    State *state_ = nullptr;
};

} // namespace zorv

#endif
