/* The audio stream of a call: RTP/SRTP both ways, on media threads.
 *
 * It is the call's bridge port. On the bridge tick (the media clock thread,
 * or the one the sound device paces), read_mono drains the received packets
 * into the jitter buffer and plays one frame at the bridge rate, and
 * write_mono codes one frame, protects it with our SRTP key and sends it to
 * the far end (or sends a DTMF event packet in its place).
 *
 * A receive thread per stream waits in poll() on the RTP and RTCP sockets
 * and a wake-up descriptor. It checks and unprotects every packet with the
 * far end's key, follows the far end's source address (symmetric RTP: we
 * send to where its authenticated packets come from, starting with the
 * address of its SDP), and hands audio packets to the tick through a fixed
 * lock-free ring. It also sends the RTCP reports and a BYE at the end.
 *
 * The call thread only configures: apply() prepares everything a set-up
 * needs (coders, resamplers, SRTP contexts, a jitter buffer) and hands it to
 * the media threads, which pick it up on their next packet or tick without
 * ever waiting for the call thread. Nothing on the media path allocates,
 * logs or takes a lock that the call thread holds for more than a copy. */
#ifndef ZORV_STACK_AUDIO_STREAM_H
#define ZORV_STACK_AUDIO_STREAM_H

#include "media/codecs.h"
#include "media/jitter_buffer.h"
#include "media/port.h"
#include "media/rtp_socket_pair.h"
#include "media/sdp_crypto.h"

#include <cstdint>
#include <memory>

namespace zorv {

/* What the stream has done, for tests and the log. Packets are counted once,
 * under the first reason they were dropped for. */
struct StreamCounters {
    uint64_t rtp_sent = 0;           /* audio packets */
    uint64_t dtmf_sent = 0;          /* telephone-event packets */
    uint64_t rtp_received = 0;       /* authenticated audio packets handed to the tick */
    uint64_t events_received = 0;    /* authenticated telephone-event and comfort noise */
    uint64_t dropped_malformed = 0;  /* not RTP version 2, header beyond the packet */
    uint64_t dropped_oversized = 0;  /* larger than any packet we take */
    uint64_t dropped_unknown_pt = 0; /* a payload type not negotiated */
    uint64_t dropped_srtp = 0;       /* failed SRTP: replay, bad tag, wrong key */
    uint64_t dropped_idle = 0;       /* came while not receiving (hold, before start) */
    uint64_t dropped_ring_full = 0;  /* the tick did not keep up */
    uint64_t address_changes = 0;    /* the far end's packets moved to a new source */
    uint64_t rtcp_sent = 0;
    uint64_t rtcp_received = 0;    /* authenticated */
    uint64_t rtcp_byes = 0;        /* the far end said its stream ended */
    uint64_t rtcp_dropped = 0;     /* failed SRTCP or malformed */
    uint64_t frames_played = 0;    /* frames read by the bridge while receiving */
    uint32_t rtt_ms = 0;           /* round trip from the far end's last report about us */
    JitterBuffer::Counters jitter; /* as of the last tick that played */
};

/* One negotiation as the stream needs it. */
struct AudioStreamSetup {
    CodecEntry codec{};
    uint8_t payload_type = 0;    /* the far end's type for the codec: we send with it */
    int telephone_event_pt = -1; /* -1: none */
    /* The types our own SDP gave them (-1: the same as the far end's). The
     * far end should send with those; packets with either are taken. */
    int local_payload_type = -1;
    int local_telephone_event_pt = -1;
    unsigned telephone_event_rate = 8000;
    SrtpSuite suite = SrtpSuite::AesCm128HmacSha1_80;
    uint8_t tx_key[kSrtpKeyLen] = {};
    uint8_t rx_key[kSrtpKeyLen] = {};
    UdpAddr remote_rtp; /* from the SDP; RTCP goes to the next port */
    bool send = false;
    bool receive = false;
};

class AudioStream : public stack_port {
  public:
    AudioStream();
    /* Stops the receive thread. The owner takes the port out of the bridge
     * first (bridge_remove_port). */
    ~AudioStream() override;

    /* Call thread. Binds the sockets on the address of local (0 or errno). */
    int open(const UdpAddr &local);
    /* Call thread. New sockets on another local address (a network change);
     * the receive thread is restarted on them. 0 or an errno value, and the
     * old sockets stay on failure. */
    int move_to(const UdpAddr &local);
    uint16_t local_rtp_port() const;

    /* Call thread. Takes a negotiation (the first one, or a change). False
     * when something could not be set up (out of memory, a refused key);
     * the stream then neither sends nor plays. */
    bool apply(const AudioStreamSetup &setup);
    /* Call thread. Neither sends nor plays until the next apply() (the far
     * end turned the stream off). */
    void pause();
    /* Call thread. From now on audio flows as the set-up says: starts the
     * receive thread the first time. Before it the stream is silent both
     * ways (an incoming call's microphone must not reach the caller before
     * we answer). */
    void start();
    bool started() const;

    /* Call thread. Queues DTMF digits (checked by the caller). */
    stack_status queue_dtmf(const char *digits);

    StreamCounters counters() const;

    /* The bridge tick. */
    void read_mono(int16_t *out, unsigned count, unsigned rate) override;
    void write_mono(const int16_t *in, unsigned count, unsigned rate) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zorv

#endif
