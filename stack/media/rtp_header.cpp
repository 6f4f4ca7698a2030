/* The RTP header, read strictly and written plainly (see rtp_header.h). */
#include "media/rtp_header.h"

#include "media/byte_order.h"

namespace zorv {

// Each check compares a computed end offset against len before reading there, so a short or lying
// packet is refused before any byte beyond it is touched.
bool rtp_header_read(const uint8_t *buf, size_t len, bool padding, RtpHeader *out) {
    if (!buf || !out || len < kRtpHeaderSize)
        return false;
    if ((buf[0] >> 6) != 2)
        return false;
    // The low four bits are the CSRC count, four bytes each; a first byte of 0x82 gives 12 + 8 =
    // 20 header bytes before any extension.
    size_t header = kRtpHeaderSize + 4u * (buf[0] & 0x0f);
    if (header > len)
        return false;
    if (buf[0] & 0x10) {
        /* The extension: 16 bits of profile, 16 bits of length in words. */
        if (header + 4 > len)
            return false;
        size_t words = get16(buf + header + 2);
        // The extension length counts 32-bit words after its own 4 bytes, so a length of 2 moves
        // the end of the header by 12.
        header += 4 + 4 * words;
        if (header > len)
            return false;
    }
    size_t end = len;
    if (padding && (buf[0] & 0x20)) {
        size_t pad = buf[len - 1];
        // The padding count includes the count byte itself, so 0 cannot be valid; a count reaching
        // into the header would make payload_len negative.
        if (pad == 0 || header + pad > len)
            return false;
        end -= pad;
    }
    out->marker = (buf[1] & 0x80) != 0;
    out->pt = buf[1] & 0x7f;
    out->seq = get16(buf + 2);
    out->ts = get32(buf + 4);
    out->ssrc = get32(buf + 8);
    out->header_len = header;
    out->payload_len = end - header;
    return true;
}

size_t rtp_header_write(const RtpHeader &h, uint8_t *buf, size_t size) {
    if (!buf || size < kRtpHeaderSize)
        return 0;
    // Version 2 with padding, extension and CSRC count all zero.
    buf[0] = 0x80;
    buf[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.pt & 0x7f));
    put16(buf + 2, h.seq);
    put32(buf + 4, h.ts);
    put32(buf + 8, h.ssrc);
    return kRtpHeaderSize;
}

bool rtp_looks_like_rtcp(const uint8_t *buf, size_t len) {
    return buf && len >= 2 && buf[1] >= 200 && buf[1] <= 204;
}

} // namespace zorv
