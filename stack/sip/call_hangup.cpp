/* The end of a call. stack_call_hangup reports DISCONNECTED inside the call
 * with the code it uses (487 "Request Terminated" for an outgoing call not
 * answered yet, 200 "OK" for an answered one, 603 "Decline" or the given
 * code for a ringing incoming one); what goes on the wire (CANCEL, BYE, the
 * refusal) follows from the loop as libre releases the session. The close
 * handler reports an end that came from elsewhere: the far end's BYE (200
 * "Normal call clearing"), a CANCEL of an incoming call (487), a final
 * error, a time-out (408), a transport or TLS failure (503 with its text). */
#include "core.h"
#include "log.h"
#include "sip/call_session.h"
#include "sip/transport.h"

#include <cerrno>
#include <cstring>

namespace zorv {
namespace {

constexpr const char *kSender = "call";
constexpr unsigned kMaxChallenges = 3;

/* A challenge of our INVITE: answered with a new INVITE when our digest
 * code takes it. */
bool answer_challenge(CallSession &c, const struct sip_msg *msg) {
    if (c.role != STACK_ROLE_UAC || c.answered || !c.auth || c.challenges >= kMaxChallenges)
        return false;
    if (c.auth->authenticate(msg) != 0)
        return false;
    ++c.challenges;
    struct sipsess *old = c.sess;
    c.sess = nullptr;
    call_release_session(old);
    int err = call_outgoing_send(c);
    if (err) {
        stack_log(2, kSender, "call %d: INVITE with credentials not sent: %s", c.id, strerror(err));
        return false;
    }
    return true;
}

std::string transport_failure_text(int err) {
    std::string tls = transport_tls_failure();
    if (!tls.empty())
        return "TLS handshake failed: " + tls;
    return strerror(err ? err : EIO);
}

} // namespace

void call_close_handler(int err, const struct sip_msg *msg, void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended)
        return;
    stack_count_event();
    if (c->answer_failed) {
        call_end(*c, 488, "Not Acceptable Here");
        return;
    }
    if (msg && msg->scode >= 300) {
        if ((msg->scode == 401 || msg->scode == 407) && answer_challenge(*c, msg))
            return;
        call_end(*c, msg->scode, call_msg_phrase(msg));
        return;
    }
    if (err == ECONNRESET && !msg) {
        /* A CANCEL ends an incoming call that was not answered; anything
         * else that closes the session without a message is a BYE. */
        if (c->role == STACK_ROLE_UAS && !c->answered)
            call_end(*c, 487, "Request Terminated");
        else
            call_end(*c, 200, "Normal call clearing");
        return;
    }
    if (err == ETIMEDOUT) {
        call_end(*c, 408, "Request Timeout");
        return;
    }
    if (err) {
        call_end(*c, 503, transport_failure_text(err));
        return;
    }
    /* Closed without an error: a 2xx that could not be taken, or a peer
     * that ended the dialog in another way. */
    if (msg && msg->scode >= 200 && msg->scode < 300)
        call_end(*c, 488, "Not Acceptable Here");
    else
        call_end(*c, 200, "Normal call clearing");
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_call_hangup(int call_id, unsigned code, const char *reason) {
    CallSession *entry = call_entry(call_id);
    if (!entry)
        return STACK_ENOTFOUND;
    /* A second hang-up, also from inside the DISCONNECTED report. */
    if (entry->ended || entry->state == STACK_INV_STATE_DISCONNECTED)
        return STACK_SUCCESS;
    if (code != 0 && (code < 200 || code > 699))
        return STACK_EINVAL;
    CallSession &c = *entry;

    unsigned use;
    if (c.answered || c.state == STACK_INV_STATE_CONFIRMED)
        use = 200; /* BYE, whatever code was asked for */
    else if (c.role == STACK_ROLE_UAC)
        use = code ? code : 487; /* CANCEL */
    else
        use = code && code >= 300 ? code : 603;
    const char *phrase =
        reason && *reason && use == code ? reason : call_status_phrase(static_cast<int>(use));

    if (c.role == STACK_ROLE_UAS && !c.answered) {
        auto scode = static_cast<uint16_t>(use);
        int err = c.sess ? sipsess_reject(c.sess, scode, phrase, nullptr)
                         : sip_treply(nullptr, stack_sip(), c.invite, scode, phrase);
        if (err)
            stack_log(2, kSender, "call %d: %u not sent: %s", c.id, use, strerror(err));
    }
    stack_log(4, kSender, "call %d: hanging up (%u)", c.id, use);
    /* The session goes from the loop: an unanswered INVITE is cancelled,
     * an answered call gets its BYE. */
    call_end(c, static_cast<int>(use), phrase);
    return STACK_SUCCESS;
}

} // extern "C"
