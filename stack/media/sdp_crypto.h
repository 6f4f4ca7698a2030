/* SDES keys in SDP: our a=crypto lines and a strict reader for the far
 * end's. A line is "tag suite inline:KEY[|lifetime]": KEY is the base64 of a
 * 30-byte master key and salt. Lines with a master key index, several keys or
 * session parameters are refused (we could not honour them), and so is
 * anything that does not read exactly. Key bytes are never logged. */
#ifndef ZORV_STACK_SDP_CRYPTO_H
#define ZORV_STACK_SDP_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv {

enum class SrtpSuite { AesCm128HmacSha1_80, AesCm128HmacSha1_32 };

/* Master key (16 bytes) and salt (14 bytes) of both suites. */
constexpr size_t kSrtpKeyLen = 30;

/* The longest crypto attribute value we read; real lines are under 100. */
constexpr size_t kCryptoLineMax = 256;

/* "AES_CM_128_HMAC_SHA1_80" or "AES_CM_128_HMAC_SHA1_32". */
const char *srtp_suite_name(SrtpSuite suite);

/* Fills key with fresh random bytes from OpenSSL's generator; false when it
 * has none to give. */
bool srtp_random_key(uint8_t key[kSrtpKeyLen]);

/* The value of our a=crypto attribute: "1 AES_CM_128_HMAC_SHA1_80 inline:..". */
std::string crypto_line_format(unsigned tag, SrtpSuite suite, const uint8_t key[kSrtpKeyLen]);

struct CryptoLine {
    unsigned tag = 0;
    SrtpSuite suite = SrtpSuite::AesCm128HmacSha1_80;
    uint8_t key[kSrtpKeyLen] = {};
};

/* Reads the far end's attribute value (without "crypto:"). False for
 * anything we do not support or cannot read; out is then unchanged. */
bool crypto_line_parse(std::string_view value, CryptoLine *out);

} // namespace zorv

#endif
