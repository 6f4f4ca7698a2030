/* The TLS transport: a libre TLS object whose OpenSSL context is configured
 * before it is handed to the SIP stack, then added as a SIP transport (which
 * also listens for incoming TLS connections). */
#include "sip/transport.h"

#include "core.h"
#include "log.h"
#include "re_owner.h"
#include "sip/connections.h"
#include "sip/tls_setup.h"

#include <re.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zorv {
namespace {

constexpr const char *kSender = "transport";
constexpr int kMaxTransports = 8;

struct TlsTransport {
    ReOwner<struct tls> tls;
    TlsPolicy policy; /* the context points at it: never moves */
    struct sa laddr;
    uint16_t port; /* the local port asked for, 0 for any */
};

std::vector<std::unique_ptr<TlsTransport>> g_transports;
std::string g_bind_address; /* empty: the default source address */

TlsTransport *find(int id) {
    if (id < 0 || static_cast<size_t>(id) >= g_transports.size())
        return nullptr;
    return g_transports[static_cast<size_t>(id)].get();
}

} // namespace

void transport_set_bind_address(const char *addr) {
    g_bind_address = addr ? addr : "";
}

namespace {

/* libre's transports need a concrete local address (not 0.0.0.0): the set
 * one, else loopback until the first request shows which address reaches
 * the exchange (transport_bind_toward). */
int bind_address(struct sa *laddr, uint16_t port) {
    return sa_set_str(laddr, g_bind_address.empty() ? "127.0.0.1" : g_bind_address.c_str(), port);
}

/* The local address the system sends from to reach peer. Connecting a UDP
 * socket only picks the route; nothing is sent. */
bool source_address_toward(const struct sa &peer, struct sa *out) {
    int fd = socket(sa_af(&peer), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sa_init(out, sa_af(&peer));
    bool ok = connect(fd, &peer.u.sa, peer.len) == 0 && getsockname(fd, &out->u.sa, &out->len) == 0;
    close(fd);
    return ok && sa_isset(out, SA_ADDR);
}

/* Adds a flushed transport again on laddr; learns the port chosen for 0. */
int add_again(TlsTransport &t, size_t index) {
    int err = sip_transp_add(stack_sip(), SIP_TRANSP_TLS, &t.laddr, t.tls.get());
    char addr[64];
    re_snprintf(addr, sizeof addr, "%J", &t.laddr);
    if (err) {
        stack_log(2, kSender, "TLS transport %zu on %s not restarted: %s", index, addr,
                  strerror(err));
        return err;
    }
    struct sa bound;
    if (index == 0 && sip_transp_laddr(stack_sip(), &bound, SIP_TRANSP_TLS, &t.laddr) == 0)
        t.laddr = bound;
    re_snprintf(addr, sizeof addr, "%J", &t.laddr);
    stack_log(4, kSender, "TLS transport %zu restarted on %s", index, addr);
    return 0;
}

} // namespace

struct tls *transport_tls(int transport_id) {
    TlsTransport *t = find(transport_id);
    return t ? t->tls.get() : nullptr;
}

unsigned transport_local_port(int transport_id) {
    TlsTransport *t = find(transport_id);
    return t ? sa_port(&t->laddr) : 0;
}

void transport_destroy_all() {
    /* Runs after the SIP stack is gone: a context's settings point into
     * its transport record. */
    g_transports.clear();
}

stack_status transport_set_expected_host_all(const char *host) {
    for (auto &t : g_transports) {
        stack_status st =
            tls_setup_expected_host(tls_openssl_context(t->tls.get()), t->policy, host);
        if (st != STACK_SUCCESS)
            return st;
    }
    return STACK_SUCCESS;
}

std::string transport_tls_failure() {
    for (auto &t : g_transports)
        if (!t->policy.last_failure.empty())
            return t->policy.last_failure;
    return std::string();
}

void transport_tls_failure_clear() {
    for (auto &t : g_transports)
        t->policy.last_failure.clear();
}

bool transport_any() {
    return !g_transports.empty();
}

int transport_reset_connections() {
    ::sip *sip = stack_sip();
    if (!sip)
        return EINVAL;
    connections_flush(sip);
    int result = 0;
    for (size_t i = 0; i < g_transports.size(); ++i)
        if (int err = add_again(*g_transports[i], i))
            result = err;
    return result;
}

int transport_bind_toward(const struct sa &peer) {
    ::sip *sip = stack_sip();
    struct sa src;
    if (!sip || g_transports.empty() || !g_bind_address.empty() ||
        !source_address_toward(peer, &src))
        return 0;
    bool moved = false;
    for (auto &t : g_transports)
        moved |= !sa_cmp(&t->laddr, &src, SA_ADDR);
    if (!moved)
        return 0;
    connections_flush(sip);
    int result = 0;
    for (size_t i = 0; i < g_transports.size(); ++i) {
        TlsTransport &t = *g_transports[i];
        t.laddr = src;
        sa_set_port(&t.laddr, t.port);
        if (int err = add_again(t, i))
            result = err;
    }
    return result;
}

stack_status tls_set_expected_host(int transport_id, const char *host) {
    TlsTransport *t = find(transport_id);
    if (!t)
        return STACK_ENOTFOUND;
    return tls_setup_expected_host(tls_openssl_context(t->tls.get()), t->policy, host);
}

} // namespace zorv

using namespace zorv;

extern "C" {

void stack_transport_config_default(stack_transport_config *cfg) {
    if (!cfg)
        return;
    cfg->port = 0;
    cfg->tls_setting.proto = 0;
    cfg->tls_setting.verify_server = 0;
    cfg->tls_setting.ca_buf = nullptr;
    cfg->tls_setting.ca_len = 0;
}

stack_status stack_transport_create_tls(const stack_transport_config *cfg, int *transport_id) {
    if (!cfg || !transport_id || cfg->port > 65535 ||
        (cfg->tls_setting.ca_len > 0 && !cfg->tls_setting.ca_buf))
        return STACK_EINVAL;
    if (!stack_initialized() || !stack_sip())
        return STACK_EINVALIDOP;
    if (g_transports.size() >= kMaxTransports)
        return STACK_ETOOMANY;

    std::unique_ptr<TlsTransport> t(new (std::nothrow) TlsTransport());
    if (!t)
        return STACK_ENOMEM;
    const stack_tls_setting &s = cfg->tls_setting;
    t->policy.proto = s.proto;
    t->policy.verify_server = s.verify_server != 0;
    if (s.ca_len > 0)
        t->policy.ca_pem.assign(static_cast<const char *>(s.ca_buf), s.ca_len);

    int err = tls_alloc(t->tls.out(), TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err)
        return err == ENOMEM ? STACK_ENOMEM : STACK_ETLS;
    stack_status st = tls_setup_context(tls_openssl_context(t->tls.get()), t->policy);
    if (st != STACK_SUCCESS)
        return st;

    t->port = static_cast<uint16_t>(cfg->port);
    err = bind_address(&t->laddr, t->port);
    if (err)
        return STACK_EINVAL;
    err = sip_transp_add(stack_sip(), SIP_TRANSP_TLS, &t->laddr, t->tls.get());
    char addr[64];
    re_snprintf(addr, sizeof addr, "%J", &t->laddr);
    if (err) {
        stack_log(2, kSender, "TLS transport on %s failed: %s", addr, strerror(err));
        return status_from_errno(err);
    }
    /* Learn the port chosen for port 0. libre answers with its first TLS
     * transport, which is this one while there is only one. */
    struct sa bound;
    if (g_transports.empty() &&
        sip_transp_laddr(stack_sip(), &bound, SIP_TRANSP_TLS, &t->laddr) == 0)
        t->laddr = bound;

    *transport_id = static_cast<int>(g_transports.size());
    re_snprintf(addr, sizeof addr, "%J", &t->laddr);
    stack_log(4, kSender, "TLS transport %d listening on %s", *transport_id, addr);
    g_transports.push_back(std::move(t));
    return STACK_SUCCESS;
}
}
