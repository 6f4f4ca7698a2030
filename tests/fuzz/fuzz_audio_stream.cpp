/* Fuzz target: the receive path of a call's audio stream
 * (stack/media/audio_stream.cpp) driven the way the network drives it: each
 * input is a call's stream on loopback, set up from the first bytes (codec,
 * payload types, SRTP suite, receiving or not), and a series of datagrams
 * sent to its RTP or RTCP port by a far end that holds the stream's key.
 * Each datagram is protected with that key (SRTP or SRTCP) or sent as it
 * is, its payload type may be set to a negotiated one, and the bridge tick
 * (read_mono) may run after it, so packets that pass SRTP reach the ring,
 * the jitter buffer and the decoders; telephone-event (RFC 4733) and comfort
 * noise packets take their own way.
 *
 * Checks, beyond the sanitizers: every datagram is handled (counted once,
 * taken or dropped) by the receive thread within a generous bound. */
#include "fuzz_fail.h"
#include "media/audio_stream.h"
#include "media/codecs.h"
#include "media/rtp_header.h"
#include "media/rtp_socket_pair.h"
#include "media/srtp_context.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace zorv;

namespace {

constexpr size_t kMaxDatagram = 1400;
constexpr auto kHandledWithin = std::chrono::seconds(10);

void fail(const char *what) {
    zorv_fuzz::fail("fuzz_audio_stream", what);
}

UdpAddr loopback(uint16_t port) {
    UdpAddr a;
    auto &in = reinterpret_cast<sockaddr_in &>(a.ss);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    a.len = sizeof in;
    return a;
}

/* The far end: its own RTP and RTCP sockets, so that whatever the stream
 * sends back (reports, its BYE) reaches nobody else. */
RtpSocketPair &far_end() {
    static RtpSocketPair pair;
    if (!pair.is_open() && pair.open(loopback(0)) != 0)
        fail("no sockets for the far end");
    return pair;
}

void drain(int fd) {
    uint8_t buf[2048];
    for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0; ++i) {
    }
}

uint64_t handled(const StreamCounters &c) {
    return c.dropped_malformed + c.dropped_oversized + c.dropped_unknown_pt + c.dropped_srtp +
           c.dropped_idle + c.dropped_ring_full + c.rtp_received + c.events_received +
           c.rtcp_received + c.rtcp_dropped;
}

uint8_t key_rx[kSrtpKeyLen], key_tx[kSrtpKeyLen];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (size_t i = 0; i < kSrtpKeyLen; ++i) {
        key_rx[i] = static_cast<uint8_t>(0xa0 + i);
        key_tx[i] = static_cast<uint8_t>(i);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<CodecEntry> codecs = codecs_by_priority();
    if (codecs.empty())
        fail("no codecs");
    FuzzedDataProvider in(data, size);
    RtpSocketPair &far = far_end();

    AudioStreamSetup setup;
    setup.codec = codecs[in.ConsumeIntegralInRange<size_t>(0, codecs.size() - 1)];
    setup.payload_type = in.ConsumeIntegralInRange<uint8_t>(0, 127);
    setup.telephone_event_pt = in.ConsumeIntegralInRange<int>(-1, 127);
    setup.local_payload_type = in.ConsumeIntegralInRange<int>(-1, 127);
    setup.local_telephone_event_pt = in.ConsumeIntegralInRange<int>(-1, 127);
    setup.telephone_event_rate = in.ConsumeBool() ? 8000 : 16000;
    setup.suite =
        in.ConsumeBool() ? SrtpSuite::AesCm128HmacSha1_32 : SrtpSuite::AesCm128HmacSha1_80;
    memcpy(setup.rx_key, key_rx, kSrtpKeyLen);
    memcpy(setup.tx_key, key_tx, kSrtpKeyLen);
    setup.send = false;
    setup.receive = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const uint8_t pts[] = {setup.payload_type,
                           static_cast<uint8_t>(setup.telephone_event_pt & 0x7f),
                           static_cast<uint8_t>(setup.local_payload_type & 0x7f), 13};

    AudioStream stream;
    if (stream.open(loopback(0)) != 0)
        fail("no sockets for the stream");
    if (!stream.apply(setup))
        fail("the stream took no set-up");
    stream.start();
    auto sender = SrtpContext::create(setup.suite, key_rx, SrtpContext::Direction::Outbound);
    if (!sender)
        fail("no SRTP context for the far end");
    UdpAddr rtp_to = loopback(stream.local_rtp_port());
    UdpAddr rtcp_to = loopback(static_cast<uint16_t>(stream.local_rtp_port() + 1));

    std::vector<int16_t> frame(320);
    std::vector<uint8_t> buf(kMaxDatagram + kSrtpTrailerRoom);
    for (int n = 0; n < 500 && in.remaining_bytes() > 0; ++n) {
        uint8_t flags = in.ConsumeIntegral<uint8_t>();
        bool rtcp = flags & 1;
        std::vector<uint8_t> pkt =
            in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxDatagram));
        if ((flags & 4) && pkt.size() >= 2) {
            pkt[0] = static_cast<uint8_t>((pkt[0] & 0x3f) | 0x80); /* version 2 */
            if (!rtcp)
                pkt[1] = static_cast<uint8_t>((pkt[1] & 0x80) | pts[(flags >> 3) & 3]);
        }
        std::copy(pkt.begin(), pkt.end(), buf.begin());
        size_t len = pkt.size();
        if (!(flags & 2)) {
            bool ok = rtcp ? sender->protect_rtcp(buf.data(), &len, buf.size())
                           : sender->protect_rtp(buf.data(), &len, buf.size());
            if (!ok) {
                std::copy(pkt.begin(), pkt.end(), buf.begin());
                len = pkt.size();
            }
        }
        uint64_t before = handled(stream.counters());
        const UdpAddr &to = rtcp ? rtcp_to : rtp_to;
        if (sendto(rtcp ? far.rtcp_fd() : far.rtp_fd(), buf.data(), len, 0,
                   reinterpret_cast<const sockaddr *>(&to.ss), to.len) != static_cast<ssize_t>(len))
            fail("a datagram could not be sent");
        auto deadline = std::chrono::steady_clock::now() + kHandledWithin;
        while (handled(stream.counters()) == before) {
            if (std::chrono::steady_clock::now() > deadline)
                fail("a datagram was not handled");
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        for (int tick = 0; tick < (flags >> 5); ++tick)
            stream.read_mono(frame.data(), static_cast<unsigned>(frame.size()), 16000);
    }
    drain(far.rtp_fd());
    drain(far.rtcp_fd());
    return 0;
}
