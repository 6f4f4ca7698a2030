/* Taking a call: the INVITE handler checks the offer before the engine hears
 * of the call (an offer we cannot take is refused at once: 480 for plain
 * RTP, 406 for SRTP without a usable key, 488 for anything else, and for an
 * INVITE without an offer), sends 100 Trying, and raises on_incoming_call.
 * stack_call_answer then rings (180: EARLY), answers (200 with our answer:
 * media, CONNECTING, and CONFIRMED when the ACK arrives) or refuses (a code
 * of 300 or more: DISCONNECTED inside the call).
 *
 * The libre session exists from the first answer the engine gives; until
 * then the INVITE is kept (referenced) and answered without a session when
 * the engine refuses it at once. */
#include "core.h"
#include "log.h"
#include "sip/account.h"
#include "sip/call_session.h"
#include "sip/remote_info.h"

#include <cstring>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

/* The contact user of our answers: the account's user part. */
std::string contact_user(int acc_id) {
    AccountCallInfo acc;
    if (account_call_info(acc_id, &acc) && !acc.user.empty())
        return acc.user;
    return "anonymous";
}

std::string from_text(const struct sip_msg *msg) {
    const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_FROM);
    if (!h)
        return std::string();
    return std::string(h->val.p, h->val.l);
}

int reply(const struct sip_msg *msg, uint16_t code, const char *phrase) {
    return sip_treply(nullptr, stack_sip(), msg, code, phrase);
}

/* What libre's parser lets through but no call can be made of: RFC 3261
 * requires a Call-ID, From and To, a Request-URI that is a SIP URI and a
 * CSeq number below 2^31 (RFC 4475 has such messages). */
bool malformed(const struct sip_msg *msg) {
    struct uri ruri;
    if (!pl_isset(&msg->callid) || !pl_isset(&msg->from.auri) || !pl_isset(&msg->to.auri) ||
        uri_decode(&ruri, &msg->ruri) != 0 ||
        (pl_strcasecmp(&ruri.scheme, "sip") != 0 && pl_strcasecmp(&ruri.scheme, "sips") != 0))
        return true;
    const struct sip_hdr *cseq = sip_msg_hdr(msg, SIP_HDR_CSEQ);
    if (!cseq)
        return true;
    uint64_t number = 0;
    size_t digits = 0;
    for (; digits < cseq->val.l && cseq->val.p[digits] >= '0' && cseq->val.p[digits] <= '9';
         ++digits) {
        number = number * 10 + static_cast<uint64_t>(cseq->val.p[digits] - '0');
        if (number > 0x7fffffffu)
            return true;
    }
    return digits == 0;
}

/* A session for the call with its first answer (1xx or 2xx). */
int accept(CallSession &c, uint16_t code, const char *phrase, struct mbuf *desc) {
    std::string cuser = contact_user(c.acc_id);
    return sipsess_accept(&c.sess, calls_sock(), c.invite, code, phrase, cuser.c_str(),
                          "application/sdp", desc, nullptr, nullptr, false, call_offer_handler,
                          call_answer_handler, call_estab_handler, nullptr, nullptr,
                          call_close_handler, &c, "Allow: INVITE, ACK, BYE, CANCEL, NOTIFY\r\n");
}

} // namespace

void call_connect_handler(const struct sip_msg *msg, void *) {
    if (!msg)
        return;
    stack_count_event();
    if (malformed(msg)) {
        stack_log(3, kSender, "malformed INVITE refused");
        reply(msg, 400, "Bad Request");
        return;
    }
    /* libre runs this again for every retransmission of the INVITE. */
    if (call_find_by_sip_call_id(msg->callid))
        return;
    int acc_id = account_default_id();
    if (acc_id < 0) {
        reply(msg, 480, "Temporarily Unavailable");
        return;
    }
    if (!msg->mb || mbuf_get_left(msg->mb) == 0) {
        /* An INVITE without an offer would need our offer in the 200 and
         * the answer in the ACK; the layer does not take such calls. */
        stack_log(3, kSender, "INVITE without an offer refused");
        reply(msg, 488, "Not Acceptable Here");
        return;
    }
    CallMediaPtr media;
    if (call_media_create(&media, msg->dst) != STACK_SUCCESS) {
        reply(msg, 500, "Internal Server Error");
        return;
    }
    struct mbuf *answer = nullptr;
    size_t pos = msg->mb->pos;
    SdpVerdict v = call_media_take_offer(*media, msg->mb, &answer);
    msg->mb->pos = pos;
    if (v != SdpVerdict::Usable) {
        mem_deref(answer);
        stack_log(3, kSender, "incoming offer refused: %u %s", sdp_verdict_status(v),
                  sdp_verdict_phrase(v));
        reply(msg, sdp_verdict_status(v), sdp_verdict_phrase(v));
        return;
    }
    CallSession *c = call_alloc();
    if (!c) {
        mem_deref(answer);
        reply(msg, 486, "Busy Here");
        return;
    }
    (void)sip_reply(stack_sip(), msg, 100, "Trying");
    try {
        c->acc_id = acc_id;
        c->role = STACK_ROLE_UAS;
        c->state = STACK_INV_STATE_INCOMING;
        c->media = std::move(media);
        c->answer_sdp = answer;
        c->invite = static_cast<const struct sip_msg *>(mem_ref(const_cast<struct sip_msg *>(msg)));
        c->sip_call_id.assign(msg->callid.p, msg->callid.l);
        c->remote_info = remote_info_format(from_text(msg));
    } catch (...) {
        reply(msg, 500, "Internal Server Error");
        call_discard(*c);
        return;
    }
    stack_log(4, kSender, "call %d: incoming from %s", c->id, c->remote_info.c_str());
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (cb.on_incoming_call) {
        cb.on_incoming_call(acc_id, c->id, to_stack_msg(msg));
    } else {
        reply(msg, 486, "Busy Here");
        call_discard(*c);
    }
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_call_answer(int call_id, unsigned code, const char *reason) {
    return stack_call_answer2(call_id, nullptr, code, reason);
}

stack_status stack_call_answer2(int call_id, const stack_call_setting *opt, unsigned code,
                                const char *reason) {
    CallSession *c = call_find(call_id);
    if (!c)
        return STACK_ENOTFOUND;
    if (opt && (opt->vid_cnt != 0 || opt->aud_cnt != 1))
        return STACK_ENOTSUP;
    if (code < 100 || code > 699)
        return STACK_EINVAL;
    if (c->role != STACK_ROLE_UAS || c->answered)
        return STACK_EINVALIDOP;
    const char *phrase = reason && *reason ? reason : call_status_phrase(static_cast<int>(code));
    auto scode = static_cast<uint16_t>(code);

    if (code >= 300) {
        /* The refusal goes out at once; DISCONNECTED follows in here. */
        int err = c->sess ? sipsess_reject(c->sess, scode, phrase, nullptr)
                          : reply(c->invite, scode, phrase);
        if (err)
            stack_log(2, kSender, "call %d: %u not sent: %s", c->id, code, strerror(err));
        call_end(*c, static_cast<int>(code), phrase);
        return STACK_SUCCESS;
    }
    if (code == 100)
        return STACK_SUCCESS; /* 100 Trying went out with the INVITE */

    if (code < 200) {
        int err = c->sess ? sipsess_progress(c->sess, scode, phrase, nullptr, nullptr)
                          : accept(*c, scode, phrase, nullptr);
        if (err)
            return status_from_errno(err);
        c->last_status = static_cast<int>(code);
        c->last_text = phrase;
        call_set_state(*c, STACK_INV_STATE_EARLY);
        return STACK_SUCCESS;
    }

    int err = c->sess ? sipsess_answer(c->sess, scode, phrase, c->answer_sdp, nullptr)
                      : accept(*c, scode, phrase, c->answer_sdp);
    if (err)
        return status_from_errno(err);
    c->answered = true;
    c->last_status = static_cast<int>(code);
    c->last_text = phrase;
    c->answer_sdp = static_cast<struct mbuf *>(mem_deref(c->answer_sdp));
    /* pjsua's order: the negotiated media, then CONNECTING. */
    if (!call_report_media(*c))
        return STACK_SUCCESS;
    call_set_state(*c, STACK_INV_STATE_CONNECTING);
    return STACK_SUCCESS;
}

} // extern "C"
