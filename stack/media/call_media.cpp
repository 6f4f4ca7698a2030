/* The media side of one call: our SDP offers and answers on libre's SDP
 * session, the verdict on the far end's descriptions, the SRTP keys, and
 * the audio stream (sockets, threads, bridge slot) that each negotiation
 * configures.
 *
 * The codec of a negotiation is the first codec in the far end's list that
 * we have enabled, whether it offered or answered: libre's answer lists our
 * codecs in the offer's order (it also adopts the offer's payload types),
 * so the first codec of the offer is the one our answer puts first. */
#include "media/call_media.h"

#include "core.h"
#include "log.h"
#include "media/audio_stream.h"
#include "media/bridge.h"
#include "media/codecs.h"
#include "media/dtmf_sender.h"
#include "media/sdp_crypto.h"
#include "re_owner.h"

#include <re.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace zorv {
namespace {

constexpr const char *kSender = "call_media";
/* A far end's description longer than this is refused unread. */
constexpr size_t kMaxSdpLen = 32 * 1024;
constexpr const char *kTelephoneEvent = "telephone-event";
constexpr const char *kTelephoneEventPt = "101";
constexpr unsigned kTelephoneEventRate = 8000;
constexpr unsigned kTagOf80 = 1;
constexpr unsigned kTagOf32 = 2;

/* One m= line of a description as written: media, port and protocol. */
struct MediaLine {
    std::string_view name;
    unsigned port = 0;
    bool port_ok = false; /* digits only, at most 65535 */
    std::string_view proto;
};

/* The m= lines of a description, read line by line without libre: libre
 * does not tell which protocol a rejected line had. */
std::vector<MediaLine> media_lines(std::string_view text) {
    std::vector<MediaLine> out;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() < 2 || line[0] != 'm' || line[1] != '=')
            continue;
        line.remove_prefix(2);
        MediaLine m;
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) {
            out.push_back(m);
            continue;
        }
        m.name = line.substr(0, sp1);
        std::string_view port = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t sp3 = line.find(' ', sp2 + 1);
        m.proto = line.substr(sp2 + 1, sp3 == std::string_view::npos ? sp3 : sp3 - sp2 - 1);
        /* "port/count" is allowed; the count does not matter here. */
        port = port.substr(0, port.find('/'));
        m.port_ok = !port.empty() && port.size() <= 5;
        for (char c : port) {
            if (c < '0' || c > '9') {
                m.port_ok = false;
                break;
            }
            m.port = m.port * 10 + static_cast<unsigned>(c - '0');
        }
        m.port_ok = m.port_ok && m.port <= 65535;
        out.push_back(m);
    }
    return out;
}

/* "ip" of an address, for the log. */
std::string ip_text(const struct sa &addr) {
    char buf[64];
    re_snprintf(buf, sizeof buf, "%j", &addr);
    return buf;
}

bool plain_rtp(std::string_view proto) {
    return proto == "RTP/AVP" || proto == "RTP/AVPF";
}

/* A payload type as the far end wrote it: digits only, at most 127. */
int payload_type(const struct sdp_format *fmt) {
    if (!fmt || !fmt->id || !*fmt->id || strlen(fmt->id) > 3)
        return -1;
    for (const char *p = fmt->id; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    int pt = atoi(fmt->id);
    return pt <= 127 ? pt : -1;
}

/* What our side of the session looked like before a description was
 * decoded: libre rewrites the local formats' payload types, order and
 * "supported" marks while it decodes, moves our audio line among the
 * negotiated ones and adds a line for every m= line it could not match. A
 * refused description must leave all that as it was, or our next offer
 * would carry traces of it. */
struct SessionSnapshot {
    struct Format {
        struct sdp_format *fmt;
        std::string id;
        int pt;
        bool sup;
    };
    std::vector<Format> formats;
    std::vector<void *> medial; /* the negotiated lines before */

    void take(struct sdp_session *sess, struct sdp_media *m) {
        formats.clear();
        const struct list *l = sdp_media_format_lst(m, true);
        for (struct le *le = l ? l->head : nullptr; le; le = le->next) {
            auto *fmt = static_cast<struct sdp_format *>(le->data);
            formats.push_back({fmt, fmt->id ? fmt->id : "", fmt->pt, fmt->sup});
        }
        medial.clear();
        const struct list *ml = sdp_session_medial(sess, false);
        for (struct le *le = ml ? ml->head : nullptr; le; le = le->next)
            medial.push_back(le->data);
    }

    void restore(struct sdp_session *sess, struct sdp_media *m) {
        auto *l = const_cast<struct list *>(sdp_media_format_lst(m, true));
        for (Format &f : formats) {
            if (!f.fmt->id || f.id != f.fmt->id) {
                char *id = nullptr;
                if (str_dup(&id, f.id.c_str()) == 0) {
                    mem_deref(f.fmt->id);
                    f.fmt->id = id;
                }
            }
            f.fmt->pt = f.pt;
            f.fmt->sup = f.sup;
            list_unlink(&f.fmt->le);
            list_append(l, &f.fmt->le, f.fmt);
        }

        auto *ml = const_cast<struct list *>(sdp_session_medial(sess, false));
        auto *lml = const_cast<struct list *>(sdp_session_medial(sess, true));
        for (struct le *le = ml ? ml->head : nullptr; le;) {
            struct le *next = le->next;
            void *data = le->data;
            if (std::find(medial.begin(), medial.end(), data) == medial.end()) {
                list_unlink(le);
                if (data == m)
                    list_append(lml, le, data); /* back to where sdp_media_add put it */
                else
                    mem_deref(data); /* a line libre added for the far end's description */
            }
            le = next;
        }
    }
};

} // namespace

class CallMedia {
  public:
    ~CallMedia();

    ReOwner<struct sdp_session> sdp;
    struct sdp_media *audio = nullptr; /* belongs to sdp */
    struct sa laddr;
    uint8_t key80[kSrtpKeyLen] = {};
    uint8_t key32[kSrtpKeyLen] = {};
    std::vector<CodecEntry> codecs;

    bool hold = false;
    bool remote_holds = false; /* the far end's last description was sendonly or inactive */
    bool negotiated = false;
    int status = STACK_CALL_MEDIA_NONE;
    NegotiatedStream stream;
    struct sa remote_rtp;
    unsigned generation = 0;

    std::unique_ptr<AudioStream> rtp_stream; /* owns the sockets */
    bool in_bridge = false;
    int slot = STACK_INVALID_ID;
};

CallMedia::~CallMedia() {
    /* No tick may use the stream once it goes. */
    if (rtp_stream && in_bridge)
        bridge_remove_port(rtp_stream.get());
    rtp_stream.reset();
    OPENSSL_cleanse(key80, sizeof key80);
    OPENSSL_cleanse(key32, sizeof key32);
    OPENSSL_cleanse(stream.tx_key, sizeof stream.tx_key);
    OPENSSL_cleanse(stream.rx_key, sizeof stream.rx_key);
}

void CallMediaDelete::operator()(CallMedia *media) const {
    delete media;
}

namespace {

/* libre's address as a plain socket address (none when unset). */
UdpAddr udp_addr(const struct sa &addr) {
    UdpAddr out;
    if (!sa_isset(&addr, SA_ADDR) || addr.len == 0 || addr.len > sizeof out.ss)
        return out;
    memcpy(&out.ss, &addr.u, addr.len);
    out.len = addr.len;
    return out;
}

SrtpSuite suite_of(const std::string &name) {
    return name == srtp_suite_name(SrtpSuite::AesCm128HmacSha1_32) ? SrtpSuite::AesCm128HmacSha1_32
                                                                   : SrtpSuite::AesCm128HmacSha1_80;
}

const uint8_t *our_key(const CallMedia &media, SrtpSuite suite) {
    return suite == SrtpSuite::AesCm128HmacSha1_32 ? media.key32 : media.key80;
}

enum sdp_dir offer_direction(const CallMedia &media) {
    if (!media.hold)
        return SDP_SENDRECV;
    return media.remote_holds ? SDP_INACTIVE : SDP_SENDONLY;
}

int set_offer_crypto(CallMedia &media) {
    std::string l80 = crypto_line_format(kTagOf80, SrtpSuite::AesCm128HmacSha1_80, media.key80);
    std::string l32 = crypto_line_format(kTagOf32, SrtpSuite::AesCm128HmacSha1_32, media.key32);
    int err = sdp_media_set_lattr(media.audio, true, "crypto", "%s", l80.c_str());
    err |= sdp_media_set_lattr(media.audio, false, "crypto", "%s", l32.c_str());
    OPENSSL_cleanse(l80.data(), l80.size());
    OPENSSL_cleanse(l32.data(), l32.size());
    return err;
}

/* The crypto line of the far end that we use: in an offer the first one we
 * support; in an answer the first that names one of our tags with its
 * suite. */
struct CryptoPick {
    bool offer;
    bool found = false;
    CryptoLine line;
};

bool crypto_attr_handler(const char *name, const char *value, void *arg) {
    (void)name;
    auto *pick = static_cast<CryptoPick *>(arg);
    CryptoLine line;
    if (!value || !crypto_line_parse(value, &line))
        return false;
    if (!pick->offer) {
        bool ours = (line.tag == kTagOf80 && line.suite == SrtpSuite::AesCm128HmacSha1_80) ||
                    (line.tag == kTagOf32 && line.suite == SrtpSuite::AesCm128HmacSha1_32);
        if (!ours)
            return false;
    }
    pick->line = line;
    pick->found = true;
    return true;
}

const CodecEntry *codec_for(const CallMedia &media, const struct sdp_format *rfmt) {
    const struct list *l = sdp_media_format_lst(media.audio, true);
    for (struct le *le = l ? l->head : nullptr; le; le = le->next) {
        auto *lfmt = static_cast<const struct sdp_format *>(le->data);
        if (!lfmt->name || !sdp_format_cmp(lfmt, rfmt))
            continue;
        for (const CodecEntry &c : media.codecs)
            if (str_casecmp(c.name, lfmt->name) == 0)
                return &c;
    }
    return nullptr;
}

bool in_list(const struct list *l, const void *data) {
    for (struct le *le = l ? l->head : nullptr; le; le = le->next)
        if (le->data == data)
            return true;
    return false;
}

size_t list_index(const struct list *l, const void *data) {
    size_t i = 0;
    for (struct le *le = l ? l->head : nullptr; le; le = le->next, ++i)
        if (le->data == data)
            return i;
    return SIZE_MAX;
}

struct Outcome {
    SdpVerdict verdict = SdpVerdict::Malformed;
    NegotiatedStream stream;
    struct sa remote_rtp;
    bool remote_holds = false;
    int status = STACK_CALL_MEDIA_NONE;
    bool crypto = false; /* a crypto line was chosen; its tag may be 0 */
    unsigned crypto_tag = 0;
};

/* Reads the description that libre just decoded into media.sdp. */
Outcome evaluate(const CallMedia &media, std::string_view text, bool offer) {
    Outcome out;
    sa_init(&out.remote_rtp, AF_INET);
    out.remote_holds = media.remote_holds;
    std::vector<MediaLine> lines = media_lines(text);
    bool any_audio = false, any_plain = false;
    for (const MediaLine &l : lines) {
        if (l.name == "audio") {
            any_audio = true;
            any_plain = any_plain || plain_rtp(l.proto);
        }
    }
    auto refused = [&]() {
        out.verdict = !any_audio  ? SdpVerdict::NoAudio
                      : any_plain ? SdpVerdict::NotSecure
                                  : SdpVerdict::NoAudio;
        return out;
    };

    /* Which line libre matched with our audio stream: in an offer the
     * first audio line with our protocol, in an answer the one at our
     * line's place. */
    const struct list *medial = sdp_session_medial(media.sdp.get(), false);
    if (!in_list(medial, media.audio))
        return refused();
    size_t index = list_index(medial, media.audio);
    if (index >= lines.size() || lines[index].name != "audio" ||
        lines[index].proto != sdp_proto_rtpsavp)
        return refused();
    if (!lines[index].port_ok) {
        out.verdict = SdpVerdict::Malformed;
        return out;
    }

    out.verdict = SdpVerdict::Usable;
    if (lines[index].port == 0) {
        /* The far end turned the stream off: no media, nothing to check. */
        out.status = STACK_CALL_MEDIA_NONE;
        return out;
    }

    CryptoPick pick{offer};
    sdp_media_rattr_apply(media.audio, "crypto", crypto_attr_handler, &pick);
    if (!pick.found) {
        out.verdict = SdpVerdict::NoCrypto;
        return out;
    }

    NegotiatedStream &s = out.stream;
    const struct list *rfmts = sdp_media_format_lst(media.audio, false);
    for (struct le *le = rfmts ? rfmts->head : nullptr; le; le = le->next) {
        auto *rfmt = static_cast<const struct sdp_format *>(le->data);
        int pt = payload_type(rfmt);
        if (!rfmt->sup || pt < 0)
            continue;
        if (rfmt->name && str_casecmp(rfmt->name, kTelephoneEvent) == 0) {
            if (s.telephone_event_pt < 0) {
                s.telephone_event_pt = pt;
                s.telephone_event_rate = rfmt->srate;
            }
            continue;
        }
        const CodecEntry *codec = s.codec_id.empty() ? codec_for(media, rfmt) : nullptr;
        if (codec) {
            s.codec_id = codec->id;
            s.payload_type = static_cast<uint8_t>(pt);
        }
    }
    if (s.codec_id.empty()) {
        out.verdict = SdpVerdict::NoCodec;
        return out;
    }

    s.srtp_suite = srtp_suite_name(pick.line.suite);
    memcpy(s.tx_key, our_key(media, pick.line.suite), kSrtpKeyLen);
    memcpy(s.rx_key, pick.line.key, kSrtpKeyLen);
    OPENSSL_cleanse(pick.line.key, sizeof pick.line.key);
    out.crypto = true;
    out.crypto_tag = pick.line.tag;

    out.remote_rtp = *sdp_media_raddr(media.audio);
    char addr[80];
    re_snprintf(addr, sizeof addr, "%J", &out.remote_rtp);
    s.remote_rtp = addr;

    /* libre gives the far end's direction from our side: its sendonly is
     * our receive-only. Without an address (c=0.0.0.0, the old way to
     * hold) it sends and receives nothing. */
    int rdir = sdp_media_rdir(media.audio);
    if (!sa_isset(&out.remote_rtp, SA_ADDR))
        rdir = SDP_INACTIVE;
    /* Our direction: the one our answer will carry, or the one we offered. */
    enum sdp_dir ldir = offer ? offer_direction(media) : sdp_media_ldir(media.audio);
    /* An answer to our inactive offer says nothing about the far end. */
    if (offer || ldir != SDP_INACTIVE)
        out.remote_holds = (rdir & SDP_SENDONLY) == 0;
    s.active = true;
    s.send = !media.hold && (rdir & SDP_SENDONLY) != 0;
    s.receive = (ldir & SDP_RECVONLY) != 0 && (rdir & SDP_RECVONLY) != 0;
    out.status = media.hold         ? STACK_CALL_MEDIA_LOCAL_HOLD
                 : out.remote_holds ? STACK_CALL_MEDIA_REMOTE_HOLD
                                    : STACK_CALL_MEDIA_ACTIVE;
    return out;
}

bool same_stream(const NegotiatedStream &a, const NegotiatedStream &b) {
    return a.active == b.active && a.codec_id == b.codec_id && a.payload_type == b.payload_type &&
           a.telephone_event_pt == b.telephone_event_pt &&
           a.telephone_event_rate == b.telephone_event_rate && a.srtp_suite == b.srtp_suite &&
           memcmp(a.tx_key, b.tx_key, kSrtpKeyLen) == 0 &&
           memcmp(a.rx_key, b.rx_key, kSrtpKeyLen) == 0 && a.remote_rtp == b.remote_rtp &&
           a.send == b.send && a.receive == b.receive;
}

/* Hands the negotiation to the audio stream. */
void configure_stream(CallMedia &media) {
    const NegotiatedStream &s = media.stream;
    auto codec = std::find_if(media.codecs.begin(), media.codecs.end(),
                              [&s](const CodecEntry &c) { return s.codec_id == c.id; });
    if (!s.active || media.status == STACK_CALL_MEDIA_NONE || codec == media.codecs.end()) {
        media.rtp_stream->pause();
        return;
    }
    AudioStreamSetup setup;
    setup.codec = *codec;
    setup.payload_type = s.payload_type;
    setup.telephone_event_pt = s.telephone_event_pt;
    setup.telephone_event_rate = s.telephone_event_rate;
    /* Our own types for them, as our SDP last said. */
    const struct list *l = sdp_media_format_lst(media.audio, true);
    for (struct le *le = l ? l->head : nullptr; le; le = le->next) {
        auto *lfmt = static_cast<const struct sdp_format *>(le->data);
        if (!lfmt->name)
            continue;
        if (str_casecmp(lfmt->name, kTelephoneEvent) == 0 && setup.local_telephone_event_pt < 0)
            setup.local_telephone_event_pt = payload_type(lfmt);
        else if (str_casecmp(lfmt->name, codec->name) == 0 && setup.local_payload_type < 0)
            setup.local_payload_type = payload_type(lfmt);
    }
    setup.suite = suite_of(s.srtp_suite);
    memcpy(setup.tx_key, s.tx_key, kSrtpKeyLen);
    memcpy(setup.rx_key, s.rx_key, kSrtpKeyLen);
    setup.remote_rtp = udp_addr(media.remote_rtp);
    setup.send = s.send;
    setup.receive = s.receive;
    if (!media.rtp_stream->apply(setup))
        stack_log(2, kSender, "The call's audio stream could not be set up");
    OPENSSL_cleanse(setup.tx_key, sizeof setup.tx_key);
    OPENSSL_cleanse(setup.rx_key, sizeof setup.rx_key);
}

/* Makes a usable outcome the call's negotiation. */
void commit(CallMedia &media, Outcome &out) {
    bool changed =
        !media.negotiated || media.status != out.status || !same_stream(media.stream, out.stream);
    media.negotiated = true;
    media.status = out.status;
    media.remote_holds = out.remote_holds;
    media.remote_rtp = out.remote_rtp;
    OPENSSL_cleanse(media.stream.rx_key, sizeof media.stream.rx_key);
    media.stream = out.stream;
    OPENSSL_cleanse(out.stream.rx_key, sizeof out.stream.rx_key);
    if (changed)
        ++media.generation;

    if (media.status != STACK_CALL_MEDIA_NONE && !media.in_bridge) {
        int slot = STACK_INVALID_ID;
        if (stack_conf_add_port(media.rtp_stream.get(), &slot) == STACK_SUCCESS) {
            media.in_bridge = true;
            media.slot = slot;
        } else {
            stack_log(2, kSender, "No bridge slot for the call's audio");
        }
    }
    configure_stream(media);
    if (changed)
        stack_log(4, kSender, "Media %s: %s pt %u, %s, remote %s%s%s",
                  media.status == STACK_CALL_MEDIA_NONE ? "off" : "negotiated",
                  media.stream.codec_id.c_str(), media.stream.payload_type,
                  media.stream.srtp_suite.c_str(), media.stream.remote_rtp.c_str(),
                  media.stream.send ? " send" : "", media.stream.receive ? " receive" : "");
}

/* Decodes a far end's description into the session and judges it; a
 * refused one leaves our side of the session as it was. */
Outcome take(CallMedia &media, struct mbuf *desc, bool offer) {
    Outcome out;
    if (!desc || !media.sdp)
        return out;
    size_t len = mbuf_get_left(desc);
    if (len == 0 || len > kMaxSdpLen)
        return out;
    std::string_view text(reinterpret_cast<const char *>(mbuf_buf(desc)), len);
    if (text.find('\0') != std::string_view::npos)
        return out;

    SessionSnapshot snapshot;
    snapshot.take(media.sdp.get(), media.audio);
    size_t pos = desc->pos;
    int err = sdp_decode(media.sdp.get(), desc, offer);
    desc->pos = pos;
    if (err) {
        out.verdict = SdpVerdict::Malformed;
        stack_log(3, kSender, "Unreadable SDP from the far end: %s", strerror(err));
    } else {
        out = evaluate(media, text, offer);
    }
    if (out.verdict != SdpVerdict::Usable) {
        snapshot.restore(media.sdp.get(), media.audio);
        if (err == 0)
            stack_log(3, kSender, "SDP %s refused: %u %s", offer ? "offer" : "answer",
                      sdp_verdict_status(out.verdict), sdp_verdict_phrase(out.verdict));
    }
    return out;
}

} // namespace

uint16_t sdp_verdict_status(SdpVerdict verdict) {
    switch (verdict) {
    case SdpVerdict::Usable:
        return 200;
    case SdpVerdict::Malformed:
        return 400;
    case SdpVerdict::NotSecure:
        return 480;
    case SdpVerdict::NoCrypto:
        return 406;
    case SdpVerdict::NoCodec:
    case SdpVerdict::NoAudio:
        return 488;
    }
    return 500;
}

const char *sdp_verdict_phrase(SdpVerdict verdict) {
    switch (verdict) {
    case SdpVerdict::Usable:
        return "OK";
    case SdpVerdict::Malformed:
        return "Bad Request";
    case SdpVerdict::NotSecure:
        return "Temporarily Unavailable";
    case SdpVerdict::NoCrypto:
        return "Not Acceptable";
    case SdpVerdict::NoCodec:
    case SdpVerdict::NoAudio:
        return "Not Acceptable Here";
    }
    return "Server Internal Error";
}

stack_status call_media_create(CallMediaPtr *out, const struct sa &laddr) {
    if (!out || !sa_isset(&laddr, SA_ADDR))
        return STACK_EINVAL;
    CallMediaPtr media(new (std::nothrow) CallMedia());
    if (!media)
        return STACK_ENOMEM;
    media->laddr = laddr;
    sa_set_port(&media->laddr, 0);
    sa_init(&media->remote_rtp, AF_INET);
    if (!srtp_random_key(media->key80) || !srtp_random_key(media->key32)) {
        stack_log(1, kSender, "No random bytes for the SRTP keys");
        return STACK_EUNKNOWN;
    }
    media->codecs = codecs_by_priority();
    if (media->codecs.empty())
        return STACK_EINVALIDOP;

    media->rtp_stream.reset(new (std::nothrow) AudioStream());
    if (!media->rtp_stream)
        return STACK_ENOMEM;
    int err = media->rtp_stream->open(udp_addr(media->laddr));
    if (err) {
        stack_log(2, kSender, "No RTP port on %s: %s", ip_text(media->laddr).c_str(),
                  strerror(err));
        return status_from_errno(err);
    }
    uint16_t port = media->rtp_stream->local_rtp_port();
    err = sdp_session_alloc(media->sdp.out(), &media->laddr);
    if (!err)
        err = sdp_media_add(&media->audio, media->sdp.get(), sdp_media_audio, port,
                            sdp_proto_rtpsavp);
    for (const CodecEntry &c : media->codecs) {
        if (err)
            break;
        char pt[4];
        snprintf(pt, sizeof pt, "%u", c.payload_type);
        err = sdp_format_add(nullptr, media->audio, false, pt, c.name, c.rtp_rate, 1, nullptr,
                             nullptr, nullptr, false, nullptr);
    }
    if (!err)
        err = sdp_format_add(nullptr, media->audio, false, kTelephoneEventPt, kTelephoneEvent,
                             kTelephoneEventRate, 1, nullptr, nullptr, nullptr, false, "0-15");
    if (err)
        return status_from_errno(err);
    stack_log(4, kSender, "Call media on %s, RTP port %u", ip_text(media->laddr).c_str(), port);
    *out = std::move(media);
    return STACK_SUCCESS;
}

int call_media_offer(CallMedia &media, struct mbuf **desc) {
    if (!desc || !media.rtp_stream)
        return EINVAL;
    sdp_media_set_ldir(media.audio, offer_direction(media));
    int err = set_offer_crypto(media);
    if (err)
        return err;
    return sdp_encode(desc, media.sdp.get(), true);
}

SdpVerdict call_media_take_answer(CallMedia &media, struct mbuf *desc) {
    Outcome out = take(media, desc, false);
    if (out.verdict == SdpVerdict::Usable)
        commit(media, out);
    return out.verdict;
}

SdpVerdict call_media_take_offer(CallMedia &media, struct mbuf *desc, struct mbuf **answer) {
    if (!answer)
        return SdpVerdict::Malformed;
    Outcome out = take(media, desc, true);
    if (out.verdict != SdpVerdict::Usable)
        return out.verdict;

    /* Our answer: our key of the suite the far end chose, under its tag;
     * our direction (libre narrows it to what the far end allows). */
    sdp_media_set_ldir(media.audio, offer_direction(media));
    int err = 0;
    if (out.crypto) {
        SrtpSuite suite = out.stream.srtp_suite == srtp_suite_name(SrtpSuite::AesCm128HmacSha1_32)
                              ? SrtpSuite::AesCm128HmacSha1_32
                              : SrtpSuite::AesCm128HmacSha1_80;
        std::string line = crypto_line_format(out.crypto_tag, suite, our_key(media, suite));
        err = sdp_media_set_lattr(media.audio, true, "crypto", "%s", line.c_str());
        OPENSSL_cleanse(line.data(), line.size());
    } else {
        sdp_media_del_lattr(media.audio, "crypto");
    }
    struct mbuf *mb = nullptr;
    if (!err)
        err = sdp_encode(&mb, media.sdp.get(), false);
    if (err) {
        stack_log(2, kSender, "SDP answer not written: %s", strerror(err));
        return SdpVerdict::Malformed;
    }
    commit(media, out);
    *answer = mb;
    return SdpVerdict::Usable;
}

void call_media_set_hold(CallMedia &media, bool hold) {
    media.hold = hold;
}

bool call_media_held(const CallMedia &media) {
    return media.hold;
}

int call_media_set_laddr(CallMedia &media, const struct sa &laddr) {
    if (!sa_isset(&laddr, SA_ADDR))
        return EINVAL;
    struct sa ip = laddr;
    sa_set_port(&ip, 0);
    int err = media.rtp_stream->move_to(udp_addr(ip));
    if (err)
        return err;
    media.laddr = ip;
    uint16_t port = media.rtp_stream->local_rtp_port();
    sdp_session_set_laddr(media.sdp.get(), &media.laddr);
    sdp_media_set_lport(media.audio, port);
    stack_log(4, kSender, "Call media moved to %s, RTP port %u", ip_text(media.laddr).c_str(),
              port);
    return 0;
}

int call_media_status(const CallMedia &media) {
    return media.status;
}

int call_media_slot(const CallMedia &media) {
    if (media.status == STACK_CALL_MEDIA_NONE || media.status == STACK_CALL_MEDIA_ERROR)
        return STACK_INVALID_ID;
    return media.slot;
}

const NegotiatedStream &call_media_stream(const CallMedia &media) {
    return media.stream;
}

unsigned call_media_generation(const CallMedia &media) {
    return media.generation;
}

stack_status call_media_send_dtmf(CallMedia &media, const char *digits) {
    if (!digits || !*digits)
        return STACK_EINVAL;
    if (media.status == STACK_CALL_MEDIA_NONE || !media.stream.active)
        return STACK_EINVALIDOP;
    if (media.stream.telephone_event_pt < 0)
        return STACK_ENOTSUP;
    for (const char *p = digits; *p; ++p)
        if (dtmf_event_code(*p) < 0)
            return STACK_EINVAL;
    return media.rtp_stream->queue_dtmf(digits);
}

uint16_t call_media_local_rtp_port(const CallMedia &media) {
    return media.rtp_stream ? media.rtp_stream->local_rtp_port() : 0;
}

void call_media_start(CallMedia &media) {
    if (media.status == STACK_CALL_MEDIA_NONE || media.rtp_stream->started())
        return;
    media.rtp_stream->start();
    stack_log(4, kSender, "Audio stream started on RTP port %u",
              media.rtp_stream->local_rtp_port());
}

StreamCounters call_media_stream_counters(const CallMedia &media) {
    return media.rtp_stream ? media.rtp_stream->counters() : StreamCounters{};
}

} // namespace zorv
