/* SIP transports: one TLS transport per stack_transport_create_tls, each with
 * its own TLS context (one context serves one expected host). */
#ifndef ZORV_STACK_TRANSPORT_H
#define ZORV_STACK_TRANSPORT_H

#include "stack.h"

#include <string>

struct tls;
struct sa;

namespace zorv {

/* The local address transports bind to: loopback until
 * transport_bind_toward moves them, unless set (tests set "127.0.0.1").
 * Takes effect for transports created afterwards. */
void transport_set_bind_address(const char *addr);

/* libre's TLS object of a transport (its context carries the verification
 * settings); null for an unknown id. */
struct tls *transport_tls(int transport_id);

/* The local port the transport listens on; 0 for an unknown id. */
unsigned transport_local_port(int transport_id);

/* Sets the host name every TLS transport's server must prove (the
 * exchange's domain, or an IP literal). */
stack_status transport_set_expected_host_all(const char *host);

/* Why the last TLS handshake failed (certificate verification or an alert),
 * empty when no handshake failed since the last transport_tls_failure_clear. */
std::string transport_tls_failure();

/* Forgets the failures remembered so far. A request that may open a
 * connection calls it as it goes out, so that its own failure of another kind
 * (a refused connection, say) is not reported with an older handshake's text. */
void transport_tls_failure_clear();

/* Closes every connection now: libre's transports are flushed (which closes
 * their connections without failing anything in flight) and added again on
 * the same local addresses. Never call it from a handler running on one of
 * the connections. Returns 0 or an errno value. */
int transport_reset_connections();

/* Moves every transport to the local address that reaches peer (the
 * exchange), closing their connections, when they are bound elsewhere; the
 * next request then goes out from there and the Contact names it. Does
 * nothing when a bind address was set. Never call it from a handler running
 * on one of the connections. Returns 0 or an errno value. */
int transport_bind_toward(const struct sa &peer);

/* True when at least one transport exists. */
bool transport_any();

/* Releases every transport (stack_destroy). */
void transport_destroy_all();

} // namespace zorv

#endif
