/* DTMF digits as RFC 4733 telephone events in a call's RTP stream, the way
 * the far end expects them from us: each digit lasts 200 ms, one packet per
 * 20 ms with the growing duration, then the end packet three times; digits
 * go one after another from a queue. A libre timer on the stack's thread
 * runs only while digits are pending, so an idle call never wakes up.
 * Packets are SRTP-protected with our key and leave from the stream's RTP
 * socket, sharing its sequence numbers and SSRC. */
#ifndef ZORV_STACK_DTMF_SENDER_H
#define ZORV_STACK_DTMF_SENDER_H

#include "media/srtp_context.h"
#include "stack.h"

#include <re.h>

#include <cstdint>
#include <deque>
#include <string>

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

    DtmfSender();
    ~DtmfSender();
    DtmfSender(const DtmfSender &) = delete;
    DtmfSender &operator=(const DtmfSender &) = delete;

    /* Where the events go: the socket, the far end's RTP address, its
     * telephone-event payload type and clock rate, and our SRTP context
     * (none of them owned). A null socket or context stops sending and drops
     * what is queued. */
    void set_target(struct rtp_sock *rtp, const struct sa &dst, uint8_t pt, unsigned rate,
                    SrtpContext *srtp);

    /* Queues the digits (checked by the caller). STACK_ETOOMANY when the
     * queue would grow beyond kMaxQueued. */
    stack_status queue(const char *digits);
    bool busy() const { return current_ >= 0 || !queue_.empty(); }

  private:
    static void tick_handler(void *arg);
    void tick();
    void send(bool marker, bool end, uint16_t duration);
    void stop();

    struct tmr tmr_;
    struct rtp_sock *rtp_ = nullptr;
    struct sa dst_;
    uint8_t pt_ = 101;
    unsigned rate_ = 8000;
    SrtpContext *srtp_ = nullptr;

    std::deque<int> queue_; /* event codes */
    int current_ = -1;      /* the event being sent, -1 none */
    unsigned sent_ = 0;     /* packets of the current event, end packets included */
    uint32_t ts_ = 0;       /* RTP time now */
    uint32_t event_ts_ = 0; /* RTP time the current event started */
};

} // namespace zorv

#endif
