/* TLS set-up of a context: see tls_setup.h. */
#include "sip/tls_setup.h"

#include "log.h"
#include "sip/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>

namespace zorv {
namespace {

constexpr const char *kSender = "tls";
constexpr int kVerifyDepth = 9;
/* The suites offered and accepted for TLS 1.2: forward-secret key exchange
 * (ECDHE) with an AEAD cipher (AES-GCM, ChaCha20-Poly1305), for ECDSA and
 * RSA certificates. No static RSA key exchange, no CBC. TLS 1.3 has its own
 * list, all of that kind, and keeps OpenSSL's defaults. */
constexpr const char *kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int policy_index() {
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool is_ip_literal(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

TlsPolicy *policy_of(const SSL *ssl) {
    SSL_CTX *ctx = SSL_get_SSL_CTX(ssl);
    return ctx ? static_cast<TlsPolicy *>(SSL_CTX_get_ex_data(ctx, policy_index())) : nullptr;
}

/* Keeps the first reason of a failing handshake: the verification error
 * comes before the alert it causes. */
void note_failure(TlsPolicy *policy, const std::string &text) {
    if (policy && policy->last_failure.empty())
        policy->last_failure = text;
}

/* Records why a certificate was refused; the result stays OpenSSL's. */
int verify_callback(int ok, X509_STORE_CTX *store) {
    if (ok)
        return ok;
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) {
        int err = X509_STORE_CTX_get_error(store);
        note_failure(policy_of(ssl), std::string("certificate verify failed: ") +
                                         X509_verify_cert_error_string(err));
    }
    return ok;
}

/* libre sends no server name: add it as the client handshake starts. Also
 * notes alerts, which say why a handshake without a verification error
 * failed (e.g. a server that speaks only an old protocol version). */
void info_callback(const SSL *ssl, int where, int ret) {
    if (SSL_is_server(const_cast<SSL *>(ssl)))
        return;
    TlsPolicy *policy = policy_of(ssl);
    if (where & SSL_CB_ALERT) {
        const char *dir = (where & SSL_CB_READ) ? "received" : "sent";
        if (SSL_alert_type_string(ret)[0] == 'F')
            note_failure(policy,
                         std::string("TLS alert ") + dir + ": " + SSL_alert_desc_string_long(ret));
        return;
    }
    if (where & SSL_CB_HANDSHAKE_DONE) {
        stack_log(5, kSender, "handshake done: %s, %s", SSL_get_version(ssl),
                  SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
        return;
    }
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    if (policy && !SSL_is_init_finished(const_cast<SSL *>(ssl)))
        policy->last_failure.clear();
    if (!policy || policy->expected_host.empty() || is_ip_literal(policy->expected_host))
        return;
    if (SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        return;
    SSL_set_tlsext_host_name(const_cast<SSL *>(ssl), policy->expected_host.c_str());
}

/* Reads every certificate of the PEM bundle into a fresh store. Returns the
 * number read; 0 for a bundle with none (or one OpenSSL cannot parse). */
int load_bundle(X509_STORE *store, const std::string &pem) {
    if (pem.empty())
        return 0;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return 0;
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int count = 0;
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO *info = sk_X509_INFO_value(infos, i);
            if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1)
                ++count;
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();
    return count;
}

} // namespace

stack_status tls_setup_context(SSL_CTX *ctx, TlsPolicy &policy) {
    if (!ctx)
        return STACK_EINVAL;
    const unsigned known = STACK_TLS_PROTO_TLS1_2 | STACK_TLS_PROTO_TLS1_3;
    unsigned proto = policy.proto == 0 ? known : policy.proto;
    if (!(proto & known))
        return STACK_ENOTSUP;
    int min = (proto & STACK_TLS_PROTO_TLS1_2) ? TLS1_2_VERSION : TLS1_3_VERSION;
    int max = (proto & STACK_TLS_PROTO_TLS1_3) ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx, min) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        ERR_clear_error();
        return STACK_ETLS;
    }

    /* Trust only the given bundle: a new, empty store, never the system's. */
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return STACK_ENOMEM;
    policy.ca_count = load_bundle(store, policy.ca_pem);
    SSL_CTX_set_cert_store(ctx, store);
    if (policy.ca_count == 0 && !policy.ca_pem.empty())
        stack_log(2, kSender, "CA bundle of %zu bytes holds no certificate: nothing is trusted",
                  policy.ca_pem.size());

    SSL_CTX_set_verify(ctx, policy.verify_server ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       verify_callback);
    SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
    if (SSL_CTX_set_ex_data(ctx, policy_index(), &policy) != 1)
        return STACK_ETLS;
    SSL_CTX_set_info_callback(ctx, info_callback);
    stack_log(5, kSender, "context: TLS %s-%s, verify %s, %d CA certificate(s)",
              min == TLS1_2_VERSION ? "1.2" : "1.3", max == TLS1_2_VERSION ? "1.2" : "1.3",
              policy.verify_server ? "on" : "off", policy.ca_count);
    return STACK_SUCCESS;
}

stack_status tls_setup_expected_host(SSL_CTX *ctx, TlsPolicy &policy, const char *host) {
    if (!ctx || !host || !*host)
        return STACK_EINVAL;
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    std::string h(host);
    int ok;
    if (is_ip_literal(h)) {
        ok = X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1 &&
             X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, h.c_str(), 0) == 1;
    }
    if (!ok) {
        ERR_clear_error();
        return STACK_ETLS;
    }
    policy.expected_host = h;
    return STACK_SUCCESS;
}

} // namespace zorv
