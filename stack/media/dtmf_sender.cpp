/* RFC 4733 telephone events, sent from a queue on a 20 ms timer. */
#include "media/dtmf_sender.h"

#include "log.h"

#include <array>
#include <cstring>

namespace zorv {
namespace {

constexpr const char *kSender = "dtmf";

} // namespace

int dtmf_event_code(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    switch (digit) {
    case '*':
        return 10;
    case '#':
        return 11;
    case 'A':
    case 'a':
        return 12;
    case 'B':
    case 'b':
        return 13;
    case 'C':
    case 'c':
        return 14;
    case 'D':
    case 'd':
        return 15;
    default:
        return -1;
    }
}

DtmfSender::DtmfSender() {
    tmr_init(&tmr_);
    sa_init(&dst_, AF_INET);
    ts_ = rand_u32();
}

DtmfSender::~DtmfSender() {
    tmr_cancel(&tmr_);
}

void DtmfSender::set_target(struct rtp_sock *rtp, const struct sa &dst, uint8_t pt, unsigned rate,
                            SrtpContext *srtp) {
    rtp_ = rtp;
    dst_ = dst;
    pt_ = pt;
    rate_ = rate ? rate : 8000;
    srtp_ = srtp;
    if (!rtp_ || !srtp_)
        stop();
}

stack_status DtmfSender::queue(const char *digits) {
    if (!rtp_ || !srtp_)
        return STACK_EINVALIDOP;
    size_t n = strlen(digits);
    if (queue_.size() + n > kMaxQueued)
        return STACK_ETOOMANY;
    for (size_t i = 0; i < n; ++i)
        queue_.push_back(dtmf_event_code(digits[i]));
    if (!tmr_isrunning(&tmr_))
        tmr_start(&tmr_, 0, tick_handler, this);
    return STACK_SUCCESS;
}

void DtmfSender::stop() {
    tmr_cancel(&tmr_);
    queue_.clear();
    current_ = -1;
    sent_ = 0;
}

void DtmfSender::tick_handler(void *arg) {
    static_cast<DtmfSender *>(arg)->tick();
}

/* One packet per tick: the digit's running packets with the duration so
 * far, then its end packets; the next digit starts on the tick after. */
void DtmfSender::tick() {
    const unsigned step = rate_ * kPacketMs / 1000;
    const unsigned running = kDigitMs / kPacketMs;
    if (current_ < 0) {
        if (queue_.empty())
            return;
        current_ = queue_.front();
        queue_.pop_front();
        sent_ = 0;
        event_ts_ = ts_;
    }
    ++sent_;
    if (sent_ <= running) {
        send(sent_ == 1, false, static_cast<uint16_t>(sent_ * step));
    } else {
        send(false, true, static_cast<uint16_t>(running * step));
        if (sent_ >= running + kEndRepeats)
            current_ = -1;
    }
    ts_ += step;
    if (busy())
        tmr_start(&tmr_, kPacketMs, tick_handler, this);
}

void DtmfSender::send(bool marker, bool end, uint16_t duration) {
    if (!rtp_ || !srtp_)
        return;
    struct mbuf *mb = mbuf_alloc(RTP_HEADER_SIZE + 4 + kSrtpTrailerRoom);
    if (!mb)
        return;
    int err = rtp_encode(rtp_, false, marker, pt_, event_ts_, mb);
    std::array<uint8_t, 4> payload = {
        static_cast<uint8_t>(current_), static_cast<uint8_t>((end ? 0x80 : 0) | kVolume),
        static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xff)};
    err |= mbuf_write_mem(mb, payload.data(), payload.size());
    if (!err)
        err = mbuf_fill(mb, 0, kSrtpTrailerRoom);
    size_t len = RTP_HEADER_SIZE + payload.size();
    if (!err && !srtp_->protect_rtp(mb->buf, &len, mb->size))
        err = EPROTO;
    if (!err) {
        mb->pos = 0;
        mb->end = len;
        err = udp_send(static_cast<struct udp_sock *>(rtp_sock(rtp_)), &dst_, mb);
    }
    if (err)
        stack_log(4, kSender, "Telephone event not sent: %s", strerror(err));
    mem_deref(mb);
}

} // namespace zorv
