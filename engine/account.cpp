// The one account: its start and stop requests, registration on request,
// the engine's own quick retries, the start deadline, do-not-disturb, and
// the registration outcomes that the stack reports.
#include <stdio.h>
#include <string.h>

#include "engine_internal.h"

namespace {

// Bounds how long a start request waits for its answer: check_start_deadline answers it with 2
// once the registration has given no outcome within 12 seconds.
constexpr int64_t start_answer_ms = 12000;
// When a registration fails with code 0, 408 or 503 while it is still wanted, it is tried again
// after this delay, up to max_quick_retries times, before the failure is reported.
constexpr int64_t quick_retry_ms = 1000;
constexpr int max_quick_retries = 2;
// The stack's reason text is cut to 95 bytes, plus the terminator.
constexpr size_t max_reason = 95;

void answer(int64_t token, int result, const char *detail) {
    if (sip_engine.callbacks.on_done)
        sip_engine.callbacks.on_done(sip_engine.callbacks.user_data, token, result, detail);
}

// Answers the pending start request, if there is one.
void answer_pending_start(int result, const char *detail) {
    // Each start token is answered at most once: the flag is cleared before the callback runs.
    if (!sip_engine.start_pending)
        return;
    sip_engine.start_pending = 0;
    answer(sip_engine.start_token, result, detail);
}

// Publishes a snapshot only on a real change, so repeated outcomes with the same result stay
// quiet.
void set_registered(int value) {
    if (sip_engine.registered == value)
        return;
    sip_engine.registered = value;
    publish_state();
}

} // namespace

void delete_account() {
    int old = sip_engine.acc_id;
    // Cleared first, so that what the stack reports about the old account
    // from here on is ignored.
    sip_engine.acc_id = -1;
    stack_acc_del(old);
}

namespace {

// Zeroes the whole password field, through a volatile pointer so that the
// stores are not dropped as dead.
void wipe_password() {
    volatile char *password = sip_engine.password;
    for (size_t i = 0; i < sizeof sip_engine.password; ++i)
        password[i] = 0;
}

// Stores a password, cut to 255 bytes. The field is wiped first: a shorter
// password would otherwise leave the end of the longer one behind its
// terminator.
void store_password(const char *text) {
    wipe_password();
    // The bound is one byte short of the field, so the last byte is left at zero by the wipe and
    // ends the text; a 300-byte password keeps its first 255 bytes.
    size_t len = strnlen(text, sizeof sip_engine.password - 1);
    memcpy(sip_engine.password, text, len);
}

} // namespace

// User and domain are only emptied at their first byte; the password alone is zeroed in full.
void wipe_credentials() {
    sip_engine.user[0] = 0;
    sip_engine.domain[0] = 0;
    sip_engine.port = 0;
    wipe_password();
}

namespace {

// Makes the next REGISTER open a new TLS connection to the exchange. Only
// while no call exists: a call's signalling runs over the same connection.
void renew_connection() {
    if (sip_engine.started && !sip_engine.current_call)
        stack_transports_shutdown();
}

bool account_changed(const command *cmd) {
    return strcmp(sip_engine.user, text_or_empty(cmd->text1)) != 0 ||
           strcmp(sip_engine.password, text_or_empty(cmd->text2)) != 0 ||
           strcmp(sip_engine.domain, text_or_empty(cmd->text3)) != 0 ||
           sip_engine.port != cmd->port;
}

// From user u, domain d and port p this builds the identity sip:u@d and the registrar and
// loose-routing proxy sip:d:p over TLS, with one digest credential for any realm.
void add_account() {
    char id[400], reg_uri[320], proxy[340];
    snprintf(id, sizeof id, "sip:%s@%s", sip_engine.user, sip_engine.domain);
    snprintf(reg_uri, sizeof reg_uri, "sip:%s:%d;transport=tls", sip_engine.domain,
             sip_engine.port);
    snprintf(proxy, sizeof proxy, "sip:%s:%d;transport=tls;lr", sip_engine.domain, sip_engine.port);

    stack_acc_config cfg;
    stack_acc_config_default(&cfg);
    cfg.id = id;
    cfg.reg_uri = reg_uri;
    cfg.proxy_cnt = 1;
    cfg.proxy[0] = proxy;
    cfg.reg_timeout = 300;
    cfg.reg_retry_interval = 30;
    cfg.reg_first_retry_interval = 5;
    cfg.drop_calls_on_reg_fail = 0;
    cfg.cred_count = 1;
    cfg.cred_info[0] = stack_cred_info{"*", "digest", sip_engine.user, STACK_CRED_DATA_PLAIN_PASSWD,
                                       sip_engine.password};
    cfg.use_srtp = STACK_SRTP_MANDATORY;
    cfg.srtp_secure_signaling = 1;
    cfg.use_timer = STACK_SIP_TIMER_OPTIONAL;

    int acc_id = -1;
    stack_status status = stack_acc_add(&cfg, 1, &acc_id);
    // On success the start stays pending; on_reg_state2 answers it once the stack reports the
    // registration's outcome.
    if (status == STACK_SUCCESS) {
        sip_engine.acc_id = acc_id;
        return;
    }
    char text[120];
    stack_strerror(status, text, sizeof text);
    sip_engine.acc_id = -1;
    answer_pending_start(2, text);
}

} // namespace

void handle_start_account(const command *cmd) {
    // Other credentials than the stored ones: the old account goes first, and the state shows
    // unregistered until the new one succeeds.
    if (sip_engine.acc_id != -1 && account_changed(cmd)) {
        delete_account();
        set_registered(0);
    }
    // The same account, already registered: this request is answered at once, and any pending
    // start is left as it was.
    if (sip_engine.acc_id != -1 && sip_engine.registered) {
        answer(cmd->token, 0, "");
        return;
    }

    snprintf(sip_engine.user, sizeof sip_engine.user, "%s", text_or_empty(cmd->text1));
    store_password(text_or_empty(cmd->text2));
    snprintf(sip_engine.domain, sizeof sip_engine.domain, "%s", text_or_empty(cmd->text3));
    sip_engine.port = cmd->port;
    sip_engine.reg_wanted = 1;

    // Only one start waits at a time: an earlier one is answered 2 before this token takes its
    // place.
    answer_pending_start(2, "vervangen door een nieuwe aanmelding");
    sip_engine.start_pending = 1;
    sip_engine.start_token = cmd->token;
    sip_engine.start_deadline = monotonic_ms() + start_answer_ms;

    // A kept, unregistered account registers again over a fresh connection; without an account a
    // new one is added.
    if (sip_engine.acc_id != -1) {
        renew_connection();
        stack_acc_set_registration(sip_engine.acc_id, 1);
    } else {
        add_account();
    }
}

void run_stop(const command *cmd) {
    // Cleared first, so that no registration outcome arriving from here on can mark the engine
    // registered again.
    sip_engine.reg_wanted = 0;
    if (sip_engine.current_call)
        end_call(sip_engine.current_call, 603, "hangup");
    if (sip_engine.started && sip_engine.acc_id != -1)
        delete_account();
    wipe_credentials();
    answer_pending_start(2, "afgemeld");
    set_registered(0);
    answer(cmd->token, 0, "");
}

void run_set_registration(const command *cmd) {
    int on = cmd->flag;
    // The wish is kept even without an account, so that refreshes and quick retries follow it.
    // While a call exists, turning off changes only the wish.
    sip_engine.reg_wanted = on;
    if (sip_engine.acc_id == -1)
        return;
    if (!on && sip_engine.current_call)
        return;
    if (on && !sip_engine.registered)
        renew_connection();
    if (stack_acc_set_registration(sip_engine.acc_id, on) != STACK_SUCCESS)
        engine_log(2, "registratie %s mislukt", on ? "aan" : "uit");
    if (!on)
        set_registered(0);
}

void run_refresh() {
    if (!sip_engine.reg_wanted || sip_engine.acc_id == -1)
        return;
    renew_connection();
    stack_acc_set_registration(sip_engine.acc_id, 1);
}

void run_network_changed() {
    if (sip_engine.started)
        stack_handle_ip_change();
}

void run_set_dnd(const command *cmd) {
    sip_engine.dnd = cmd->flag;
}

void check_start_deadline(int64_t now) {
    if (sip_engine.start_pending && now >= sip_engine.start_deadline)
        answer_pending_start(2, "geen antwoord van de centrale");
}

void check_registration_retry(int64_t now) {
    // A retry_at of 0 means no retry is planned; it is cleared before the attempt, so each plan
    // leads to a single attempt.
    if (sip_engine.retry_at == 0 || now < sip_engine.retry_at)
        return;
    sip_engine.retry_at = 0;
    if (sip_engine.reg_wanted && sip_engine.acc_id != -1)
        stack_acc_set_registration(sip_engine.acc_id, 1);
}

void on_reg_state2(int acc_id, const stack_reg_info *info) {
    if (acc_id != sip_engine.acc_id)
        return;
    int code = info ? info->code : 0;
    unsigned expiration = info ? info->expiration : 0;
    char reason[max_reason + 1];
    snprintf(reason, sizeof reason, "%s", info && info->reason ? info->reason : "");

    engine_log(3, "registratie %d %s (verloopt over %u s)", code, reason, expiration);

    // A 2xx with expiration 0 is the answer to an unregistration and does not count as registered;
    // a success also counts only while registration is wanted.
    bool success = expiration != 0 && code >= 200 && code <= 299;
    set_registered(success && sip_engine.reg_wanted ? 1 : 0);
    if (success) {
        sip_engine.retry_count = 0;
        answer_pending_start(0, "");
        return;
    }

    // For example, a 408 gives retry 1 after a second, a second 408 gives retry 2, and a third 408
    // goes on below and answers the start with 2 and "408 " plus the reason.
    if (sip_engine.reg_wanted && (code == 0 || code == 408 || code == 503) &&
        sip_engine.retry_count < max_quick_retries) {
        sip_engine.retry_count += 1;
        sip_engine.retry_at = monotonic_ms() + quick_retry_ms;
        return;
    }

    char detail[128];
    snprintf(detail, sizeof detail, "%d %s", code, reason);
    int result;
    // 401, 403 and 404 answer 1. Other non-zero codes below 300, such as a 2xx with expiration 0,
    // answer nothing, so the start waits for its deadline. Everything else answers 2.
    if (code == 401 || code == 403 || code == 404)
        result = 1;
    else if (code != 0 && code < 300)
        return;
    else
        result = 2;
    answer_pending_start(result, detail);
}
