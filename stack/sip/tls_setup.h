/* TLS set-up on the OpenSSL context of a libre TLS object: protocol versions,
 * the trust store read from memory, peer verification, SNI and the expected
 * host name. libre verifies nothing by itself; all of it is done here. */
#ifndef ZORV_STACK_TLS_SETUP_H
#define ZORV_STACK_TLS_SETUP_H

#include "stack.h"

#include <cstddef>
#include <string>

struct ssl_ctx_st;
struct tls;

namespace zorv {

/* What a context verifies against; lives as long as the context. */
struct TlsPolicy {
    unsigned proto = 0; /* STACK_TLS_PROTO_ bits, 0 for both */
    bool verify_server = false;
    std::string ca_pem;        /* copy of the caller's bundle */
    std::string expected_host; /* the exchange's domain; empty until known */
    int ca_count = 0;          /* certificates read from ca_pem */
    /* What made the last client handshake on this context fail (a
     * verification error or an alert), empty while none failed. Cleared
     * when a handshake starts. */
    std::string last_failure;
};

/* Configures ctx from policy (which must outlive ctx). A bundle without any
 * readable certificate is not an error: nothing is trusted then, so every
 * verified connection fails. STACK_ENOTSUP for protocol bits without TLS 1.2
 * or 1.3, STACK_ETLS when OpenSSL refuses the settings. */
stack_status tls_setup_context(struct ssl_ctx_st *ctx, TlsPolicy &policy);

/* Sets the host name the server certificate must carry (an IP literal checks
 * the certificate's IP address entries instead), also used as SNI. */
stack_status tls_setup_expected_host(struct ssl_ctx_st *ctx, TlsPolicy &policy, const char *host);

/* The expected host of a TLS transport, for the account that uses it. */
stack_status tls_set_expected_host(int transport_id, const char *host);

} // namespace zorv

#endif
