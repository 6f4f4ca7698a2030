/* The media side of a call: our SDP offers and answers, the verdicts on the
 * far end's descriptions, the negotiated stream, hold, the bridge slot and
 * DTMF, on loopback with a real stack. */
#include "helpers.h"
#include "media/bridge.h"
#include "media/call_media.h"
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
#include <cstring>
#include <string>
#include <vector>

using namespace zorv_test;
using zorv::CallMediaPtr;
using zorv::SdpVerdict;

namespace {

/* 30 bytes 0x00..0x1d, and 0xa0..0xbd, in base64. */
const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
// The far end's key, used in FarSdp and in the phone texts below. Our answers must never echo it,
// and our receive key must come from it.
const std::string kKeyB = "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9";

// Copies the whole content, from byte 0 to end, whatever the read position is.
std::string text_of(const struct mbuf *mb) {
    return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

/* An mbuf with the text, released at scope end. */
class Body {
  public:
    // Allocates one byte beyond the text and writes the text. The write leaves pos at the end, so
    // pos is reset to 0 for the parser to read from the start.
    explicit Body(const std::string &text) : mb_(mbuf_alloc(text.size() + 1)) {
        mbuf_write_mem(mb_, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        mb_->pos = 0;
    }
    ~Body() { mem_deref(mb_); }
    // Copying is deleted so each buffer is dereferenced exactly once.
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
    struct mbuf *get() const {
        return mb_;
    }

  private:
    struct mbuf *mb_;
};

/* A far end's description, line by line. */
struct FarSdp {
    std::string proto = "RTP/SAVP";
    unsigned port = 30000;
    std::string fmts = "9 0 8 101";
    std::vector<std::string> attrs = {"rtpmap:9 G722/8000", "rtpmap:0 PCMU/8000",
                                      "rtpmap:8 PCMA/8000", "rtpmap:101 telephone-event/8000",
                                      "fmtp:101 0-15"};
    std::vector<std::string> crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB,
                                       "2 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyB};
    std::string dir = "sendrecv";
    std::string addr = "127.0.0.1";
    std::string before; /* m= lines before the audio line */
    std::string after;  /* and after its attributes */

    // Builds the lines in this order: v, o, s, c, t, the `before` lines, the audio m= line, its
    // attributes, the direction, the crypto lines, then `after`. The direction line is left out
    // when dir is empty. The address goes into both o= and c=.
    std::string text() const {
        std::string s = "v=0\r\no=- 1234 5678 IN IP4 " + addr + "\r\ns=-\r\nc=IN IP4 " + addr +
                        "\r\nt=0 0\r\n" + before + "m=audio " + std::to_string(port) + " " + proto +
                        " " + fmts + "\r\n";
        for (const std::string &a : attrs)
            s += "a=" + a + "\r\n";
        if (!dir.empty())
            s += "a=" + dir + "\r\n";
        for (const std::string &c : crypto)
            s += "a=crypto:" + c + "\r\n";
        return s + after;
    }
};

// Counts occurrences, overlapping ones included, since each search restarts one character past the
// last hit.
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

class CallMediaTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(stack_.ok());
        // Port 0 in our local address. The RTP port comes from call_media_create, and tests read
        // it back with call_media_local_rtp_port.
        ASSERT_EQ(sa_set_str(&laddr_, "127.0.0.1", 0), 0);
    }

    // Returns an empty pointer when creation fails, so callers assert on it before use.
    CallMediaPtr make() {
        CallMediaPtr m;
        EXPECT_EQ(zorv::call_media_create(&m, laddr_), STACK_SUCCESS);
        return m;
    }
    // Returns our offer as text, or an empty string when no buffer came back. The buffer is freed
    // either way.
    static std::string offer_of(zorv::CallMedia &m) {
        struct mbuf *mb = nullptr;
        EXPECT_EQ(zorv::call_media_offer(m, &mb), 0);
        std::string t = mb ? text_of(mb) : std::string();
        mem_deref(mb);
        return t;
    }
    /* The far end's offer; returns the verdict and keeps our answer. */
    static SdpVerdict take_offer(zorv::CallMedia &m, const std::string &sdp,
                                 std::string *answer = nullptr) {
        Body body(sdp);
        struct mbuf *ans = nullptr;
        SdpVerdict v = zorv::call_media_take_offer(m, body.get(), &ans);
        // An answer must come back exactly when the verdict is Usable, and never with a refusal.
        EXPECT_EQ(ans != nullptr, v == SdpVerdict::Usable);
        if (answer)
            *answer = ans ? text_of(ans) : std::string();
        mem_deref(ans);
        return v;
    }
    static SdpVerdict take_answer(zorv::CallMedia &m, const std::string &sdp) {
        Body body(sdp);
        return zorv::call_media_take_answer(m, body.get());
    }
    /* A offers, B answers, A takes the answer. */
    static void negotiate(zorv::CallMedia &a, zorv::CallMedia &b) {
        // An ASSERT failing here returns only from this helper. The calling test carries on, so
        // its later checks may add follow-up failures.
        std::string answer;
        ASSERT_EQ(take_offer(b, offer_of(a), &answer), SdpVerdict::Usable);
        ASSERT_EQ(take_answer(a, answer), SdpVerdict::Usable);
    }

    ScopedStack stack_;
    struct sa laddr_;
};

TEST_F(CallMediaTest, OurOfferListsEnabledCodecsInPriorityOrderWithBothKeys) {
    // Each case lists priority changes on top of the base order (G722 130, PCMA 129, PCMU 128) and
    // the payload order the m= line must then show. Priority 0 removes a codec from the offer
    // entirely, name and all.
    struct Case {
        std::vector<std::pair<const char *, uint8_t>> priorities;
        std::string mline_fmts;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {{}, "9 8 0 101", {}},
        {{{"PCMU/8000/1", 200}}, "0 9 8 101", {}},
        {{{"G722/16000/1", 0}}, "8 0 101", {"G722"}},
        {{{"G722/16000/1", 0}, {"PCMA/8000/1", 0}}, "0 101", {"G722", "PCMA"}},
    };
    for (const Case &c : cases) {
        // Priorities are set back to the base every round so one case's changes do not carry into
        // the next. Example: PCMU at 200 outranks G722 at 130, giving 0 9 8 101.
        ASSERT_EQ(stack_codec_set_priority("G722/16000/1", 130), STACK_SUCCESS);
        ASSERT_EQ(stack_codec_set_priority("PCMA/8000/1", 129), STACK_SUCCESS);
        ASSERT_EQ(stack_codec_set_priority("PCMU/8000/1", 128), STACK_SUCCESS);
        for (auto [id, prio] : c.priorities)
            ASSERT_EQ(stack_codec_set_priority(id, prio), STACK_SUCCESS);
        CallMediaPtr m = make();
        ASSERT_TRUE(m);
        uint16_t port = zorv::call_media_local_rtp_port(*m);
        EXPECT_NE(port, 0);
        EXPECT_EQ(port % 2, 0);
        std::string o = offer_of(*m);
        SCOPED_TRACE(o);
        EXPECT_NE(o.find("m=audio " + std::to_string(port) + " RTP/SAVP " + c.mline_fmts + "\r\n"),
                  std::string::npos);
        // A match for " 0 RTP/" would mean an m= line with port 0.
        EXPECT_EQ(o.find(" 0 RTP/"), std::string::npos) << "no port 0";
        EXPECT_NE(o.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos);
        EXPECT_NE(o.find("a=rtpmap:101 telephone-event/8000\r\n"), std::string::npos);
        EXPECT_NE(o.find("a=fmtp:101 0-15\r\n"), std::string::npos);
        // G722's rtpmap is required only while payload 9 is offered.
        if (c.mline_fmts.find('9') != std::string::npos) {
            EXPECT_NE(o.find("a=rtpmap:9 G722/8000\r\n"), std::string::npos);
        }
        for (const std::string &name : c.absent)
            EXPECT_EQ(o.find(name), std::string::npos) << name;
        // Both suites are offered: _80 under tag 1, placed before _32 under tag 2, and no other
        // crypto line.
        EXPECT_NE(o.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
        EXPECT_NE(o.find("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:"), std::string::npos);
        EXPECT_LT(o.find("a=crypto:1"), o.find("a=crypto:2"));
        EXPECT_EQ(count_of(o, "a=crypto:"), 2u);
        EXPECT_NE(o.find("a=sendrecv\r\n"), std::string::npos);
        // Before any answer, the media has no status, no bridge slot and generation 0.
        EXPECT_EQ(zorv::call_media_status(*m), STACK_CALL_MEDIA_NONE);
        EXPECT_EQ(zorv::call_media_slot(*m), STACK_INVALID_ID);
        EXPECT_EQ(zorv::call_media_generation(*m), 0u);
    }
}

TEST_F(CallMediaTest, EveryCallHasItsOwnKeysAndPorts) {
    CallMediaPtr a = make(), b = make();
    ASSERT_TRUE(a && b);
    EXPECT_NE(zorv::call_media_local_rtp_port(*a), zorv::call_media_local_rtp_port(*b));
    std::string oa = offer_of(*a), ob = offer_of(*b);
    // The 47 characters from the first "inline:" are that prefix plus the tag-1 key's 40
    // characters, so this compares the tag-1 keys.
    auto key = [](const std::string &o) {
        size_t p = o.find("inline:");
        return o.substr(p, 47);
    };
    EXPECT_NE(key(oa), key(ob));
    /* The same call keeps its keys from one offer to the next. */
    EXPECT_EQ(key(oa), key(offer_of(*a)));
}

TEST_F(CallMediaTest, FarEndOffers) {
    // Each case is the default offer with one change, plus what it must yield: verdict, status,
    // codec, payload types and suite. A telephone_event_pt of -1 means none was chosen; empty
    // strings mean no codec or suite.
    struct Case {
        const char *name;
        FarSdp sdp;
        SdpVerdict verdict;
        int status;
        const char *codec;
        int payload_type;
        int telephone_event_pt;
        const char *suite;
    };
    // Returns the default FarSdp with one change applied, so each case states only its difference.
    auto with = [](auto change) {
        FarSdp s;
        change(s);
        return s;
    };
    const char *s80 = "AES_CM_128_HMAC_SHA1_80";
    const char *s32 = "AES_CM_128_HMAC_SHA1_32";
    const int active = STACK_CALL_MEDIA_ACTIVE, remote_hold = STACK_CALL_MEDIA_REMOTE_HOLD,
              none = STACK_CALL_MEDIA_NONE;
    const Case cases[] = {
        {"phone with both suites", FarSdp{}, SdpVerdict::Usable, active, "G722/16000/1", 9, 101,
         s80},
        {"_32 only",
         with([](FarSdp &s) { s.crypto = {"5 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyB}; }),
         SdpVerdict::Usable, active, "G722/16000/1", 9, 101, s32},
        {"their codec order", with([](FarSdp &s) { s.fmts = "0 8 9 101"; }), SdpVerdict::Usable,
         active, "PCMU/8000/1", 0, 101, s80},
        {"static types without rtpmap", with([](FarSdp &s) {
             s.fmts = "8 0";
             s.attrs = {};
         }),
         SdpVerdict::Usable, active, "PCMA/8000/1", 8, -1, s80},
        {"dynamic types", with([](FarSdp &s) {
             s.fmts = "96 97";
             s.attrs = {"rtpmap:96 PCMA/8000", "rtpmap:97 telephone-event/8000"};
         }),
         SdpVerdict::Usable, active, "PCMA/8000/1", 96, 97, s80},
        {"an unusable line before a usable one", with([](FarSdp &s) {
             // A line whose key carries a lifetime and a master key index comes first; it is
             // passed over and the next line is used.
             s.crypto.insert(s.crypto.begin(),
                             "1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "|2^20|1:4");
         }),
         SdpVerdict::Usable, active, "G722/16000/1", 9, 101, s80},
        {"tag 0, which the grammar allows",
         with([](FarSdp &s) { s.crypto = {"0 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB}; }),
         SdpVerdict::Usable, active, "G722/16000/1", 9, 101, s80},
        {"lifetime", with([](FarSdp &s) {
             s.crypto = {"1 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyB + "|2^31"};
         }),
         SdpVerdict::Usable, active, "G722/16000/1", 9, 101, s32},
        {"plain and secure audio lines",
         with([](FarSdp &s) { s.before = "m=audio 29000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"; }),
         SdpVerdict::Usable, active, "G722/16000/1", 9, 101, s80},
        {"sendonly", with([](FarSdp &s) { s.dir = "sendonly"; }), SdpVerdict::Usable, remote_hold,
         "G722/16000/1", 9, 101, s80},
        {"inactive", with([](FarSdp &s) { s.dir = "inactive"; }), SdpVerdict::Usable, remote_hold,
         "G722/16000/1", 9, 101, s80},
        {"c=0.0.0.0", with([](FarSdp &s) { s.addr = "0.0.0.0"; }), SdpVerdict::Usable, remote_hold,
         "G722/16000/1", 9, 101, s80},
        {"recvonly", with([](FarSdp &s) { s.dir = "recvonly"; }), SdpVerdict::Usable, active,
         "G722/16000/1", 9, 101, s80},
        {"port 0", with([](FarSdp &s) { s.port = 0; }), SdpVerdict::Usable, none, "", 0, -1, ""},
        {"RTP/AVP", with([](FarSdp &s) {
             s.proto = "RTP/AVP";
             s.crypto = {};
         }),
         SdpVerdict::NotSecure, none, "", 0, -1, ""},
        {"RTP/AVP with crypto", with([](FarSdp &s) { s.proto = "RTP/AVP"; }), SdpVerdict::NotSecure,
         none, "", 0, -1, ""},
        {"SAVP without crypto", with([](FarSdp &s) { s.crypto = {}; }), SdpVerdict::NoCrypto, none,
         "", 0, -1, ""},
        {"29-byte key", with([](FarSdp &s) {
             s.crypto = {
                 "1 AES_CM_128_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw="};
         }),
         SdpVerdict::NoCrypto, none, "", 0, -1, ""},
        {"31-byte key",
         with([](FarSdp &s) { s.crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "Hg=="}; }),
         SdpVerdict::NoCrypto, none, "", 0, -1, ""},
        {"unknown suite",
         with([](FarSdp &s) { s.crypto = {"1 AES_256_CM_HMAC_SHA1_80 inline:" + kKeyA + kKeyA}; }),
         SdpVerdict::NoCrypto, none, "", 0, -1, ""},
        {"master key index only",
         with([](FarSdp &s) { s.crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB + "|1:4"}; }),
         SdpVerdict::NoCrypto, none, "", 0, -1, ""},
        {"no common codec", with([](FarSdp &s) {
             s.fmts = "18 101";
             s.attrs = {"rtpmap:18 G729/8000", "rtpmap:101 telephone-event/8000"};
         }),
         SdpVerdict::NoCodec, none, "", 0, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallMediaPtr m = make();
        ASSERT_TRUE(m);
        std::string answer;
        EXPECT_EQ(take_offer(*m, c.sdp.text(), &answer), c.verdict);
        EXPECT_EQ(zorv::call_media_status(*m), c.status);
        const zorv::NegotiatedStream &s = zorv::call_media_stream(*m);
        EXPECT_EQ(s.codec_id, c.codec);
        if (c.verdict == SdpVerdict::Usable && c.status != none) {
            EXPECT_EQ(s.payload_type, c.payload_type);
            EXPECT_TRUE(s.active);
            EXPECT_EQ(s.remote_rtp, c.sdp.addr + ":30000");
            EXPECT_NE(zorv::call_media_slot(*m), STACK_INVALID_ID);
            EXPECT_EQ(zorv::call_media_generation(*m), 1u);
            /* Our answer: the far end's tag and suite with our own key. */
            EXPECT_EQ(count_of(answer, "a=crypto:"), 1u) << answer;
            EXPECT_NE(answer.find(std::string(" ") + c.suite + " inline:"), std::string::npos)
                << answer;
            // Our answer carries our own key: kKeyB must not appear, and the send and receive keys
            // differ. rx_key[0] ties the receive key to the far end's kKeyB.
            EXPECT_EQ(answer.find(kKeyB), std::string::npos) << answer;
            EXPECT_NE(memcmp(s.tx_key, s.rx_key, sizeof s.tx_key), 0);
            EXPECT_EQ(s.rx_key[0], 0xa0);
        } else {
            EXPECT_FALSE(s.active);
            EXPECT_EQ(zorv::call_media_slot(*m), STACK_INVALID_ID);
        }
        // Checked in every case, so refused offers must leave telephone_event_pt at -1 and the
        // suite empty.
        EXPECT_EQ(s.telephone_event_pt, c.telephone_event_pt);
        EXPECT_EQ(s.srtp_suite, c.suite);
    }
}

/* What a phone on libre (baresip 1.0 with mandatory SRTP) sent on this
 * platform, with the key replaced: its offer, and its answer to our offer. */
const std::string kPhoneOffer = "v=0\r\n"
                                "o=- 1116926569 1717692743 IN IP4 127.0.0.1\r\n"
                                "s=-\r\n"
                                "c=IN IP4 127.0.0.1\r\n"
                                "t=0 0\r\n"
                                "a=tool:baresip 1.0.0\r\n"
                                "m=audio 29420 RTP/SAVP 0 8 9 101\r\n"
                                "a=rtpmap:0 PCMU/8000\r\n"
                                "a=rtpmap:8 PCMA/8000\r\n"
                                "a=rtpmap:9 G722/8000\r\n"
                                "a=rtpmap:101 telephone-event/8000\r\n"
                                "a=fmtp:101 0-15\r\n"
                                "a=sendrecv\r\n"
                                "a=label:1\r\n"
                                "a=rtcp-rsize\r\n"
                                "a=ssrc:2341461250 cname:sip:alice@127.0.0.1:18091\r\n"
                                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                kKeyB +
                                "\r\n"
                                "a=minptime:20\r\n"
                                "a=ptime:20\r\n";
// The phone lists G722 first and puts its crypto line last, after ptime, among its other
// attributes.
const std::string kPhoneAnswer = "v=0\r\n"
                                 "o=- 612581870 246815624 IN IP4 127.0.0.1\r\n"
                                 "s=-\r\n"
                                 "c=IN IP4 127.0.0.1\r\n"
                                 "t=0 0\r\n"
                                 "a=tool:baresip 1.0.0\r\n"
                                 "m=audio 39570 RTP/SAVP 9 8 0 101\r\n"
                                 "a=rtpmap:9 G722/8000\r\n"
                                 "a=rtpmap:8 PCMA/8000\r\n"
                                 "a=rtpmap:0 PCMU/8000\r\n"
                                 "a=rtpmap:101 telephone-event/8000\r\n"
                                 "a=fmtp:101 0-15\r\n"
                                 "a=sendrecv\r\n"
                                 "a=label:1\r\n"
                                 "a=ssrc:2988467722 cname:sip:alice@127.0.0.1:18091\r\n"
                                 "a=minptime:20\r\n"
                                 "a=ptime:20\r\n"
                                 "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                 kKeyB + "\r\n";

TEST_F(CallMediaTest, RealPhoneOfferAndAnswer) {
    CallMediaPtr callee = make();
    ASSERT_TRUE(callee);
    std::string answer;
    ASSERT_EQ(take_offer(*callee, kPhoneOffer, &answer), SdpVerdict::Usable);
    const zorv::NegotiatedStream &s = zorv::call_media_stream(*callee);
    /* The phone's first codec, in the phone's payload types and order. */
    EXPECT_EQ(s.codec_id, "PCMU/8000/1");
    EXPECT_EQ(s.payload_type, 0);
    EXPECT_EQ(s.telephone_event_pt, 101);
    EXPECT_EQ(s.srtp_suite, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_EQ(s.remote_rtp, "127.0.0.1:29420");
    EXPECT_EQ(zorv::call_media_status(*callee), STACK_CALL_MEDIA_ACTIVE);
    uint16_t port = zorv::call_media_local_rtp_port(*callee);
    // Our answer keeps the phone's payload order, 0 8 9 101, but gives our own port.
    EXPECT_NE(answer.find("m=audio " + std::to_string(port) + " RTP/SAVP 0 8 9 101\r\n"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("a=sendrecv\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos)
        << answer;
    EXPECT_EQ(count_of(answer, "a=crypto:"), 1u) << answer;

    CallMediaPtr caller = make();
    ASSERT_TRUE(caller);
    // An offer of ours must exist before an answer can be taken; its text is not needed.
    offer_of(*caller);
    ASSERT_EQ(take_answer(*caller, kPhoneAnswer), SdpVerdict::Usable);
    const zorv::NegotiatedStream &c = zorv::call_media_stream(*caller);
    // The answer lists 9 first, so as caller we use G722, while as callee we took the phone's
    // first codec, PCMU.
    EXPECT_EQ(c.codec_id, "G722/16000/1");
    EXPECT_EQ(c.payload_type, 9);
    EXPECT_EQ(c.srtp_suite, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_EQ(c.remote_rtp, "127.0.0.1:39570");
    EXPECT_EQ(c.rx_key[0], 0xa0);
    EXPECT_EQ(zorv::call_media_status(*caller), STACK_CALL_MEDIA_ACTIVE);
}

TEST_F(CallMediaTest, UnreadableAndAudiolessOffersAreRefused) {
    // Every case must be refused with its verdict and leave no trace, neither in our status nor in
    // our next offer.
    FarSdp video;
    video.before = "m=video 31000 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n";
    std::string video_only = video.text();
    // The text is cut just before the audio line, leaving a single video m= line.
    video_only = video_only.substr(0, video_only.find("m=audio"));
    FarSdp huge;
    // 4000 attributes of 23 bytes each make about 92000 bytes. This is refused as Malformed, like
    // the 100000-byte string below.
    huge.attrs.assign(4000, "x-filler:0123456789");
    // A lone m=audio line using UDP/TLS/RTP/SAVP is NoAudio, not Malformed. Ports above 65535 and
    // non-digits in the port are Malformed. The length 30 keeps the two embedded NUL bytes, where
    // construction from a plain C string would stop.
    const std::pair<std::string, SdpVerdict> cases[] = {
        {video_only, SdpVerdict::NoAudio},
        {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n",
         SdpVerdict::NoAudio},
        {"m=audio 30000 UDP/TLS/RTP/SAVP 9\r\n", SdpVerdict::NoAudio},
        {FarSdp{.proto = "RTP/AVP", .before = "m=video 31000 RTP/AVP 96\r\n"}.text(),
         SdpVerdict::NotSecure},
        {"this is not a description", SdpVerdict::Malformed},
        {FarSdp{.port = 70000}.text(), SdpVerdict::Malformed},
        {[] {
             std::string t = FarSdp{}.text();
             return t.replace(t.find("30000"), 5, "3x000");
         }(),
         SdpVerdict::Malformed},
        {"v=1\r\n", SdpVerdict::Malformed},
        {std::string("v=0\r\n\0\0m=audio 1 RTP/SAVP 0\r\n", 30), SdpVerdict::Malformed},
        {"", SdpVerdict::Malformed},
        {huge.text(), SdpVerdict::Malformed},
        {std::string(100000, 'a'), SdpVerdict::Malformed},
    };
    for (const auto &[sdp, verdict] : cases) {
        SCOPED_TRACE(sdp.substr(0, 80));
        CallMediaPtr m = make();
        ASSERT_TRUE(m);
        EXPECT_EQ(take_offer(*m, sdp), verdict);
        EXPECT_EQ(zorv::call_media_status(*m), STACK_CALL_MEDIA_NONE);
        /* Our own offer is still whole, with no trace of the refused one. */
        std::string offer = offer_of(*m);
        EXPECT_NE(offer.find("RTP/SAVP 9 8 0 101\r\n"), std::string::npos) << offer;
        EXPECT_EQ(count_of(offer, "m="), 1u) << offer;
    }
    CallMediaPtr m = make();
    ASSERT_TRUE(m);
    // A null body is Malformed; no answer buffer is asked for.
    EXPECT_EQ(zorv::call_media_take_offer(*m, nullptr, nullptr), SdpVerdict::Malformed);
    /* An answer before any offer of ours. */
    EXPECT_EQ(take_answer(*m, FarSdp{}.text()), SdpVerdict::Malformed);
    EXPECT_EQ(zorv::call_media_status(*m), STACK_CALL_MEDIA_NONE);
}

TEST_F(CallMediaTest, VerdictsMapToStatusesAndPhrases) {
    // NoCodec and NoAudio share status 488.
    const std::tuple<SdpVerdict, int, const char *> cases[] = {
        {SdpVerdict::Usable, 200, "OK"},
        {SdpVerdict::Malformed, 400, "Bad Request"},
        {SdpVerdict::NotSecure, 480, "Temporarily Unavailable"},
        {SdpVerdict::NoCrypto, 406, "Not Acceptable"},
        {SdpVerdict::NoCodec, 488, "Not Acceptable Here"},
        {SdpVerdict::NoAudio, 488, "Not Acceptable Here"},
    };
    for (auto [v, code, phrase] : cases) {
        EXPECT_EQ(zorv::sdp_verdict_status(v), code);
        EXPECT_STREQ(zorv::sdp_verdict_phrase(v), phrase);
    }
}

TEST_F(CallMediaTest, FarEndAnswers) {
    // Each case answers our default offer, which put _80 under tag 1 and _32 under tag 2.
    struct Case {
        const char *name;
        FarSdp sdp;
        SdpVerdict verdict;
        const char *codec;
        const char *suite;
    };
    auto with = [](auto change) {
        FarSdp s;
        change(s);
        return s;
    };
    // An answer's crypto line must repeat one of our tags with the suite we gave that tag: tag 2
    // with _80, or tag 3, gives NoCrypto. More m= lines than we offered is Malformed.
    const Case cases[] = {
        {"tag 1", with([](FarSdp &s) { s.crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB}; }),
         SdpVerdict::Usable, "G722/16000/1", "AES_CM_128_HMAC_SHA1_80"},
        {"tag 2", with([](FarSdp &s) { s.crypto = {"2 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyB}; }),
         SdpVerdict::Usable, "G722/16000/1", "AES_CM_128_HMAC_SHA1_32"},
        {"their first codec", with([](FarSdp &s) {
             s.fmts = "8 101";
             s.crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB};
         }),
         SdpVerdict::Usable, "PCMA/8000/1", "AES_CM_128_HMAC_SHA1_80"},
        {"tag with the other suite",
         with([](FarSdp &s) { s.crypto = {"2 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB}; }),
         SdpVerdict::NoCrypto, "", ""},
        {"a tag we did not offer",
         with([](FarSdp &s) { s.crypto = {"3 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB}; }),
         SdpVerdict::NoCrypto, "", ""},
        {"no crypto", with([](FarSdp &s) { s.crypto = {}; }), SdpVerdict::NoCrypto, "", ""},
        {"RTP/AVP", with([](FarSdp &s) {
             s.proto = "RTP/AVP";
             s.crypto = {};
         }),
         SdpVerdict::NotSecure, "", ""},
        {"no common codec", with([](FarSdp &s) {
             s.fmts = "18";
             s.attrs = {"rtpmap:18 G729/8000"};
         }),
         SdpVerdict::NoCodec, "", ""},
        {"more lines than offered",
         with([](FarSdp &s) { s.before = "m=audio 29000 RTP/SAVP 0\r\n"; }), SdpVerdict::Malformed,
         "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallMediaPtr m = make();
        ASSERT_TRUE(m);
        // Our offer comes first so there is something to answer.
        offer_of(*m);
        EXPECT_EQ(take_answer(*m, c.sdp.text()), c.verdict);
        const zorv::NegotiatedStream &s = zorv::call_media_stream(*m);
        EXPECT_EQ(s.codec_id, c.codec);
        EXPECT_EQ(s.srtp_suite, c.suite);
        EXPECT_EQ(zorv::call_media_status(*m), c.verdict == SdpVerdict::Usable
                                                   ? STACK_CALL_MEDIA_ACTIVE
                                                   : STACK_CALL_MEDIA_NONE);
    }
}

TEST_F(CallMediaTest, TwoCallsNegotiateMatchingKeysAndSlots) {
    CallMediaPtr a = make(), b = make();
    ASSERT_TRUE(a && b);
    negotiate(*a, *b);
    const zorv::NegotiatedStream &sa = zorv::call_media_stream(*a);
    const zorv::NegotiatedStream &sb = zorv::call_media_stream(*b);
    // Each side's send key must equal the other side's receive key.
    EXPECT_EQ(memcmp(sa.tx_key, sb.rx_key, sizeof sa.tx_key), 0);
    EXPECT_EQ(memcmp(sb.tx_key, sa.rx_key, sizeof sa.tx_key), 0);
    // _80 is chosen because it sits under tag 1, first in a's offer.
    EXPECT_EQ(sa.srtp_suite, "AES_CM_128_HMAC_SHA1_80");
    EXPECT_EQ(sb.srtp_suite, sa.srtp_suite);
    EXPECT_EQ(sa.codec_id, "G722/16000/1");
    EXPECT_EQ(sb.codec_id, "G722/16000/1");
    EXPECT_EQ(sa.telephone_event_pt, 101);
    EXPECT_EQ(sa.remote_rtp, "127.0.0.1:" + std::to_string(zorv::call_media_local_rtp_port(*b)));
    EXPECT_TRUE(sa.send && sa.receive && sb.send && sb.receive);
    EXPECT_EQ(zorv::call_media_status(*a), STACK_CALL_MEDIA_ACTIVE);
    EXPECT_EQ(zorv::call_media_status(*b), STACK_CALL_MEDIA_ACTIVE);
    int slot_a = zorv::call_media_slot(*a), slot_b = zorv::call_media_slot(*b);
    // Both slots are above 0, the slot that carries capture and playback.
    EXPECT_GT(slot_a, 0);
    EXPECT_GT(slot_b, 0);
    EXPECT_NE(slot_a, slot_b);
    EXPECT_EQ(stack_conf_connect(slot_a, slot_b), STACK_SUCCESS);

    /* The slot goes with the call. */
    a.reset();
    // Destroying a frees its slot: connecting from it fails and its connection to b is gone, while
    // b's slot still connects.
    EXPECT_EQ(stack_conf_connect(slot_a, 0), STACK_EINVAL);
    EXPECT_FALSE(zorv::bridge_is_connected(slot_a, slot_b));
    EXPECT_EQ(stack_conf_connect(slot_b, 0), STACK_SUCCESS);
}

TEST_F(CallMediaTest, HoldAndResumeBothWays) {
    CallMediaPtr a = make(), b = make();
    ASSERT_TRUE(a && b);
    negotiate(*a, *b);

    struct Step {
        const char *name;
        bool a_offers;
        bool a_hold, b_hold;
        const char *offered_dir;
        int a_status, b_status;
    };
    // Each step sets both hold flags, lets one side offer and the other answer, then checks the
    // offered direction and both statuses. B offers inactive because A's last offer was sendonly.
    // With both on hold, each side reports LOCAL_HOLD.
    const Step steps[] = {
        {"A holds", true, true, false, "sendonly", STACK_CALL_MEDIA_LOCAL_HOLD,
         STACK_CALL_MEDIA_REMOTE_HOLD},
        {"B holds too", false, true, true, "inactive", STACK_CALL_MEDIA_LOCAL_HOLD,
         STACK_CALL_MEDIA_LOCAL_HOLD},
        {"A resumes", true, false, true, "sendrecv", STACK_CALL_MEDIA_REMOTE_HOLD,
         STACK_CALL_MEDIA_LOCAL_HOLD},
        {"B resumes", false, false, false, "sendrecv", STACK_CALL_MEDIA_ACTIVE,
         STACK_CALL_MEDIA_ACTIVE},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        zorv::call_media_set_hold(*a, s.a_hold);
        zorv::call_media_set_hold(*b, s.b_hold);
        EXPECT_EQ(zorv::call_media_held(*a), s.a_hold);
        zorv::CallMedia &offerer = s.a_offers ? *a : *b;
        zorv::CallMedia &answerer = s.a_offers ? *b : *a;
        std::string offer = offer_of(offerer);
        EXPECT_NE(offer.find(std::string("a=") + s.offered_dir + "\r\n"), std::string::npos)
            << offer;
        std::string answer;
        ASSERT_EQ(take_offer(answerer, offer, &answer), SdpVerdict::Usable);
        ASSERT_EQ(take_answer(offerer, answer), SdpVerdict::Usable);
        EXPECT_EQ(zorv::call_media_status(*a), s.a_status);
        EXPECT_EQ(zorv::call_media_status(*b), s.b_status);
        // The slot stays through every hold change.
        EXPECT_NE(zorv::call_media_slot(*a), STACK_INVALID_ID);
    }
}

TEST_F(CallMediaTest, GenerationMovesOnlyWhenSomethingChanged) {
    CallMediaPtr m = make();
    ASSERT_TRUE(m);
    // Generation counts changes to the negotiated stream. Traced through the steps below: it is 1
    // after the first offer, and still 1 after a refresh and after our own offer is answered with
    // the same stream. It then becomes 2, 3 and 4 for a new port, key and codec.
    FarSdp far;
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_generation(*m), 1u);
    /* The same offer again (a refresh) changes nothing. */
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_generation(*m), 1u);
    /* Our offer answered with the same stream changes nothing either. */
    offer_of(*m);
    FarSdp answer;
    // Tag 1 with kKeyB matches the stream the first offer set up.
    answer.crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyB};
    ASSERT_EQ(take_answer(*m, answer.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_generation(*m), 1u);
    /* A new address, a new key, a new codec each count. */
    far.port = 30002;
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_generation(*m), 2u);
    far.crypto = {"1 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA};
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_generation(*m), 3u);
    far.fmts = "8 101";
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_generation(*m), 4u);
    EXPECT_EQ(zorv::call_media_stream(*m).codec_id, "PCMA/8000/1");
}

TEST_F(CallMediaTest, RefusedReofferKeepsTheRunningNegotiation) {
    CallMediaPtr a = make(), b = make();
    ASSERT_TRUE(a && b);
    negotiate(*a, *b);
    // A copy, so the comparisons below see the stream from before the refusals.
    const zorv::NegotiatedStream before = zorv::call_media_stream(*b);
    unsigned gen = zorv::call_media_generation(*b);
    int slot = zorv::call_media_slot(*b);
    std::string offer_before = offer_of(*b);

    FarSdp no_codec;
    no_codec.fmts = "18";
    no_codec.attrs = {"rtpmap:18 G729/8000"};
    FarSdp no_crypto;
    no_crypto.crypto = {};
    FarSdp plain;
    plain.proto = "RTP/AVP";
    FarSdp new_pts;
    new_pts.fmts = "96 98";
    new_pts.attrs = {"rtpmap:96 PCMU/8000", "rtpmap:98 telephone-event/8000"};
    // The payload types would be acceptable, but the crypto line carries a master key index.
    new_pts.crypto = {"9 AES_CM_128_HMAC_SHA1_80 inline:" + kKeyA + "|1:1"};
    FarSdp more_lines;
    more_lines.crypto = {};
    more_lines.after = "m=video 31000 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n";
    // The refused offers are: no common codec, no crypto, plain RTP/AVP, a key with an index,
    // garbage, and an extra video line without crypto. Each must keep the stream, status, slot and
    // generation that negotiate set up.
    const std::string refused[] = {no_codec.text(), no_crypto.text(), plain.text(),
                                   new_pts.text(),  "garbage",        more_lines.text()};
    for (const std::string &sdp : refused) {
        SCOPED_TRACE(sdp);
        EXPECT_NE(take_offer(*b, sdp), SdpVerdict::Usable);
        const zorv::NegotiatedStream &now = zorv::call_media_stream(*b);
        EXPECT_EQ(now.codec_id, before.codec_id);
        EXPECT_EQ(now.remote_rtp, before.remote_rtp);
        EXPECT_EQ(now.telephone_event_pt, before.telephone_event_pt);
        EXPECT_EQ(memcmp(now.rx_key, before.rx_key, sizeof now.rx_key), 0);
        EXPECT_EQ(zorv::call_media_status(*b), STACK_CALL_MEDIA_ACTIVE);
        EXPECT_EQ(zorv::call_media_slot(*b), slot);
        EXPECT_EQ(zorv::call_media_generation(*b), gen);
        /* Our next offer is the one before, but for the version number. */
        std::string offer = offer_of(*b);
        // Compared from s=- on; the o= line before it may differ in its version.
        EXPECT_EQ(offer.substr(offer.find("s=-")), offer_before.substr(offer_before.find("s=-")));
    }
    /* And a refused answer to our re-offer as well. */
    offer_of(*a);
    EXPECT_EQ(take_answer(*a, no_crypto.text()), SdpVerdict::NoCrypto);
    EXPECT_EQ(zorv::call_media_status(*a), STACK_CALL_MEDIA_ACTIVE);
    EXPECT_EQ(zorv::call_media_stream(*a).codec_id, "G722/16000/1");
}

TEST_F(CallMediaTest, PortZeroTurnsTheStreamOff) {
    CallMediaPtr m = make();
    ASSERT_TRUE(m);
    FarSdp far;
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_NE(zorv::call_media_slot(*m), STACK_INVALID_ID);
    // A re-offer with port 0 is still Usable, but it drops the slot and counts as a change, taking
    // generation to 2. Our answer mirrors port 0, and DTMF is refused.
    far.port = 0;
    std::string answer;
    ASSERT_EQ(take_offer(*m, far.text(), &answer), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_status(*m), STACK_CALL_MEDIA_NONE);
    EXPECT_EQ(zorv::call_media_slot(*m), STACK_INVALID_ID);
    EXPECT_FALSE(zorv::call_media_stream(*m).active);
    EXPECT_EQ(zorv::call_media_generation(*m), 2u);
    EXPECT_NE(answer.find("m=audio 0 RTP/SAVP"), std::string::npos) << answer;
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, "1"), STACK_EINVALIDOP);
    /* Our own offer still has our port. */
    EXPECT_EQ(offer_of(*m).find("m=audio 0 "), std::string::npos);
}

// One telephone-event packet read from 16 decrypted bytes: the 12-byte RTP header, then the event
// code, end bit, 6-bit volume and 16-bit duration.
struct TelephoneEvent {
    bool marker;
    uint8_t pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    uint8_t event;
    bool end;
    uint8_t volume;
    uint16_t duration;
};

TEST_F(CallMediaTest, DtmfDigitsArriveAsTelephoneEventsInOrder) {
    CallMediaPtr a = make();
    ASSERT_TRUE(a);
    UdpPeer peer;
    ASSERT_NE(peer.port(), 0u);
    offer_of(*a);
    /* The far end's telephone-event type is 97, not our 101. */
    FarSdp answer;
    // The peer's UDP port goes into the far end's answer, so a's RTP is sent to the peer.
    answer.port = peer.port();
    answer.fmts = "8 97";
    answer.attrs = {"rtpmap:8 PCMA/8000", "rtpmap:97 telephone-event/8000"};
    // Tag 2 with _32 matches the tag 2 of our offer.
    answer.crypto = {"2 AES_CM_128_HMAC_SHA1_32 inline:" + kKeyB};
    ASSERT_EQ(take_answer(*a, answer.text()), SdpVerdict::Usable);
    const zorv::NegotiatedStream &s = zorv::call_media_stream(*a);
    ASSERT_EQ(s.telephone_event_pt, 97);
    // An inbound context built from a's send key decrypts what a sends.
    auto rx = zorv::SrtpContext::create(zorv::SrtpSuite::AesCm128HmacSha1_32, s.tx_key,
                                        zorv::SrtpContext::Direction::Inbound);
    ASSERT_TRUE(rx);

    /* The stream sends as the session lets it; the media clock ticks it. */
    zorv::call_media_start(*a);
    ASSERT_EQ(zorv::call_media_send_dtmf(*a, "1*#"), STACK_SUCCESS);
    const size_t expected = 3 * 13; /* ten running packets and three end packets each */
    std::vector<TelephoneEvent> events;
    std::vector<uint32_t> audio_ssrcs;
    size_t refused = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs until all 39 events and at least one audio packet have arrived, or 20 s have passed.
    // Each pass runs the stack's events for up to 20 ms, then drains the peer's socket.
    while ((events.size() < expected || audio_ssrcs.empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        stack_handle_events(20);
        for (std::vector<uint8_t> p = peer.receive(); !p.empty(); p = peer.receive()) {
            size_t len = p.size();
            // The buffer grows by kSrtpTrailerRoom while len keeps the received length.
            // unprotect_rtp then sets len to the decrypted length.
            p.resize(len + zorv::kSrtpTrailerRoom);
            if (!rx->unprotect_rtp(p.data(), &len)) {
                ++refused;
                continue;
            }
            /* Audio (PCMA, 8) goes before and after the events. */
            if ((p[1] & 0x7f) == 8) {
                audio_ssrcs.push_back(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 |
                                      uint32_t(p[10]) << 8 | p[11]);
                continue;
            }
            // A telephone-event packet here is exactly 16 bytes: a 12-byte header and the 4-byte
            // event.
            if (len != 16) {
                ++refused;
                continue;
            }
            events.push_back(
                {(p[1] & 0x80) != 0, static_cast<uint8_t>(p[1] & 0x7f),
                 static_cast<uint16_t>(p[2] << 8 | p[3]),
                 uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7],
                 uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11], p[12],
                 (p[13] & 0x80) != 0, static_cast<uint8_t>(p[13] & 0x3f),
                 static_cast<uint16_t>(p[14] << 8 | p[15])});
        }
    }
    EXPECT_EQ(refused, 0u);
    ASSERT_EQ(events.size(), expected);

    // Event codes for '1', '*' and '#'.
    const uint8_t codes[] = {1, 10, 11};
    for (size_t d = 0; d < 3; ++d) {
        SCOPED_TRACE(d);
        const TelephoneEvent *e = &events[d * 13];
        for (size_t i = 0; i < 13; ++i) {
            EXPECT_EQ(e[i].pt, 97);
            EXPECT_EQ(e[i].event, codes[d]);
            EXPECT_EQ(e[i].volume, 10);
            EXPECT_EQ(e[i].ts, e[0].ts) << "one timestamp per event";
            EXPECT_EQ(e[i].ssrc, events[0].ssrc);
            EXPECT_EQ(e[i].marker, i == 0);
            EXPECT_EQ(e[i].end, i >= 10);
            // Duration grows by 160 samples (20 ms at 8000 Hz) per packet, up to 1600, and stays
            // 1600 on the three end packets.
            EXPECT_EQ(e[i].duration, i < 10 ? (i + 1) * 160 : 1600);
        }
        if (d > 0) {
            // Each digit takes 13 packets' worth of time, so the next digit starts 13 * 160 = 2080
            // timestamp units later.
            EXPECT_EQ(e[0].ts, events[(d - 1) * 13].ts + 13 * 160) << "the next digit follows";
        }
    }
    // Sequence numbers run on across all events. The uint16_t cast lets 65535 wrap round to 0.
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(static_cast<uint16_t>(events[i - 1].seq + 1), events[i].seq);
    /* The events are part of the audio stream: its SSRC. */
    ASSERT_FALSE(audio_ssrcs.empty());
    for (uint32_t ssrc : audio_ssrcs)
        EXPECT_EQ(ssrc, events[0].ssrc);
}

TEST_F(CallMediaTest, DtmfRefusals) {
    CallMediaPtr m = make();
    ASSERT_TRUE(m);
    // With no negotiated stream, DTMF is an invalid operation rather than bad input.
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, "1"), STACK_EINVALIDOP) << "no stream yet";
    FarSdp far;
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, ""), STACK_EINVAL);
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, nullptr), STACK_EINVAL);
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, "12x"), STACK_EINVAL);
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, "1 2"), STACK_EINVAL);
    // All twenty characters are accepted: digits, '*', '#', and A-D in either case.
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, "0123456789*#ABCDabcd"), STACK_SUCCESS);
    // 300 digits in one call are refused as a whole with STACK_ETOOMANY.
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, std::string(300, '5').c_str()), STACK_ETOOMANY);
    /* A held call still has its stream. */
    zorv::call_media_set_hold(*m, true);
    ASSERT_EQ(take_offer(*m, far.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_status(*m), STACK_CALL_MEDIA_LOCAL_HOLD);
    EXPECT_EQ(zorv::call_media_send_dtmf(*m, "9"), STACK_SUCCESS);

    CallMediaPtr plain = make();
    ASSERT_TRUE(plain);
    FarSdp no_events;
    no_events.fmts = "0";
    no_events.attrs = {};
    // The offer carries no telephone-event type. A stream exists, so DTMF is unsupported rather
    // than invalid.
    ASSERT_EQ(take_offer(*plain, no_events.text()), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_send_dtmf(*plain, "1"), STACK_ENOTSUP);
}

TEST_F(CallMediaTest, NewLocalAddressMovesTheSockets) {
    CallMediaPtr a = make(), b = make();
    ASSERT_TRUE(a && b);
    negotiate(*a, *b);
    uint16_t old_port = zorv::call_media_local_rtp_port(*a);
    struct sa other;
    ASSERT_EQ(sa_set_str(&other, "127.0.0.2", 5060), 0);
    ASSERT_EQ(zorv::call_media_set_laddr(*a, other), 0);
    uint16_t port = zorv::call_media_local_rtp_port(*a);
    EXPECT_NE(port, 0);
    std::string offer = offer_of(*a);
    EXPECT_NE(offer.find("c=IN IP4 127.0.0.2\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find("m=audio " + std::to_string(port) + " RTP/SAVP"), std::string::npos);
    std::string answer;
    ASSERT_EQ(take_offer(*b, offer, &answer), SdpVerdict::Usable);
    EXPECT_EQ(zorv::call_media_stream(*b).remote_rtp, "127.0.0.2:" + std::to_string(port));
    ASSERT_EQ(take_answer(*a, answer), SdpVerdict::Usable);
    // b counts the new peer address as a change.
    EXPECT_EQ(zorv::call_media_generation(*b), 2u);
    (void)old_port;

    struct sa unset;
    sa_init(&unset, AF_INET);
    // An address that was never set is refused, and the RTP port stays where it was.
    EXPECT_NE(zorv::call_media_set_laddr(*a, unset), 0);
    EXPECT_EQ(zorv::call_media_local_rtp_port(*a), port);
}

} // namespace

namespace {

// Runs an offer, an answer, a refused offer and DTMF with the log captured. No log line may then
// contain "inline:" or any of the keys.
TEST_F(CallMediaTest, KeysNeverReachTheLog) {
    LogCapture::clear();
    CallMediaPtr a = make(), b = make();
    ASSERT_TRUE(a && b);
    std::string offer = offer_of(*a);
    std::string answer;
    ASSERT_EQ(take_offer(*b, offer, &answer), SdpVerdict::Usable);
    ASSERT_EQ(take_answer(*a, answer), SdpVerdict::Usable);
    FarSdp refused;
    refused.proto = "RTP/AVP";
    EXPECT_EQ(take_offer(*b, refused.text()), SdpVerdict::NotSecure);
    EXPECT_EQ(zorv::call_media_send_dtmf(*a, "5"), STACK_SUCCESS);
    stack_handle_events(10);

    std::vector<std::string> keys;
    // Collects three keys: two from a's offer and one from b's answer, each the 40 characters
    // after "inline:".
    for (const std::string *sdp : {&offer, &answer})
        for (size_t p = sdp->find("inline:"); p != std::string::npos;
             p = sdp->find("inline:", p + 1))
            keys.push_back(sdp->substr(p + 7, 40));
    ASSERT_EQ(keys.size(), 3u);
    auto lines = LogCapture::take();
    bool negotiated = false;
    for (const auto &[level, text] : lines) {
        negotiated = negotiated || text.find("Media negotiated") != std::string::npos;
        EXPECT_EQ(text.find("inline:"), std::string::npos) << text;
        for (const std::string &k : keys)
            EXPECT_EQ(text.find(k), std::string::npos) << text;
    }
    EXPECT_TRUE(negotiated) << "the log was written at all";
}

} // namespace
