// The fake stack: every function of stack.h records its call and returns
// what the test asked for, so that each branch of the engine can be driven.
#include "fake_stack.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

// These are the stack's opaque types, given just enough content for the fake to hand out pointers
// and read them back.
struct stack_port {
    int id;
};

struct stack_hdr {
    std::string name;
    std::string value;
};

struct stack_msg {
    // stack_msg_method reports an empty method as null.
    std::string method; // empty for a response
    std::vector<stack_hdr> headers;
};

struct stack_transaction {
    int id;
};

namespace {

// Everything a test can see or set; reset() puts all of it back to these
// values, so that no test depends on the ones before it.
struct fake_data {
    // Each entry is the function's name, followed by its arguments after one space when it has
    // any.
    std::vector<std::string> calls;
    // These are keyed by function name only, so one entry makes every call of that function fail,
    // whatever its arguments.
    std::map<std::string, stack_status> failures;
    // These are queued by run_in_poll, and each one runs once in a later stack_handle_events.
    std::deque<std::function<void()>> poll_hooks;
    std::function<void()> hangup_hook;
    std::function<void(int, unsigned)> answer_hook;
    bool created = false;
    // Set by stack_wakeup and run_in_poll, this ends a waiting poll early. The poll clears it
    // again.
    bool woken = false;
    stack_config config{};
    stack_log_config log_config{};
    // This is true between stack_init and stack_destroy. While it is false, stack_log writes to
    // plain_lines instead of the writer.
    bool writer_installed = false;
    std::string ca;
    int tone_volume = 0;
    // Conference slots are numbered from 1 here, so the first port added gets slot 1. reset() does
    // not put this counter back.
    int next_slot = 1;
    int next_acc = 0;
    std::map<int, stack_call_info> call_infos;
    std::map<int, void *> user_data;
    int next_call = 0;
    std::vector<fake_stack::device> devices;
    std::string password;
    std::vector<std::string> plain_lines;
};

struct fake_state : fake_data {
    std::mutex lock;
    std::condition_variable changed;
};

// The state is a function-local static, so it is built on first use from any thread.
fake_state &state() {
    static fake_state s;
    return s;
}

// This is the single port that every successful stack_tonegen_create hands out.
stack_port tone_port{1};

// Records one call and returns the failure set for its function, if any.
stack_status record(const std::string &function, const std::string &args = "") {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.push_back(args.empty() ? function : function + " " + args);
    s.changed.notify_all();
    auto it = s.failures.find(function);
    return it == s.failures.end() ? STACK_SUCCESS : it->second;
}

// The callbacks are copied under the lock so that they can be called without it. A callback that
// calls back into the fake would otherwise try to lock the same non-recursive mutex a second time.
stack_callbacks callbacks() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().config.cb;
}

// The call's information, made for the call when it has none yet.
template <typename F> void change_info(int call_id, F change) {
    std::lock_guard<std::mutex> guard(state().lock);
    auto it = state().call_infos.find(call_id);
    if (it == state().call_infos.end()) {
        stack_call_info info{};
        info.id = call_id;
        it = state().call_infos.emplace(call_id, info).first;
    }
    change(it->second);
}

} // namespace

namespace fake_stack {

// This clears what tests set or read per case. The stack stays created and keeps its config, log
// writer, CA, tone volume, password and slot counter. Account and call ids start again at 0.
void reset() {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.clear();
    s.failures.clear();
    s.poll_hooks.clear();
    s.hangup_hook = nullptr;
    s.answer_hook = nullptr;
    s.plain_lines.clear();
    s.next_acc = 0;
    s.call_infos.clear();
    s.user_data.clear();
    s.next_call = 0;
    s.devices.clear();
}

void reset_all() {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only the fake_data part is replaced, which leaves the mutex and the condition variable as
    // they are.
    static_cast<fake_data &>(s) = fake_data{};
}

std::vector<std::string> calls() {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.calls;
}

// This counts the recorded calls that begin with prefix, using a copy taken under the lock. For
// example, count("conf_") counts both connects and disconnects.
int count(const std::string &prefix) {
    int n = 0;
    for (const std::string &call : calls())
        if (call.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// This returns true at once if a matching call is already recorded. Otherwise it waits, waking at
// each new record, and returns false when timeout_ms runs out.
bool wait_for(const std::string &prefix, int timeout_ms) {
    fake_state &s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    return s.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        for (const std::string &call : s.calls)
            if (call.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

// A function keeps returning status until it is set again. STACK_SUCCESS removes the entry instead
// of storing it.
void fail(const std::string &function, stack_status status) {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (status == STACK_SUCCESS)
        s.failures.erase(function);
    else
        s.failures[function] = status;
}

void run_in_poll(std::function<void()> fn) {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.poll_hooks.push_back(std::move(fn));
    // As network traffic would, a hook ends a poll that waits.
    s.woken = true;
    s.changed.notify_all();
}

void on_hangup(std::function<void()> fn) {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.hangup_hook = std::move(fn);
}

void on_answer(std::function<void(int, unsigned)> fn) {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.answer_hook = std::move(fn);
}

// This gives null for a call that has never had user data stored.
void *user_data(int call_id) {
    std::lock_guard<std::mutex> guard(state().lock);
    auto it = state().user_data.find(call_id);
    return it == state().user_data.end() ? nullptr : it->second;
}

// The call's info is marked as an incoming call, with the remote text cut to fit the field. The
// engine is then told of an INVITE for account 0 that carries a single From header.
void incoming_call(int call_id, const std::string &remote_info) {
    change_info(call_id, [&](stack_call_info &info) {
        info.role = STACK_ROLE_UAS;
        info.state = STACK_INV_STATE_INCOMING;
        snprintf(info.remote_info, sizeof info.remote_info, "%s", remote_info.c_str());
    });
    // The message is local, so a callback must not keep its address after it returns.
    stack_msg invite{"INVITE", {{"From", remote_info}}};
    if (stack_callbacks cb = callbacks(); cb.on_incoming_call)
        cb.on_incoming_call(0, call_id, &invite);
}

// The info is updated before the callback runs, so an engine that asks for the info inside
// on_call_state already sees the new state. The event carries no message.
void call_state(int call_id, int state, int last_status, const std::string &text) {
    change_info(call_id, [&](stack_call_info &info) {
        info.state = state;
        info.last_status = last_status;
        snprintf(info.last_status_text, sizeof info.last_status_text, "%s", text.c_str());
    });
    stack_event e{STACK_EVENT_TSX_STATE, STACK_EVENT_RX_MSG, nullptr};
    if (stack_callbacks cb = callbacks(); cb.on_call_state)
        cb.on_call_state(call_id, &e);
}

// This replaces any earlier media with a single audio entry that has the given status and slot.
void media_state(int call_id, int status, int slot) {
    change_info(call_id, [&](stack_call_info &info) {
        info.media_cnt = 1;
        info.media[0] = stack_call_media_info{STACK_MEDIA_TYPE_AUDIO, status, slot};
    });
    if (stack_callbacks cb = callbacks(); cb.on_call_media_state)
        cb.on_call_media_state(call_id);
}

// A null method gives an empty string, which stack_msg_method turns back into null, so the event
// looks like a response. The message and the transaction both live only during the callback.
void tsx_event(int call_id, int type, int cause, const char *method,
               const std::vector<std::pair<std::string, std::string>> &headers) {
    stack_msg msg{method ? method : "", {}};
    for (const auto &h : headers)
        msg.headers.push_back(stack_hdr{h.first, h.second});
    stack_event e{type, cause, &msg};
    stack_transaction tsx{call_id};
    if (stack_callbacks cb = callbacks(); cb.on_call_tsx_state)
        cb.on_call_tsx_state(call_id, &tsx, &e);
}

// The flag starts at 1 and is returned as the callback leaves it. It is also 1 when no callback is
// set.
int transfer_status(int call_id, int code, const char *text, int final) {
    int continue_flag = 1;
    if (stack_callbacks cb = callbacks(); cb.on_call_transfer_status)
        cb.on_call_transfer_status(call_id, code, text, final, &continue_flag);
    return continue_flag;
}

stack_config config() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().config;
}

stack_log_config log_config() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().log_config;
}

std::string ca_bundle() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().ca;
}

void set_call_info(int call_id, const stack_call_info &info) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().call_infos[call_id] = info;
}

void set_devices(const std::vector<device> &devices) {
    std::lock_guard<std::mutex> guard(state().lock);
    state().devices = devices;
}

std::string account_password() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().password;
}

int tone_volume() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().tone_volume;
}

std::vector<std::string> plain_lines() {
    std::lock_guard<std::mutex> guard(state().lock);
    return state().plain_lines;
}

} // namespace fake_stack

extern "C" {

// The text has the form "fake error N", which tests match word for word.
const char *stack_strerror(stack_status status, char *buf, size_t size) {
    snprintf(buf, size, "fake error %d", status);
    return buf;
}

const char *stack_version(void) {
    return "fake-1.0";
}

void stack_log_config_default(stack_log_config *cfg) {
    *cfg = stack_log_config{1, 5, 4, nullptr};
}

// Before stack_init, and after stack_destroy, the level is reported as 5.
int stack_log_get_level(void) {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.writer_installed ? static_cast<int>(s.log_config.level) : 5;
}

// The sender and a space come first, then the formatted text, cut to fit 1024 bytes, and a newline
// is added at the end when there is room.
void stack_log(int level, const char *sender, const char *fmt, ...) {
    char text[1024];
    int n = snprintf(text, sizeof text, "%s ", sender);
    va_list args;
    va_start(args, fmt);
    vsnprintf(text + n, sizeof text - n, fmt, args);
    va_end(args);
    strncat(text, "\n", sizeof text - strlen(text) - 1);

    fake_state &s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    // Lines made without a writer are kept for plain_lines().
    if (!s.writer_installed) {
        s.plain_lines.push_back(text);
        return;
    }
    stack_log_writer cb = s.log_config.cb;
    // A line reaches the writer only when its level is no higher than both the level and the
    // console level.
    bool pass = level <= static_cast<int>(s.log_config.level) &&
                level <= static_cast<int>(s.log_config.console_level);
    // The writer is called after unlocking, so it may call back into the fake.
    guard.unlock();
    if (pass && cb)
        cb(level, text, static_cast<int>(strlen(text)));
}

void stack_config_default(stack_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
}

void stack_media_config_default(stack_media_config *cfg) {
    *cfg = stack_media_config{16000, 20, 0, 200, 1};
}

// The start-up line is added even when create fails. Only a successful create lets
// stack_handle_events run.
stack_status stack_create(void) {
    stack_status status = record("create");
    std::lock_guard<std::mutex> guard(state().lock);
    state().plain_lines.push_back("fake stack start-up line\n");
    if (status == STACK_SUCCESS)
        state().created = true;
    return status;
}

// The arguments record the log levels and four media settings. The configs are stored, and the
// writer installed, even when init is set to fail.
stack_status stack_init(const stack_config *cfg, const stack_log_config *log_cfg,
                        const stack_media_config *media_cfg) {
    char args[128];
    snprintf(args, sizeof args, "level=%u console=%u vad_off=%d ec=%u close=%d", log_cfg->level,
             log_cfg->console_level, media_cfg->no_vad, media_cfg->ec_tail_len,
             media_cfg->snd_auto_close_time);
    stack_status status = record("init", args);
    std::lock_guard<std::mutex> guard(state().lock);
    // This keeps the engine's callbacks, which the event functions above use.
    state().config = *cfg;
    state().log_config = *log_cfg;
    state().writer_installed = true;
    return status;
}

stack_status stack_start(void) {
    return record("start");
}

// Once destroyed, polls return -1 and logging goes back to plain_lines.
stack_status stack_destroy(void) {
    stack_status status = record("destroy");
    std::lock_guard<std::mutex> guard(state().lock);
    state().created = false;
    state().writer_installed = false;
    return status;
}

// This returns -1 when the stack is not created. If any hooks ran, it returns their count at once.
// Otherwise it waits up to msec for a wakeup and returns 0.
int stack_handle_events(unsigned msec) {
    fake_state &s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.created)
        return -1;
    // Only the hooks there at the start of this poll: a hook may hand itself
    // on to the next one.
    std::deque<std::function<void()>> hooks;
    // The queue is taken out whole, so a hook that calls run_in_poll queues work for the next
    // poll, not for this one.
    hooks.swap(s.poll_hooks);
    // The hooks run without the lock because they call fake functions that take it.
    guard.unlock();
    for (std::function<void()> &hook : hooks)
        hook();
    guard.lock();
    // Like the real loop, a poll that called the engine back returns at once.
    if (!hooks.empty())
        return static_cast<int>(hooks.size());
    // A wakeup that came before this poll ends it at once, because woken is still set.
    s.changed.wait_for(guard, std::chrono::milliseconds(msec), [&] { return s.woken; });
    s.woken = false;
    return 0;
}

void stack_wakeup(void) {
    fake_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.woken = true;
    s.changed.notify_all();
}

void stack_transport_config_default(stack_transport_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
    cfg->port = 5061;
}

// The CA bytes are copied by their length rather than as a C string. A null buffer stores an empty
// string. Transport id 7 is given only on success.
stack_status stack_transport_create_tls(const stack_transport_config *cfg, int *transport_id) {
    char args[96];
    snprintf(args, sizeof args, "port=%u proto=%u verify=%d ca=%zu", cfg->port,
             cfg->tls_setting.proto, cfg->tls_setting.verify_server, cfg->tls_setting.ca_len);
    stack_status status = record("transport_create_tls", args);
    std::lock_guard<std::mutex> guard(state().lock);
    state().ca = cfg->tls_setting.ca_buf
                     ? std::string(static_cast<const char *>(cfg->tls_setting.ca_buf),
                                   cfg->tls_setting.ca_len)
                     : std::string();
    if (status == STACK_SUCCESS)
        *transport_id = 7;
    return status;
}

// On entry, *count is the room in info. On return, it is the number of entries written. With room
// for 3, the first three ids are written at priority 128 each, and *count stays 3. A failure
// leaves *count untouched.
stack_status stack_enum_codecs(stack_codec_info info[], unsigned *count) {
    stack_status status = record("enum_codecs");
    if (status != STACK_SUCCESS)
        return status;
    static const char *const ids[] = {"speex/16000/1", "PCMU/8000/1", "G722/16000/1",
                                      "PCMA/8000/1",   "L16",         "GSM/8000/1"};
    unsigned n = 0;
    for (const char *id : ids) {
        if (n == *count)
            break;
        snprintf(info[n].codec_id, sizeof info[n].codec_id, "%s", id);
        info[n].priority = 128;
        ++n;
    }
    *count = n;
    return STACK_SUCCESS;
}

stack_status stack_codec_set_priority(const char *codec_id, uint8_t priority) {
    return record("codec_set_priority", std::string(codec_id) + " " + std::to_string(priority));
}

void stack_acc_config_default(stack_acc_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
    cfg->reg_timeout = 600;
    cfg->reg_retry_interval = 300;
    cfg->drop_calls_on_reg_fail = 1;
    cfg->use_timer = STACK_SIP_TIMER_OPTIONAL;
}

// Only the first credential goes into the record. Its secret is kept apart, where
// account_password() can read it.
stack_status stack_acc_add(const stack_acc_config *cfg, int is_default, int *acc_id) {
    char args[1024];
    const stack_cred_info &cred = cfg->cred_info[0];
    snprintf(args, sizeof args,
             "%s reg=%s proxies=%u %s timeout=%u retry=%u first=%u drop=%d creds=%u %s/%s/%s/%d "
             "srtp=%d secure=%d timer=%d default=%d",
             cfg->id, cfg->reg_uri, cfg->proxy_cnt, cfg->proxy_cnt ? cfg->proxy[0] : "-",
             cfg->reg_timeout, cfg->reg_retry_interval, cfg->reg_first_retry_interval,
             cfg->drop_calls_on_reg_fail, cfg->cred_count, cred.realm, cred.scheme, cred.username,
             cred.data_type, cfg->use_srtp, cfg->srtp_secure_signaling, cfg->use_timer, is_default);
    stack_status status = record("acc_add", args);
    std::lock_guard<std::mutex> guard(state().lock);
    // The password is stored even when acc_add fails. A null secret is stored as an empty string.
    state().password = cred.data ? cred.data : "";
    // Account ids count from 0 after each reset().
    if (status == STACK_SUCCESS)
        *acc_id = state().next_acc++;
    return status;
}

stack_status stack_acc_set_registration(int acc_id, int renew) {
    return record("acc_set_registration", std::to_string(acc_id) + " " + std::to_string(renew));
}

stack_status stack_acc_del(int acc_id) {
    return record("acc_del", std::to_string(acc_id));
}

stack_status stack_transports_shutdown(void) {
    return record("transports_shutdown");
}

stack_status stack_handle_ip_change(void) {
    return record("handle_ip_change");
}

// The hangup hook runs after the call is recorded, outside the lock, whatever status is returned.
stack_status stack_call_hangup(int call_id, unsigned code, const char *) {
    stack_status status =
        record("call_hangup", std::to_string(call_id) + " " + std::to_string(code));
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        hook = state().hangup_hook;
    }
    if (hook)
        hook();
    return status;
}

void stack_call_setting_default(stack_call_setting *opt) {
    *opt = stack_call_setting{0, 2, 1};
}

namespace {

// This formats the call setting as "aud=A vid=V flag=F", with the values as
// stack_call_setting_default leaves them unless the engine changes them.
std::string setting_text(const stack_call_setting *opt) {
    return "aud=" + std::to_string(opt->aud_cnt) + " vid=" + std::to_string(opt->vid_cnt) +
           " flag=" + std::to_string(opt->flag);
}

// The hook is copied under the lock and run without it, so it may call the fake. It runs after a
// failed answer too.
void run_answer_hook(int call_id, unsigned code) {
    std::function<void(int, unsigned)> hook;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        hook = state().answer_hook;
    }
    if (hook)
        hook(call_id, code);
}

} // namespace

// A failure returns before an id is given out and leaves *call_id unwritten. On success the new
// id, counted from 0 after reset(), gets its user data and an outgoing info. The engine then
// receives CALLING through on_call_state while *call_id is still unwritten.
stack_status stack_call_make(int acc_id, const char *dst_uri, const stack_call_setting *opt,
                             void *user_data, int *call_id) {
    stack_status status =
        record("call_make", std::to_string(acc_id) + " " + dst_uri + " " + setting_text(opt));
    if (status != STACK_SUCCESS)
        return status;
    int id;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        id = state().next_call++;
        state().user_data[id] = user_data;
        stack_call_info info{};
        info.id = id;
        info.role = STACK_ROLE_UAC;
        snprintf(info.remote_info, sizeof info.remote_info, "%s", dst_uri);
        state().call_infos[id] = info;
    }
    // As the real stack does: CALLING is reported before the id is given back.
    fake_stack::call_state(id, STACK_INV_STATE_CALLING);
    *call_id = id;
    return STACK_SUCCESS;
}

stack_status stack_call_answer(int call_id, unsigned code, const char *) {
    stack_status status =
        record("call_answer", std::to_string(call_id) + " " + std::to_string(code));
    run_answer_hook(call_id, code);
    return status;
}

stack_status stack_call_answer2(int call_id, const stack_call_setting *opt, unsigned code,
                                const char *) {
    stack_status status =
        record("call_answer2",
               std::to_string(call_id) + " " + std::to_string(code) + " " + setting_text(opt));
    run_answer_hook(call_id, code);
    return status;
}

stack_status stack_call_set_hold(int call_id) {
    return record("call_set_hold", std::to_string(call_id));
}

stack_status stack_call_reinvite(int call_id, const stack_call_setting *opt) {
    return record("call_reinvite", std::to_string(call_id) + " " + setting_text(opt));
}

stack_status stack_call_dial_dtmf(int call_id, const char *digits) {
    return record("call_dial_dtmf", std::to_string(call_id) + " " + digits);
}

stack_status stack_call_xfer(int call_id, const char *dest_uri) {
    return record("call_xfer", std::to_string(call_id) + " " + dest_uri);
}

// The user data is stored only when the call succeeds, so a failure leaves any older value in
// place.
stack_status stack_call_set_user_data(int call_id, void *user_data) {
    stack_status status = record("call_set_user_data", std::to_string(call_id));
    std::lock_guard<std::mutex> guard(state().lock);
    if (status == STACK_SUCCESS)
        state().user_data[call_id] = user_data;
    return status;
}

void *stack_call_get_user_data(int call_id) {
    return fake_stack::user_data(call_id);
}

const char *stack_msg_method(const stack_msg *msg) {
    return msg->method.empty() ? nullptr : msg->method.c_str();
}

// start must point into this same message's headers, and the search resumes just after it. Names
// match without regard to case, so a second call with the first result finds the next header of
// that name.
const stack_hdr *stack_msg_find_hdr_by_name(const stack_msg *msg, const char *name,
                                            const stack_hdr *start) {
    size_t i = 0;
    if (start)
        i = static_cast<size_t>(start - msg->headers.data()) + 1;
    for (; i < msg->headers.size(); ++i)
        if (strcasecmp(msg->headers[i].name.c_str(), name) == 0)
            return &msg->headers[i];
    return nullptr;
}

// The value is copied into buf, cut to fit size.
const char *stack_hdr_value(const stack_hdr *hdr, char *buf, size_t size) {
    snprintf(buf, size, "%s", hdr->value.c_str());
    return buf;
}

stack_status stack_tonegen_create(const char *name, unsigned clock_rate, unsigned channel_count,
                                  unsigned samples_per_frame, unsigned bits_per_sample,
                                  unsigned options, stack_port **port) {
    char args[128];
    snprintf(args, sizeof args, "%s %u %u %u %u %u", name, clock_rate, channel_count,
             samples_per_frame, bits_per_sample, options);
    stack_status status = record("tonegen_create", args);
    // The same tone_port is handed out each time.
    if (status == STACK_SUCCESS)
        *port = &tone_port;
    return status;
}

// Only the first tone is read, so count must be at least 1. Its volume is kept for tone_volume()
// even when the call fails.
stack_status stack_tonegen_play(stack_port *, unsigned count, const stack_tone_desc tones[],
                                unsigned options) {
    char args[96];
    snprintf(args, sizeof args, "%u %d/%d %d/%d vol=%d flags=%d opt=%u", count, tones[0].freq1,
             tones[0].freq2, tones[0].on_msec, tones[0].off_msec, tones[0].volume, tones[0].flags,
             options);
    stack_status status = record("tonegen_play", args);
    std::lock_guard<std::mutex> guard(state().lock);
    state().tone_volume = tones[0].volume;
    return status;
}

stack_status stack_tonegen_rewind(stack_port *) {
    return record("tonegen_rewind");
}
stack_status stack_tonegen_stop(stack_port *) {
    return record("tonegen_stop");
}

// Slots are handed out in order from next_slot, and only on success.
stack_status stack_conf_add_port(stack_port *, int *slot) {
    stack_status status = record("conf_add_port");
    std::lock_guard<std::mutex> guard(state().lock);
    if (status == STACK_SUCCESS)
        *slot = state().next_slot++;
    return status;
}

stack_status stack_conf_connect(int source, int sink) {
    return record("conf_connect", std::to_string(source) + " " + std::to_string(sink));
}

stack_status stack_conf_disconnect(int source, int sink) {
    return record("conf_disconnect", std::to_string(source) + " " + std::to_string(sink));
}

// A set failure wins over the lookup. A call with no stored info gives STACK_ENOTFOUND, and info
// is written only on success.
stack_status stack_call_get_info(int call_id, stack_call_info *info) {
    stack_status status = record("call_get_info", std::to_string(call_id));
    std::lock_guard<std::mutex> guard(state().lock);
    auto it = state().call_infos.find(call_id);
    if (status != STACK_SUCCESS)
        return status;
    if (it == state().call_infos.end())
        return STACK_ENOTFOUND;
    *info = it->second;
    return STACK_SUCCESS;
}

// The refresh is only recorded. The device list comes from set_devices whether or not a refresh
// was made.
stack_status stack_aud_dev_refresh(void) {
    return record("aud_dev_refresh");
}

// Counting and reading devices are not recorded, so they never appear in calls().
unsigned stack_aud_dev_count(void) {
    std::lock_guard<std::mutex> guard(state().lock);
    return static_cast<unsigned>(state().devices.size());
}

// An index outside the list gives STACK_EINVAL. A device marked unreadable gives STACK_EINVALIDOP.
// The name is cut to fit the field.
stack_status stack_aud_dev_get_info(int id, stack_aud_dev_info *info) {
    std::lock_guard<std::mutex> guard(state().lock);
    if (id < 0 || id >= static_cast<int>(state().devices.size()))
        return STACK_EINVAL;
    const fake_stack::device &d = state().devices[id];
    if (d.unreadable)
        return STACK_EINVALIDOP;
    snprintf(info->name, sizeof info->name, "%s", d.name.c_str());
    info->input_count = d.inputs;
    info->output_count = d.outputs;
    return STACK_SUCCESS;
}

// Device numbers are recorded as given, so the default pair shows up as "-1 -2".
stack_status stack_set_snd_dev(int capture_dev, int playback_dev) {
    return record("set_snd_dev", std::to_string(capture_dev) + " " + std::to_string(playback_dev));
}

stack_status stack_set_no_snd_dev(void) {
    return record("set_no_snd_dev");
}

} // extern "C"
