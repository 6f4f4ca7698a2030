/* TLS transport creation and, on a transport's context, real handshakes
 * against openssl s_server on loopback: a certificate from the given CA
 * verifies; a foreign CA, a wrong host, no bundle, a TLS 1.1-only server and
 * a TLS 1.2 server with only weak cipher suites fail. Certificates are made
 * at test time. */
#include "helpers.h"
#include "sip/tls_setup.h"
#include "sip/transport.h"
#include "stack.h"

#include <re.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace zorv_test;

namespace {

/* CA, a server certificate it signs (exchange.test and 127.0.0.1), the same
 * with an RSA key, and a foreign CA, once for all tests. */
class Certs {
  public:
    // A function-local static, so the certificates are made once, on first use, and shared by
    // every test in the process.
    static Certs &get() {
        static Certs certs;
        return certs;
    }
    std::string dir() const { return tmp_.path(); }
    // Each call reads the file again from the temporary directory.
    std::string ca_pem() const { return read_file(dir() + "/ca.pem"); }
    std::string foreign_pem() const { return read_file(dir() + "/foreign.pem"); }
    // False when any step of the openssl chain failed. TlsTest::SetUp asserts on it.
    bool ok() const { return ok_; }

  private:
    // Makes two self-signed P-256 CAs, then a P-256 server certificate and an RSA-2048 one, both
    // signed by test-ca with a subjectAltName for exchange.test and 127.0.0.1. The steps are
    // joined by &&, so the first failure stops the chain and leaves ok_ false. -CAcreateserial
    // writes a serial file that the second signing reuses.
    Certs() {
        const std::string d = tmp_.path();
        std::string cmd =
            "cd '" + d +
            "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=test-ca -keyout ca.key -out ca.pem && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=foreign-ca -keyout foreign.key -out foreign.pem && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-subj /CN=exchange.test -keyout server.key -out server.csr && "
            "printf 'subjectAltName=DNS:exchange.test,IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile ext.cnf -out server.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=exchange.test -keyout rsa.key "
            "-out rsa.csr && "
            "openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile ext.cnf -out rsa.pem";
        // The subshell sends all openssl output to /dev/null; only its exit status is kept.
        ok_ = run("(" + cmd + ") >/dev/null 2>&1") == 0;
    }
    TempDir tmp_;
    bool ok_ = false;
};

// Binds port 0, which a{} leaves set, so the kernel picks a free loopback port. The socket is
// closed so that s_server can then take the port.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// True when a TCP connect to the loopback port succeeds. SServer uses it to wait until s_server
// listens.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/* openssl s_server on 127.0.0.1, reversing each line it gets; stopped by
 * the destructor. */
class SServer {
  public:
    // The child runs s_server through `exec`, so openssl replaces the shell and the destructor's
    // SIGTERM reaches openssl itself rather than sh.
    SServer(const std::string &dir, const std::string &extra) : port_(free_port()) {
        pid_ = fork();
        if (pid_ == 0) {
            std::string cmd =
                "exec openssl s_server -quiet -rev -accept 127.0.0.1:" + std::to_string(port_) +
                " -cert '" + dir + "/server.pem' -key '" + dir + "/server.key' " + extra +
                " >/dev/null 2>&1";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit keeps the child from running the parent's exit
            // handlers.
            _exit(127);
        }
        // Polls up to 200 times at 25 ms, about 5 s. It returns whether or not the port opened,
        // and callers check up().
        for (int i = 0; i < 200 && !port_open(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // pid_ stays -1 if fork failed, so nothing is signalled. waitpid reaps the child so it is not
    // left a zombie.
    ~SServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    bool up() const { return port_open(port_); }

  private:
    int port_;
    pid_t pid_ = -1;
};

/* One TLS connection through libre on the transport's context: sends a line
 * after connecting and waits for the reversed line or a close. */
struct Probe {
    // Set by either a matching echo or a close. It ends the event loop in handshake().
    bool done = false;
    bool echoed = false;
    // Stays 0 until closed() runs. After that it is nonzero even when libre reports err 0.
    int close_err = 0;
    struct tcp_conn *tc = nullptr;

    /* libre calls this once the TLS handshake is complete. */
    static void estab(void *arg) {
        auto *p = static_cast<Probe *>(arg);
        struct mbuf *mb = mbuf_alloc(16);
        if (!mb)
            return;
        // The newline ends the line, so s_server -rev sends it back reversed. pos is rewound
        // because the write advanced it to the end.
        mbuf_write_str(mb, "hello\n");
        mb->pos = 0;
        tcp_send(p->tc, mb);
        mem_deref(mb);
    }
    // Looks for the reversed "olleh" within one received chunk. Other data is ignored and leaves
    // `done` false.
    static void recv(struct mbuf *mb, void *arg) {
        auto *p = static_cast<Probe *>(arg);
        std::string got(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
        if (got.find("olleh") != std::string::npos) {
            p->echoed = true;
            p->done = true;
        }
    }
    static void closed(int err, void *arg) {
        auto *p = static_cast<Probe *>(arg);
        p->close_err = err ? err : -1;
        p->done = true;
    }
};

/* True when a handshake on the transport's context reached the server and
 * data came back. */
bool handshake(int transport_id, int port) {
    // Opens TCP, then layers TLS on that connection with the transport's own context, so the
    // handshake uses exactly the trust, protocol and cipher settings under test. probe.tc is set
    // before any event runs, so estab can send on it. The loop runs events up to 100 times at 50
    // ms, about 5 s. A close, a timeout or a failed setup returns false.
    struct sa peer;
    sa_set_str(&peer, "127.0.0.1", static_cast<uint16_t>(port));
    Probe probe;
    struct tcp_conn *tc = nullptr;
    struct tls_conn *sc = nullptr;
    if (tcp_connect(&tc, &peer, Probe::estab, Probe::recv, Probe::closed, &probe) != 0)
        return false;
    probe.tc = tc;
    if (tls_start_tcp(&sc, zorv::transport_tls(transport_id), tc, 0) != 0) {
        mem_deref(tc);
        return false;
    }
    for (int i = 0; i < 100 && !probe.done; ++i)
        stack_handle_events(50);
    // The TLS layer is released before the TCP connection it sits on.
    mem_deref(sc);
    mem_deref(tc);
    return probe.echoed;
}

class TlsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Certs::get().ok()) << "openssl could not make test certificates";
        zorv::transport_set_bind_address("127.0.0.1");
        ASSERT_TRUE(stack_.ok());
    }
    void TearDown() override { zorv::transport_set_bind_address(nullptr); }

    // Builds a TLS transport from defaults with the given trust bundle, verification flag and
    // protocol choice. An empty bundle is passed as a null buffer with length 0. On failure EXPECT
    // records it and -1 is returned, which callers catch with ASSERT_GE.
    int create(const std::string &ca, int verify = 1, unsigned proto = 0) {
        stack_transport_config cfg;
        stack_transport_config_default(&cfg);
        cfg.tls_setting.verify_server = verify;
        cfg.tls_setting.proto = proto;
        cfg.tls_setting.ca_buf = ca.empty() ? nullptr : ca.data();
        cfg.tls_setting.ca_len = ca.size();
        int id = -1;
        EXPECT_EQ(stack_transport_create_tls(&cfg, &id), STACK_SUCCESS);
        return id;
    }
    // Counts the objects in the SSL_CTX's X509 store, that is the certificates and CRLs loaded as
    // trust.
    static int trusted_count(int id) {
        SSL_CTX *ctx = tls_openssl_context(zorv::transport_tls(id));
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
    }

    ScopedStack stack_;
};

TEST_F(TlsTest, TransportTrustsExactlyTheGivenBundle) {
    std::string bundle = Certs::get().ca_pem() + Certs::get().foreign_pem();
    int id = create(bundle);
    ASSERT_GE(id, 0);
    // Two PEMs give exactly 2 store objects, so nothing beyond the given bundle was added to the
    // store.
    EXPECT_EQ(trusted_count(id), 2);
    // A nonzero local port shows the transport actually bound.
    EXPECT_NE(zorv::transport_local_port(id), 0u);
    SSL_CTX *ctx = tls_openssl_context(zorv::transport_tls(id));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
}

struct BundleCase {
    const char *name;
    std::string bundle;
};

// An empty bundle, non-PEM text, and PEM framing around an invalid body each still yield a
// transport, with an empty trust store.
TEST_F(TlsTest, NoBundleOrGarbageTrustsNothingButCreatesTheTransport) {
    const BundleCase cases[] = {
        {"none", ""},
        {"garbage", "this is not a certificate\n"},
        {"broken pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
    };
    for (const BundleCase &c : cases) {
        SCOPED_TRACE(c.name);
        int id = create(c.bundle);
        ASSERT_GE(id, 0);
        EXPECT_EQ(trusted_count(id), 0);
    }
}

TEST_F(TlsTest, BadSettingsAreRefused) {
    stack_transport_config cfg;
    stack_transport_config_default(&cfg);
    int id;
    EXPECT_EQ(stack_transport_create_tls(nullptr, &id), STACK_EINVAL);
    // The id is never written here, since each call is expected to fail.
    EXPECT_EQ(stack_transport_create_tls(&cfg, nullptr), STACK_EINVAL);
    cfg.tls_setting.proto = 8; /* TLS 1.1 alone */
    EXPECT_EQ(stack_transport_create_tls(&cfg, &id), STACK_ENOTSUP);
    cfg.tls_setting.proto = 0;
    // A length of 10 with the default buffer from stack_transport_config_default is refused.
    cfg.tls_setting.ca_len = 10;
    EXPECT_EQ(stack_transport_create_tls(&cfg, &id), STACK_EINVAL);
}

// A plain TEST without the fixture, so no ScopedStack exists and creation reports EINVALIDOP.
TEST(Tls, TransportNeedsAnInitializedStack) {
    stack_transport_config cfg;
    stack_transport_config_default(&cfg);
    int id;
    EXPECT_EQ(stack_transport_create_tls(&cfg, &id), STACK_EINVALIDOP);
}

// Makes s_server answer the name other.test with the same certificate and abort on any other name
// sent. Because the first operand is a literal followed by std::string, the expansion is a
// std::string.
#define SNI_ARGS                                                                                   \
    "-servername other.test -servername_fatal -cert2 '" + Certs::get().dir() +                     \
        "/server.pem' -key2 '" + Certs::get().dir() + "/server.key'"

// The trust bundle, expected host, s_server flags and client protocol choice for one handshake,
// with whether it should succeed.
struct HandshakeCase {
    const char *name;
    bool good_ca; /* the bundle holds the server's CA */
    bool with_bundle;
    const char *host; /* expected host */
    std::string server_args;
    // 0 leaves the transport's default range; STACK_TLS_PROTO_TLS1_2 restricts the client to TLS
    // 1.2.
    unsigned proto;
    bool succeeds;
};

TEST_F(TlsTest, HandshakeVerifiesAgainstTheBundleAndHost) {
    const HandshakeCase cases[] = {
        {"good", true, true, "exchange.test", "", 0, true},
        {"good over an IP literal", true, true, "127.0.0.1", "", 0, true},
        {"TLS 1.2 only client", true, true, "exchange.test", "-tls1_3", STACK_TLS_PROTO_TLS1_2,
         false},
        {"TLS 1.3 server", true, true, "exchange.test", "-tls1_3", 0, true},
        /* A server that refuses any name but other.test: a client without
         * SNI would get through, ours must be refused. */
        {"server name sent", true, true, "exchange.test", SNI_ARGS, 0, false},
        {"foreign CA", false, true, "exchange.test", "", 0, false},
        {"no bundle", false, false, "exchange.test", "", 0, false},
        {"wrong host", true, true, "other.test", "", 0, false},
        {"wrong IP", true, true, "127.0.0.2", "", 0, false},
        {"TLS 1.1 server", true, true, "exchange.test", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", 0,
         false},
    };
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // No bundle gives an empty string; otherwise the bundle is the test CA or the foreign CA.
        std::string bundle = !c.with_bundle ? std::string()
                             : c.good_ca    ? Certs::get().ca_pem()
                                            : Certs::get().foreign_pem();
        int id = create(bundle, 1, c.proto);
        ASSERT_GE(id, 0);
        ASSERT_EQ(zorv::tls_set_expected_host(id, c.host), STACK_SUCCESS);
        SServer server(Certs::get().dir(), c.server_args);
        ASSERT_TRUE(server.up());
        EXPECT_EQ(handshake(id, server.port()), c.succeeds);
        /* Start the next case on a fresh stack (the transport table is small). */
        stack_destroy();
        ASSERT_TRUE(start_stack());
    }
}

/* True when a client with OpenSSL's default settings and no verification
 * completes a handshake with the server: the server itself works. */
bool plain_handshake(int port) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (ctx && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    return ok;
}

// Every TLS 1.2 suite must use ECDHE and an AEAD cipher. The count 6 is three ciphers times ECDSA
// and RSA authentication. TLS 1.3 suites are counted apart and not checked.
TEST_F(TlsTest, Tls12OffersOnlyForwardSecretAeadSuites) {
    int id = create(Certs::get().ca_pem());
    ASSERT_GE(id, 0);
    SSL_CTX *ctx = tls_openssl_context(zorv::transport_tls(id));
    STACK_OF(SSL_CIPHER) *suites = SSL_CTX_get_ciphers(ctx);
    int tls12 = 0, tls13 = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(suites, i);
        SCOPED_TRACE(SSL_CIPHER_get_name(c));
        if (std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3") {
            ++tls13;
            continue;
        }
        ++tls12;
        EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe);
        EXPECT_TRUE(SSL_CIPHER_is_aead(c));
    }
    EXPECT_EQ(tls12, 6) << "ECDHE with AES-128-GCM, AES-256-GCM and ChaCha20, ECDSA and RSA";
    EXPECT_EQ(tls13, 3) << "the TLS 1.3 suites stay as OpenSSL has them";
}

// Points s_server at the RSA certificate and key. The trailing space separates it from the string
// literal that follows, which joins it at compile time.
#define RSA_CERT                                                                                   \
    "-cert '" + Certs::get().dir() + "/rsa.pem' -key '" + Certs::get().dir() + "/rsa.key' "

struct CipherCase {
    const char *name;
    std::string server_args;
    bool succeeds;
};

// Each server is pinned to TLS 1.2 and one suite. A failed handshake must leave a nonempty reason
// in transport_tls_failure().
TEST_F(TlsTest, ATls12ServerWithOnlyWeakSuitesIsRefused) {
    const CipherCase cases[] = {
        {"ECDHE-ECDSA with AES-GCM", "-cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA with ChaCha20", "-cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ECDHE-RSA with AES-GCM", RSA_CERT "-cipher ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE with CBC and SHA-1", "-cipher ECDHE-ECDSA-AES128-SHA", false},
        {"ECDHE with CBC and SHA-256", "-cipher ECDHE-ECDSA-AES128-SHA256", false},
        {"static RSA with AES-GCM", RSA_CERT "-cipher AES128-GCM-SHA256", false},
        {"static RSA with CBC and SHA-1", RSA_CERT "-cipher AES128-SHA", false},
        {"finite-field DHE with AES-GCM", RSA_CERT "-cipher DHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const CipherCase &c : cases) {
        SCOPED_TRACE(c.name);
        int id = create(Certs::get().ca_pem());
        ASSERT_GE(id, 0);
        ASSERT_EQ(zorv::tls_set_expected_host(id, "exchange.test"), STACK_SUCCESS);
        // "-tls1_2 " comes first so that every case runs with the server held to TLS 1.2.
        SServer server(Certs::get().dir(), "-tls1_2 " + c.server_args);
        ASSERT_TRUE(server.up());
        /* The server works: only the suite it insists on can fail ours. */
        ASSERT_TRUE(plain_handshake(server.port()));
        EXPECT_EQ(handshake(id, server.port()), c.succeeds);
        if (!c.succeeds) {
            EXPECT_NE(zorv::transport_tls_failure(), "");
        }
        stack_destroy();
        ASSERT_TRUE(start_stack());
    }
}

TEST_F(TlsTest, WithoutVerificationAForeignServerIsAccepted) {
    // Verification is off (0) and only the foreign CA is trusted. The server's certificate from
    // test-ca is still accepted, even though an expected host is set.
    int id = create(Certs::get().foreign_pem(), 0);
    ASSERT_EQ(zorv::tls_set_expected_host(id, "exchange.test"), STACK_SUCCESS);
    SServer server(Certs::get().dir(), "");
    EXPECT_TRUE(handshake(id, server.port()));
}

} // namespace
