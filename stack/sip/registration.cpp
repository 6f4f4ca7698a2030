/* The REGISTER client: see registration.h.
 *
 * Requests go out with sip_requestf and an explicit next hop: the route's
 * host is resolved with the system resolver (address.h) and handed to libre
 * as an IP literal, while every header keeps the domain. libre's dialog
 * requests would look the route's host up with its own DNS client, which the
 * layer does not use. */
#include "sip/registration.h"

#include "core.h"
#include "log.h"
#include "re_owner.h"
#include "sip/address.h"
#include "sip/digest_auth.h"
#include "sip/transport.h"

#include <re.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

namespace zorv {
namespace {

constexpr const char *kSender = "registration";
constexpr unsigned kDefaultTimeoutMs = 64 * 500; /* 64 x T1 */
constexpr unsigned kMaxChallenges = 3;           /* answers to challenges per attempt */
constexpr unsigned kRefreshMargin = 5;           /* seconds before expiry */
constexpr unsigned kRetrySpread = 10;            /* seconds of random spread */

unsigned g_timeout_ms = kDefaultTimeoutMs;
unsigned g_farewells = 0;

unsigned random_below(unsigned n) {
    static std::minstd_rand gen(std::random_device{}());
    return n == 0 ? 0 : static_cast<unsigned>(gen() % n);
}

std::string random_hex(size_t bytes) {
    std::string out;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        unsigned v = rand_u16();
        out += digits[(v >> 4) & 0xf];
        out += digits[v & 0xf];
    }
    return out;
}

bool retry_after(int code) {
    switch (code) {
    case 408:
    case 480:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return code >= 600 && code < 700;
    }
}

/* The URI that sends a request straight to the resolved address over TLS.
 * The URI points into buf, which must outlive it. */
bool next_hop_uri(const struct sa &dst, char *buf, size_t size, struct uri *route) {
    snprintf(buf, size, "%s", address_tls_uri(dst).c_str());
    struct pl pl;
    pl_set_str(&pl, buf);
    return uri_decode(route, &pl) == 0;
}

} // namespace

Secret::Secret(const char *text) {
    /* Sized once: growing the buffer would leave a copy behind in the
     * memory it gives up. */
    size_t n = text ? strlen(text) : 0;
    buf_.resize(n + 1);
    if (n)
        memcpy(buf_.data(), text, n);
}
Secret::~Secret() {
    wipe();
}
Secret::Secret(Secret &&o) noexcept : buf_(std::move(o.buf_)) {
    o.buf_.clear();
}
Secret &Secret::operator=(Secret &&o) noexcept {
    if (this != &o) {
        wipe();
        buf_ = std::move(o.buf_);
        o.buf_.clear();
    }
    return *this;
}
void Secret::wipe() {
    if (!buf_.empty())
        explicit_bzero(buf_.data(), buf_.size());
    buf_.clear();
}

class RegClient {
  public:
    RegClient(RegSettings &&s, RegReportHandler h, void *arg)
        : s_(std::move(s)), handler_(h), arg_(arg), auth_(credentials_for, this) {
        tmr_init(&timer_);
        tmr_init(&txn_timer_);
        tmr_init(&report_timer_);
    }
    ~RegClient() {
        tmr_cancel(&timer_);
        tmr_cancel(&txn_timer_);
        tmr_cancel(&report_timer_);
        req_.reset(); /* libre keeps a request it waits for, without our handler */
        ka_.reset();
    }

    int init();
    void start();
    void stop();
    void farewell();
    void connections_closing();
    void network_changed();
    const std::string &hop_host() const { return hop_host_; }
    uint16_t hop_port() const { return hop_port_; }
    bool credentials(const std::string &realm, const char **user, const char **password) const {
        return credentials_for(realm, user, password, const_cast<RegClient *>(this));
    }

  private:
    enum class Timer { None, Refresh, Retry };

    /* answers_challenge: the same attempt again, with our answer to the
     * challenge it got. */
    void send(unsigned expires, bool answers_challenge = false);
    void abort_request();
    void report(int code, const std::string &reason, unsigned expiration);
    void report_later(int code, const std::string &reason);
    void failed(int code, const std::string &reason);
    void succeeded(const struct sip_msg *msg);
    void schedule(Timer kind, uint64_t ms);
    void schedule_retry();
    unsigned granted(const struct sip_msg *msg) const;
    bool own_contact(const struct sip_addr &addr) const;

    static void response_handler(int err, const struct sip_msg *msg, void *arg);
    static void timer_handler(void *arg);
    static void txn_timeout_handler(void *arg);
    static void report_handler(void *arg);
    static void keepalive_handler(int err, void *arg);
    static bool credentials_for(const std::string &realm, const char **user, const char **password,
                                void *arg);
    static void farewell_handler(int err, const struct sip_msg *msg, void *arg);

    RegSettings s_;
    RegReportHandler handler_;
    void *arg_;

    std::string call_id_;
    std::string from_tag_;
    std::string aor_hdr_;  /* the AOR as written in From and To: a name-addr */
    std::string user_;     /* user part of the AOR, for the Contact */
    std::string hop_host_; /* next hop: domain (or literal), port, from the URI */
    uint16_t hop_port_ = 0;
    std::string contact_; /* our Contact URI of the last request */
    uint32_t cseq_ = 0;
    unsigned expires_ = 0; /* asked for by the request in flight; 0 unregisters */
    unsigned min_expires_ = 0;
    unsigned challenges_ = 0;
    unsigned retries_ = 0;
    bool wanted_ = false;     /* registration on (set by start, cleared by stop) */
    bool registered_ = false; /* the last outcome was a registration */

    ReOwner<struct sip_request> req_;
    DigestAuth auth_; /* our own digest: libre's would leave password copies */
    ReOwner<struct sip_keepalive> ka_;
    struct tmr timer_;
    Timer timer_kind_ = Timer::None;
    struct tmr txn_timer_;
    struct tmr report_timer_;
    int pending_code_ = 0;
    std::string pending_reason_;
    unsigned pending_expiration_ = 0;
};

int RegClient::init() {
    /* The AOR's user part and the next hop's host and port. */
    struct sip_addr addr;
    struct pl pl;
    pl_set_str(&pl, s_.aor.c_str());
    if (sip_addr_decode(&addr, &pl) != 0 || pl_strcasecmp(&addr.uri.scheme, "sip") != 0)
        return STACK_EINVAL;
    user_.assign(addr.uri.user.p, addr.uri.user.l);
    aor_hdr_ = s_.aor.find('<') == std::string::npos ? "<" + s_.aor + ">" : s_.aor;

    const std::string &hop = s_.routes.empty() ? s_.registrar : s_.routes.front();
    struct uri uri;
    struct pl hpl;
    pl_set_str(&hpl, hop.c_str());
    if (uri_decode(&uri, &hpl) != 0 || pl_strcasecmp(&uri.scheme, "sip") != 0 ||
        !pl_isset(&uri.host))
        return STACK_EINVAL;
    struct pl tp;
    if (msg_param_decode(&uri.params, "transport", &tp) == 0 && pl_strcasecmp(&tp, "tls") != 0)
        return STACK_ENOTSUP; /* the layer speaks TLS only */
    hop_host_.assign(uri.host.p, uri.host.l);
    hop_port_ = uri.port ? uri.port : 5061;
    struct uri reg;
    struct pl rpl;
    pl_set_str(&rpl, s_.registrar.c_str());
    if (uri_decode(&reg, &rpl) != 0)
        return STACK_EINVAL;

    call_id_ = random_hex(16);
    from_tag_ = random_hex(8);
    cseq_ = rand_u16() % 1000; /* the first request counts one up */
    return STACK_SUCCESS;
}

/* Starts a registration now. The digest state of earlier answers is kept
 * (it was reset when credentials were refused), so a known nonce is
 * answered at once. */
void RegClient::start() {
    wanted_ = true;
    tmr_cancel(&timer_);
    timer_kind_ = Timer::None;
    send(s_.expires);
}

void RegClient::stop() {
    wanted_ = false;
    tmr_cancel(&timer_);
    timer_kind_ = Timer::None;
    ka_.reset();
    send(0);
}

void RegClient::farewell() {
    tmr_cancel(&timer_);
    timer_kind_ = Timer::None;
    ka_.reset();
    bool worth = registered_ || req_;
    abort_request();
    wanted_ = false;
    registered_ = false;
    if (!worth || !stack_sip())
        return;
    struct sa dst;
    std::string why;
    if (address_resolve(hop_host_, hop_port_, &dst, &why) != 0)
        return;
    /* The last Contact: it is what the registrar holds. */
    if (contact_.empty())
        return;
    char hop[80];
    struct uri route;
    if (!next_hop_uri(dst, hop, sizeof hop, &route))
        return;
    std::string routes;
    for (const std::string &r : s_.routes)
        routes += "Route: <" + r + ">\r\n";
    ++cseq_;
    std::string auth = auth_.header_lines("REGISTER", s_.registrar.c_str());
    int err = sip_requestf(nullptr, stack_sip(), true, "REGISTER", s_.registrar.c_str(), &route,
                           nullptr, nullptr, farewell_handler, nullptr,
                           "%sFrom: %s;tag=%s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %u REGISTER\r\n"
                           "%sUser-Agent: %s\r\nContact: <%s>\r\nExpires: 0\r\n"
                           "Content-Length: 0\r\n\r\n",
                           auth.c_str(), aor_hdr_.c_str(), from_tag_.c_str(), aor_hdr_.c_str(),
                           call_id_.c_str(), cseq_, routes.c_str(), stack_cfg().user_agent,
                           contact_.c_str());
    if (err == 0)
        ++g_farewells;
    stack_log(4, kSender, "%s: unregistration %s", s_.aor.c_str(),
              err ? "could not be sent" : "sent");
}

/* Only a REGISTER in flight fails: its connection goes, so its answer never
 * comes. A standing registration is not lost by our own closing, and nothing
 * is reported for it; it is renewed over a new connection, soon by itself
 * unless the caller registers again first (which cancels that retry). */
void RegClient::connections_closing() {
    ka_.reset();
    if (req_) {
        abort_request();
        registered_ = false;
        report_later(503, "Connection closed");
        if (expires_ != 0 && wanted_)
            schedule_retry();
        return;
    }
    if (registered_ && wanted_) {
        stack_log(4, kSender, "%s: connection closed on purpose, registering again later",
                  s_.aor.c_str());
        schedule_retry();
    }
}

void RegClient::network_changed() {
    abort_request();
    ka_.reset();
    if (!wanted_)
        return;
    stack_log(4, kSender, "%s: network changed, registering again", s_.aor.c_str());
    start();
}

void RegClient::abort_request() {
    tmr_cancel(&txn_timer_);
    req_.reset();
}

void RegClient::send(unsigned expires, bool answers_challenge) {
    abort_request();
    if (!answers_challenge)
        auth_.new_attempt();
    challenges_ = 0;
    expires_ = expires;
    if (expires != 0 && min_expires_ > expires)
        expires = expires_ = min_expires_;

    struct sa dst;
    std::string why;
    int err = address_resolve(hop_host_, hop_port_, &dst, &why);
    if (err) {
        stack_log(2, kSender, "%s: %s", s_.aor.c_str(), why.c_str());
        report_later(502, why.empty() ? "Cannot resolve the registrar" : why);
        if (expires_ != 0)
            schedule_retry();
        return;
    }
    /* Listen and send from the address that reaches the exchange. */
    transport_bind_toward(dst);
    struct sa laddr;
    if (!stack_sip() || sip_transp_laddr(stack_sip(), &laddr, SIP_TRANSP_TLS, &dst) != 0) {
        report_later(503, "No TLS transport");
        if (expires_ != 0)
            schedule_retry();
        return;
    }
    std::string contact = address_tls_uri(laddr, user_);
    /* An unregistration removes the Contact registered before. */
    if (expires != 0 || contact_.empty())
        contact_ = contact;

    char hop[80];
    struct uri route;
    if (!next_hop_uri(dst, hop, sizeof hop, &route)) {
        report_later(503, "Bad next hop address");
        return;
    }
    std::string routes;
    for (const std::string &r : s_.routes)
        routes += "Route: <" + r + ">\r\n";

    ++cseq_;
    std::string auth = auth_.header_lines("REGISTER", s_.registrar.c_str());
    /* A handshake failure is reported for the attempt it belongs to only. */
    transport_tls_failure_clear();
    err = sip_requestf(req_.out(), stack_sip(), true, "REGISTER", s_.registrar.c_str(), &route,
                       nullptr, nullptr, response_handler, this,
                       "%sFrom: %s;tag=%s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %u REGISTER\r\n"
                       "%sUser-Agent: %s\r\nContact: <%s>\r\nExpires: %u\r\n"
                       "Content-Length: 0\r\n\r\n",
                       auth.c_str(), aor_hdr_.c_str(), from_tag_.c_str(), aor_hdr_.c_str(),
                       call_id_.c_str(), cseq_, routes.c_str(), stack_cfg().user_agent,
                       contact_.c_str(), expires);
    if (err) {
        std::string text = std::string("Cannot send REGISTER: ") + strerror(err);
        stack_log(2, kSender, "%s: %s", s_.aor.c_str(), text.c_str());
        report_later(503, text);
        if (expires_ != 0)
            schedule_retry();
        return;
    }
    tmr_start(&txn_timer_, g_timeout_ms, txn_timeout_handler, this);
    stack_log(5, kSender, "%s: REGISTER cseq %u, expires %u, to %s:%u", s_.aor.c_str(), cseq_,
              expires, hop_host_.c_str(), hop_port_);
}

void RegClient::report(int code, const std::string &reason, unsigned expiration) {
    stack_log(code / 100 == 2 ? 4 : 3, kSender, "%s: %s, status %d %s, expiration %u",
              s_.aor.c_str(), expires_ == 0 ? "unregistration" : "registration", code,
              reason.c_str(), expiration);
    if (handler_)
        handler_(arg_, code, reason.c_str(), expiration);
}

/* Outcomes found outside a libre handler are reported from the loop, never
 * inside the stack call that found them. */
void RegClient::report_later(int code, const std::string &reason) {
    pending_code_ = code;
    pending_reason_ = reason;
    pending_expiration_ = expires_;
    tmr_start(&report_timer_, 0, report_handler, this);
}

void RegClient::report_handler(void *arg) {
    auto *self = static_cast<RegClient *>(arg);
    try {
        std::string reason = self->pending_reason_;
        self->report(self->pending_code_, reason, self->pending_expiration_);
    } catch (...) {
    }
}

void RegClient::failed(int code, const std::string &reason) {
    bool unregistering = expires_ == 0;
    registered_ = false;
    ka_.reset();
    report(code, reason, expires_);
    if (!unregistering && wanted_ && retry_after(code))
        schedule_retry();
}

bool RegClient::own_contact(const struct sip_addr &addr) const {
    struct uri mine;
    struct pl pl;
    pl_set_str(&pl, contact_.c_str());
    if (uri_decode(&mine, &pl) != 0)
        return false;
    return pl_cmp(&addr.uri.user, &mine.user) == 0 && pl_casecmp(&addr.uri.host, &mine.host) == 0 &&
           sip_transp_port(SIP_TRANSP_TLS, addr.uri.port) ==
               sip_transp_port(SIP_TRANSP_TLS, mine.port);
}

/* The expiry granted: our Contact's expires parameter, else the Expires
 * header, else what was asked for. */
unsigned RegClient::granted(const struct sip_msg *msg) const {
    struct Find {
        const RegClient *self;
        bool found;
        uint32_t value;
    } find{this, false, 0};
    sip_msg_hdr_apply(
        msg, true, SIP_HDR_CONTACT,
        [](const struct sip_hdr *hdr, const struct sip_msg *, void *arg) -> bool {
            auto *f = static_cast<Find *>(arg);
            struct sip_addr addr;
            struct pl expires;
            if (sip_addr_decode(&addr, &hdr->val) != 0 || !f->self->own_contact(addr))
                return false;
            if (msg_param_decode(&addr.params, "expires", &expires) != 0)
                return false;
            f->value = pl_u32(&expires);
            f->found = true;
            return true;
        },
        &find);
    if (find.found)
        return find.value;
    if (pl_isset(&msg->expires))
        return pl_u32(&msg->expires);
    return expires_;
}

void RegClient::succeeded(const struct sip_msg *msg) {
    if (expires_ == 0) {
        registered_ = false;
        ka_.reset();
        report(msg->scode, std::string(msg->reason.p, msg->reason.l), 0);
        return;
    }
    unsigned grant = granted(msg);
    retries_ = 0;
    registered_ = grant > 0;
    /* Watch the connection the registration lives on. */
    ka_.reset();
    if (registered_ &&
        sip_keepalive_start(ka_.out(), stack_sip(), msg, 0, keepalive_handler, this) != 0)
        ka_.reset();
    report(msg->scode, std::string(msg->reason.p, msg->reason.l), grant);
    if (registered_ && wanted_) {
        unsigned delay = grant > 2 * kRefreshMargin ? grant - kRefreshMargin : (grant + 1) / 2;
        schedule(Timer::Refresh, static_cast<uint64_t>(delay) * 1000);
    }
}

void RegClient::schedule(Timer kind, uint64_t ms) {
    timer_kind_ = kind;
    tmr_start(&timer_, ms, timer_handler, this);
}

/* The first retry after first_retry_interval, later ones after
 * retry_interval, each spread at random by up to 10 s either way. */
void RegClient::schedule_retry() {
    ++retries_;
    unsigned base =
        (retries_ == 1 && s_.first_retry_interval) ? s_.first_retry_interval : s_.retry_interval;
    if (base == 0)
        return;
    uint64_t ms;
    if (base >= kRetrySpread)
        ms = static_cast<uint64_t>(base - kRetrySpread) * 1000 +
             random_below(2 * kRetrySpread * 1000);
    else
        ms = random_below((base + kRetrySpread) * 1000) + 1;
    stack_log(4, kSender, "%s: next attempt in %llu ms", s_.aor.c_str(),
              static_cast<unsigned long long>(ms));
    schedule(Timer::Retry, ms);
}

void RegClient::response_handler(int err, const struct sip_msg *msg, void *arg) {
    auto *self = static_cast<RegClient *>(arg);
    try {
        if (msg && msg->scode < 200)
            return; /* provisional */
        tmr_cancel(&self->txn_timer_);
        stack_count_event();
        if (err || !msg) {
            if (err == ETIMEDOUT) {
                self->failed(408, "Request Timeout");
                return;
            }
            std::string tls = transport_tls_failure();
            std::string reason = tls.empty() ? std::string(strerror(err ? err : EIO))
                                             : "TLS handshake failed: " + tls;
            self->failed(503, reason);
            return;
        }
        std::string phrase(msg->reason.p, msg->reason.l);
        if (msg->scode == 401 || msg->scode == 407) {
            if (self->challenges_ < kMaxChallenges && self->auth_.authenticate(msg) == 0) {
                unsigned answered = self->challenges_ + 1;
                self->send(self->expires_, true);
                self->challenges_ = answered;
                return;
            }
            /* Wrong credentials: forget the challenge state so the next
             * attempt starts clean. */
            self->auth_.reset();
            self->failed(msg->scode, phrase);
            return;
        }
        if (msg->scode == 423 && self->expires_ != 0) {
            const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
            unsigned min = h ? pl_u32(&h->val) : 0;
            if (min > self->expires_ && self->min_expires_ != min) {
                self->min_expires_ = min;
                self->send(min);
                return;
            }
        }
        if (msg->scode >= 200 && msg->scode < 300) {
            self->succeeded(msg);
            return;
        }
        self->failed(msg->scode, phrase);
    } catch (...) {
        stack_log(1, kSender, "registration handler failed");
    }
}

void RegClient::txn_timeout_handler(void *arg) {
    auto *self = static_cast<RegClient *>(arg);
    try {
        self->req_.reset();
        stack_count_event();
        /* The connection is suspect: close it, so the next attempt opens a
         * new one. */
        transport_reset_connections();
        self->failed(408, "Request Timeout");
    } catch (...) {
    }
}

void RegClient::timer_handler(void *arg) {
    auto *self = static_cast<RegClient *>(arg);
    try {
        Timer kind = self->timer_kind_;
        self->timer_kind_ = Timer::None;
        stack_count_event();
        if (!self->wanted_)
            return;
        stack_log(4, kSender, "%s: %s", self->s_.aor.c_str(),
                  kind == Timer::Refresh ? "refreshing the registration" : "trying again");
        self->send(self->s_.expires);
    } catch (...) {
    }
}

void RegClient::keepalive_handler(int err, void *arg) {
    auto *self = static_cast<RegClient *>(arg);
    try {
        /* libre has released the keepalive already. */
        (void)self->ka_.release();
        stack_count_event();
        if (!self->registered_ || self->req_)
            return;
        self->registered_ = false;
        std::string reason =
            std::string("Connection to the registrar lost: ") + strerror(err ? err : ECONNRESET);
        self->report(503, reason, self->expires_);
        if (self->wanted_)
            self->schedule_retry();
    } catch (...) {
    }
}

/* The credentials for a realm: the first with that realm, else the first
 * with "*". The password is read in place, never copied. */
bool RegClient::credentials_for(const std::string &realm, const char **user, const char **password,
                                void *arg) {
    auto *self = static_cast<RegClient *>(arg);
    const RegCredential *pick = nullptr;
    for (const RegCredential &c : self->s_.creds)
        if (strcasecmp(c.realm.c_str(), realm.c_str()) == 0) {
            pick = &c;
            break;
        }
    if (!pick)
        for (const RegCredential &c : self->s_.creds)
            if (c.realm == "*") {
                pick = &c;
                break;
            }
    if (!pick)
        return false;
    *user = pick->username.c_str();
    *password = pick->password.c_str();
    return true;
}

void RegClient::farewell_handler(int, const struct sip_msg *msg, void *) {
    if (msg && msg->scode < 200)
        return;
    if (g_farewells > 0)
        --g_farewells;
}

int reg_create(RegClientPtr *out, RegSettings &&settings, RegReportHandler handler, void *arg) {
    if (!out)
        return STACK_EINVAL;
    RegClientPtr reg(new (std::nothrow) RegClient(std::move(settings), handler, arg));
    if (!reg)
        return STACK_ENOMEM;
    int st = reg->init();
    if (st != STACK_SUCCESS)
        return st;
    *out = std::move(reg);
    return STACK_SUCCESS;
}

void reg_register(RegClient &reg) {
    reg.start();
}
void reg_unregister(RegClient &reg) {
    reg.stop();
}
void reg_farewell(RegClient &reg) {
    reg.farewell();
}
void reg_connections_closing(RegClient &reg) {
    reg.connections_closing();
}
void reg_network_changed(RegClient &reg) {
    reg.network_changed();
}
void RegClientDelete::operator()(RegClient *reg) const {
    delete reg;
}
std::string reg_next_hop_host(const RegClient &reg) {
    return reg.hop_host();
}
uint16_t reg_next_hop_port(const RegClient &reg) {
    return reg.hop_port();
}
bool reg_credentials_for(const RegClient &reg, const std::string &realm, const char **user,
                         const char **password) {
    return reg.credentials(realm, user, password);
}
unsigned reg_farewells_pending() {
    return g_farewells;
}
void reg_set_transaction_timeout_ms(unsigned ms) {
    g_timeout_ms = ms ? ms : kDefaultTimeoutMs;
}

} // namespace zorv
