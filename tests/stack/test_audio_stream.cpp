/* A call's audio stream on loopback: two calls' media in one process talk to
 * each other through real sockets with SRTP, ticked by the media clock, and
 * a bare UDP socket plays a far end that captures what leaves and sends
 * what a hostile network might. Tones are measured with a Goertzel filter. */
#include "helpers.h"
#include "media/bridge.h"
#include "media/call_media.h"
#include "media/codecs.h"
#include "media/port.h"
#include "media/sdp_crypto.h"
#include "media/srtp_context.h"
#include "stack.h"

#include <re.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zorv_test;
using zorv::CallMediaPtr;
using zorv::SdpVerdict;
using zorv::StreamCounters;

namespace {

// The rate Recorder::level measures at; the recorder keeps its last 16000 samples as one second,
// so the two agree.
constexpr double kRate = 16000;
constexpr short kToneA = 1000; /* what A sends */
constexpr short kToneB = 600;  /* what B sends */
constexpr short kVolume = 8000;
/* A tone counts as there above this amplitude and as absent below the other. */
constexpr double kHeard = 2000;
// Between kAbsent and kHeard lies a band where a tone counts as neither heard nor absent.
// both_heard and both_silent each need readings outside that band, so a half-faded tone fails
// both.
constexpr double kAbsent = 300;

/* The far end's key: 30 bytes 0xa0..0xbd, and another one. */
const std::string kFarKey = "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9";
// A second SDES key. The key-change test puts it into a new answer so that the far end's earlier
// key stops being taken.
const std::string kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// Builds a raw kSrtpKeyLen-byte master key whose byte i is first + i, cut to 8 bits. The tests
// hand these bytes straight to SrtpContext to play the far end, while the SDP carries keys as
// base64.
std::vector<uint8_t> key_bytes(uint8_t first) {
    std::vector<uint8_t> k(zorv::kSrtpKeyLen);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(first + i);
    return k;
}

/* A bridge port that keeps the last second of what it is given. */
class Recorder : public stack_port {
  public:
    Recorder() : stack_port("recorder", 16000, 1, 320) {}
    // Leaves the bridge on destruction, so the media clock stops calling a port whose samples_ and
    // mutex_ are about to go.
    ~Recorder() override { zorv::bridge_remove_port(this); }
    // When the bridge reads from this port it only ever gets silence, so connecting a recorder
    // anywhere adds nothing to a mix.
    void read_mono(int16_t *out, unsigned count, unsigned rate) override {
        (void)rate;
        std::fill(out, out + count, int16_t(0));
    }
    // Called with what the connected slot plays. It appends, then drops the oldest samples so at
    // most 16000 stay. frames_ counts calls, and let_frames_pass uses that count as a clock.
    void write_mono(const int16_t *in, unsigned count, unsigned rate) override {
        (void)rate;
        // Locked because the bridge writes from the media clock while the test thread polls
        // level() and frames().
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.insert(samples_.end(), in, in + count);
        while (samples_.size() > 16000)
            samples_.pop_front();
        ++frames_;
    }
    /* Amplitude of freq in the last half second. */
    double level(double freq) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes up to the last 8000 samples, half a second at kRate, so a tone that stops fades
        // out of the measure within half a second. With fewer samples it takes all of them, and
        // with none level returns 0.
        std::vector<int16_t> tail(samples_.end() - std::min<size_t>(samples_.size(), 8000),
                                  samples_.end());
        return tail.empty() ? 0 : goertzel_amplitude(tail.data(), tail.size(), freq, kRate);
    }
    uint64_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

  private:
    std::mutex mutex_;
    std::deque<int16_t> samples_;
    uint64_t frames_ = 0;
};

/* Waits (bounded) until done() holds; returns its last answer. */
bool wait_for(const std::function<bool()> &done, int seconds = 20) {
    // The deadline is on the steady clock, so wall-clock jumps cannot cut or stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        // At the deadline done() is asked once more, so a condition that became true during the
        // last sleep still counts. A false return means the whole wait ran out.
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        // Polls every 20 ms; a condition only has to hold at one poll, not continuously.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/* Lets the media clock run for n frames of a recorder. */
void let_frames_pass(Recorder &r, uint64_t n) {
    // Counting the recorder's frames measures time in media-clock ticks rather than wall time, so
    // a slow machine still gets n frames of audio. wait_for still caps the wait at 20 s.
    uint64_t until = r.frames() + n;
    wait_for([&] { return r.frames() >= until; });
}

std::string text_of(const struct mbuf *mb) {
    // Copies from the buffer's start up to end, whatever pos is, so the whole body comes back even
    // right after it was written.
    return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

/* Packets that came to the peer within a bounded wait, at least `want` of
 * them if they come. */
std::vector<std::vector<uint8_t>> collect(UdpPeer &peer, size_t want) {
    std::vector<std::vector<uint8_t>> out;
    // Each poll drains every datagram already waiting, so the result can hold more than want. With
    // want 0 it drains once and returns at once, which is how a test checks that nothing came.
    wait_for([&] {
        for (auto p = peer.receive(); !p.empty(); p = peer.receive())
            out.push_back(p);
        return out.size() >= want;
    });
    return out;
}

/* An RTP packet: header and payload. */
std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                const std::vector<uint8_t> &payload) {
    // The header is a fixed 12 bytes. Byte 0 is 0x80: version 2, no padding, extension or CSRCs.
    // Byte 1 is the payload type with the marker clear. Then come big-endian sequence, timestamp
    // and SSRC.
    std::vector<uint8_t> p(12 + payload.size());
    p[0] = 0x80;
    p[1] = pt;
    // i=0 takes seq >> 8 and i=1 takes seq >> 0, so seq 0x0102 gives bytes 0x01, 0x02. The 32-bit
    // fields do the same with shifts 24, 16, 8 and 0.
    for (int i = 0; i < 2; ++i)
        p[2 + i] = static_cast<uint8_t>(seq >> (8 - 8 * i));
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

std::vector<uint8_t> protect(zorv::SrtpContext &ctx, std::vector<uint8_t> p) {
    // The buffer grows by kSrtpTrailerRoom so protect_rtp has room to append its tag. len comes
    // back as the protected length and the vector is cut to it; a 172-byte PCMU packet becomes 182
    // bytes with the 80-bit tag.
    size_t len = p.size();
    p.resize(len + zorv::kSrtpTrailerRoom);
    EXPECT_TRUE(ctx.protect_rtp(p.data(), &len, p.size()));
    p.resize(len);
    return p;
}

class AudioStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.ok());
        // Port 0 here, so tests read the media's actual port through call_media_local_rtp_port,
        // not from laddr_.
        ASSERT_EQ(sa_set_str(&laddr_, "127.0.0.1", 0), 0);
    }

    /* Only this codec is offered from now on. */
    static void only_codec(const char *id) {
        // Exactly one of the three ids can match by strcmp and get 200. An id outside the list
        // leaves all three at 0.
        for (const char *c : {"G722/16000/1", "PCMA/8000/1", "PCMU/8000/1"})
            ASSERT_EQ(stack_codec_set_priority(c, strcmp(c, id) == 0 ? 200 : 0), STACK_SUCCESS);
    }
    CallMediaPtr make() {
        CallMediaPtr m;
        // On failure the returned pointer is null, and callers assert on it.
        EXPECT_EQ(zorv::call_media_create(&m, laddr_), STACK_SUCCESS);
        return m;
    }
    static std::string offer_of(zorv::CallMedia &m) {
        struct mbuf *mb = nullptr;
        // call_media_offer also leaves an outstanding offer in m, which take_answer needs. That is
        // why offer_of is called even when its text is thrown away. A null buffer yields an empty
        // string.
        EXPECT_EQ(zorv::call_media_offer(m, &mb), 0);
        std::string t = mb ? text_of(mb) : std::string();
        mem_deref(mb);
        return t;
    }
    static SdpVerdict take_offer(zorv::CallMedia &m, const std::string &sdp, std::string *answer) {
        // One byte of headroom beyond the text. mbuf_write_str leaves pos at the end, so pos is
        // reset to 0 for the parser to read from the start.
        struct mbuf *body = mbuf_alloc(sdp.size() + 1);
        mbuf_write_str(body, sdp.c_str());
        body->pos = 0;
        struct mbuf *ans = nullptr;
        SdpVerdict v = zorv::call_media_take_offer(m, body, &ans);
        *answer = ans ? text_of(ans) : std::string();
        mem_deref(ans);
        mem_deref(body);
        return v;
    }
    static SdpVerdict take_answer(zorv::CallMedia &m, const std::string &sdp) {
        struct mbuf *body = mbuf_alloc(sdp.size() + 1);
        mbuf_write_str(body, sdp.c_str());
        body->pos = 0;
        SdpVerdict v = zorv::call_media_take_answer(m, body);
        mem_deref(body);
        return v;
    }
    /* `offerer` offers, the other answers, the offerer takes the answer. */
    static void negotiate(zorv::CallMedia &offerer, zorv::CallMedia &answerer) {
        std::string answer;
        // The order is fixed: the answerer takes the offer before the offerer can take the answer,
        // and both verdicts must be Usable. Calling this again repeats the exchange as a re-offer,
        // as the hold and address-change tests do.
        ASSERT_EQ(take_offer(answerer, offer_of(offerer), &answer), SdpVerdict::Usable);
        ASSERT_EQ(take_answer(offerer, answer), SdpVerdict::Usable);
    }
    /* A's offer answered by a far end at `port` with kFarKey. */
    void answer_from(zorv::CallMedia &a, unsigned port, const std::string &fmt = "0",
                     const std::string &rtpmap = "PCMU/8000", const std::string &key = kFarKey,
                     const std::string &te = "101") {
        // A must have made an offer for the answer to apply to; the text is not needed because the
        // far end's answer is written by hand.
        offer_of(a);
        // With the defaults the media line reads "m=audio <port> RTP/SAVP 0 101", with PCMU as 0
        // and telephone-event as 101, plus one AES_CM_128_HMAC_SHA1_80 crypto line carrying key.
        // The port is where A will send.
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                          "t=0 0\r\nm=audio " +
                          std::to_string(port) + " RTP/SAVP " + fmt + " " + te +
                          "\r\na=rtpmap:" + fmt + " " + rtpmap + "\r\na=rtpmap:" + te +
                          " telephone-event/8000\r\na=sendrecv\r\n"
                          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                          key + "\r\n";
        ASSERT_EQ(take_answer(a, sdp), SdpVerdict::Usable);
    }

    ScopedStack stack_;
    struct sa laddr_;
};

/* Two calls' media, each with a tone going in and a recorder on what it
 * plays. */
struct TwoCalls {
    // ~TwoCalls resets a and b in its body, before members are destroyed, so the recorders leave
    // the bridge only after both media are gone.
    CallMediaPtr a, b;
    Recorder heard_by_a, heard_by_b;
    // All -1 until wire(); the destructor's > 0 checks keep an unwired TwoCalls from disconnecting
    // anything.
    int tone_a = -1, tone_b = -1, slot_a = -1, slot_b = -1, rec_a = -1, rec_b = -1;

    // Tone slots feed the media slots, which send them. The media slots feed the recorders with
    // what each received, so heard_by_b holds A's audio after it crossed the sockets and SRTP.
    void wire(int tone_a_slot, int tone_b_slot) {
        tone_a = tone_a_slot;
        tone_b = tone_b_slot;
        slot_a = zorv::call_media_slot(*a);
        slot_b = zorv::call_media_slot(*b);
        ASSERT_GT(slot_a, 0);
        ASSERT_GT(slot_b, 0);
        ASSERT_EQ(stack_conf_add_port(&heard_by_a, &rec_a), STACK_SUCCESS);
        ASSERT_EQ(stack_conf_add_port(&heard_by_b, &rec_b), STACK_SUCCESS);
        ASSERT_EQ(stack_conf_connect(tone_a, slot_a), STACK_SUCCESS);
        ASSERT_EQ(stack_conf_connect(tone_b, slot_b), STACK_SUCCESS);
        ASSERT_EQ(stack_conf_connect(slot_a, rec_a), STACK_SUCCESS);
        ASSERT_EQ(stack_conf_connect(slot_b, rec_b), STACK_SUCCESS);
    }
    /* Each side hears the other's tone and not its own. */
    bool both_heard() {
        // A needs B's tone above kHeard and its own below kAbsent, and B the mirror of that; an
        // echo or a crossed connection fails it.
        return heard_by_b.level(kToneA) > kHeard && heard_by_b.level(kToneB) < kAbsent &&
               heard_by_a.level(kToneB) > kHeard && heard_by_a.level(kToneA) < kAbsent;
    }
    bool both_silent() {
        // Checks only the other side's tone at each recorder, which holds on hold, where neither
        // side receives anything.
        return heard_by_b.level(kToneA) < kAbsent && heard_by_a.level(kToneB) < kAbsent;
    }
    ~TwoCalls() {
        /* The tones stay with the stack; the media and recorders leave the bridge. */
        if (tone_a > 0 && slot_a > 0)
            stack_conf_disconnect(tone_a, slot_a);
        if (tone_b > 0 && slot_b > 0)
            stack_conf_disconnect(tone_b, slot_b);
        a.reset();
        b.reset();
    }
};

// Returns the tone's bridge slot, or -1 with a failed expectation if adding it failed.
int add_tone(short freq) {
    int slot = -1;
    EXPECT_EQ(stack_conf_add_port(looping_tone(freq, 10000, 0, kVolume), &slot), STACK_SUCCESS);
    return slot;
}

TEST_F(AudioStreamTest, EachSideHearsTheOthersToneWithEveryCodec) {
    // Tones are added once outside the loop while each pass makes fresh media, so every codec is
    // tried with the same sources.
    int tone_a = add_tone(kToneA), tone_b = add_tone(kToneB);
    for (const char *codec : {"G722/16000/1", "PCMA/8000/1", "PCMU/8000/1"}) {
        SCOPED_TRACE(codec);
        only_codec(codec);
        TwoCalls t;
        t.a = make();
        t.b = make();
        ASSERT_TRUE(t.a && t.b);
        negotiate(*t.a, *t.b);
        // The negotiated codec id must be exactly the one left at nonzero priority.
        ASSERT_EQ(zorv::call_media_stream(*t.a).codec_id, codec);
        t.wire(tone_a, tone_b);
        zorv::call_media_start(*t.a);
        zorv::call_media_start(*t.b);
        EXPECT_TRUE(wait_for([&] { return t.both_heard(); }))
            << "B hears " << t.heard_by_b.level(kToneA) << " of A's tone and "
            << t.heard_by_b.level(kToneB) << " of its own; A hears " << t.heard_by_a.level(kToneB)
            << " of B's and " << t.heard_by_a.level(kToneA) << " of its own";
        // For each codec: packets went both ways, none failed SRTP, and the jitter buffer played
        // frames.
        StreamCounters ca = zorv::call_media_stream_counters(*t.a);
        EXPECT_GT(ca.rtp_sent, 0u);
        EXPECT_GT(ca.rtp_received, 0u);
        EXPECT_EQ(ca.dropped_srtp, 0u);
        EXPECT_GT(ca.jitter.played, 0u);
    }
}

TEST_F(AudioStreamTest, NothingFlowsBeforeTheSessionStartsTheStream) {
    TwoCalls t;
    t.a = make();
    t.b = make();
    ASSERT_TRUE(t.a && t.b);
    negotiate(*t.a, *t.b);
    t.wire(add_tone(kToneA), add_tone(kToneB));
    /* B is an incoming call not answered yet: only A runs. */
    zorv::call_media_start(*t.a);
    // More than 25 packets from A give B time to receive. B, not started, must have neither sent
    // nor counted any of them.
    ASSERT_TRUE(wait_for([&] { return zorv::call_media_stream_counters(*t.a).rtp_sent > 25; }));
    EXPECT_EQ(zorv::call_media_stream_counters(*t.b).rtp_sent, 0u);
    EXPECT_EQ(zorv::call_media_stream_counters(*t.b).rtp_received, 0u);
    EXPECT_LT(t.heard_by_a.level(kToneB), kAbsent);
    EXPECT_LT(t.heard_by_b.level(kToneA), kAbsent);
    /* Answered: both ways. */
    zorv::call_media_start(*t.b);
    EXPECT_TRUE(wait_for([&] { return t.both_heard(); }));
}

TEST_F(AudioStreamTest, HoldStopsBothWaysAndResumeBringsThemBack) {
    TwoCalls t;
    t.a = make();
    t.b = make();
    ASSERT_TRUE(t.a && t.b);
    negotiate(*t.a, *t.b);
    t.wire(add_tone(kToneA), add_tone(kToneB));
    zorv::call_media_start(*t.a);
    zorv::call_media_start(*t.b);
    ASSERT_TRUE(wait_for([&] { return t.both_heard(); }));

    zorv::call_media_set_hold(*t.a, true);
    negotiate(*t.a, *t.b);
    // The status is read after the re-offer, once both sides have taken the held SDP.
    ASSERT_EQ(zorv::call_media_status(*t.a), STACK_CALL_MEDIA_LOCAL_HOLD);
    EXPECT_TRUE(wait_for([&] { return t.both_silent(); }));
    // Counters are sampled only after silence is reached, so packets sent before hold took effect
    // are not held against it. Over the next 25 recorder frames neither count may move.
    uint64_t sent_a = zorv::call_media_stream_counters(*t.a).rtp_sent;
    uint64_t sent_b = zorv::call_media_stream_counters(*t.b).rtp_sent;
    let_frames_pass(t.heard_by_a, 25);
    EXPECT_EQ(zorv::call_media_stream_counters(*t.a).rtp_sent, sent_a) << "A sent on hold";
    EXPECT_EQ(zorv::call_media_stream_counters(*t.b).rtp_sent, sent_b) << "B sent to a held call";
    EXPECT_TRUE(t.both_silent());

    zorv::call_media_set_hold(*t.a, false);
    negotiate(*t.a, *t.b);
    ASSERT_EQ(zorv::call_media_status(*t.a), STACK_CALL_MEDIA_ACTIVE);
    EXPECT_TRUE(wait_for([&] { return t.both_heard(); }));
}

TEST_F(AudioStreamTest, MuteSendsSilenceAndKeepsSending) {
    TwoCalls t;
    t.a = make();
    t.b = make();
    ASSERT_TRUE(t.a && t.b);
    negotiate(*t.a, *t.b);
    t.wire(add_tone(kToneA), add_tone(kToneB));
    zorv::call_media_start(*t.a);
    zorv::call_media_start(*t.b);
    ASSERT_TRUE(wait_for([&] { return t.both_heard(); }));

    /* What the engine does for mute: A's microphone no longer feeds A. */
    ASSERT_EQ(stack_conf_disconnect(t.tone_a, t.slot_a), STACK_SUCCESS);
    EXPECT_TRUE(wait_for([&] { return t.heard_by_b.level(kToneA) < kAbsent; }));
    uint64_t sent = zorv::call_media_stream_counters(*t.a).rtp_sent;
    uint64_t received = zorv::call_media_stream_counters(*t.b).rtp_received;
    let_frames_pass(t.heard_by_b, 25);
    EXPECT_GT(zorv::call_media_stream_counters(*t.a).rtp_sent, sent) << "A stopped sending";
    EXPECT_GT(zorv::call_media_stream_counters(*t.b).rtp_received, received);
    EXPECT_LT(t.heard_by_b.level(kToneA), kAbsent);
    EXPECT_GT(t.heard_by_a.level(kToneB), kHeard) << "mute cut the far end's audio";
}

TEST_F(AudioStreamTest, WhatLeavesIsSrtpNotThePlainCodec) {
    only_codec("PCMU/8000/1");
    CallMediaPtr a = make();
    ASSERT_TRUE(a);
    UdpPeer peer;
    answer_from(*a, peer.port());
    int tone = add_tone(kToneA);
    ASSERT_EQ(stack_conf_connect(tone, zorv::call_media_slot(*a)), STACK_SUCCESS);
    zorv::call_media_start(*a);

    /* Skip the first packets: the tone reaches the stream a tick later. */
    auto packets = collect(peer, 75);
    ASSERT_GE(packets.size(), 75u);
    packets.erase(packets.begin(), packets.begin() + 25);
    // An inbound context keyed with A's transmit key decrypts what A sent, as the far end would.
    auto rx = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80,
                                        zorv::call_media_stream(*a).tx_key,
                                        zorv::SrtpContext::Direction::Inbound);
    ASSERT_TRUE(rx);
    std::unique_ptr<zorv::CodecCoder> ulaw(zorv::codec_coder_new(zorv::CodecKind::PCMU));
    std::vector<int16_t> plain, decrypted;
    for (auto &p : packets) {
        // 160 bytes of PCMU are 20 ms at 8 kHz and the 80-bit tag is 10 bytes, so every packet is
        // 182 bytes with no header extension.
        ASSERT_EQ(p.size(), 12u + 160u + 10u) << "header, 20 ms of PCMU, an 80-bit tag";
        int16_t pcm[160];
        // Each packet is decoded twice: first as it left, with the ciphertext taken as μ-law, then
        // after unprotect_rtp in place. If the payload were plain, both decodes would carry the
        // tone alike.
        ulaw->decode(p.data() + 12, 160, pcm, 160);
        plain.insert(plain.end(), pcm, pcm + 160);
        size_t len = p.size();
        p.resize(len + zorv::kSrtpTrailerRoom);
        ASSERT_TRUE(rx->unprotect_rtp(p.data(), &len));
        ulaw->decode(p.data() + 12, 160, pcm, 160);
        decrypted.insert(decrypted.end(), pcm, pcm + 160);
    }
    // Levels are measured at 8000 Hz, PCMU's rate. The tone must be strong once decrypted and
    // below an eighth of that in the raw payload.
    double plain_level = goertzel_amplitude(plain.data(), plain.size(), kToneA, 8000);
    double real_level = goertzel_amplitude(decrypted.data(), decrypted.size(), kToneA, 8000);
    EXPECT_GT(real_level, kHeard);
    EXPECT_LT(plain_level, real_level / 8) << "the payload is the plain codec stream";
    // The tone stays in the stack, so its connection is removed before a goes.
    stack_conf_disconnect(tone, zorv::call_media_slot(*a));
}

TEST_F(AudioStreamTest, HostilePacketsAreDroppedAndCounted) {
    only_codec("PCMU/8000/1");
    CallMediaPtr a = make();
    ASSERT_TRUE(a);
    UdpPeer peer;
    answer_from(*a, peer.port());
    zorv::call_media_start(*a);
    const uint16_t port = zorv::call_media_local_rtp_port(*a);
    // far signs with key_bytes(0xa0), which these tests expect A to accept; wrong signs with
    // key_bytes(0x00), which they expect A to reject.
    std::vector<uint8_t> far_key = key_bytes(0xa0), other_key = key_bytes(0x00);
    auto far = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, far_key.data(),
                                         zorv::SrtpContext::Direction::Outbound);
    auto wrong = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, other_key.data(),
                                           zorv::SrtpContext::Direction::Outbound);
    ASSERT_TRUE(far && wrong);
    const std::vector<uint8_t> audio(160, 0xff);
    const uint32_t ssrc = 0x11223344;

    // Eleven datagrams follow, each meant to land in one counter. One is good. Replay, a flipped
    // bit and a wrong key count as SRTP drops. Version 1, CSRCs, an extension and 3 bytes count as
    // malformed. Type 96 is unknown, 1600 bytes is oversized, and one is a telephone event.
    std::vector<uint8_t> good = protect(*far, rtp_packet(0, 1, 160, ssrc, audio));
    peer.send_to(port, good);
    peer.send_to(port, good); /* a replay */
    std::vector<uint8_t> flipped = protect(*far, rtp_packet(0, 2, 320, ssrc, audio));
    // Byte 40 lies inside the encrypted payload, so the tag no longer matches.
    flipped[40] ^= 0x01;
    peer.send_to(port, flipped);
    peer.send_to(port, protect(*wrong, rtp_packet(0, 3, 480, ssrc, audio)));
    std::vector<uint8_t> version1 = protect(*far, rtp_packet(0, 4, 640, ssrc, audio));
    // The version is changed after protection, yet the counters expect it as malformed, not as an
    // SRTP drop, so the version is judged before the tag.
    version1[0] = 0x40;
    peer.send_to(port, version1);
    std::vector<uint8_t> csrcs = rtp_packet(0, 5, 800, ssrc, {1, 2, 3, 4});
    // Unprotected; a CSRC count of 15 needs 60 bytes after the header, and only 4 follow.
    csrcs[0] = 0x8f; /* 15 CSRCs announced, 4 bytes there */
    peer.send_to(port, csrcs);
    std::vector<uint8_t> extension = rtp_packet(0, 6, 960, ssrc, {0xbe, 0xde, 0xff, 0xff});
    // The X bit is set, and the extension header 0xBEDE with length 0xFFFF words points far past
    // the 16 bytes sent.
    extension[0] = 0x90; /* an extension longer than the packet */
    peer.send_to(port, extension);
    // It authenticates, but 96 is in neither of the answer's formats (0 and 101).
    peer.send_to(port, protect(*far, rtp_packet(96, 7, 1120, ssrc, audio)));
    // 1600 unprotected bytes, counted as oversized.
    peer.send_to(port, std::vector<uint8_t>(1600, 0x80));
    // Type 101 is the answer's telephone-event, carrying a four-byte event payload.
    peer.send_to(port, protect(*far, rtp_packet(101, 8, 1280, ssrc, {1, 10, 0, 160})));
    peer.send_to(port, {0x80, 0x00, 0x01});

    StreamCounters c;
    // Waits until all eleven are counted somewhere, so a misfiled packet shows up in the
    // per-counter checks below instead of as a timeout.
    auto all_counted = [&] {
        c = zorv::call_media_stream_counters(*a);
        return c.rtp_received + c.dropped_srtp + c.dropped_malformed + c.dropped_unknown_pt +
                   c.dropped_oversized + c.events_received >=
               11;
    };
    EXPECT_TRUE(wait_for(all_counted));
    EXPECT_EQ(c.rtp_received, 1u);
    EXPECT_EQ(c.dropped_srtp, 3u) << "replay, flipped bit, wrong key";
    EXPECT_EQ(c.dropped_malformed, 4u) << "version 1, CSRCs, extension, too short";
    EXPECT_EQ(c.dropped_unknown_pt, 1u);
    EXPECT_EQ(c.dropped_oversized, 1u);
    EXPECT_EQ(c.events_received, 1u);
    // Every packet came from the peer's socket, the address in the SDP.
    EXPECT_EQ(c.address_changes, 0u) << "the far end sent from its SDP address";
}

TEST_F(AudioStreamTest, AuthenticatedPacketsFromANewAddressMoveOurSending) {
    only_codec("PCMU/8000/1");
    CallMediaPtr a = make();
    ASSERT_TRUE(a);
    UdpPeer peer, moved, stranger;
    answer_from(*a, peer.port());
    zorv::call_media_start(*a);
    const uint16_t port = zorv::call_media_local_rtp_port(*a);
    // A must first be seen sending to the SDP address, so that the later change is a real move.
    ASSERT_FALSE(collect(peer, 3).empty()) << "A sends to the SDP address first";

    std::vector<uint8_t> far_key = key_bytes(0xa0), other_key = key_bytes(0x00);
    auto far = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, far_key.data(),
                                         zorv::SrtpContext::Direction::Outbound);
    auto wrong = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, other_key.data(),
                                           zorv::SrtpContext::Direction::Outbound);
    ASSERT_TRUE(far && wrong);
    const std::vector<uint8_t> audio(160, 0xff);

    /* A stranger's packet that does not authenticate moves nothing. */
    stranger.send_to(port, protect(*wrong, rtp_packet(0, 1, 160, 0x55, audio)));
    ASSERT_TRUE(wait_for([&] { return zorv::call_media_stream_counters(*a).dropped_srtp == 1; }));
    EXPECT_EQ(zorv::call_media_stream_counters(*a).address_changes, 0u);

    /* The far end behind a NAT that picked a new port. */
    moved.send_to(port, protect(*far, rtp_packet(0, 2, 320, 0x66, audio)));
    ASSERT_TRUE(
        wait_for([&] { return zorv::call_media_stream_counters(*a).address_changes == 1; }));
    EXPECT_FALSE(collect(moved, 3).empty()) << "A's packets follow the far end";
    // The stranger, whose packet failed authentication, gets nothing.
    EXPECT_TRUE(collect(stranger, 0).empty());
}

} // namespace

namespace {

TEST_F(AudioStreamTest, RtcpReportsGoBothWaysAsSrtcpAndAByeAtTheEnd) {
    TwoCalls t;
    t.a = make();
    t.b = make();
    ASSERT_TRUE(t.a && t.b);
    negotiate(*t.a, *t.b);
    t.wire(add_tone(kToneA), add_tone(kToneB));
    zorv::call_media_start(*t.a);
    zorv::call_media_start(*t.b);
    auto reported = [&t] {
        StreamCounters a = zorv::call_media_stream_counters(*t.a);
        StreamCounters b = zorv::call_media_stream_counters(*t.b);
        return a.rtcp_received > 0 && b.rtcp_received > 0 && a.rtcp_sent > 0 && b.rtcp_sent > 0;
    };
    // Each side must both send and receive SRTCP at least once. The wait is longer than wait_for's
    // default 20 s.
    EXPECT_TRUE(wait_for(reported, 30));
    EXPECT_EQ(zorv::call_media_stream_counters(*t.a).rtcp_dropped, 0u);
    EXPECT_EQ(zorv::call_media_stream_counters(*t.b).rtcp_dropped, 0u);
    EXPECT_EQ(zorv::call_media_stream_counters(*t.b).rtcp_byes, 0u);

    /* A's call ends: its stream says goodbye. */
    t.a.reset();
    EXPECT_TRUE(wait_for([&t] { return zorv::call_media_stream_counters(*t.b).rtcp_byes == 1; }));
}

} // namespace

namespace {

TEST_F(AudioStreamTest, AudioFlowsAgainAfterANetworkChangeAndReoffer) {
    TwoCalls t;
    t.a = make();
    t.b = make();
    ASSERT_TRUE(t.a && t.b);
    negotiate(*t.a, *t.b);
    t.wire(add_tone(kToneA), add_tone(kToneB));
    zorv::call_media_start(*t.a);
    zorv::call_media_start(*t.b);
    ASSERT_TRUE(wait_for([&] { return t.both_heard(); }));

    struct sa other;
    ASSERT_EQ(sa_set_str(&other, "127.0.0.2", 0), 0);
    ASSERT_EQ(zorv::call_media_set_laddr(*t.a, other), 0);
    negotiate(*t.a, *t.b); /* the re-INVITE with the new address */
    // After the re-offer, B's remote RTP target is the new host with A's port, written as
    // "host:port".
    EXPECT_EQ(zorv::call_media_stream(*t.b).remote_rtp,
              "127.0.0.2:" + std::to_string(zorv::call_media_local_rtp_port(*t.a)));
    // A's received count must grow more than 25 past this value, which shows B now sends to A's
    // new address, and both tones must be heard again.
    uint64_t received = zorv::call_media_stream_counters(*t.a).rtp_received;
    EXPECT_TRUE(wait_for([&] {
        return zorv::call_media_stream_counters(*t.a).rtp_received > received + 25 &&
               t.both_heard();
    }));
}

TEST_F(AudioStreamTest, AFarEndThatChangesItsKeyIsHeardWithTheNewKeyOnly) {
    only_codec("PCMU/8000/1");
    CallMediaPtr a = make();
    ASSERT_TRUE(a);
    UdpPeer peer;
    answer_from(*a, peer.port());
    zorv::call_media_start(*a);
    const uint16_t port = zorv::call_media_local_rtp_port(*a);
    std::vector<uint8_t> first_key = key_bytes(0xa0), second_key = key_bytes(0x00);
    auto first = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, first_key.data(),
                                           zorv::SrtpContext::Direction::Outbound);
    auto second = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, second_key.data(),
                                            zorv::SrtpContext::Direction::Outbound);
    ASSERT_TRUE(first && second);
    const std::vector<uint8_t> audio(160, 0xff);
    peer.send_to(port, protect(*first, rtp_packet(0, 1, 160, 0x77, audio)));
    // The first key's packet is taken before the new answer, so the later drop is due to the key
    // change.
    ASSERT_TRUE(wait_for([&] { return zorv::call_media_stream_counters(*a).rtp_received == 1; }));

    /* A new answer of the far end brings a new key (and it a new SSRC). */
    answer_from(*a, peer.port(), "0", "PCMU/8000", kOtherKey);
    // The old key on the old SSRC is dropped; the new key with SSRC 0x88 and sequence 100 is
    // taken, for 2 received in all.
    peer.send_to(port, protect(*first, rtp_packet(0, 2, 320, 0x77, audio)));
    peer.send_to(port, protect(*second, rtp_packet(0, 100, 16000, 0x88, audio)));
    StreamCounters c;
    EXPECT_TRUE(wait_for([&] {
        c = zorv::call_media_stream_counters(*a);
        return c.rtp_received + c.dropped_srtp >= 3;
    }));
    EXPECT_EQ(c.rtp_received, 2u);
    EXPECT_EQ(c.dropped_srtp, 1u) << "the old key is no longer taken";
}

} // namespace

namespace {

TEST_F(AudioStreamTest, EventsAreTakenWithOurTypeOrTheFarEnds) {
    only_codec("PCMU/8000/1");
    CallMediaPtr a = make();
    ASSERT_TRUE(a);
    UdpPeer peer;
    /* We offered telephone-event as 101; the far end's answer says 97. */
    answer_from(*a, peer.port(), "0", "PCMU/8000", kFarKey, "97");
    zorv::call_media_start(*a);
    const uint16_t port = zorv::call_media_local_rtp_port(*a);
    std::vector<uint8_t> far_key = key_bytes(0xa0);
    auto far = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_80, far_key.data(),
                                         zorv::SrtpContext::Direction::Outbound);
    ASSERT_TRUE(far);
    // Types 101, ours, and 97, the far end's, both count as events. 98 appears in neither SDP and
    // counts as an unknown type.
    peer.send_to(port, protect(*far, rtp_packet(101, 1, 160, 0x99, {1, 10, 0, 160})));
    peer.send_to(port, protect(*far, rtp_packet(97, 2, 160, 0x99, {1, 10, 0, 160})));
    peer.send_to(port, protect(*far, rtp_packet(98, 3, 160, 0x99, {1, 10, 0, 160})));
    StreamCounters c;
    EXPECT_TRUE(wait_for([&] {
        c = zorv::call_media_stream_counters(*a);
        return c.events_received + c.dropped_unknown_pt >= 3;
    }));
    EXPECT_EQ(c.events_received, 2u);
    EXPECT_EQ(c.dropped_unknown_pt, 1u);
}

} // namespace
