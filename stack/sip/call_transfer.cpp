/* Blind transfer: stack_call_xfer sends REFER in the call's dialog
 * (Refer-To as given, Referred-By our identity) and reports its progress to
 * on_call_transfer_status: the REFER's 2xx as 100 "Accepted", not final
 * (seen in the trace of received messages: libre's subscriber gives no
 * handler for it); each NOTIFY with a message/sipfrag body as its status
 * line, final at 2xx-6xx or when the subscription ends; a refused REFER as
 * its code, final; a REFER without answer as 500, final. The engine stops
 * the reports by clearing the continue flag. The call is never ended here. */
#include "core.h"
#include "log.h"
#include "sip/account.h"
#include "sip/call_session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

struct sipevent_sock *g_event_sock = nullptr;

void report(CallSession &c, int code, const std::string &text, bool final) {
    if (c.ended || !c.xfer_reporting)
        return;
    stack_log(4, kSender, "call %d: transfer status %d %s%s", c.id, code, text.c_str(),
              final ? " (final)" : "");
    int go_on = 1;
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (cb.on_call_transfer_status)
        cb.on_call_transfer_status(c.id, code, text.c_str(), final ? 1 : 0, &go_on);
    if (c.ended)
        return;
    if (final || !go_on)
        c.xfer_reporting = false;
}

/* The status line of a message/sipfrag body: "SIP/2.0 200 OK". */
bool sipfrag_status(const struct sip_msg *msg, int *code, std::string *text) {
    if (!msg->mb || mbuf_get_left(msg->mb) == 0)
        return false;
    if (pl_isset(&msg->ctyp.type) && (pl_strcasecmp(&msg->ctyp.type, "message") != 0 ||
                                      pl_strcasecmp(&msg->ctyp.subtype, "sipfrag") != 0))
        return false;
    struct pl ver, scode, phrase;
    struct pl body;
    body.p = reinterpret_cast<const char *>(mbuf_buf(msg->mb));
    body.l = mbuf_get_left(msg->mb);
    if (re_regex(body.p, body.l, "SIP/[0-9.]+ [0-9]+[ ]*[^\r\n]*", &ver, &scode, nullptr,
                 &phrase) != 0)
        return false;
    /* Three digits: pl_u32 would wrap a longer number into any code. */
    if (scode.l != 3)
        return false;
    *code = static_cast<int>(pl_u32(&scode));
    text->assign(phrase.p, phrase.l);
    return *code >= 100 && *code <= 699;
}

/* Whether a Subscription-State value ("terminated;reason=noresource") ends
 * the subscription. Read here: libre's sipevent_substate_decode stores a
 * state it does not know as -1 in its enum, a value the enum cannot hold. */
bool substate_terminated(const struct pl &value) {
    struct pl state;
    if (re_regex(value.p, value.l, "[^; \t\r\n]+", &state) != 0)
        return false;
    return pl_strcasecmp(&state, "terminated") == 0;
}

void notify_handler(struct sip *sip, const struct sip_msg *msg, void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    (void)sip_treply(nullptr, sip, msg, 200, "OK");
    if (c->ended)
        return;
    stack_count_event();
    int code = 0;
    std::string text;
    bool terminated = false;
    if (!call_notify_status(msg, &code, &text, &terminated))
        return; /* no sipfrag, no report */
    report(*c, code, text, code >= 200 || terminated);
}

void close_handler(int err, const struct sip_msg *msg, const struct sipevent_substate *,
                   void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended)
        return;
    stack_count_event();
    if (msg && !msg->req && msg->scode >= 300) {
        report(*c, msg->scode, call_msg_phrase(msg), true);
        return;
    }
    if (err == ETIMEDOUT) {
        report(*c, 500, "Internal Server Error", true);
        return;
    }
    if (err) {
        report(*c, 503, strerror(err), true);
        return;
    }
    /* The subscription ended without a final status: what was last known
     * stays, and no more reports follow. */
    c->xfer_reporting = false;
}

} // namespace

bool call_notify_status(const struct sip_msg *msg, int *code, std::string *text, bool *terminated) {
    if (!msg || !code || !text || !terminated || !sipfrag_status(msg, code, text))
        return false;
    const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE);
    *terminated = h && substate_terminated(h->val);
    return true;
}

void call_transfer_release(CallSession &c) {
    if (c.refer) {
        mem_deref(c.refer);
        c.refer = nullptr;
    }
    c.xfer_reporting = false;
}

/* The 2xx of our REFER, seen in the trace. */
void call_transfer_accepted(CallSession &c) {
    report(c, 100, "Accepted", false);
}

int calls_transfer_init(struct sip *sip) {
    return sipevent_listen(&g_event_sock, sip, 32, 32, nullptr, nullptr);
}

void calls_transfer_destroy() {
    if (g_event_sock) {
        mem_deref(g_event_sock);
        g_event_sock = nullptr;
    }
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_call_xfer(int call_id, const char *dest_uri) {
    CallSession *c = call_find(call_id);
    if (!c)
        return STACK_ENOTFOUND;
    if (!dest_uri || !*dest_uri || strpbrk(dest_uri, "\r\n<>"))
        return STACK_EINVAL;
    if (!c->sess || c->state != STACK_INV_STATE_CONFIRMED || !g_event_sock)
        return STACK_EINVALIDOP;
    AccountCallInfo acc;
    if (!account_call_info(c->acc_id, &acc))
        return STACK_EINVALIDOP;
    call_transfer_release(*c);
    int err = sipevent_drefer(&c->refer, g_event_sock, sipsess_dialog(c->sess),
                              acc.user.empty() ? "anonymous" : acc.user.c_str(), nullptr, nullptr,
                              false, notify_handler, close_handler, c,
                              "Refer-To: <%s>\r\nReferred-By: <%s>\r\n"
                              "Accept: message/sipfrag\r\n",
                              dest_uri, acc.uri.c_str());
    if (err) {
        c->refer = nullptr;
        return status_from_errno(err);
    }
    c->xfer_reporting = true;
    stack_log(4, kSender, "call %d: REFER to %s", c->id, dest_uri);
    return STACK_SUCCESS;
}

} // extern "C"
