/* RFC 4733 telephone events, one packet per frame from a queue. */
#include "media/dtmf_sender.h"

#include <cstring>

namespace zorv {

// Example: '7' gives 7, 'b' gives 13, and any other character gives -1.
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

stack_status DtmfSender::queue(const char *digits) {
    size_t n = strlen(digits);
    std::lock_guard<std::mutex> lock(mutex_);
    // A string that does not fit is refused whole, and nothing of it is queued. For example, 250
    // queued plus 10 more exceeds 256.
    if (count_ + n > kMaxQueued)
        return STACK_ETOOMANY;
    for (size_t i = 0; i < n; ++i)
        queue_[(head_ + count_ + i) % kMaxQueued] = static_cast<int8_t>(dtmf_event_code(digits[i]));
    count_ += n;
    return STACK_SUCCESS;
}

void DtmfSender::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // head_ is left as is; with count_ 0 the queue reads as empty.
    count_ = 0;
}

/* The digit's running packets with the duration so far, then its end
 * packets; the next digit starts on the frame after. */
bool DtmfSender::next(uint32_t audio_ts, unsigned step, Packet *out) {
    // 200 / 20 = 10 running packets per digit.
    const unsigned running = kDigitMs / kPacketMs;
    if (current_ < 0) {
        // A busy lock returns false this frame, so the frame carries audio.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || count_ == 0)
            return false;
        current_ = queue_[head_];
        head_ = (head_ + 1) % kMaxQueued;
        --count_;
        sent_ = 0;
        event_ts_ = audio_ts;
    }
    ++sent_;
    // Packets 1 to 10 are running packets; packets 11 to 13 are end packets. With step 160,
    // durations go 160, 320, up to 1600, and the end packets repeat 1600.
    bool end = sent_ > running;
    unsigned duration = (end ? running : sent_) * step;
    // The duration field is 16 bits wide.
    if (duration > 0xffff)
        duration = 0xffff;
    // The payload is the event code, then the end bit (0x80) ORed with the volume, then the
    // duration high byte first.
    out->payload = {static_cast<uint8_t>(current_),
                    static_cast<uint8_t>((end ? 0x80 : 0) | kVolume),
                    static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xff)};
    out->marker = sent_ == 1;
    out->event_ts = event_ts_;
    // After 10 + 3 packets the digit is done, and the next call takes the next queued digit.
    if (sent_ >= running + kEndRepeats)
        current_ = -1;
    return true;
}

} // namespace zorv
