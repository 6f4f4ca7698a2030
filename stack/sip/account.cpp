/* Accounts: the table behind stack_acc_add / stack_acc_set_registration /
 * stack_acc_del. Each account keeps a copy of its configuration (the
 * password only inside the registration client, wiped when it goes) and a
 * registration client whose outcomes reach on_reg_state2. */
#include "sip/account.h"

#include "core.h"
#include "log.h"
#include "sip/call_session.h"
#include "sip/registration.h"
#include "sip/sip_uri.h"
#include "sip/transport.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <re.h>

namespace zorv {
namespace {

constexpr const char *kSender = "account";
// Account ids are the indexes 0 to 7 of g_accounts, so a ninth stack_acc_add gets STACK_ETOOMANY.
constexpr int kMaxAccounts = 8;

// One added account, whose id equals its slot in g_accounts. The registration client holds a
// pointer to this Account as its handler argument. Because reg is declared last, it is destroyed
// first, so the client never outlives the Account.
struct Account {
    int id = -1;
    std::string uri;                 /* the account id, for the log and for calls */
    std::vector<std::string> routes; /* the proxies, for calls */
    RegClientPtr reg;                /* null without a registrar */
};

// A null slot is a free id: stack_acc_add fills the lowest free one and stack_acc_del empties it.
std::array<std::unique_ptr<Account>, kMaxAccounts> g_accounts;

// Bounds-checked: -1, 8 and a free slot all give null, which callers turn into STACK_ENOTFOUND or
// false.
Account *find(int id) {
    if (id < 0 || id >= kMaxAccounts)
        return nullptr;
    return g_accounts[static_cast<size_t>(id)].get();
}

// The registration client's outcome handler, where arg is the Account given to reg_create. Only a
// 2xx with a nonzero expiration moves calls, so a 2xx granting expiration 0 does not.
void report_handler(void *arg, int code, const char *reason, unsigned expiration) {
    auto *acc = static_cast<Account *>(arg);
    /* Calls move to a new address once the account is registered there. */
    if (code >= 200 && code < 300 && expiration > 0)
        calls_registration_renewed(acc->id);
    stack_end_wait(); /* the loop returns after this handler */
    const stack_callbacks &cb = stack_cfg().cb;
    if (!cb.on_reg_state2)
        return;
    // A null reason reaches the engine as an empty string.
    stack_reg_info info{code, reason ? reason : "", expiration};
    cb.on_reg_state2(acc->id, &info);
}

bool blank(const char *s) {
    return !s || !*s;
}

// Builds the registration settings and returns a stack_status as int. Unlike stack_acc_add's route
// copy, which skips blank proxies, this refuses one, so a blank proxy fails only for an account
// with a registrar. On failure s is partly filled and the caller drops it.
int copy_settings(const stack_acc_config &cfg, RegSettings &s) {
    s.aor = cfg.id;
    s.registrar = cfg.reg_uri;
    // Checked before the loops, so proxy and cred_info are never read past their arrays.
    if (cfg.proxy_cnt > STACK_MAX_PROXIES || cfg.cred_count > STACK_MAX_CREDS)
        return STACK_EINVAL;
    for (unsigned i = 0; i < cfg.proxy_cnt; ++i) {
        if (blank(cfg.proxy[i]))
            return STACK_EINVAL;
        s.routes.emplace_back(cfg.proxy[i]);
    }
    s.expires = cfg.reg_timeout ? cfg.reg_timeout : 300;
    s.retry_interval = cfg.reg_retry_interval;
    s.first_retry_interval = cfg.reg_first_retry_interval;
    for (unsigned i = 0; i < cfg.cred_count; ++i) {
        const stack_cred_info &c = cfg.cred_info[i];
        // Only plain passwords under digest or an unnamed scheme are taken; anything else refuses
        // the whole account with STACK_ENOTSUP.
        if (c.data_type != STACK_CRED_DATA_PLAIN_PASSWD)
            return STACK_ENOTSUP;
        if (!blank(c.scheme) && strcasecmp(c.scheme, "digest") != 0)
            return STACK_ENOTSUP;
        RegCredential cred;
        cred.realm = blank(c.realm) ? "*" : c.realm;
        cred.username = c.username ? c.username : "";
        cred.password = Secret(c.data);
        s.creds.push_back(std::move(cred));
    }
    return STACK_SUCCESS;
}

/* Refuses an account whose URIs do not say what they seem to: an empty or
 * broken host, a port out of range, a character that would end the URI or
 * a header. Nothing of such an account may reach a request. */
stack_status check_uris(const stack_acc_config &cfg) {
    // what follows the last URI checked, so the log names the failing one. Each later check runs
    // only while st is still STACK_SUCCESS, so a good id and registrar with a bad second proxy log
    // "its proxy URI".
    const char *what = "id";
    stack_status st = sip_name_addr_check(cfg.id);
    if (st == STACK_SUCCESS && !blank(cfg.reg_uri)) {
        what = "registrar URI";
        st = sip_uri_check(cfg.reg_uri, false);
    }
    // Stops at STACK_MAX_PROXIES even when proxy_cnt is larger. With a registrar, copy_settings
    // then refuses the count; without one, the extra proxies are ignored.
    for (unsigned i = 0; st == STACK_SUCCESS && i < cfg.proxy_cnt && i < STACK_MAX_PROXIES; ++i)
        if (!blank(cfg.proxy[i])) {
            what = "proxy URI";
            st = sip_uri_check(cfg.proxy[i], true);
        }
    if (st != STACK_SUCCESS) {
        char text[120];
        stack_log(3, kSender, "account not added, its %s: %s", what,
                  stack_strerror(st, text, sizeof text));
    }
    return st;
}

} // namespace

// Decodes the stored id on each call. An absent display name or user part has a null pointer and
// becomes an empty string. Accounts without a registrar give false.
bool account_call_info(int acc_id, AccountCallInfo *info) {
    Account *a = find(acc_id);
    if (!a || !a->reg || !info)
        return false;
    struct sip_addr addr;
    struct pl pl;
    pl_set_str(&pl, a->uri.c_str());
    if (sip_addr_decode(&addr, &pl) != 0)
        return false;
    info->aor = a->uri;
    info->display_name.assign(addr.dname.p ? addr.dname.p : "", addr.dname.l);
    info->uri.assign(addr.auri.p, addr.auri.l);
    info->user.assign(addr.uri.user.p ? addr.uri.user.p : "", addr.uri.user.l);
    info->routes = a->routes;
    info->hop_host = reg_next_hop_host(*a->reg);
    info->hop_port = reg_next_hop_port(*a->reg);
    return true;
}

// The first occupied slot, so after stack_acc_del(0) the default moves to the next lowest id.
int account_default_id() {
    for (int i = 0; i < kMaxAccounts; ++i)
        if (g_accounts[static_cast<size_t>(i)])
            return i;
    return -1;
}

bool account_credentials(int acc_id, const std::string &realm, const char **user,
                         const char **password) {
    Account *a = find(acc_id);
    if (!a || !a->reg)
        return false;
    return reg_credentials_for(*a->reg, realm, user, password);
}

void accounts_connections_closing() {
    for (auto &a : g_accounts)
        if (a && a->reg)
            reg_connections_closing(*a->reg);
}

void accounts_network_changed() {
    for (auto &a : g_accounts)
        if (a && a->reg)
            reg_network_changed(*a->reg);
}

void accounts_farewell_all() {
    for (auto &a : g_accounts)
        if (a && a->reg)
            reg_farewell(*a->reg);
}

// Resetting a slot also destroys its registration client; no unregistration is sent here, since
// accounts_farewell_all does that.
void accounts_destroy_all() {
    for (auto &a : g_accounts)
        a.reset();
}

} // namespace zorv

using namespace zorv;

extern "C" {

// The memset leaves every pointer null and every count 0; the lines below then set the defaults,
// some of them restating 0.
void stack_acc_config_default(stack_acc_config *cfg) {
    if (!cfg)
        return;
    memset(cfg, 0, sizeof *cfg);
    cfg->reg_timeout = 300;
    cfg->reg_retry_interval = 300;
    cfg->reg_first_retry_interval = 0;
    cfg->drop_calls_on_reg_fail = 0;
    cfg->use_srtp = STACK_SRTP_DISABLED;
    cfg->srtp_secure_signaling = 1;
    cfg->use_timer = STACK_SIP_TIMER_OPTIONAL;
}

// Checks the arguments, the stack, the URIs and a free slot, then builds the Account fully before
// it enters the table. Any return after allocation leaves acc owning it, so the Account and its
// registration client are freed and the table never holds a half-made account. Registration starts
// only once the account is stored and logged.
stack_status stack_acc_add(const stack_acc_config *cfg, int is_default, int *acc_id) {
    (void)is_default; /* the first account is the default: there is one */
    if (!cfg || blank(cfg->id))
        return STACK_EINVAL;
    if (!stack_initialized() || !stack_sip())
        return STACK_EINVALIDOP;
    if (stack_status st = check_uris(*cfg); st != STACK_SUCCESS)
        return st;
    int slot = -1;
    for (int i = 0; i < kMaxAccounts; ++i)
        if (!g_accounts[static_cast<size_t>(i)]) {
            slot = i;
            break;
        }
    if (slot < 0)
        return STACK_ETOOMANY;

    std::unique_ptr<Account> acc(new (std::nothrow) Account());
    if (!acc)
        return STACK_ENOMEM;
    try {
        acc->id = slot;
        acc->uri = cfg->id;
        for (unsigned i = 0; i < cfg->proxy_cnt && i < STACK_MAX_PROXIES; ++i)
            if (!blank(cfg->proxy[i]))
                acc->routes.emplace_back(cfg->proxy[i]);
        if (!blank(cfg->reg_uri)) {
            RegSettings s;
            stack_status st = copy_settings(*cfg, s);
            if (st != STACK_SUCCESS)
                return st;
            // The handler's pointer stays valid after the move into g_accounts: only the
            // unique_ptr moves, not the Account.
            st = reg_create(&acc->reg, std::move(s), report_handler, acc.get());
            if (st != STACK_SUCCESS)
                return st;
            /* The exchange's domain is the name its certificate must carry. */
            std::string host = reg_next_hop_host(*acc->reg);
            st = transport_set_expected_host_all(host.c_str());
            if (st != STACK_SUCCESS)
                return st;
        }
    } catch (const std::bad_alloc &) {
        return STACK_ENOMEM;
    } catch (...) {
        return STACK_EUNKNOWN;
    }
    Account *a = acc.get();
    g_accounts[static_cast<size_t>(slot)] = std::move(acc);
    if (acc_id)
        *acc_id = slot;
    stack_log(4, kSender, "account %d added: %s", slot, a->uri.c_str());
    if (a->reg)
        reg_register(*a->reg);
    return STACK_SUCCESS;
}

// A nonzero renew registers again and zero unregisters; the account and its id stay either way.
stack_status stack_acc_set_registration(int acc_id, int renew) {
    Account *a = find(acc_id);
    if (!a)
        return STACK_ENOTFOUND;
    if (!a->reg)
        return STACK_EINVALIDOP;
    if (renew)
        reg_register(*a->reg);
    else
        reg_unregister(*a->reg);
    return STACK_SUCCESS;
}

// The farewell goes out and the log reads a->uri before the reset destroys the Account and frees
// its id for reuse.
stack_status stack_acc_del(int acc_id) {
    Account *a = find(acc_id);
    if (!a)
        return STACK_ENOTFOUND;
    if (a->reg)
        reg_farewell(*a->reg);
    stack_log(4, kSender, "account %d removed: %s", acc_id, a->uri.c_str());
    g_accounts[static_cast<size_t>(acc_id)].reset();
    return STACK_SUCCESS;
}

} // extern "C"
