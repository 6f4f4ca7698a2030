/* SIP transports: one TLS transport per stack_transport_create_tls, each with
 * its own TLS context (one context serves one expected host). */
#ifndef ZORV_STACK_TRANSPORT_H
#define ZORV_STACK_TRANSPORT_H

#include "stack.h"

#include <string>

struct tls;

namespace zorv {

/* The local address transports bind to: "0.0.0.0" unless set (tests use
 * "127.0.0.1"). Takes effect for transports created afterwards. */
void transport_set_bind_address(const char *addr);

/* libre's TLS object of a transport (its context carries the verification
 * settings); null for an unknown id. */
struct tls *transport_tls(int transport_id);

/* The local port the transport listens on; 0 for an unknown id. */
unsigned transport_local_port(int transport_id);

/* Releases every transport (stack_destroy). */
void transport_destroy_all();

} // namespace zorv

#endif
