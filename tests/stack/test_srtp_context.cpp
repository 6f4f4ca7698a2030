/* SRTP contexts on libsrtp2, checked against libre's own SRTP code (which
 * the phones on libre use): both read what the other writes with the same
 * key, and replayed, forged or foreign packets are refused. */
#include "media/sdp_crypto.h"
#include "media/srtp_context.h"

#include <re.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using zorv::SrtpContext;
using zorv::SrtpSuite;

// Pairs our suite with libre's equivalent so that each pass of the interop test drives both stacks
// with the same cipher. The tag sizes are the HMAC tag in bytes: 10 for the 80-bit suite and 4 for
// the 32-bit suite.
struct SuitePair {
    SrtpSuite ours;
    enum srtp_suite libre;
    size_t tag; /* bytes the RTP packet grows by */
    /* With the _32 suite SRTCP keeps the 80-bit tag (RFC 4568, 6.2.2), as
     * libsrtp2 does; libre 1.1.0 cuts SRTCP's tag to 32 bits as well, so
     * only RTP is read across there. */
    bool rtcp_across;
};
// Each interop pass walks both rows. The second row skips the RTCP exchange with libre but still
// checks that our own SRTCP reads back.
const SuitePair kSuites[] = {
    {SrtpSuite::AesCm128HmacSha1_80, SRTP_AES_CM_128_HMAC_SHA1_80, 10, true},
    {SrtpSuite::AesCm128HmacSha1_32, SRTP_AES_CM_128_HMAC_SHA1_32, 4, false},
};

/* An RTP packet: version 2, PCMA, the sequence number, a payload pattern. */
std::vector<uint8_t> rtp_packet(uint16_t seq) {
    // A 12-byte fixed RTP header plus 160 payload bytes, 172 in all. The interop test compares
    // bytes 12 to 172 to see that the payload was encrypted.
    std::vector<uint8_t> p(12 + 160);
    p[0] = 0x80;
    p[1] = 8;
    // The sequence number is big-endian in bytes 2 and 3, so seq 100 gives 0x00 0x64. The replay
    // test tells its packets apart only by this field.
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = 0x12; /* timestamp */
    // SSRC bytes 8 to 11. Only the first two are set and the rest stay zero from the vector's
    // value-initialization, giving 0xcafe0000.
    p[8] = 0xca; /* SSRC */
    p[9] = 0xfe;
    // Bytes are i * 7 truncated to 8 bits, so the payload is not all zero and ciphertext can be
    // told from plaintext.
    for (size_t i = 12; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 7);
    return p;
}

/* A receiver report without blocks. */
std::vector<uint8_t> rtcp_packet() {
    // The length field 1 counts 32-bit words after the first, so the packet is 8 bytes. Bytes 4 to
    // 7 form SSRC 0xcafe0001.
    return {0x80, 201, 0, 1, 0xca, 0xfe, 0, 1};
}

// Owns one libre SRTP context for the length of a scope. EXPECT is used instead of ASSERT because
// a constructor cannot return early from the test; on failure `s` is left as srtp_alloc leaves it.
struct LibreSrtp {
    LibreSrtp(enum srtp_suite suite, const uint8_t *key) {
        EXPECT_EQ(srtp_alloc(&s, suite, key, zorv::kSrtpKeyLen, 0), 0);
    }
    ~LibreSrtp() { mem_deref(s); }
    struct srtp *s = nullptr;
};

// Runs one libre SRTP or SRTCP call over a copy of `in` and returns the bytes from pos to end
// afterwards. The output therefore has whatever length the call leaves, grown by a tag on encrypt
// and shrunk on decrypt. `*err` is set and the output returned even when the call fails.
std::vector<uint8_t> through_libre(int (*fn)(struct srtp *, struct mbuf *), struct srtp *s,
                                   const std::vector<uint8_t> &in, int *err) {
    // The 64 spare bytes give the encrypt calls room to append the SRTCP index and the tag.
    struct mbuf *mb = mbuf_alloc(in.size() + 64);
    mbuf_write_mem(mb, in.data(), in.size());
    // mbuf_write_mem leaves pos at the end; it is rewound so the libre call sees the whole packet.
    mb->pos = 0;
    *err = fn(s, mb);
    std::vector<uint8_t> out(mb->buf + mb->pos, mb->buf + mb->end);
    mem_deref(mb);
    return out;
}

TEST(SrtpContext, OursAndLibresReadEachOther) {
    for (const SuitePair &suite : kSuites) {
        SCOPED_TRACE(zorv::srtp_suite_name(suite.ours));
        uint8_t key[zorv::kSrtpKeyLen];
        ASSERT_TRUE(zorv::srtp_random_key(key));
        auto tx = SrtpContext::create(suite.ours, key, SrtpContext::Direction::Outbound);
        auto rx = SrtpContext::create(suite.ours, key, SrtpContext::Direction::Inbound);
        ASSERT_TRUE(tx && rx);
        // Separate receiving and sending libre contexts, so libre's replay state from reading ours
        // never meets the index it uses when writing its own.
        LibreSrtp libre_rx(suite.libre, key), libre_tx(suite.libre, key);

        /* Ours to libre's, RTP and RTCP. */
        std::vector<uint8_t> plain = rtp_packet(100);
        std::vector<uint8_t> buf = plain;
        size_t len = buf.size();
        // The capacity passed to protect_rtp includes kSrtpTrailerRoom spare bytes for the tag.
        // `len` is updated in place to the protected length.
        buf.resize(len + zorv::kSrtpTrailerRoom);
        ASSERT_TRUE(tx->protect_rtp(buf.data(), &len, buf.size()));
        // RTP grows by the tag alone: 172 + 10 = 182 for the 80-bit suite and 172 + 4 = 176 for
        // the 32-bit one.
        EXPECT_EQ(len, plain.size() + suite.tag);
        buf.resize(len);
        EXPECT_NE(std::vector<uint8_t>(buf.begin() + 12, buf.begin() + 172),
                  std::vector<uint8_t>(plain.begin() + 12, plain.end()));
        int err = -1;
        EXPECT_EQ(through_libre(srtp_decrypt, libre_rx.s, buf, &err), plain);
        EXPECT_EQ(err, 0);

        std::vector<uint8_t> rr = rtcp_packet();
        buf = rr;
        len = buf.size();
        buf.resize(len + zorv::kSrtpTrailerRoom);
        ASSERT_TRUE(tx->protect_rtcp(buf.data(), &len, buf.size()));
        buf.resize(len);
        // On both rows RTCP grows by 14 bytes, 8 to 22, because the tag stays 80 bits even for the
        // 32-bit suite.
        EXPECT_EQ(len, rr.size() + 4 + 10) << "index and an 80-bit tag";
        // Kept so that rx2 can check our SRTCP below on both rows, including the one where libre
        // does not read it.
        std::vector<uint8_t> srtcp = buf;
        if (suite.rtcp_across) {
            EXPECT_EQ(through_libre(srtcp_decrypt, libre_rx.s, buf, &err), rr);
            EXPECT_EQ(err, 0);
        }

        /* Libre's to ours. */
        plain = rtp_packet(7);
        buf = through_libre(srtp_encrypt, libre_tx.s, plain, &err);
        ASSERT_EQ(err, 0);
        len = buf.size();
        // unprotect_rtp shrinks `len` in place to the plaintext length. The buffer is trimmed to
        // it before comparing.
        ASSERT_TRUE(rx->unprotect_rtp(buf.data(), &len));
        buf.resize(len);
        EXPECT_EQ(buf, plain);
        if (suite.rtcp_across) {
            buf = through_libre(srtcp_encrypt, libre_tx.s, rr, &err);
            ASSERT_EQ(err, 0);
            len = buf.size();
            ASSERT_TRUE(rx->unprotect_rtcp(buf.data(), &len));
            buf.resize(len);
            EXPECT_EQ(buf, rr);
        }
        /* Ours read ours (a context of its own: the index may repeat libre's). */
        auto rx2 = SrtpContext::create(suite.ours, key, SrtpContext::Direction::Inbound);
        ASSERT_TRUE(rx2);
        len = srtcp.size();
        ASSERT_TRUE(rx2->unprotect_rtcp(srtcp.data(), &len));
        // `srtcp` was never resized, so only its first `len` bytes are the plaintext.
        EXPECT_EQ(std::vector<uint8_t>(srtcp.begin(), srtcp.begin() + len), rr);
    }
}

TEST(SrtpContext, ReplayedForgedAndForeignPacketsAreRefused) {
    uint8_t key[zorv::kSrtpKeyLen], other[zorv::kSrtpKeyLen];
    ASSERT_TRUE(zorv::srtp_random_key(key));
    ASSERT_TRUE(zorv::srtp_random_key(other));
    auto tx =
        SrtpContext::create(SrtpSuite::AesCm128HmacSha1_80, key, SrtpContext::Direction::Outbound);
    auto rx =
        SrtpContext::create(SrtpSuite::AesCm128HmacSha1_80, key, SrtpContext::Direction::Inbound);
    auto foreign =
        SrtpContext::create(SrtpSuite::AesCm128HmacSha1_80, other, SrtpContext::Direction::Inbound);
    // Same key as rx but the 32-bit suite, so it checks a different tag length and must refuse an
    // 80-bit-tagged packet.
    auto short_tag =
        SrtpContext::create(SrtpSuite::AesCm128HmacSha1_32, key, SrtpContext::Direction::Inbound);
    ASSERT_TRUE(tx && rx && foreign && short_tag);

    // Protects packets in call order through the single tx context. It uses EXPECT because gtest's
    // ASSERT needs a void-returning function.
    auto protect = [&](uint16_t seq) {
        std::vector<uint8_t> buf = rtp_packet(seq);
        size_t len = buf.size();
        buf.resize(len + zorv::kSrtpTrailerRoom);
        EXPECT_TRUE(tx->protect_rtp(buf.data(), &len, buf.size()));
        buf.resize(len);
        return buf;
    };
    // Takes the packet by value, so in-place decryption never alters the caller's copy. That lets
    // `first` be offered twice byte for byte, and the refusal then comes only from rx's replay
    // state.
    auto accepted = [](SrtpContext &ctx, std::vector<uint8_t> buf) {
        size_t len = buf.size();
        return ctx.unprotect_rtp(buf.data(), &len);
    };

    std::vector<uint8_t> first = protect(1);
    std::vector<uint8_t> forged = protect(2);
    // Byte 20 lies in the encrypted payload past the 12-byte header, so one flipped bit must fail
    // the authentication check.
    forged[20] ^= 1;
    std::vector<uint8_t> third = protect(3);
    // The foreign and short-tag contexts are separate from rx, so their refusals leave rx's state
    // untouched before it sees `first`.
    EXPECT_FALSE(accepted(*foreign, first));
    EXPECT_FALSE(accepted(*short_tag, first));
    EXPECT_TRUE(accepted(*rx, first));
    EXPECT_FALSE(accepted(*rx, first)) << "a replay";
    EXPECT_FALSE(accepted(*rx, forged));
    // Seq 3 is still accepted after the forged seq 2 was refused, so a failed packet does not
    // block later ones.
    EXPECT_TRUE(accepted(*rx, third));

    /* Too short to be RTP, or no room for the tag. */
    std::vector<uint8_t> tiny(8, 0x80);
    size_t len = tiny.size();
    EXPECT_FALSE(rx->unprotect_rtp(tiny.data(), &len));
    std::vector<uint8_t> packet = rtp_packet(4);
    len = packet.size();
    // Capacity equals the packet size, leaving no room for the tag. Protection must fail and `len`
    // must stay unchanged.
    EXPECT_FALSE(tx->protect_rtp(packet.data(), &len, packet.size()));
    EXPECT_EQ(len, packet.size());
}

} // namespace
