/* SDES a=crypto lines: ours out, the far end's in. */
#include "media/sdp_crypto.h"

#include <openssl/rand.h>

#include <cstring>

namespace zorv {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
/* 30 bytes are exactly 40 base64 characters, with no padding. */
constexpr size_t kKeyB64Len = 40;
/* A tag has one to nine digits. */
constexpr size_t kMaxTagDigits = 9;
/* SRTP allows at most 2^48 packets per master key. */
constexpr unsigned kMaxLifetimeExp = 48;
constexpr uint64_t kMaxLifetime = uint64_t(1) << kMaxLifetimeExp;

int b64_value(char c) {
    const char *p = c ? strchr(kB64, c) : nullptr;
    return p ? static_cast<int>(p - kB64) : -1;
}

/* Decodes exactly kKeyB64Len characters into kSrtpKeyLen bytes. */
bool decode_key(std::string_view text, uint8_t *out) {
    if (text.size() != kKeyB64Len)
        return false;
    for (size_t i = 0, o = 0; i < text.size(); i += 4, o += 3) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            int d = b64_value(text[i + j]);
            if (d < 0)
                return false;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out[o] = static_cast<uint8_t>(v >> 16);
        out[o + 1] = static_cast<uint8_t>(v >> 8);
        out[o + 2] = static_cast<uint8_t>(v);
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* A decimal number of at most `max`, or false. */
bool read_number(std::string_view s, uint64_t max, uint64_t *out) {
    if (!all_digits(s) || s.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

/* "2^N" or a plain count, at most 2^48: we never send that many packets, so
 * a valid lifetime needs no action. */
bool lifetime_ok(std::string_view s) {
    uint64_t v = 0;
    if (s.size() > 2 && s[0] == '2' && s[1] == '^')
        return read_number(s.substr(2), kMaxLifetimeExp, &v) && v > 0;
    return read_number(s, kMaxLifetime, &v) && v > 0;
}

} // namespace

const char *srtp_suite_name(SrtpSuite suite) {
    return suite == SrtpSuite::AesCm128HmacSha1_32 ? "AES_CM_128_HMAC_SHA1_32"
                                                   : "AES_CM_128_HMAC_SHA1_80";
}

bool srtp_random_key(uint8_t key[kSrtpKeyLen]) {
    return RAND_bytes(key, static_cast<int>(kSrtpKeyLen)) == 1;
}

std::string crypto_line_format(unsigned tag, SrtpSuite suite, const uint8_t key[kSrtpKeyLen]) {
    std::string out = std::to_string(tag);
    out += ' ';
    out += srtp_suite_name(suite);
    out += " inline:";
    for (size_t i = 0; i < kSrtpKeyLen; i += 3) {
        uint32_t v = (uint32_t(key[i]) << 16) | (uint32_t(key[i + 1]) << 8) | key[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    return out;
}

bool crypto_line_parse(std::string_view value, CryptoLine *out) {
    if (!out || value.empty() || value.size() > kCryptoLineMax)
        return false;

    /* Exactly three fields separated by single blanks: a fourth field would
     * be a session parameter, which we refuse. */
    size_t sp1 = value.find(' ');
    if (sp1 == std::string_view::npos)
        return false;
    size_t sp2 = value.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || value.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    std::string_view tag = value.substr(0, sp1);
    std::string_view suite = value.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view params = value.substr(sp2 + 1);

    CryptoLine line;
    uint64_t tag_value = 0;
    if (tag.size() > kMaxTagDigits || !read_number(tag, 999999999, &tag_value))
        return false;
    line.tag = static_cast<unsigned>(tag_value);

    if (suite == "AES_CM_128_HMAC_SHA1_80")
        line.suite = SrtpSuite::AesCm128HmacSha1_80;
    else if (suite == "AES_CM_128_HMAC_SHA1_32")
        line.suite = SrtpSuite::AesCm128HmacSha1_32;
    else
        return false;

    /* One key only: several keys (';') come with master key indices. */
    constexpr std::string_view kInline = "inline:";
    if (params.substr(0, kInline.size()) != kInline || params.find(';') != std::string_view::npos)
        return false;
    params.remove_prefix(kInline.size());

    /* key[|lifetime]; a "value:length" part is a master key index. */
    size_t bar = params.find('|');
    std::string_view key = params.substr(0, bar);
    if (bar != std::string_view::npos) {
        std::string_view rest = params.substr(bar + 1);
        if (rest.find('|') != std::string_view::npos || rest.find(':') != std::string_view::npos ||
            !lifetime_ok(rest))
            return false;
    }
    if (!decode_key(key, line.key))
        return false;

    *out = line;
    return true;
}

} // namespace zorv
