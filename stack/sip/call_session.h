/* The private record of one call, shared by the files that act on calls:
 * call.cpp (the table, call information, user data), call_outgoing.cpp,
 * call_incoming.cpp, call_hangup.cpp, cancel_reason.cpp, call_hold.cpp,
 * call_dtmf.cpp, call_transfer.cpp, call_move.cpp. Everything runs on the
 * stack's thread.
 *
 * A call lives in the table from its start until its DISCONNECTED state has
 * been reported; then its id is free again. The record and its libre session
 * are released a moment later, from the loop: libre may still be inside one
 * of the session's handlers when the call ends, and those handlers get the
 * record as their argument. Every handler therefore looks at `ended` first
 * and does nothing for an ended call. */
#ifndef ZORV_STACK_CALL_SESSION_H
#define ZORV_STACK_CALL_SESSION_H

#include "media/call_media.h"
#include "sip/digest_auth.h"
#include "stack.h"

#include <re.h>

#include <memory>
#include <string>

namespace zorv {

/* A second and third call must still reach the engine, which refuses them. */
constexpr int kMaxCalls = 4;

struct CallSession {
    CallSession();
    ~CallSession();
    CallSession(const CallSession &) = delete;
    CallSession &operator=(const CallSession &) = delete;

    int id = STACK_INVALID_ID;
    int acc_id = -1;
    int role = STACK_ROLE_UAC;
    int state = STACK_INV_STATE_NULL;
    bool ended = false; /* DISCONNECTED reported: nothing more happens */
    void *user_data = nullptr;

    struct sipsess *sess = nullptr; /* released by call_release_session */
    CallMediaPtr media;
    unsigned media_gen = 0;      /* the media generation last reported */
    bool media_reported = false; /* on_call_media_state was raised once */

    int last_status = 0;
    std::string last_text;
    std::string remote_info;
    std::string sip_call_id; /* the dialog's Call-ID */
    bool answered = false;   /* a 2xx was sent or received */

    /* Outgoing: the destination and our answers to the exchange's
     * challenges. A challenged INVITE goes out again as a new session. */
    std::string dst_uri;
    std::unique_ptr<DigestAuth> auth;
    unsigned challenges = 0;
    bool answer_failed = false; /* the 2xx carried no usable answer */

    /* Incoming: the INVITE (referenced) and our answer to its offer. */
    const struct sip_msg *invite = nullptr;
    struct mbuf *answer_sdp = nullptr;

    /* Our re-INVITE (hold, resume, new address) waits for its answer. */
    bool reinvite_pending = false;
    bool hold_before = false; /* the hold flag before that re-INVITE */
    struct tmr media_tmr;     /* reports a remote re-INVITE's media after our 200 */
    struct tmr fail_tmr;      /* reports a failure found inside a stack call */
    int fail_code = 0;
    std::string fail_text;

    /* Blind transfer: the REFER's subscription. */
    struct sipsub *refer = nullptr;
    bool xfer_reporting = false; /* the engine still wants transfer reports */
};

/* The live call with that id (not ended, not being reported as ended), or
 * null. */
CallSession *call_find(int id);
/* The table's entry for id, also while its DISCONNECTED state is being
 * reported, or null. */
CallSession *call_entry(int id);
/* The live call of a dialog, by Call-ID, or null. */
CallSession *call_find_by_sip_call_id(const struct pl &call_id);
/* A free table entry with a new record in it (role and state NULL), or null
 * when the table is full. */
CallSession *call_alloc();
/* Removes a call that never reached the engine from the table; nothing is
 * reported. */
void call_discard(CallSession &c);

/* Sets the state and raises on_call_state with msg as the event's message.
 * Returns false when the call ended inside the callback. */
bool call_set_state(CallSession &c, int state, const struct sip_msg *msg = nullptr);
/* Raises on_call_media_state when a usable negotiation moved the media's
 * generation since the last report. Returns false when the call ended
 * inside the callback. */
bool call_report_media(CallSession &c);
/* Ends the call: DISCONNECTED with code and text, the bridge slot freed
 * before the report, the id free after it, the session released from the
 * loop (libre sends CANCEL or BYE then, as the session's state asks). */
void call_end(CallSession &c, int code, const std::string &text);
/* Ends the call from the loop soon after (for failures found inside a stack
 * call that has not returned yet). */
void call_fail_later(CallSession &c, int code, const std::string &text);

/* The standard reason phrase of a status code. */
const char *call_status_phrase(int code);
/* A phrase of a received response. */
std::string call_msg_phrase(const struct sip_msg *msg);

/* Releases a libre session from the loop, never inside its own handler. */
void call_release_session(struct sipsess *sess);

/* The session socket that takes incoming INVITEs (sipsess_listen). */
struct sipsess_sock *calls_sock();

/* Handlers shared by both roles (arg is the CallSession). */
void call_estab_handler(const struct sip_msg *msg, void *arg);
void call_close_handler(int err, const struct sip_msg *msg, void *arg);
int call_offer_handler(struct mbuf **descp, const struct sip_msg *msg, void *arg);
int call_answer_handler(const struct sip_msg *msg, void *arg);
void call_progress_handler(const struct sip_msg *msg, void *arg);

/* The answer to our re-INVITE (call_hold.cpp). */
int call_reinvite_answer(CallSession &c, const struct sip_msg *msg);
/* Sends a re-INVITE with our current offer (hold state unchanged). */
stack_status call_reinvite_now(CallSession &c);
/* A failed re-INVITE of ours, seen in the trace of received messages. */
void call_reinvite_failed(CallSession &c, int code);
/* The incoming INVITE handler (call_incoming.cpp). */
void call_connect_handler(const struct sip_msg *msg, void *arg);
/* Outgoing: sends the INVITE (again after a challenge). Returns 0 or an
 * errno value. */
int call_outgoing_send(CallSession &c);
/* Transfer: the subscription ends with the call. */
void call_transfer_release(CallSession &c);
/* Transfer: the far end took our REFER (2xx). */
void call_transfer_accepted(CallSession &c);
/* Transfer: what a NOTIFY of the REFER's subscription says, the status line
 * of its message/sipfrag body ("SIP/2.0 200 OK": code 100-699 and phrase)
 * and whether its Subscription-State ends the subscription. False when it
 * carries no such status. */
bool call_notify_status(const struct sip_msg *msg, int *code, std::string *text, bool *terminated);
int calls_transfer_init(struct sip *sip);
void calls_transfer_destroy();

/* A received SIP message as libre gave it to the trace (cancel_reason.cpp):
 * a CANCEL of a ringing incoming call is raised through on_call_tsx_state,
 * a failed answer to our re-INVITE ends its wait. */
void calls_inspect_received(const uint8_t *pkt, size_t len);

/* Every connection is about to be closed (stack_transports_shutdown):
 * unanswered outgoing calls fail with 503 from the loop. */
void calls_connections_closing();
/* The network changed (stack_handle_ip_change): the calls move once the
 * account has registered again (calls_registration_renewed). */
void calls_network_changed();
void calls_registration_renewed(int acc_id);

/* stack_init and stack_destroy. */
int calls_init(struct sip *sip);
void calls_destroy_all();

/* The readers of stack.h over libre's message type. */
inline const stack_msg *to_stack_msg(const struct sip_msg *msg) {
    return reinterpret_cast<const stack_msg *>(msg);
}

} // namespace zorv

#endif
