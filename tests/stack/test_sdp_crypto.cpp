/* SDES a=crypto lines: ours and the strict reading of the far end's. */
#include "media/sdp_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zorv::CryptoLine;
using zorv::SrtpSuite;

/* 40 base64 characters: 30 bytes 0x00, 0x01, ... 0x1d. */
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// Each supported suite is formatted with tag 7 and a fresh random key. rfind at position 0 is a
// prefix test for the tag, suite name and inline: marker, and parsing must return the same tag,
// suite and key bytes.
TEST(SdpCrypto, OurLineReadsBackWithItsKey) {
    uint8_t key[zorv::kSrtpKeyLen];
    ASSERT_TRUE(zorv::srtp_random_key(key));
    for (SrtpSuite suite : {SrtpSuite::AesCm128HmacSha1_80, SrtpSuite::AesCm128HmacSha1_32}) {
        std::string line = zorv::crypto_line_format(7, suite, key);
        EXPECT_EQ(line.rfind(std::string("7 ") + zorv::srtp_suite_name(suite) + " inline:", 0), 0u)
            << line;
        CryptoLine parsed;
        ASSERT_TRUE(zorv::crypto_line_parse(line, &parsed)) << line;
        EXPECT_EQ(parsed.tag, 7u);
        EXPECT_EQ(parsed.suite, suite);
        EXPECT_EQ(memcmp(parsed.key, key, sizeof key), 0);
    }
}

// Two draws from the random source must not give the same key.
TEST(SdpCrypto, FreshKeysDiffer) {
    uint8_t a[zorv::kSrtpKeyLen], b[zorv::kSrtpKeyLen];
    ASSERT_TRUE(zorv::srtp_random_key(a));
    ASSERT_TRUE(zorv::srtp_random_key(b));
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

TEST(SdpCrypto, FarEndLines) {
    struct Case {
        std::string line;
        bool ok;
        unsigned tag;
        SrtpSuite suite;
    };
    const std::string base80 = "1 AES_CM_128_HMAC_SHA1_80 inline:";
    // An accepted line carries one inline key of exactly 40 base64 characters and at most a
    // lifetime of 2^n (n up to 48) or a positive count. A key index, a second key, session
    // parameters, wrong key lengths, unknown or lowercase suites, a ten-digit tag, extra spaces, a
    // 300-character field and an embedded NUL are all refused.
    const Case cases[] = {
        {base80 + kKey, true, 1, SrtpSuite::AesCm128HmacSha1_80},
        {"2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey, true, 2, SrtpSuite::AesCm128HmacSha1_32},
        {"123456789 AES_CM_128_HMAC_SHA1_80 inline:" + kKey, true, 123456789,
         SrtpSuite::AesCm128HmacSha1_80},
        /* A lifetime is fine as a power of two or a count, up to 2^48. */
        {base80 + kKey + "|2^31", true, 1, SrtpSuite::AesCm128HmacSha1_80},
        {base80 + kKey + "|1048576", true, 1, SrtpSuite::AesCm128HmacSha1_80},
        {base80 + kKey + "|2^49", false},
        {base80 + kKey + "|2^", false},
        {base80 + kKey + "|0", false},
        {base80 + kKey + "|99999999999999999999999", false},
        /* Master key indices, several keys and session parameters. */
        {base80 + kKey + "|1:4", false},
        {base80 + kKey + "|2^20|1:4", false},
        {base80 + kKey + ";inline:" + kKey, false},
        {base80 + kKey + " KDR=1", false},
        {base80 + kKey + " UNENCRYPTED_SRTP", false},
        /* Keys of 29 and 31 bytes, bad characters, padding. */
        {base80 + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=", false},
        {base80 + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},
        {base80 + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx*d", false},
        {base80 + kKey.substr(0, 39), false},
        {base80, false},
        /* Suites we do not do, and broken fields. */
        {"1 AES_256_CM_HMAC_SHA1_80 inline:" + kKey, false},
        {"1 F8_128_HMAC_SHA1_80 inline:" + kKey, false},
        {"1 aes_cm_128_hmac_sha1_80 inline:" + kKey, false},
        {"1234567890 AES_CM_128_HMAC_SHA1_80 inline:" + kKey, false},
        {"x AES_CM_128_HMAC_SHA1_80 inline:" + kKey, false},
        {" AES_CM_128_HMAC_SHA1_80 inline:" + kKey, false},
        {"1  AES_CM_128_HMAC_SHA1_80 inline:" + kKey, false},
        {"1 AES_CM_128_HMAC_SHA1_80 INLINE:" + kKey, false},
        {"1 AES_CM_128_HMAC_SHA1_80", false},
        {"", false},
        {std::string(300, '1') + " AES_CM_128_HMAC_SHA1_80 inline:" + kKey, false},
        {base80 + kKey + "|2^20" + std::string(300, ' '), false},
        {std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + std::string("\0", 1) + kKey, false},
    };
    for (const Case &c : cases) {
        CryptoLine out;
        // 42 matches no case's tag, so any write to out before a refusal becomes visible.
        out.tag = 42;
        bool ok = zorv::crypto_line_parse(c.line, &out);
        EXPECT_EQ(ok, c.ok) << c.line;
        // Fields are checked only when the parser and the table agree on acceptance; a mismatch is
        // already reported above.
        if (ok && c.ok) {
            EXPECT_EQ(out.tag, c.tag) << c.line;
            EXPECT_EQ(out.suite, c.suite) << c.line;
            // Every accepted case uses kKey, whose decoded first byte is 0x00 and last 0x1d, so
            // these two bytes confirm the key was decoded in order.
            EXPECT_EQ(out.key[0], 0);
            EXPECT_EQ(out.key[29], 0x1d);
        } else if (!ok) {
            EXPECT_EQ(out.tag, 42u) << "a refused line leaves the output alone: " << c.line;
        }
    }
}

} // namespace
