/* DTMF digits as RFC 4733 telephone events, the way the far end expects them
 * from us: each digit lasts 200 ms, one packet per 20 ms frame with the
 * growing duration, then the end packet three times; digits go one after
 * another from a queue. The call thread queues digits; the stream's bridge
 * tick asks for the next event payload each frame and sends it in place of
 * the audio packet, with the stream's SSRC and sequence numbers. */
#ifndef ZORV_STACK_DTMF_SENDER_H
#define ZORV_STACK_DTMF_SENDER_H

#include "stack.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zorv {

/* The RFC 4733 event code of a digit (0-9, *, #, A-D, either case), or -1. */
int dtmf_event_code(char digit);

class DtmfSender {
  public:
    static constexpr unsigned kDigitMs = 200;
    static constexpr unsigned kPacketMs = 20;
    static constexpr unsigned kEndRepeats = 3;
    static constexpr uint8_t kVolume = 10;
    static constexpr size_t kMaxQueued = 256;
    static constexpr size_t kPayloadLen = 4;

    /* One packet of an event. */
    struct Packet {
        std::array<uint8_t, kPayloadLen> payload{};
        bool marker = false;   /* the first packet of an event */
        uint32_t event_ts = 0; /* the audio timestamp when the event started */
    };

    /* Call thread: queues the digits (checked by the caller). STACK_ETOOMANY
     * when the queue would grow beyond kMaxQueued. */
    stack_status queue(const char *digits);
    /* Call thread: drops what is queued (the stream stopped). The event
     * being sent, if any, ends on the tick side. */
    void clear();

    /* Tick thread: the packet for this frame, or false when no event runs
     * (then the frame carries audio). audio_ts is the frame's timestamp,
     * step its length on the event clock (rate * 20 ms). Never waits for the
     * call thread: a queue it cannot look at now is looked at next frame. */
    bool next(uint32_t audio_ts, unsigned step, Packet *out);

  private:
    /* Shared with the call thread under mutex_. */
    std::mutex mutex_;
    std::array<int8_t, kMaxQueued> queue_{};
    size_t head_ = 0; /* next to send */
    size_t count_ = 0;

    /* Tick thread only. */
    int current_ = -1;      /* the event being sent, -1 none */
    unsigned sent_ = 0;     /* packets of the current event, end packets included */
    uint32_t event_ts_ = 0; /* timestamp the current event started */
};

} // namespace zorv

#endif
