/* One direction of SRTP for one stream, on libsrtp2: our key protects what
 * we send, the far end's key checks and decrypts what arrives (replays and
 * forged packets are refused). Protect and unprotect work in place; a packet
 * buffer needs kSrtpTrailerRoom bytes after the packet for the tag. */
#ifndef ZORV_STACK_SRTP_CONTEXT_H
#define ZORV_STACK_SRTP_CONTEXT_H

#include "media/sdp_crypto.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zorv {

/* Room an outgoing RTP or RTCP packet may grow by. */
constexpr size_t kSrtpTrailerRoom = 144 + 4;

/* Starts libsrtp2 (its self-tests take a few milliseconds, many times that
 * under a sanitizer) on a thread of its own, so that neither the stack's
 * start nor the first call waits for it. A context created meanwhile waits
 * for the start to finish. Once per process; later calls do nothing. */
void srtp_start_early();

class SrtpContext {
  public:
    enum class Direction { Outbound, Inbound };

    /* Null when libsrtp2 refuses the key or has no memory. */
    static std::unique_ptr<SrtpContext> create(SrtpSuite suite, const uint8_t key[kSrtpKeyLen],
                                               Direction dir);
    ~SrtpContext();
    SrtpContext(const SrtpContext &) = delete;
    SrtpContext &operator=(const SrtpContext &) = delete;

    /* In place: *len is the packet's length before and after; the buffer
     * has `size` bytes. False when the packet is refused. */
    bool protect_rtp(uint8_t *buf, size_t *len, size_t size);
    bool unprotect_rtp(uint8_t *buf, size_t *len);
    bool protect_rtcp(uint8_t *buf, size_t *len, size_t size);
    bool unprotect_rtcp(uint8_t *buf, size_t *len);

  private:
    SrtpContext() = default;
    void *session_ = nullptr; /* srtp_t */
    std::mutex mutex_;        /* the audio stream and the DTMF sender may share one */
};

} // namespace zorv

#endif
