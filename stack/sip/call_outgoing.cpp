/* Placing a call: stack_call_make sends the INVITE with our SDP offer through
 * a libre session, and the session's handlers report what the far end
 * answers: EARLY for every provisional answer above 100 that carries a To
 * tag (with early media when a 18x brings an answer), CONNECTING and the
 * media on the 2xx, CONFIRMED once the ACK has gone out.
 *
 * Requests go to the account's first proxy, resolved here with the system
 * resolver and put into the route set as an address (libre would look a
 * host name up with its own DNS client, which the layer does not use); the
 * exchange's domain stays in every URI and is the TLS name checked.
 *
 * Challenges are answered with our own digest code (digest_auth.h): libre's
 * keeps copies of the password. libre's session resends a challenged INVITE
 * only through its own digest, so a challenged INVITE is sent again as a new
 * session (new Call-ID) that carries our answer. */
#include "core.h"
#include "log.h"
#include "sip/account.h"
#include "sip/address.h"
#include "sip/call_session.h"
#include "sip/sip_uri.h"
#include "sip/transport.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

bool credentials(const std::string &realm, const char **user, const char **password, void *arg) {
    int acc_id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    return account_credentials(acc_id, realm, user, password);
}

/* A proxy URI without its ";lr", which libre writes itself. */
std::string without_lr(std::string uri) {
    for (const char *lr : {";lr=on", ";lr"}) {
        size_t n = strlen(lr);
        if (uri.size() >= n && strcasecmp(uri.c_str() + uri.size() - n, lr) == 0)
            uri.resize(uri.size() - n);
    }
    return uri;
}

bool has_body(const struct sip_msg *msg) {
    return msg && msg->mb && mbuf_get_left(msg->mb) > 0;
}

/* The far end's description in a response, read without moving the
 * message's buffer. */
SdpVerdict take_answer(CallMedia &media, const struct sip_msg *msg) {
    size_t pos = msg->mb->pos;
    SdpVerdict v = call_media_take_answer(media, msg->mb);
    msg->mb->pos = pos;
    return v;
}

} // namespace

int call_outgoing_send(CallSession &c) {
    AccountCallInfo acc;
    if (!account_call_info(c.acc_id, &acc))
        return ENOENT;
    struct sa dst;
    std::string why;
    int err = address_resolve(acc.hop_host, acc.hop_port, &dst, &why);
    if (err) {
        stack_log(2, kSender, "call %d: %s", c.id, why.c_str());
        return EDESTADDRREQ; /* reported as 502 by the caller */
    }
    ::sip *sip = stack_sip();
    struct sa laddr;
    if (!sip || sip_transp_laddr(sip, &laddr, SIP_TRANSP_TLS, &dst) != 0)
        return ENOTCONN;

    if (!c.media) {
        stack_status st = call_media_create(&c.media, laddr);
        if (st != STACK_SUCCESS)
            return ENOMEM;
    }
    struct mbuf *desc = nullptr;
    err = call_media_offer(*c.media, &desc);
    if (err)
        return err;

    std::vector<std::string> routes;
    routes.push_back(address_tls_uri(dst)); /* libre adds the route's ";lr" */
    for (size_t i = 1; i < acc.routes.size(); ++i)
        routes.push_back(without_lr(acc.routes[i]));
    std::vector<const char *> routev;
    for (const std::string &r : routes)
        routev.push_back(r.c_str());

    std::string auth = c.auth ? c.auth->header_lines("INVITE", c.dst_uri.c_str()) : std::string();
    transport_tls_failure_clear();
    struct sipsess *sess = nullptr;
    err = sipsess_connect(&sess, calls_sock(), c.dst_uri.c_str(),
                          acc.display_name.empty() ? nullptr : acc.display_name.c_str(),
                          acc.uri.c_str(), acc.user.empty() ? "anonymous" : acc.user.c_str(),
                          routev.data(), static_cast<uint32_t>(routev.size()), "application/sdp",
                          desc, nullptr, nullptr, false, call_offer_handler, call_answer_handler,
                          call_progress_handler, call_estab_handler, nullptr, nullptr,
                          call_close_handler, &c, "%sAllow: INVITE, ACK, BYE, CANCEL, NOTIFY\r\n",
                          auth.c_str());
    mem_deref(desc);
    if (err)
        return err;
    if (c.sess)
        call_release_session(c.sess);
    c.sess = sess;
    const char *cid = sip_dialog_callid(sipsess_dialog(sess));
    c.sip_call_id = cid ? cid : "";
    stack_log(4, kSender, "call %d: INVITE to %s (Call-ID %s)", c.id, c.dst_uri.c_str(),
              c.sip_call_id.c_str());
    return 0;
}

void call_progress_handler(const struct sip_msg *msg, void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended || !msg)
        return;
    stack_count_event();
    if (msg->scode <= 100 || !pl_isset(&msg->to.tag))
        return;
    c->last_status = msg->scode;
    c->last_text = call_msg_phrase(msg);
    if (!call_set_state(*c, STACK_INV_STATE_EARLY, msg))
        return;
    /* Early media: a 18x with the far end's answer to our offer. */
    if (has_body(msg) && c->media) {
        SdpVerdict v = take_answer(*c->media, msg);
        if (v == SdpVerdict::Usable)
            call_report_media(*c);
        else
            stack_log(3, kSender, "call %d: early answer not usable (%s)", c->id,
                      sdp_verdict_phrase(v));
    }
}

int call_answer_handler(const struct sip_msg *msg, void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended || !msg)
        return 0;
    stack_count_event();
    if (c->answered)
        return call_reinvite_answer(*c, msg);
    c->answered = true;
    c->last_status = msg->scode;
    c->last_text = call_msg_phrase(msg);
    SdpVerdict v = c->media ? take_answer(*c->media, msg) : SdpVerdict::Malformed;
    if (v != SdpVerdict::Usable) {
        /* libre acknowledges the 2xx, then ends the session with BYE; the
         * close handler reports the call as not acceptable. */
        stack_log(2, kSender, "call %d: the answer is not usable (%s)", c->id,
                  sdp_verdict_phrase(v));
        c->answer_failed = true;
        return EPROTO;
    }
    if (!call_set_state(*c, STACK_INV_STATE_CONNECTING, msg))
        return 0;
    call_report_media(*c);
    return 0;
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_call_make(int acc_id, const char *dst_uri, const stack_call_setting *opt,
                             void *user_data, int *call_id) {
    if (call_id)
        *call_id = STACK_INVALID_ID;
    if (!dst_uri || !*dst_uri)
        return STACK_EINVAL;
    if (opt && (opt->vid_cnt != 0 || opt->aud_cnt != 1))
        return STACK_ENOTSUP;
    if (!stack_initialized() || !stack_sip() || !calls_sock())
        return STACK_EINVALIDOP;
    if (stack_status st = sip_uri_check(dst_uri, true); st != STACK_SUCCESS)
        return st;
    AccountCallInfo acc;
    if (!account_call_info(acc_id, &acc))
        return STACK_ENOTFOUND;
    if (!transport_any())
        return STACK_EINVALIDOP;

    CallSession *c = call_alloc();
    if (!c)
        return STACK_ETOOMANY;
    try {
        c->acc_id = acc_id;
        c->role = STACK_ROLE_UAC;
        c->user_data = user_data;
        c->dst_uri = dst_uri;
        c->remote_info = dst_uri;
        c->auth.reset(
            new DigestAuth(credentials, reinterpret_cast<void *>(static_cast<intptr_t>(acc_id))));
    } catch (...) {
        call_discard(*c);
        return STACK_ENOMEM;
    }
    int err = call_outgoing_send(*c);
    int id = c->id;
    if (err == EDESTADDRREQ) {
        /* The exchange's name does not resolve: the call starts and fails
         * from the loop, as a failed look-up does. */
        call_fail_later(*c, 502, "Cannot resolve the exchange's address");
    } else if (err) {
        stack_log(2, kSender, "call to %s not placed: %s", dst_uri, strerror(err));
        call_discard(*c);
        return status_from_errno(err);
    }
    call_set_state(*c, STACK_INV_STATE_CALLING);
    if (call_id)
        *call_id = id;
    return STACK_SUCCESS;
}

} // extern "C"
