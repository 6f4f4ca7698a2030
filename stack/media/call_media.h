/* The media side of one call, as the SIP session sees it: the SDP offer and
 * answer (RTP/SAVP with SDES keys, the codecs by priority, telephone-event),
 * the call's audio stream (RTP and RTCP sockets, SRTP, its bridge slot), and
 * the media status that the negotiation gives. Everything here runs on the
 * stack's thread; the session calls these functions from its SIP handlers and
 * decides from their results how to answer the far end. The audio itself
 * runs on media threads (media/audio_stream.h). */
#ifndef ZORV_STACK_CALL_MEDIA_H
#define ZORV_STACK_CALL_MEDIA_H

#include "media/audio_stream.h"
#include "stack.h"

#include <cstdint>
#include <memory>
#include <string>

struct mbuf;
struct sa;

namespace zorv {

/* What a description from the far end amounts to. Everything but Usable
 * leaves the media as it was before the description arrived. */
enum class SdpVerdict {
    Usable,    /* an audio stream was negotiated (its port may be 0) */
    Malformed, /* not an SDP body the parser can read: 400 or 488 */
    NotSecure, /* the audio is offered as RTP/AVP only: 480 */
    NoCrypto,  /* RTP/SAVP without a crypto line we can use: 406 */
    NoCodec,   /* no codec of ours in common: 488 */
    NoAudio    /* no audio stream at all: 488 */
};

/* The SIP status a received offer with this verdict is refused with, and its
 * standard phrase (the verdict Usable gives 200 "OK"). */
uint16_t sdp_verdict_status(SdpVerdict verdict);
const char *sdp_verdict_phrase(SdpVerdict verdict);

/* The stream that the last usable negotiation gave. */
struct NegotiatedStream {
    bool active = false;         /* negotiated with a non-zero port on both sides */
    std::string codec_id;        /* "G722/16000/1" */
    uint8_t payload_type = 0;    /* the far end's payload type for the codec */
    int telephone_event_pt = -1; /* the far end's telephone-event type, -1: none */
    unsigned telephone_event_rate = 8000;
    std::string srtp_suite;  /* "AES_CM_128_HMAC_SHA1_80" or "..._32" */
    uint8_t tx_key[30] = {}; /* our master key and salt: we encrypt with it */
    uint8_t rx_key[30] = {}; /* the far end's: we decrypt with it */
    std::string remote_rtp;  /* "ip:port" of the far end's RTP, for the log */
    bool send = false;       /* we send audio (not on hold, far end receives) */
    bool receive = false;    /* we play what arrives (far end sends) */
};

class CallMedia;
struct CallMediaDelete {
    void operator()(CallMedia *media) const; /* closes the sockets, frees the slot */
};
using CallMediaPtr = std::unique_ptr<CallMedia, CallMediaDelete>;

/* Creates the media of a new call on the local address laddr (the address
 * the SIP transport uses toward the exchange; its port is ignored): an RTP
 * and RTCP socket pair (even port and the next one), fresh random SRTP master
 * keys for both suites, the codec list from the codec table's priorities.
 * Sends nothing and takes no bridge slot yet. Returns a STACK_ status. */
stack_status call_media_create(CallMediaPtr *out, const struct sa &laddr);

/* Our offer for an outgoing INVITE or a re-INVITE (hold, resume, a new
 * address), with the direction set by call_media_set_hold. *desc is a new
 * mbuf for the caller to release. Returns 0 or an errno value. */
int call_media_offer(CallMedia &media, struct mbuf **desc);

/* The far end's answer to our last offer (from a 18x or 2xx). */
SdpVerdict call_media_take_answer(CallMedia &media, struct mbuf *desc);

/* The far end's offer (an incoming INVITE or re-INVITE): on Usable, *answer
 * is our answer (a new mbuf for the caller to release). */
SdpVerdict call_media_take_offer(CallMedia &media, struct mbuf *desc, struct mbuf **answer);

/* Hold (we offer sendonly, or inactive while the far end holds us) or not
 * (sendrecv). Takes effect in the next offer. */
void call_media_set_hold(CallMedia &media, bool hold);
bool call_media_held(const CallMedia &media);

/* A new local address after a network change; takes effect in the next
 * offer. The sockets move to it. Returns 0 or an errno value. */
int call_media_set_laddr(CallMedia &media, const struct sa &laddr);

/* STACK_CALL_MEDIA_NONE until a usable negotiation, then ACTIVE,
 * LOCAL_HOLD, REMOTE_HOLD or NONE (port 0), as the last one gave. */
int call_media_status(const CallMedia &media);

/* The stream's bridge slot (taken at the first usable negotiation), or
 * STACK_INVALID_ID when the status is NONE or ERROR. */
int call_media_slot(const CallMedia &media);

/* The last usable negotiation. */
const NegotiatedStream &call_media_stream(const CallMedia &media);

/* Counts usable negotiations whose result differed from the one before
 * (status, codec, keys, addresses, directions). The session raises
 * on_call_media_state when it moved. */
unsigned call_media_generation(const CallMedia &media);

/* Queues DTMF digits (0-9, *, #, A-D) to go as RFC 4733 events in the
 * stream. STACK_EINVALIDOP without an active stream, STACK_ENOTSUP when the
 * far end offered no telephone-event, STACK_EINVAL for another character. */
stack_status call_media_send_dtmf(CallMedia &media, const char *digits);

/* The local RTP port, for tests and the log. */
uint16_t call_media_local_rtp_port(const CallMedia &media);

/* Lets the audio flow as negotiated: the session calls it when it reports
 * the media (early media of an outgoing call, the answer, an incoming call
 * once we answer). Until then the stream sends nothing and plays silence;
 * later negotiations take effect at once. Nothing happens while the status
 * is NONE. */
void call_media_start(CallMedia &media);

/* What the stream has sent, received and dropped (tests, the log). */
StreamCounters call_media_stream_counters(const CallMedia &media);

} // namespace zorv

#endif
