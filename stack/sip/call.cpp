/* Calls: the table of calls (ids from 0), their user data and information,
 * the state and media reports to the engine, the end of a call and the
 * release of its session from the loop. The operations live in their own
 * files: call_outgoing.cpp, call_incoming.cpp, call_hangup.cpp,
 * call_hold.cpp, call_transfer.cpp, cancel_reason.cpp. */
#include "core.h"
#include "log.h"
#include "media/srtp_context.h"
#include "sip/call_session.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace zorv {
namespace {

constexpr const char *kSender = "call";

// Every call of the module, held in one global. A call's id is its index in table, and the slot
// empties when the CallSession moves to ended. call_alloc may therefore reuse the id while the old
// session still waits for release.
struct Calls {
    std::array<std::unique_ptr<CallSession>, kMaxCalls> table;
    /* Ended calls and spare sessions, released from the loop. */
    std::vector<std::unique_ptr<CallSession>> ended;
    // Bare libre sessions handed over by call_release_session, which release_handler frees with
    // mem_deref.
    std::vector<struct sipsess *> sessions;
    // Fired with a zero delay, so freeing happens from the loop after the current handler, not
    // inside a libre callback still using the session.
    struct tmr release_tmr;
    struct sipsess_sock *sock = nullptr;
    bool release_armed = false;
};

Calls g_calls;

// Each ended call's session is freed and nulled before ended.clear() destroys the CallSession, so
// its destructor does not deref sess a second time.
void release_handler(void *) {
    // Cleared before the work, so anything queued while this handler runs arms a new timer and is
    // not left behind.
    g_calls.release_armed = false;
    /* Taken out first: releasing a session may end in libre code that
     * reaches this module again. */
    std::vector<struct sipsess *> sessions;
    sessions.swap(g_calls.sessions);
    std::vector<std::unique_ptr<CallSession>> ended;
    ended.swap(g_calls.ended);
    for (struct sipsess *s : sessions)
        mem_deref(s);
    for (auto &c : ended) {
        if (c->sess) {
            mem_deref(c->sess);
            c->sess = nullptr;
        }
    }
    ended.clear();
}

void arm_release() {
    if (g_calls.release_armed)
        return;
    g_calls.release_armed = true;
    tmr_start(&g_calls.release_tmr, 0, release_handler, nullptr);
}

// Runs from the loop after call_fail_later. A call that ended meanwhile is skipped, so it never
// gets a second DISCONNECTED.
void fail_handler(void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended)
        return;
    stack_count_event();
    call_end(*c, c->fail_code, c->fail_text);
}

// Gives at most one audio entry, and only once call_report_media has reported the stream.
void media_entry(const CallSession &c, stack_call_info *info) {
    info->media_cnt = 0;
    if (!c.media || !c.media_reported)
        return;
    stack_call_media_info &m = info->media[0];
    m.type = STACK_MEDIA_TYPE_AUDIO;
    m.status = call_media_status(*c.media);
    m.conf_slot = call_media_slot(*c.media);
    info->media_cnt = 1;
}

} // namespace

CallSession::CallSession() {
    tmr_init(&media_tmr);
    tmr_init(&fail_tmr);
}

// The timers are cancelled first so neither handler can fire with this object as its argument
// after it is gone.
CallSession::~CallSession() {
    tmr_cancel(&media_tmr);
    tmr_cancel(&fail_tmr);
    call_transfer_release(*this);
    if (sess)
        mem_deref(sess);
    mem_deref(const_cast<struct sip_msg *>(invite));
    mem_deref(answer_sdp);
}

// For operations: hides a call that ended or is DISCONNECTED, while call_entry below returns it as
// long as it is in the table.
CallSession *call_find(int id) {
    if (id < 0 || id >= kMaxCalls)
        return nullptr;
    CallSession *c = g_calls.table[static_cast<size_t>(id)].get();
    return c && !c->ended && c->state != STACK_INV_STATE_DISCONNECTED ? c : nullptr;
}

CallSession *call_entry(int id) {
    if (id < 0 || id >= kMaxCalls)
        return nullptr;
    return g_calls.table[static_cast<size_t>(id)].get();
}

// A linear search over the table; a call with no Call-ID yet never matches.
CallSession *call_find_by_sip_call_id(const struct pl &call_id) {
    for (auto &c : g_calls.table)
        if (c && !c->ended && c->state != STACK_INV_STATE_DISCONNECTED && !c->sip_call_id.empty() &&
            pl_strcmp(&call_id, c->sip_call_id.c_str()) == 0)
            return c.get();
    return nullptr;
}

CallSession *call_alloc() {
    for (int i = 0; i < kMaxCalls; ++i) {
        auto &slot = g_calls.table[static_cast<size_t>(i)];
        if (slot)
            continue;
        slot.reset(new (std::nothrow) CallSession());
        if (!slot)
            return nullptr;
        slot->id = i;
        return slot.get();
    }
    return nullptr;
}

// Removes a call without any report to the engine, unlike call_end. A call no longer in its slot
// is ignored, so a second discard does nothing.
void call_discard(CallSession &c) {
    auto &slot = g_calls.table[static_cast<size_t>(c.id)];
    if (slot.get() != &c)
        return;
    c.ended = true;
    c.media.reset();
    g_calls.ended.push_back(std::move(slot));
    arm_release();
}

// Returns false when the call ended while the callback ran, so the caller stops using c.
bool call_set_state(CallSession &c, int state, const struct sip_msg *msg) {
    c.state = state;
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (cb.on_call_state) {
        stack_event e{};
        // With a message, the event is a transaction event carrying it; without one, it is a user
        // event with no message.
        e.type = msg ? STACK_EVENT_TSX_STATE : STACK_EVENT_USER;
        e.cause = msg ? STACK_EVENT_RX_MSG : STACK_EVENT_USER;
        e.rx_msg = msg ? to_stack_msg(msg) : nullptr;
        cb.on_call_state(c.id, &e);
    }
    return !c.ended;
}

// Reports only when the stream's generation changes: once gen 1 is reported, another gen 1 gives
// nothing and gen 2 gives a new report. Gen 0 is never reported. Returns false once the call
// ended.
bool call_report_media(CallSession &c) {
    if (!c.media || c.ended)
        return !c.ended;
    /* The audio flows from the moment the engine hears of it. */
    call_media_start(*c.media);
    unsigned gen = call_media_generation(*c.media);
    if (c.media_reported && gen == c.media_gen)
        return true;
    if (gen == 0)
        return true; /* nothing usable was negotiated yet */
    c.media_gen = gen;
    c.media_reported = true;
    stack_log(4, kSender, "call %d: media status %d, slot %d", c.id, call_media_status(*c.media),
              call_media_slot(*c.media));
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (cb.on_call_media_state)
        cb.on_call_media_state(c.id);
    return !c.ended;
}

// Ends a call once; an ended or DISCONNECTED call, or one not in its slot, is left alone. State,
// code and text are set before the callback, so stack_call_get_info inside it sees them, while
// ended is set only after it.
void call_end(CallSession &c, int code, const std::string &text) {
    if (c.ended || c.state == STACK_INV_STATE_DISCONNECTED)
        return;
    auto &slot = g_calls.table[static_cast<size_t>(c.id)];
    if (slot.get() != &c)
        return;
    tmr_cancel(&c.fail_tmr);
    tmr_cancel(&c.media_tmr);
    c.last_status = code;
    c.last_text = text;
    c.state = STACK_INV_STATE_DISCONNECTED;
    /* The stream and its slot go before the report: the slot is invalid
     * inside the DISCONNECTED callback already. */
    c.media.reset();
    stack_log(4, kSender, "call %d disconnected: %d %s", c.id, code, text.c_str());
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (cb.on_call_state) {
        stack_event e{};
        e.type = STACK_EVENT_USER;
        cb.on_call_state(c.id, &e);
    }
    /* The engine may have freed its data: nothing reaches it from here. */
    c.ended = true;
    c.user_data = nullptr;
    g_calls.ended.push_back(std::move(slot));
    arm_release();
}

// Defers the end to the loop; a second call before the timer fires replaces the code and text.
void call_fail_later(CallSession &c, int code, const std::string &text) {
    c.fail_code = code;
    c.fail_text = text;
    tmr_start(&c.fail_tmr, 0, fail_handler, &c);
}

void call_release_session(struct sipsess *sess) {
    if (!sess)
        return;
    g_calls.sessions.push_back(sess);
    arm_release();
}

// A code without a phrase gives "" within 100 to 699 and "Unknown" outside that range, so 299
// gives "" and 700 gives "Unknown".
const char *call_status_phrase(int code) {
    switch (code) {
    case 100:
        return "Trying";
    case 180:
        return "Ringing";
    case 181:
        return "Call Is Being Forwarded";
    case 182:
        return "Queued";
    case 183:
        return "Session Progress";
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 480:
        return "Temporarily Unavailable";
    case 481:
        return "Call/Transaction Does Not Exist";
    case 484:
        return "Address Incomplete";
    case 486:
        return "Busy Here";
    case 487:
        return "Request Terminated";
    case 488:
        return "Not Acceptable Here";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Server Timeout";
    case 600:
        return "Busy Everywhere";
    case 603:
        return "Decline";
    case 604:
        return "Does Not Exist Anywhere";
    case 606:
        return "Not Acceptable";
    default:
        return code >= 100 && code < 700 ? "" : "Unknown";
    }
}

std::string call_msg_phrase(const struct sip_msg *msg) {
    if (!msg || !msg->reason.p)
        return std::string();
    return std::string(msg->reason.p, msg->reason.l);
}

struct sipsess_sock *calls_sock() {
    return g_calls.sock;
}

void call_estab_handler(const struct sip_msg *msg, void *arg) {
    auto *c = static_cast<CallSession *>(arg);
    if (c->ended)
        return;
    stack_count_event();
    call_set_state(*c, STACK_INV_STATE_CONFIRMED, msg);
}

// The release timer is initialised first so calls_destroy_all can cancel it, and transfers are set
// up only when listening worked.
int calls_init(struct sip *sip) {
    tmr_init(&g_calls.release_tmr);
    g_calls.release_armed = false;
    /* Started now, beside the registration, rather than inside the first
     * call's answer: a far end that waits long for our ACK sends its 200
     * again. */
    srtp_start_early();
    int err = sipsess_listen(&g_calls.sock, sip, 32, call_connect_handler, nullptr);
    if (!err)
        err = calls_transfer_init(sip);
    return err;
}

// release_handler runs directly once its timer is cancelled, so every session is freed before the
// transfers and the listening socket go.
void calls_destroy_all() {
    /* Sessions go first (sending BYE or CANCEL as their state asks); no
     * call is reported any more. */
    for (auto &slot : g_calls.table)
        if (slot) {
            slot->ended = true;
            slot->media.reset();
            g_calls.ended.push_back(std::move(slot));
        }
    tmr_cancel(&g_calls.release_tmr);
    release_handler(nullptr);
    calls_transfer_destroy();
    if (g_calls.sock) {
        mem_deref(g_calls.sock);
        g_calls.sock = nullptr;
    }
}

} // namespace zorv

using namespace zorv;

extern "C" {

void stack_call_setting_default(stack_call_setting *opt) {
    if (!opt)
        return;
    memset(opt, 0, sizeof *opt);
    opt->aud_cnt = 1;
}

// Reads the table directly instead of using call_find, so the entry is found in the DISCONNECTED
// callback; once it has moved to ended, the id gives STACK_ENOTFOUND. snprintf cuts the texts to
// the buffers.
stack_status stack_call_get_info(int call_id, stack_call_info *info) {
    if (!info)
        return STACK_EINVAL;
    /* Inside the DISCONNECTED callback the call is still found. */
    if (call_id < 0 || call_id >= kMaxCalls)
        return STACK_ENOTFOUND;
    CallSession *c = g_calls.table[static_cast<size_t>(call_id)].get();
    if (!c)
        return STACK_ENOTFOUND;
    memset(info, 0, sizeof *info);
    info->id = c->id;
    info->role = c->role;
    info->state = c->state;
    snprintf(info->remote_info, sizeof info->remote_info, "%s", c->remote_info.c_str());
    info->last_status = c->last_status;
    snprintf(info->last_status_text, sizeof info->last_status_text, "%s", c->last_text.c_str());
    media_entry(*c, info);
    return STACK_SUCCESS;
}

// Refused for an ended or DISCONNECTED call. stack_call_get_user_data reads the entry directly, so
// it still returns the data during the DISCONNECTED callback, before call_end clears it.
stack_status stack_call_set_user_data(int call_id, void *user_data) {
    CallSession *c = call_find(call_id);
    if (!c)
        return STACK_ENOTFOUND;
    c->user_data = user_data;
    return STACK_SUCCESS;
}

void *stack_call_get_user_data(int call_id) {
    if (call_id < 0 || call_id >= kMaxCalls)
        return nullptr;
    CallSession *c = g_calls.table[static_cast<size_t>(call_id)].get();
    return c ? c->user_data : nullptr;
}

} // extern "C"
