/* The RTP header reader on well-formed and broken packets, and the call's
 * RTP/RTCP socket pair. */
#include "media/rtp_header.h"
#include "media/rtp_socket_pair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

/* A header (12 bytes) with the given first byte, then `rest`. */
std::vector<uint8_t> packet(uint8_t first, const std::vector<uint8_t> &rest) {
    // The second byte sets the marker bit with payload type 9, followed by sequence 0x1234,
    // timestamp 0x140 and SSRC 0xdeadbeef, which every accepted case expects; only the first byte
    // varies, carrying the version, padding, extension and CSRC-count bits.
    const uint8_t header[12] = {first, 0x80 | 9, 0x12, 0x34, 0,    0,
                                0x01,  0x40,     0xde, 0xad, 0xbe, 0xef};
    // The result is exactly 12 bytes longer than rest, so rest supplies CSRCs, extension, payload
    // and padding in that order.
    std::vector<uint8_t> p(12 + rest.size());
    std::copy(header, header + 12, p.begin());
    std::copy(rest.begin(), rest.end(), p.begin() + 12);
    return p;
}

TEST(RtpHeader, ReadsWhatIsThereAndRefusesWhatDoesNotFit) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool padding;
        bool ok;
        size_t header_len, payload_len;
    };
    // Lengths follow from the first byte. 0x82 adds two 4-byte CSRCs, giving 12+8=20 with one byte
    // left. 0x90 adds a 4-byte extension header whose length 1 counts one more word, giving 20 and
    // leaving 2. With 0xa0 the last byte 2 is the padding count, so 5-2=3, but with padding false
    // all 5 stay payload.
    const Case cases[] = {
        {"plain", packet(0x80, {1, 2, 3, 4}), true, true, 12, 4},
        {"no payload", packet(0x80, {}), true, true, 12, 0},
        {"two CSRCs", packet(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 7}), true, true, 20, 1},
        {"CSRCs beyond the packet", packet(0x83, {0, 0, 0, 1, 0, 0, 0, 2}), true, false, 0, 0},
        {"extension of one word", packet(0x90, {0xbe, 0xde, 0, 1, 1, 2, 3, 4, 9, 9}), true, true,
         20, 2},
        {"extension header cut", packet(0x90, {0xbe, 0xde}), true, false, 0, 0},
        {"extension longer than the packet", packet(0x90, {0xbe, 0xde, 0, 2, 1, 2, 3, 4}), true,
         false, 0, 0},
        {"padding of two", packet(0xa0, {1, 2, 3, 0, 2}), true, true, 12, 3},
        {"padding not yet readable", packet(0xa0, {1, 2, 3, 0, 2}), false, true, 12, 5},
        {"padding of zero", packet(0xa0, {1, 2, 3, 0}), true, false, 0, 0},
        {"padding beyond the payload", packet(0xa0, {1, 9}), true, false, 0, 0},
        {"version 1", packet(0x40, {1, 2}), true, false, 0, 0},
        {"version 0", packet(0x00, {1, 2}), true, false, 0, 0},
        {"too short", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, true, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zorv::RtpHeader h;
        ASSERT_EQ(zorv::rtp_header_read(c.bytes.data(), c.bytes.size(), c.padding, &h), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(h.header_len, c.header_len);
        EXPECT_EQ(h.payload_len, c.payload_len);
        EXPECT_TRUE(h.marker);
        EXPECT_EQ(h.pt, 9);
        EXPECT_EQ(h.seq, 0x1234);
        EXPECT_EQ(h.ts, 0x140u);
        EXPECT_EQ(h.ssrc, 0xdeadbeefu);
    }
    // Null data with a nonzero length and a null output must be refused, not read.
    EXPECT_FALSE(zorv::rtp_header_read(nullptr, 12, true, nullptr));
}

TEST(RtpHeader, WritesWhatItReadsBack) {
    zorv::RtpHeader h;
    h.marker = true;
    h.pt = 101;
    // 65535 and 0xfffffff0 sit at the top of the 16-bit and 32-bit ranges, so any truncation in
    // the round trip would show.
    h.seq = 65535;
    h.ts = 0xfffffff0u;
    h.ssrc = 42;
    uint8_t buf[12];
    ASSERT_EQ(zorv::rtp_header_write(h, buf, sizeof buf), 12u);
    // One byte short of the fixed header, the writer returns 0 rather than a partial length.
    EXPECT_EQ(zorv::rtp_header_write(h, buf, 11), 0u);
    zorv::RtpHeader back;
    ASSERT_TRUE(zorv::rtp_header_read(buf, sizeof buf, true, &back));
    EXPECT_EQ(back.marker, h.marker);
    EXPECT_EQ(back.pt, h.pt);
    EXPECT_EQ(back.seq, h.seq);
    EXPECT_EQ(back.ts, h.ts);
    EXPECT_EQ(back.ssrc, h.ssrc);
    // The header just written is not taken for RTCP, while a packet whose second byte is 200 is.
    EXPECT_FALSE(zorv::rtp_looks_like_rtcp(buf, sizeof buf));
    const uint8_t sr[] = {0x80, 200, 0, 6};
    EXPECT_TRUE(zorv::rtp_looks_like_rtcp(sr, sizeof sr));
}

zorv::UdpAddr loopback(int family) {
    zorv::UdpAddr a;
    if (family == AF_INET) {
        // The storage is reinterpreted as the family's own sockaddr, and len tells the opener
        // which layout to read.
        auto &in = reinterpret_cast<sockaddr_in &>(a.ss);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.len = sizeof in;
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(a.ss);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        a.len = sizeof in6;
    }
    return a;
}

uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks the kernel which port the descriptor is bound to, reading sin6_port or sin_port by
    // family and converting it to host order.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 &>(ss).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in &>(ss).sin_port);
}

TEST(RtpSocketPair, EvenPortAndTheNextOnIpv4AndIpv6) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        zorv::RtpSocketPair pair;
        // On both families, RTP must land on an even port inside the class limits and RTCP on the
        // next, with non-blocking descriptors.
        ASSERT_EQ(pair.open(loopback(family)), 0);
        uint16_t port = pair.rtp_port();
        EXPECT_EQ(port % 2, 0);
        EXPECT_GE(port, zorv::RtpSocketPair::kPortMin);
        EXPECT_LE(port, zorv::RtpSocketPair::kPortMax);
        EXPECT_EQ(bound_port(pair.rtp_fd()), port);
        EXPECT_EQ(bound_port(pair.rtcp_fd()), port + 1);
        EXPECT_EQ(pair.local().port(), port);
        EXPECT_NE(fcntl(pair.rtp_fd(), F_GETFL) & O_NONBLOCK, 0);
    }
    // A default address has no usable family, so open reports EAFNOSUPPORT and the pair stays
    // closed.
    zorv::RtpSocketPair none;
    EXPECT_EQ(none.open(zorv::UdpAddr()), EAFNOSUPPORT);
    EXPECT_FALSE(none.is_open());
}

TEST(RtpSocketPair, TakingOverKeepsTheDescriptorsAndMovesThePorts) {
    zorv::RtpSocketPair pair, next;
    ASSERT_EQ(pair.open(loopback(AF_INET)), 0);
    ASSERT_EQ(next.open(loopback(AF_INET)), 0);
    int rtp = pair.rtp_fd(), rtcp = pair.rtcp_fd();
    uint16_t port = next.rtp_port();
    // The surviving pair keeps its own descriptor numbers but ends up bound to the other pair's
    // ports, and the donor is left closed.
    pair.take_over(next);
    EXPECT_FALSE(next.is_open());
    EXPECT_EQ(pair.rtp_fd(), rtp);
    EXPECT_EQ(pair.rtcp_fd(), rtcp);
    EXPECT_EQ(pair.rtp_port(), port);
    EXPECT_EQ(bound_port(rtp), port);
    EXPECT_EQ(bound_port(rtcp), port + 1);
    EXPECT_NE(fcntl(rtp, F_GETFD) & FD_CLOEXEC, 0);
}

} // namespace
