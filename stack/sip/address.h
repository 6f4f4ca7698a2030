/* Addresses of the exchange: its domain resolved with the system resolver
 * (getaddrinfo, so /etc/hosts counts), without SRV or NAPTR look-ups. */
#ifndef ZORV_STACK_ADDRESS_H
#define ZORV_STACK_ADDRESS_H

#include <cstdint>
#include <string>

struct sa;

namespace zorv {

/* Resolves host (a name or an IP literal) to one address with port; IPv4
 * first. Returns 0 or an errno value; on failure `why` says what failed. */
int address_resolve(const std::string &host, uint16_t port, struct sa *out, std::string *why);

/* "sip:[user@]host:port;transport=tls" of an address, IPv6 in brackets: a
 * Contact, or a route that sends a request straight to a resolved hop. */
std::string address_tls_uri(const struct sa &addr, const std::string &user = "");

} // namespace zorv

#endif
