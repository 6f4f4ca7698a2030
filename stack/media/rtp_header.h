/* The fixed RTP header (RFC 3550, section 5.1): reading one strictly from a
 * packet that came from the network, and writing ours. Reading checks that
 * the version is 2 and that the CSRC list, the extension and the padding all
 * fit inside the packet; anything else is refused, never guessed at. */
#ifndef ZORV_STACK_RTP_HEADER_H
#define ZORV_STACK_RTP_HEADER_H

#include <cstddef>
#include <cstdint>

namespace zorv {

constexpr size_t kRtpHeaderSize = 12;

struct RtpHeader {
    bool marker = false;
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    size_t header_len = kRtpHeaderSize; /* with the CSRC list and the extension */
    size_t payload_len = 0;             /* without the padding */
};

/* Reads the header of len bytes at buf. With padding false the last byte is
 * not read as a padding count (for a packet still encrypted, whose padding
 * is not visible yet). False for a packet that is not well-formed RTP. */
bool rtp_header_read(const uint8_t *buf, size_t len, bool padding, RtpHeader *out);

/* Writes the 12-byte header (no CSRC, no extension, no padding) at buf;
 * returns kRtpHeaderSize, or 0 when size is too small. */
size_t rtp_header_write(const RtpHeader &h, uint8_t *buf, size_t size);

/* RTCP packet types sit where an RTP packet has its marker and payload type
 * (RFC 5761): 200-204 would be payload types 72-76 with the marker set. */
bool rtp_looks_like_rtcp(const uint8_t *buf, size_t len);

} // namespace zorv

#endif
