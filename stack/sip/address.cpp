/* Resolution of the exchange's domain: see address.h. */
#include "sip/address.h"

#include <re.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

namespace zorv {

int address_resolve(const std::string &host, uint16_t port, struct sa *out, std::string *why) {
    if (host.empty() || !out)
        return EINVAL;
    /* sa_set_str fills in only the family, address and port: an IPv6
     * address's flow label and scope id would keep whatever was there, and
     * the address goes to connect() as it is. */
    sa_init(out, AF_UNSPEC);
    if (sa_set_str(out, host.c_str(), port) == 0)
        return 0; /* an IP literal */

    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        if (why)
            *why = "cannot resolve " + host + ": " + gai_strerror(rc);
        return EADDRNOTAVAIL;
    }
    /* The system's order, but IPv4 before IPv6: the transports listen on
     * an IPv4 address. */
    const struct addrinfo *pick = nullptr;
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            pick = ai;
            break;
        }
        if (!pick && ai->ai_family == AF_INET6)
            pick = ai;
    }
    int err = EADDRNOTAVAIL;
    if (pick && sa_set_sa(out, pick->ai_addr) == 0) {
        sa_set_port(out, port);
        err = 0;
    } else if (why) {
        *why = "no usable address for " + host;
    }
    freeaddrinfo(res);
    return err;
}

std::string address_tls_uri(const struct sa &addr, const std::string &user) {
    char buf[160];
    const char *at = user.empty() ? "" : "@";
    if (sa_af(&addr) == AF_INET6)
        re_snprintf(buf, sizeof buf, "sip:%s%s[%j]:%u;transport=tls", user.c_str(), at, &addr,
                    sa_port(&addr));
    else
        re_snprintf(buf, sizeof buf, "sip:%s%s%j:%u;transport=tls", user.c_str(), at, &addr,
                    sa_port(&addr));
    return buf;
}

} // namespace zorv
