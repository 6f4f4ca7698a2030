/* The audio tests' own tools (tests/support): tone files and their
 * measurement, the SRTP tone sender checked against the stack's SRTP and
 * codecs, and the lossy UDP relay. */
#include "helpers.h"
#include "media/codecs.h"
#include "media/srtp_context.h"
#include "srtp_sender.h"
#include "tone_analysis.h"
#include "udp_relay.h"
#include "wav_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

/* A UDP socket on 127.0.0.1, closed on scope end. */
struct UdpSocket {
    UdpSocket() {
        // Binds to port 0 on loopback and reads the assigned port back with getsockname; if either
        // call fails, port stays 0.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~UdpSocket() { close(fd); }
    // Text in the "host:port" form that udp_relay::link takes.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    void send_to(int to_port, const void *data, size_t len) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        // The sendto result is ignored; tests notice loss on the receiving side.
        sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    /* One datagram, or empty after timeout_ms; *from_port gets its source. */
    std::vector<uint8_t> receive(int timeout_ms, int *from_port = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error returns empty without reading.
        if (poll(&p, 1, timeout_ms) <= 0)
            return {};
        // Datagrams longer than 2048 bytes are cut to 2048.
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        // from_port is written whenever recvfrom ran, even when it returned no data.
        if (from_port)
            *from_port = ntohs(from.sin_port);
        return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
    }
    int fd = -1;
    int port = 0;
};

TEST(AudioTools, ToneFilesReadBackAndTheirTonesAreMeasured) {
    TempDir dir;
    /* 1 s of 1 kHz, 0.5 s of silence, 1 s of 1 kHz, as one file. */
    std::string on = dir.path() + "/on.wav", off = dir.path() + "/off.wav";
    // At 16 kHz, 1 s is 16000 samples and 0.5 s is 8000, as the size checks below confirm.
    ASSERT_TRUE(write_tone_wav(on, 16000, 1000, 1.0, 8000));
    ASSERT_TRUE(write_tone_wav(off, 16000, 0, 0.5, 8000));
    wav_audio a, b;
    std::string why;
    ASSERT_TRUE(read_wav(on, &a, &why)) << why;
    ASSERT_TRUE(read_wav(off, &b, &why)) << why;
    EXPECT_EQ(a.rate, 16000u);
    ASSERT_EQ(a.samples.size(), 16000u);
    ASSERT_EQ(b.samples.size(), 8000u);
    std::vector<int16_t> all = a.samples;
    all.insert(all.end(), b.samples.begin(), b.samples.end());
    all.insert(all.end(), a.samples.begin(), a.samples.end());

    tone_track tone(all, 16000, 1000);
    EXPECT_NEAR(tone.length_s(), 2.5, 0.02);
    EXPECT_GT(tone.share(0, 1, 4000), 0.99);
    EXPECT_EQ(tone.share(1.02, 1.48, 100), 0);
    // The tone is there for 2 of the 2.5 s, hence a share of 0.8.
    EXPECT_NEAR(tone.share(0, 2.5, 4000), 0.8, 0.02);
    // Searching from 1.1 s finds the second copy where it starts, at 1.5 s.
    EXPECT_NEAR(tone.onset(1.1, 4000), 1.5, 0.021);
    // 25 is the 0.5 s of silence divided by 0.02 s.
    EXPECT_EQ(tone.longest_gap(0, 2.5, 4000), 25u);
    EXPECT_EQ(tone.onset(2.6, 4000), -1);
    /* Another frequency is not taken for the tone. */
    tone_track other(all, 16000, 600);
    EXPECT_EQ(other.share(0, 2.5, 400), 0);

    /* A recorder's unfinished file (data length 0) is read to its end; text
     * is no WAV. */
    std::string text = read_file(on);
    // Zeroing bytes 40 to 43 sets the length field to 0. Cutting 100 bytes of 16-bit samples then
    // leaves 16000 - 50.
    memset(text.data() + 40, 0, 4);
    std::string open_file = dir.path() + "/open.wav";
    FILE *f = fopen(open_file.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(text.data(), 1, text.size() - 100, f);
    fclose(f);
    ASSERT_TRUE(read_wav(open_file, &a, &why)) << why;
    EXPECT_EQ(a.samples.size(), 16000u - 50);
    EXPECT_FALSE(read_wav(dir.path() + "/none.wav", &a, &why));
    // This source file, which is text, is rejected as WAV.
    EXPECT_FALSE(read_wav(__FILE__, &a, &why));
}

TEST(AudioTools, TheSrtpToneSenderIsReadByTheStacksSrtpAndCodecs) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    const std::string b64 = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    std::string key;
    ASSERT_TRUE(base64_decode(b64, &key));
    ASSERT_EQ(key.size(), 30u);
    // '!' is outside the base64 alphabet, so decoding fails.
    EXPECT_FALSE(base64_decode("PS1u!", &key));

    struct {
        tone_codec codec;
        zorv::CodecKind kind;
        uint8_t pt;
        unsigned rate;
    } cases[] = {{tone_codec::g722, zorv::CodecKind::G722, 9, 16000},
                 {tone_codec::pcma, zorv::CodecKind::PCMA, 8, 8000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pt);
        // key is decoded afresh for each case rather than left to whatever the failing decode put
        // in it.
        ASSERT_TRUE(base64_decode(b64, &key));
        auto rx = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80,
                                            reinterpret_cast<const uint8_t *>(key.data()),
                                            zorv::SrtpContext::Direction::Inbound);
        ASSERT_TRUE(rx);
        std::unique_ptr<zorv::CodecCoder> coder(zorv::codec_coder_new(c.kind));
        ASSERT_TRUE(coder);
        UdpSocket far;
        srtp_tone_sender sender;
        ASSERT_TRUE(sender.open()) << sender.why();
        ASSERT_TRUE(sender.start("127.0.0.1", far.port, b64, c.codec, 1000, 8000)) << sender.why();
        std::vector<int16_t> pcm;
        for (int n = 0; n < 25; ++n) {
            int from = 0;
            std::vector<uint8_t> p = far.receive(5000, &from);
            ASSERT_FALSE(p.empty()) << "packet " << n;
            // Packets must come from the sender's own port, the one it also receives on.
            EXPECT_EQ(from, sender.port());
            size_t len = p.size();
            ASSERT_TRUE(rx->unprotect_rtp(p.data(), &len)) << "packet " << n;
            ASSERT_GT(len, 12u);
            // Masking with 0x7f drops the marker bit.
            EXPECT_EQ(p[1] & 0x7f, c.pt);
            int16_t out[640];
            size_t got = coder->decode(p.data() + 12, len - 12, out, 640);
            EXPECT_EQ(got, c.rate / 50);
            pcm.insert(pcm.end(), out, out + got);
        }
        /* The sender counts what the far end sends back. */
        far.send_to(sender.port(), "x", 1);
        // Polls for up to 250 × 20 ms, 5 s.
        for (int i = 0; i < 250 && sender.received() == 0; ++i)
            usleep(20000);
        sender.stop();
        EXPECT_EQ(sender.received(), 1u);
        EXPECT_GE(sender.sent(), 25u);
        /* Past the codec's start-up, the tone is all there is. */
        tone_track tone(pcm, c.rate, 1000);
        EXPECT_EQ(tone.share(0.1, 0.5, 4000), 1.0) << tone.summary(4000);
        tone_track other(pcm, c.rate, 425);
        EXPECT_EQ(other.share(0.1, 0.5, 400), 0.0);
    }
}

TEST(AudioTools, TheRelayDelaysReordersAndDropsOnlyOnImpairedLinks) {
    UdpSocket a, b, c, d;
    relay_options options;
    // A fixed seed makes drops and delays repeat from run to run, which the bounds below rely on.
    options.seed = 7;
    options.drop_share = 0.03;
    options.jitter_ms = 60;
    udp_relay relay(options);
    int a_sends_to = 0, b_sends_to = 0, c_sends_to = 0, d_sends_to = 0;
    // link reports through the two ints the relay ports each side must send to. The third argument
    // makes a–b impaired and leaves c–d untouched.
    ASSERT_TRUE(relay.link(a.address(), b.address(), true, &a_sends_to, &b_sends_to))
        << relay.why();
    ASSERT_TRUE(relay.link(c.address(), d.address(), false, &c_sends_to, &d_sends_to))
        << relay.why();
    // An address that is not host:port is refused.
    EXPECT_FALSE(relay.link("nowhere", b.address(), true, &a_sends_to, &b_sends_to));
    ASSERT_TRUE(relay.start());

    /* 400 numbered packets from a to b, 5 ms apart: with up to 60 ms of
     * jitter many overtake each other, and some are dropped. */
    const uint32_t count = 400;
    std::set<uint32_t> got;
    unsigned out_of_order = 0, twice = 0, wrong = 0;
    /* b reads while a sends, so that its socket buffer never overflows. */
    std::thread reader([&] {
        uint32_t highest = 0;
        while (true) {
            int from = 0;
            std::vector<uint8_t> p = b.receive(1000, &from);
            // The reader stops after a full second with nothing, far beyond the 60 ms of jitter.
            if (p.empty())
                break;
            uint32_t n = 0;
            memcpy(&n, p.data(), std::min(p.size(), sizeof n));
            // Each datagram must be exactly four bytes and come from the relay port b was given.
            wrong += p.size() != sizeof n || from != b_sends_to;
            twice += !got.insert(n).second;
            // Counts a packet that arrives below the highest seen so far; the relay's own
            // reordered count must equal this.
            out_of_order += n < highest;
            highest = std::max(highest, n);
        }
    });
    for (uint32_t i = 0; i < count; ++i) {
        a.send_to(a_sends_to, &i, sizeof i);
        usleep(5000);
    }
    reader.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(twice, 0u);
    relay_counts counts = relay.counts();
    EXPECT_EQ(counts.in, count);
    // Every packet the relay did not drop arrives exactly once.
    EXPECT_EQ(got.size(), count - counts.dropped);
    EXPECT_EQ(counts.forwarded, got.size());
    EXPECT_EQ(counts.overflow, 0u);
    /* 3 % of 400 is 12; a seeded run stays near it. */
    EXPECT_GE(counts.dropped, 4u);
    EXPECT_LE(counts.dropped, 24u);
    EXPECT_GT(out_of_order, 20u);
    EXPECT_EQ(counts.reordered, out_of_order);

    /* The other way, and the unimpaired link: everything, in order. */
    uint32_t back = 42;
    // b sends back through its relay port, and a must see the reply come from a_sends_to, so the
    // link works both ways.
    b.send_to(b_sends_to, &back, sizeof back);
    int from = 0;
    std::vector<uint8_t> p = a.receive(5000, &from);
    ASSERT_EQ(p.size(), sizeof back);
    EXPECT_EQ(from, a_sends_to);
    for (uint32_t i = 0; i < 50; ++i)
        c.send_to(c_sends_to, &i, sizeof i);
    // The unimpaired link delivers all 50 in sending order.
    for (uint32_t i = 0; i < 50; ++i) {
        p = d.receive(5000);
        ASSERT_EQ(p.size(), sizeof i);
        uint32_t n;
        memcpy(&n, p.data(), sizeof n);
        EXPECT_EQ(n, i);
    }
    relay.stop();
}

} // namespace
