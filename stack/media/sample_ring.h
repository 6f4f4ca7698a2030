/* A ring of 16-bit samples between exactly one writer thread and one reader
 * thread, without locks: the sound device's callback and the media clock
 * thread hand audio to each other through two of these. The storage is
 * allocated once, before either side runs; write and read never allocate or
 * block. */
#ifndef ZORV_STACK_SAMPLE_RING_H
#define ZORV_STACK_SAMPLE_RING_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv {

class SampleRing {
  public:
    /* Room for at least `capacity` samples. */
    explicit SampleRing(size_t capacity) {
        size_t n = 1;
        while (n < capacity)
            n <<= 1;
        buf_.assign(n, 0);
        mask_ = n - 1;
    }
    SampleRing(const SampleRing &) = delete;
    SampleRing &operator=(const SampleRing &) = delete;

    size_t capacity() const { return buf_.size(); }

    /* Samples waiting to be read. Exact for the reader, a lower bound of the
     * room for the writer. */
    size_t fill() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }

    /* Writer side: appends up to n samples, returns how many fitted. */
    size_t write(const int16_t *in, size_t n) {
        size_t w = write_.load(std::memory_order_relaxed);
        size_t r = read_.load(std::memory_order_acquire);
        n = std::min(n, buf_.size() - (w - r));
        for (size_t i = 0; i < n; ++i)
            buf_[(w + i) & mask_] = in[i];
        write_.store(w + n, std::memory_order_release);
        return n;
    }

    /* Reader side: takes up to n samples, returns how many there were. */
    size_t read(int16_t *out, size_t n) {
        size_t r = read_.load(std::memory_order_relaxed);
        size_t w = write_.load(std::memory_order_acquire);
        n = std::min(n, w - r);
        for (size_t i = 0; i < n; ++i)
            out[i] = buf_[(r + i) & mask_];
        read_.store(r + n, std::memory_order_release);
        return n;
    }

  private:
    std::vector<int16_t> buf_;
    size_t mask_ = 0;
    /* Running counts of samples written and read; their difference is the
     * fill. Each is stored by one side only. */
    std::atomic<size_t> write_{0};
    std::atomic<size_t> read_{0};
};

} // namespace zorv

#endif
