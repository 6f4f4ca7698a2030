/*
 * Acts as the far end of an SRTP call in tests: a loopback UDP socket, a thread that sends a
 * synthesized sine as G.722 or A-law RTP every 20 ms, and an optional inbound session that
 * decrypts and decodes what arrives into heard(). start() decodes the SDES key, binds the socket
 * when open() was not called and hands a new outbound libsrtp2 session to run(), which also drains
 * the socket through take(). hear() prepares the inbound side and is refused while the thread
 * runs, because take() reads those fields without a lock; only heard_ is shared under heard_lock_.
 */
#include "srtp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srtp2/srtp.h>
extern "C" {
#include <spandsp.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A-law of one 16-bit sample (ITU-T G.711): sign, a 3-bit segment and the
// four bits below the segment's leading one, with every even bit inverted.
uint8_t alaw_of(int16_t sample) {
    // Dropping the three low bits leaves the 13-bit sample G.711 A-law works on.
    int pcm = sample >> 3; // 13 bits
    uint8_t sign = pcm >= 0 ? 0x80 : 0x00;
    // A negative value becomes its one's complement magnitude, e.g. -1 gives 0.
    if (pcm < 0)
        pcm = -pcm - 1;
    int segment = 0;
    // segment counts how many of the limits 31, 63, 127, … the magnitude passes; e.g. sample 800
    // gives pcm 100, which passes 31 and 63 but not 127, so segment 2, bits (100 >> 2) & 0x0f = 9,
    // value 0x29, with sign 0xA9, sent as 0xFC.
    for (int top = 0x1f; pcm > top && segment < 8; top = (top << 1) | 1)
        ++segment;
    uint8_t value;
    // Past the last segment the value saturates at the largest code; segments 0 and 1 share one
    // step size, both taking bits 1 to 4.
    if (segment >= 8)
        value = 0x7f;
    else if (segment < 2)
        value = static_cast<uint8_t>(segment << 4 | ((pcm >> 1) & 0x0f));
    else
        value = static_cast<uint8_t>(segment << 4 | ((pcm >> segment) & 0x0f));
    return static_cast<uint8_t>((sign | value) ^ 0x55);
}

// One direction of SRTP (AES_CM_128_HMAC_SHA1_80) on the 30 bytes of `key`;
// null when libsrtp2 refuses. srtp_init runs once per process; a second one
// fails, and the stack's SRTP in the same process may have run it already:
// srtp_create tells.
srtp_t srtp_session_for(std::string *key, srtp_ssrc_type_t direction) {
    // call_once keeps this process's own calls to srtp_init to one; whether it ran elsewhere shows
    // in srtp_create's result.
    static std::once_flag once;
    std::call_once(once, [] { srtp_init(); });
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    // Any SSRC in the given direction is accepted, so the stream's ssrc needs no setup here.
    policy.ssrc.type = direction;
    // The 30 bytes are the 16-byte master key followed by the 14-byte master salt.
    policy.key = reinterpret_cast<unsigned char *>(key->data());
    // Replay window of 128 packets.
    policy.window_size = 128;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok)
        return nullptr;
    return session;
}

} // namespace

bool base64_decode(const std::string &text, std::string *out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Padded base64 always comes in groups of four characters.
    if (text.size() % 4 != 0)
        return false;
    out->clear();
    uint32_t bits = 0;
    int have = 0;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            // '=' may stand only in the last two positions, and no alphabet character may follow
            // one.
            if (i + 2 < text.size())
                return false;
            ++pad;
            continue;
        }
        size_t v = alphabet.find(c);
        if (v == std::string::npos || pad)
            return false;
        // Each character adds six bits and a byte is emitted once eight are pending, e.g. 40
        // characters without padding give 240 bits, the 30 bytes a key needs; padding adds no bits
        // and fewer than eight leftover bits are dropped.
        bits = bits << 6 | static_cast<uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out->push_back(static_cast<char>((bits >> have) & 0xff));
        }
    }
    return true;
}

srtp_tone_sender::~srtp_tone_sender() {
    // The thread goes first, since it uses the socket and both sessions.
    stop();
    if (fd_ >= 0)
        close(fd_);
    if (session_)
        srtp_dealloc(static_cast<srtp_t>(session_));
    if (inbound_)
        srtp_dealloc(static_cast<srtp_t>(inbound_));
    if (decoder_)
        g722_decode_free(static_cast<g722_decode_state_t *>(decoder_));
}

bool srtp_tone_sender::open(int port) {
    // A blocking socket; run() reads it with MSG_DONTWAIT.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        why_ = std::string("no UDP socket: ") + strerror(errno);
        return false;
    }
    // Port 0 lets the kernel choose a free port, which getsockname reports.
    port_ = ntohs(a.sin_port);
    return true;
}

bool srtp_tone_sender::start(const std::string &ip, int port, const std::string &inline_key,
                             tone_codec codec, double freq, int16_t amplitude, uint32_t ssrc) {
    if (thread_.joinable()) {
        why_ = "already sending";
        return false;
    }
    std::string key;
    // 30 bytes means 40 base64 characters without padding.
    if (!base64_decode(inline_key, &key) || key.size() != 30) {
        why_ = "the inline key is not 30 bytes of base64";
        return false;
    }
    // A sender that was never opened binds a free port here.
    if (fd_ < 0 && !open()) {
        return false;
    }
    srtp_t session = srtp_session_for(&key, ssrc_any_outbound);
    if (!session) {
        why_ = "libsrtp2 refused the key or did not start";
        return false;
    }
    // The old session is freed only when no thread uses it, which the joinable check above
    // ensures.
    if (session_)
        srtp_dealloc(static_cast<srtp_t>(session_));
    session_ = session;
    // Reset so that a sender stopped earlier can send again.
    stop_ = false;
    // The arguments are copied into the lambda, so the thread does not depend on the caller's
    // strings.
    thread_ = std::thread([=, this] { run(ip, port, codec, freq, amplitude, ssrc); });
    return true;
}

void srtp_tone_sender::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool srtp_tone_sender::hear(const std::string &inline_key, tone_codec codec) {
    std::string key;
    if (!base64_decode(inline_key, &key) || key.size() != 30) {
        why_ = "the far end's inline key is not 30 bytes of base64";
        return false;
    }
    // take() runs on the sending thread and reads inbound_, heard_codec_ and decoder_ without a
    // lock, so they change only while no thread runs.
    if (thread_.joinable()) {
        why_ = "hear() while sending";
        return false;
    }
    srtp_t session = srtp_session_for(&key, ssrc_any_inbound);
    if (!session) {
        why_ = "libsrtp2 refused the far end's key";
        return false;
    }
    if (inbound_)
        srtp_dealloc(static_cast<srtp_t>(inbound_));
    inbound_ = session;
    heard_codec_ = codec;
    // The G.722 decoder is made once and kept across later calls; PCMA needs none.
    if (codec == tone_codec::g722 && !decoder_)
        decoder_ = g722_decode_init(nullptr, 64000, 0);
    return true;
}

std::vector<int16_t> srtp_tone_sender::heard() const {
    std::lock_guard<std::mutex> lock(heard_lock_);
    return heard_;
}

// One packet that arrived: counted, and with a key to hear it by,
// decrypted and decoded when it is of the codec (RTCP and other payload
// types are left alone).
void srtp_tone_sender::take(uint8_t *packet, int len) {
    ++received_;
    // Every arrival counts in received_; RTCP's packet types show as 72 or more in the low seven
    // bits of byte 1, so those are skipped along with packets too short for an RTP header.
    if (!inbound_ || len < 12 || (packet[1] & 0x7f) >= 72)
        return;
    bool wide = heard_codec_ == tone_codec::g722;
    // Only payload type 9 for G.722 or 8 for PCMA, whichever hear() chose.
    if ((packet[1] & 0x7f) != (wide ? 9 : 8))
        return;
    // srtp_unprotect decrypts in place and shortens len by the authentication tag.
    if (srtp_unprotect(static_cast<srtp_t>(inbound_), packet, &len) != srtp_err_status_ok)
        return;
    ++decrypted_;
    // The fixed 12-byte header plus four bytes for each CSRC, whose count is the low four bits of
    // byte 0.
    size_t header = 12 + 4 * static_cast<size_t>(packet[0] & 0x0f);
    if (static_cast<size_t>(len) <= header)
        return;
    const uint8_t *payload = packet + header;
    int n = len - static_cast<int>(header);
    std::vector<int16_t> pcm;
    if (wide) {
        // At 64 kbit/s each G.722 byte decodes to two 16 kHz samples, e.g. 160 bytes to 320
        // samples.
        pcm.resize(static_cast<size_t>(n) * 2);
        int got = g722_decode(static_cast<g722_decode_state_t *>(decoder_), pcm.data(), payload, n);
        pcm.resize(got > 0 ? static_cast<size_t>(got) : 0);
    } else {
        for (int i = 0; i < n; ++i)
            pcm.push_back(alaw_to_linear(payload[i]));
    }
    // heard() reads this from another thread.
    std::lock_guard<std::mutex> lock(heard_lock_);
    heard_.insert(heard_.end(), pcm.begin(), pcm.end());
}

void srtp_tone_sender::run(std::string ip, int port, tone_codec codec, double freq,
                           int16_t amplitude, uint32_t ssrc) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);

    bool wide = codec == tone_codec::g722;
    // One packet carries 20 ms: 320 samples at 16 kHz for G.722 or 160 at 8 kHz for PCMA, a
    // 160-byte payload either way, which the packet buffer has room for.
    const unsigned rate = wide ? 16000 : 8000;
    const unsigned frame = rate / 50;
    g722_encode_state_t *g722 = wide ? g722_encode_init(nullptr, 64000, 0) : nullptr;
    std::vector<int16_t> pcm(frame);
    uint8_t packet[12 + 320 + SRTP_MAX_TRAILER_LEN];
    uint16_t seq = 0x1234;
    uint32_t timestamp = 0x10000;
    uint64_t n = 0;
    // Phase step per sample; n keeps counting across frames, so the sine continues without a jump
    // at packet borders.
    double step = 2.0 * M_PI * freq / rate;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        for (unsigned i = 0; i < frame; ++i)
            pcm[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(step * (n + i))));
        n += frame;
        // RTP version 2 with no padding, extension, CSRCs or marker.
        packet[0] = 0x80;
        packet[1] = wide ? 9 : 8;
        packet[2] = seq >> 8;
        packet[3] = seq & 0xff;
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
            packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        int len = 12;
        if (wide) {
            len += g722_encode(g722, packet + 12, pcm.data(), static_cast<int>(frame));
        } else {
            for (unsigned i = 0; i < frame; ++i)
                packet[len++] = alaw_of(pcm[i]);
        }
        ++seq;
        timestamp += 160; // G.722 runs an 8000 Hz RTP clock too
        // sent_ counts only packets that were protected and sent whole.
        if (srtp_protect(static_cast<srtp_t>(session_), packet, &len) == srtp_err_status_ok &&
            sendto(fd_, packet, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to) == len)
            ++sent_;
        // Count (and drop) what the far end sends meanwhile.
        uint8_t in[1500 + SRTP_MAX_TRAILER_LEN];
        // Drains whatever is waiting without blocking, so receiving never holds up the next
        // packet.
        for (ssize_t got; (got = recv(fd_, in, 1500, MSG_DONTWAIT)) > 0;)
            take(in, static_cast<int>(got));
        // The deadline advances by exactly 20 ms each round, so the pace does not drift with the
        // time a round takes; after a stall, packets go out back to back until it has caught up.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    if (g722)
        g722_encode_free(g722);
}
