/* Hold and resume by re-INVITE, both ways. Ours: stack_call_set_hold offers
 * sendonly (inactive while the far end holds us), stack_call_reinvite with
 * STACK_CALL_UNHOLD offers sendrecv; the media state is reported on the 200.
 * A far end that refuses our re-INVITE gives no report: the hold flag goes
 * back to what it was and the media keep their state (libre reports no
 * refusal, so the trace of received messages tells us). The far end's
 * re-INVITE is answered from our media; its media state is reported once
 * our 200 has gone out. */
#include "core.h"
#include "log.h"
#include "sip/call_session.h"

#include <cerrno>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

void media_report_handler(void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended)
        return;
    stack_count_event();
    call_report_media(*c);
}

stack_status send_reinvite(CallSession &c, bool hold) {
    if (!c.sess || !c.media || c.state != STACK_INV_STATE_CONFIRMED)
        return STACK_EINVALIDOP;
    if (c.reinvite_pending)
        return STACK_EINVALIDOP;
    bool before = call_media_held(*c.media);
    call_media_set_hold(*c.media, hold);
    struct mbuf *desc = nullptr;
    int err = call_media_offer(*c.media, &desc);
    if (!err)
        err = sipsess_modify(c.sess, desc);
    mem_deref(desc);
    if (err) {
        call_media_set_hold(*c.media, before);
        return status_from_errno(err);
    }
    c.hold_before = before;
    c.reinvite_pending = true;
    stack_log(4, kSender, "call %d: re-INVITE (%s)", c.id, hold ? "hold" : "resume");
    return STACK_SUCCESS;
}

} // namespace

stack_status call_reinvite_now(CallSession &c) {
    return send_reinvite(c, c.media && call_media_held(*c.media));
}

int call_offer_handler(struct mbuf **descp, const struct sip_msg *msg, void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended || !c->media || !msg || !msg->mb)
        return EPROTO;
    stack_count_event();
    size_t pos = msg->mb->pos;
    SdpVerdict v = call_media_take_offer(*c->media, msg->mb, descp);
    msg->mb->pos = pos;
    if (v != SdpVerdict::Usable) {
        /* libre answers 488; the media stay as they were. */
        stack_log(3, kSender, "call %d: re-INVITE offer refused (%s)", c->id,
                  sdp_verdict_phrase(v));
        return EPROTO;
    }
    /* Reported from the loop, after libre has sent our 200. */
    tmr_start(&c->media_tmr, 0, media_report_handler, c);
    return 0;
}

int call_reinvite_answer(CallSession &c, const struct sip_msg *msg) {
    c.reinvite_pending = false;
    if (!c.media || !msg->mb)
        return 0;
    size_t pos = msg->mb->pos;
    SdpVerdict v = call_media_take_answer(*c.media, msg->mb);
    msg->mb->pos = pos;
    if (v != SdpVerdict::Usable) {
        stack_log(3, kSender, "call %d: re-INVITE answer not usable (%s)", c.id,
                  sdp_verdict_phrase(v));
        call_media_set_hold(*c.media, c.hold_before);
        return 0;
    }
    call_report_media(c);
    return 0;
}

void call_reinvite_failed(CallSession &c, int code) {
    if (!c.reinvite_pending)
        return;
    c.reinvite_pending = false;
    stack_log(3, kSender, "call %d: re-INVITE refused with %d", c.id, code);
    if (c.media)
        call_media_set_hold(*c.media, c.hold_before);
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_call_set_hold(int call_id) {
    CallSession *c = call_find(call_id);
    if (!c)
        return STACK_ENOTFOUND;
    return send_reinvite(*c, true);
}

stack_status stack_call_reinvite(int call_id, const stack_call_setting *opt) {
    CallSession *c = call_find(call_id);
    if (!c)
        return STACK_ENOTFOUND;
    if (opt && (opt->vid_cnt != 0 || opt->aud_cnt > 1))
        return STACK_ENOTSUP;
    bool unhold = opt && (opt->flag & STACK_CALL_UNHOLD);
    bool hold = !unhold && c->media && call_media_held(*c->media);
    return send_reinvite(*c, hold);
}

} // extern "C"
