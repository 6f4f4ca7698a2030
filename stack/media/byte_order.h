/* Big-endian (network order) 16- and 32-bit fields in packet buffers. */
#ifndef ZORV_STACK_BYTE_ORDER_H
#define ZORV_STACK_BYTE_ORDER_H

#include <cstdint>

namespace zorv {

// Reads p[0] as the high byte, so the bytes 0x12 0x34 give 0x1234.
inline uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t get32(const uint8_t *p) {
    // Each byte is widened to 32 bits before the shift, so a first byte of 0x80 or more does not
    // shift into an int's sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Writes the high byte first, the inverse of get16.
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace zorv

#endif
