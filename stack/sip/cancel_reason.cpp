/* What the trace of received SIP messages tells the calls that libre's
 * handlers do not: a CANCEL never reaches a handler (libre's transaction
 * layer answers it and ends the session), so its Reason headers are read
 * here, from a decoded copy, and raised through on_call_tsx_state before the
 * call ends. A refusal of our re-INVITE gives no handler either; seen here,
 * it ends the re-INVITE's wait. So does the 2xx of our REFER. */
#include "core.h"
#include "log.h"
#include "sip/call_session.h"

#include <cstring>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

bool starts_with(const uint8_t *pkt, size_t len, const char *prefix) {
    size_t n = strlen(prefix);
    return len >= n && memcmp(pkt, prefix, n) == 0;
}

/* Responses are decoded only while one of them is awaited. */
bool awaiting_response() {
    for (int id = 0; id < kMaxCalls; ++id)
        if (CallSession *c = call_find(id); c && (c->reinvite_pending || c->xfer_reporting))
            return true;
    return false;
}

struct sip_msg *decode_copy(const uint8_t *pkt, size_t len) {
    struct mbuf *mb = mbuf_alloc(len);
    if (!mb)
        return nullptr;
    struct sip_msg *msg = nullptr;
    if (mbuf_write_mem(mb, pkt, len) == 0) {
        mb->pos = 0;
        if (sip_msg_decode(&msg, mb) != 0)
            msg = nullptr;
    }
    mem_deref(mb); /* the message keeps its own reference */
    return msg;
}

void cancel_received(const struct sip_msg &cancel) {
    CallSession *c = call_find_by_sip_call_id(cancel.callid);
    if (!c || c->role != STACK_ROLE_UAS || c->answered)
        return;
    stack_log(4, kSender, "call %d: CANCEL received", c->id);
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (cb.on_call_tsx_state) {
        stack_event e{};
        e.type = STACK_EVENT_TSX_STATE;
        e.cause = STACK_EVENT_RX_MSG;
        e.rx_msg = to_stack_msg(&cancel);
        cb.on_call_tsx_state(c->id, nullptr, &e);
    }
    if (c->ended || c->state == STACK_INV_STATE_DISCONNECTED || c->sess)
        return; /* the session's own CANCEL handling ends the call */
    /* No session yet, so no transaction that libre would cancel: the INVITE
     * gets its 487 here (the CANCEL then finds it and gets 200). */
    (void)sip_treply(nullptr, stack_sip(), c->invite, 487, "Request Terminated");
    call_end(*c, 487, "Request Terminated");
}

void response_received(const struct sip_msg &resp) {
    CallSession *c = call_find_by_sip_call_id(resp.callid);
    if (!c)
        return;
    if (resp.scode >= 300 && pl_strcmp(&resp.cseq.met, "INVITE") == 0 && c->reinvite_pending &&
        c->answered)
        call_reinvite_failed(*c, resp.scode);
    else if (resp.scode >= 200 && resp.scode < 300 && pl_strcmp(&resp.cseq.met, "REFER") == 0 &&
             c->xfer_reporting)
        call_transfer_accepted(*c);
}

} // namespace

void calls_inspect_received(const uint8_t *pkt, size_t len) {
    if (!pkt)
        return;
    bool cancel = starts_with(pkt, len, "CANCEL ");
    bool response = !cancel && starts_with(pkt, len, "SIP/2.0 ") && awaiting_response();
    if (!cancel && !response)
        return;
    struct sip_msg *msg = decode_copy(pkt, len);
    if (!msg)
        return;
    if (cancel)
        cancel_received(*msg);
    else
        response_received(*msg);
    mem_deref(msg);
}

} // namespace zorv
