/* Accounts and registration against the test exchange (kamailio over TLS on
 * 127.0.0.1, started from tests/env for this suite and always stopped):
 * registration, unregistration, removal, wrong credentials, the exchange's
 * refusing users, time-out, TLS failures and refused connections, transport
 * shutdown, network change, refresh, and the password kept out of the log. */
#include "exchange.h"
#include "helpers.h"
#include "sip/registration.h"
#include "sip/transport.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace zorv_test;

namespace {

// One reg_state2 callback: the account, the status code, the reason (empty when none was given)
// and the granted expiration.
struct Outcome {
    int acc;
    int code;
    std::string reason;
    unsigned expiration;
};

// Appended only by on_reg_state2 and cleared in SetUp and between cases. Tests read it after
// running the event loop, and its size shows how many outcomes were reported.
std::vector<Outcome> g_outcomes;

void on_reg_state2(int acc_id, const stack_reg_info *info) {
    // A null reason is stored as an empty string, so tests can compare and search it without a
    // null check.
    g_outcomes.push_back({acc_id, info->code, info->reason ? info->reason : "", info->expiration});
}

// Created and started once for the whole suite, and stopped and deleted after the last test.
Exchange *g_exchange = nullptr;

/* The Contact bindings of a user in the location table, with the source
 * port of the connection each was registered over. */
std::vector<std::string> received_of(const std::string &dump, const std::string &user) {
    std::vector<std::string> out;
    // Matching "AoR: " plus the user plus a newline keeps user 1001 from also matching a user such
    // as 10011. The block runs to the next "AoR: " or to the end of the dump. If the user is
    // absent, the result is empty, meaning no binding.
    size_t aor = dump.find("AoR: " + user + "\n");
    if (aor == std::string::npos)
        return out;
    // Starting at aor + 5 skips this block's own "AoR: " so the search finds the next user's
    // block.
    size_t end = dump.find("AoR: ", aor + 5);
    std::string block = dump.substr(aor, end == std::string::npos ? std::string::npos : end - aor);
    std::regex re("Received: ([^\\n]+)");
    for (std::sregex_iterator it(block.begin(), block.end(), re), e; it != e; ++it)
        out.push_back((*it)[1]);
    return out;
}

class Registration : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_exchange = new Exchange();
        g_exchange->start();
    }
    static void TearDownTestSuite() {
        g_exchange->stop();
        delete g_exchange;
        g_exchange = nullptr;
    }

    void SetUp() override {
        /* Never skipped: without an exchange every test here fails. */
        ASSERT_TRUE(g_exchange && !g_exchange->get("EXCHANGE_DOMAIN").empty())
            << "the test exchange did not start (tests/env/exchange.sh)";
        domain_ = g_exchange->get("EXCHANGE_DOMAIN");
        ca_ = read_file(g_exchange->get("CA_FILE"));
        ASSERT_FALSE(ca_.empty());
        g_outcomes.clear();
        LogCapture::clear();
        zorv::transport_set_bind_address("127.0.0.1");
    }
    // Destroy comes first, so any standing registration is dropped while the log is still
    // captured. The bind address and the transaction timeout override (0) are then reset for the
    // next test, and the password check runs over every line kept.
    void TearDown() override {
        stack_destroy();
        zorv::transport_set_bind_address(nullptr);
        zorv::reg_set_transaction_timeout_ms(0);
        check_no_password_logged();
        /* ZORV_TEST_SHOW_LOG=1 shows what the stack logged, for debugging. */
        if (getenv("ZORV_TEST_SHOW_LOG"))
            for (const std::string &l : lines())
                fputs(l.c_str(), stdout);
        LogCapture::clear();
    }

    /* The stack of these tests: see start_registering_stack. */
    void start(const std::string &bundle, unsigned proto = 0) {
        ASSERT_TRUE(start_registering_stack(on_reg_state2, bundle, proto));
    }

    /* The engine's account, for `user` at the exchange's domain on `port`. */
    int add(const std::string &user, const std::string &password, int port = 0,
            unsigned reg_timeout = 300, unsigned first_retry = 5) {
        if (port == 0)
            port = g_exchange->port("EXCHANGE_TLS_PORT");
        id_ = "sip:" + user + "@" + domain_;
        reg_uri_ = "sip:" + domain_ + ":" + std::to_string(port) + ";transport=tls";
        proxy_ = reg_uri_ + ";lr";
        // The strings live in fixture members because cfg only holds their c_str pointers. This
        // keeps those pointers valid after this function returns.
        user_ = user;
        password_ = password;
        stack_acc_config cfg;
        stack_acc_config_default(&cfg);
        cfg.id = id_.c_str();
        cfg.reg_uri = reg_uri_.c_str();
        cfg.proxy_cnt = 1;
        cfg.proxy[0] = proxy_.c_str();
        cfg.reg_timeout = reg_timeout;
        cfg.reg_retry_interval = 30;
        cfg.reg_first_retry_interval = first_retry;
        cfg.cred_count = 1;
        cfg.cred_info[0].realm = "*";
        cfg.cred_info[0].scheme = "digest";
        cfg.cred_info[0].username = user_.c_str();
        cfg.cred_info[0].data_type = STACK_CRED_DATA_PLAIN_PASSWD;
        cfg.cred_info[0].data = password_.c_str();
        cfg.use_srtp = STACK_SRTP_MANDATORY;
        cfg.srtp_secure_signaling = 1;
        int acc = -1;
        // EXPECT rather than ASSERT, since this function returns a value. On failure it returns
        // -1, which each caller rejects with ASSERT_GE(acc, 0).
        EXPECT_EQ(stack_acc_add(&cfg, 1, &acc), STACK_SUCCESS);
        return acc;
    }

    /* Runs the loop until `n` outcomes arrived or `ms` passed. */
    static bool wait_outcomes(size_t n, int ms) {
        return wait([&] { return g_outcomes.size() >= n; }, ms);
    }
    // Runs the loop in 50 ms slices until done holds or ms have passed, then checks done once more
    // for the result. Passing a check that never holds just runs the loop for the full ms.
    static bool wait(const std::function<bool()> &done, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end)
            stack_handle_events(50);
        return done();
    }

    /* Every captured log line so far (kept for the password check). */
    std::vector<std::string> &lines() {
        for (auto &l : LogCapture::take())
            all_lines_.push_back(l.second);
        return all_lines_;
    }
    // Traced REGISTER requests: lines with a "TX " header naming a REGISTER request.
    std::vector<std::string> sent_registers() {
        std::vector<std::string> out;
        for (const std::string &l : lines())
            if (l.find("TX ") != std::string::npos &&
                l.find("Request msg REGISTER/cseq=") != std::string::npos)
                out.push_back(l);
        return out;
    }
    bool logged(const std::string &text) {
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Runs from TearDown over every line kept. A test that never set a password skips the check.
    void check_no_password_logged() {
        if (password_.empty())
            return;
        for (const std::string &l : lines())
            EXPECT_EQ(l.find(password_), std::string::npos) << "password in log line: " << l;
    }

    std::string domain_, ca_, id_, reg_uri_, proxy_, user_, password_;
    std::vector<std::string> all_lines_;
};

// The leading newline in the pattern anchors the name at the start of a header line. The value
// runs up to CR or LF, and an absent header gives an empty string.
std::string header_of(const std::string &msg, const std::string &name) {
    std::regex re("\\n" + name + ": ([^\\r\\n]+)");
    std::smatch m;
    return std::regex_search(msg, m, re) ? std::string(m[1]) : std::string();
}

TEST_F(Registration, RegistersUnregistersAndRemovesTheAccount) {
    start(ca_);
    int acc = add("1001", g_exchange->get("EXCHANGE_PASSWORD_1001"));
    ASSERT_GE(acc, 0);
    /* The first REGISTER is on its way when stack_acc_add returns (it is
     * traced once its TLS connection stands). */
    EXPECT_TRUE(logged(": REGISTER cseq "));

    ASSERT_TRUE(wait_outcomes(1, 10000));
    EXPECT_EQ(g_outcomes[0].acc, acc);
    EXPECT_EQ(g_outcomes[0].code, 200);
    EXPECT_EQ(g_outcomes[0].reason, "OK");
    // 300 is add's default reg_timeout. A binding from one connection must now be listed.
    EXPECT_EQ(g_outcomes[0].expiration, 300u);
    EXPECT_EQ(received_of(g_exchange->ul_dump(), "1001").size(), 1u);

    // Registration 0 unregisters: a 200 with expiration 0, and the binding is gone. Registration 1
    // then restores both.
    ASSERT_EQ(stack_acc_set_registration(acc, 0), STACK_SUCCESS);
    ASSERT_TRUE(wait_outcomes(2, 10000));
    EXPECT_EQ(g_outcomes[1].code, 200);
    EXPECT_EQ(g_outcomes[1].expiration, 0u);
    EXPECT_TRUE(received_of(g_exchange->ul_dump(), "1001").empty());

    ASSERT_EQ(stack_acc_set_registration(acc, 1), STACK_SUCCESS);
    ASSERT_TRUE(wait_outcomes(3, 10000));
    EXPECT_EQ(g_outcomes[2].code, 200);
    EXPECT_EQ(g_outcomes[2].expiration, 300u);
    EXPECT_EQ(received_of(g_exchange->ul_dump(), "1001").size(), 1u);

    /* Removal unregisters and reports nothing. */
    ASSERT_EQ(stack_acc_del(acc), STACK_SUCCESS);
    EXPECT_TRUE(wait([] { return received_of(g_exchange->ul_dump(), "1001").empty(); }, 5000));
    wait([] { return false; }, 500);
    EXPECT_EQ(g_outcomes.size(), 3u);
    EXPECT_EQ(stack_acc_set_registration(acc, 1), STACK_ENOTFOUND);

    /* All on one Call-ID with increasing CSeq; logged in the agreed form. */
    std::vector<std::string> regs = sent_registers();
    // At least four REGISTERs: register, unregister, register again, and the one sent on removal,
    // plus any resent after a digest challenge.
    ASSERT_GE(regs.size(), 4u);
    std::string call_id = header_of(regs[0], "Call-ID");
    EXPECT_FALSE(call_id.empty());
    long last = -1;
    // The traced header names the byte count, the label with its CSeq, a lowercase token in
    // parentheses, and the TLS destination. CSeq must strictly increase, and the Call-ID and Route
    // must stay the same.
    std::regex head("TX [0-9]+ bytes Request msg REGISTER/cseq=([0-9]+) \\([a-z0-9]+\\) to TLS "
                    "127\\.0\\.0\\.1:[0-9]+:\\n");
    for (const std::string &r : regs) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r, m, head)) << r;
        long cseq = std::stol(m[1]);
        EXPECT_GT(cseq, last);
        last = cseq;
        EXPECT_EQ(header_of(r, "Call-ID"), call_id);
        EXPECT_NE(r.find("--end msg--"), std::string::npos);
        EXPECT_NE(r.find("Route: <" + proxy_ + ">"), std::string::npos);
    }
    EXPECT_TRUE(logged("RX ") && logged("Response msg 200/REGISTER/cseq="));
    /* The digest answer is in the log, the password is not (TearDown). */
    EXPECT_TRUE(logged("Authorization: Digest username=\"1001\""));
}

TEST_F(Registration, WrongPasswordIsReportedOnceWithoutABurst) {
    start(ca_);
    int acc = add("1002", "not-the-password-1002");
    ASSERT_GE(acc, 0);
    // A wrong password gives one 401 or 407. In the next 1.5 s no further outcome may follow, and
    // at most four REGISTERs may go out in all.
    ASSERT_TRUE(wait_outcomes(1, 10000));
    wait([] { return false; }, 1500); /* nothing else may follow */
    ASSERT_EQ(g_outcomes.size(), 1u);
    EXPECT_TRUE(g_outcomes[0].code == 401 || g_outcomes[0].code == 407) << g_outcomes[0].code;
    EXPECT_FALSE(g_outcomes[0].reason.empty());
    EXPECT_EQ(g_outcomes[0].expiration, 300u);
    EXPECT_LE(sent_registers().size(), 4u);
    EXPECT_TRUE(received_of(g_exchange->ul_dump(), "1002").empty());
}

struct RefusalCase {
    const char *key; /* env key of the user */
    int code;
    // Whether a "next attempt in" line is expected after this refusal.
    bool retried; /* the layer's own retry rule applies */
};

TEST_F(Registration, RefusalsAreReportedAndRetriedOnlyWhereTheRulesSay) {
    const RefusalCase cases[] = {
        {"EXCHANGE_USER_403", 403, false}, {"EXCHANGE_USER_404", 404, false},
        {"EXCHANGE_USER_402", 402, false}, {"EXCHANGE_USER_503", 503, true},
        {"EXCHANGE_USER_408", 408, true},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.key);
        g_outcomes.clear();
        lines().clear();
        start(ca_);
        /* A long first retry keeps the retry out of this test's time. */
        int acc = add(g_exchange->get(c.key), "whatever", 0, 300, 300);
        ASSERT_GE(acc, 0);
        ASSERT_TRUE(wait_outcomes(1, 10000));
        EXPECT_EQ(g_outcomes[0].code, c.code);
        EXPECT_FALSE(g_outcomes[0].reason.empty());
        EXPECT_EQ(g_outcomes[0].expiration, 300u);
        EXPECT_EQ(logged("next attempt in"), c.retried);
        EXPECT_EQ(sent_registers().size(), 1u);
        // The stack must be destroyed before the next case, because a second create on a live
        // stack is refused.
        stack_destroy();
    }
}

TEST_F(Registration, SilenceTimesOutWith408AndClosesTheConnection) {
    /* 32 s is the real wait; this test shortens it. */
    zorv::reg_set_transaction_timeout_ms(1500);
    start(ca_);
    int acc = add(g_exchange->get("EXCHANGE_USER_NOANSWER"), "whatever", 0, 300, 300);
    ASSERT_GE(acc, 0);
    ASSERT_TRUE(wait_outcomes(1, 10000));
    EXPECT_EQ(g_outcomes[0].code, 408);
    EXPECT_EQ(g_outcomes[0].reason, "Request Timeout");
    EXPECT_EQ(g_outcomes[0].expiration, 300u);
    EXPECT_TRUE(logged("TLS transport 0 restarted"));
    EXPECT_TRUE(logged("next attempt in"));
}

struct TlsCase {
    const char *name;
    const char *port_key;
    bool with_bundle;
    const char *reason_part;
};

TEST_F(Registration, TlsFailuresGive503NamingTheFailure) {
    const TlsCase cases[] = {
        {"server certificate from another CA", "FOREIGN_PORT", true, "certificate verify failed"},
        {"wrong host name", "WRONGHOST_PORT", true, "hostname mismatch"},
        {"no bundle", "EXCHANGE_TLS_PORT", false, "certificate verify failed"},
        {"TLS 1.1 server", "TLS11_PORT", true, "protocol version"},
        {"TLS 1.2 server with only a CBC suite", "WEAKCIPHER_PORT", true, "handshake failure"},
    };
    for (const TlsCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_outcomes.clear();
        // An empty bundle means no CA at all, so even the exchange's own port fails verification.
        start(c.with_bundle ? ca_ : std::string());
        int port = g_exchange->port(c.port_key);
        ASSERT_NE(port, 0) << c.port_key << " missing from the environment";
        int acc = add("1003", g_exchange->get("EXCHANGE_PASSWORD_1003"), port, 300, 300);
        ASSERT_GE(acc, 0);
        ASSERT_TRUE(wait_outcomes(1, 10000));
        EXPECT_EQ(g_outcomes[0].code, 503);
        EXPECT_NE(g_outcomes[0].reason.find(c.reason_part), std::string::npos)
            << g_outcomes[0].reason;
        EXPECT_EQ(g_outcomes[0].expiration, 300u);
        stack_destroy();
    }
}

struct VersionCase {
    unsigned proto;
    const char *negotiated; /* as the handshake line names it */
};

TEST_F(Registration, TheExchangeRegistersOverTls12AndTls13) {
    const VersionCase cases[] = {
        {STACK_TLS_PROTO_TLS1_2, "handshake done: TLSv1.2, ECDHE-ECDSA-AES"},
        {STACK_TLS_PROTO_TLS1_3, "handshake done: TLSv1.3, TLS_"},
        {0, "handshake done: TLSv1.3, TLS_"},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.proto);
        g_outcomes.clear();
        // Only handshake lines logged after this index count, so earlier cases cannot satisfy this
        // one. Proto 0, the default, is expected to negotiate TLS 1.3.
        size_t before = lines().size();
        start(ca_, c.proto);
        add("1004", g_exchange->get("EXCHANGE_PASSWORD_1004"));
        ASSERT_TRUE(wait_outcomes(1, 10000));
        EXPECT_EQ(g_outcomes[0].code, 200);
        size_t handshakes = 0;
        for (size_t i = before; i < lines().size(); ++i)
            handshakes += lines()[i].find(c.negotiated) != std::string::npos;
        EXPECT_GE(handshakes, 1u);
        stack_destroy();
    }
}

TEST_F(Registration, TransportShutdownMakesTheNextRegisterUseANewConnection) {
    start(ca_);
    int acc = add("1004", g_exchange->get("EXCHANGE_PASSWORD_1004"));
    ASSERT_TRUE(wait_outcomes(1, 10000));
    ASSERT_EQ(g_outcomes[0].code, 200);
    std::vector<std::string> before = received_of(g_exchange->ul_dump(), "1004");
    ASSERT_EQ(before.size(), 1u);

    /* Our own closing of the standing registration's connection is no
     * outcome: the next one is the new REGISTER's. */
    ASSERT_EQ(stack_transports_shutdown(), STACK_SUCCESS);
    ASSERT_EQ(stack_acc_set_registration(acc, 1), STACK_SUCCESS);
    ASSERT_TRUE(wait_outcomes(2, 10000));
    EXPECT_EQ(g_outcomes[1].code, 200) << g_outcomes[1].reason;
    EXPECT_EQ(g_outcomes[1].expiration, 300u);
    std::vector<std::string> after = received_of(g_exchange->ul_dump(), "1004");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]) << "the same connection was used again";

    /* A network change: connections closed, registered again at once,
     * without an unregistration first. */
    size_t n = g_outcomes.size();
    // The network change must register again over a new connection. No REGISTER sent in the test
    // may carry "Expires: 0", so no unregistration precedes it.
    ASSERT_EQ(stack_handle_ip_change(), STACK_SUCCESS);
    ASSERT_TRUE(wait_outcomes(n + 1, 10000));
    EXPECT_EQ(g_outcomes[n].code, 200);
    EXPECT_EQ(g_outcomes[n].expiration, 300u);
    std::vector<std::string> moved = received_of(g_exchange->ul_dump(), "1004");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0], after[0]);
    for (const std::string &r : sent_registers())
        EXPECT_EQ(r.find("Expires: 0"), std::string::npos);
}

TEST_F(Registration, TransportShutdownFailsOnlyARegisterInFlight) {
    start(ca_);
    int acc = add(g_exchange->get("EXCHANGE_USER_NOANSWER"), "whatever", 0, 300, 300);
    ASSERT_GE(acc, 0);
    /* The REGISTER has gone out over its connection; no answer will come. */
    ASSERT_TRUE(wait([&] { return !sent_registers().empty(); }, 10000));
    // The silent user's REGISTER is pending, so closing its connection must fail it at once: a 503
    // "Connection closed", with a retry scheduled.
    ASSERT_EQ(stack_transports_shutdown(), STACK_SUCCESS);
    ASSERT_TRUE(wait_outcomes(1, 10000));
    EXPECT_EQ(g_outcomes[0].code, 503);
    EXPECT_EQ(g_outcomes[0].reason, "Connection closed");
    EXPECT_EQ(g_outcomes[0].expiration, 300u);
    EXPECT_TRUE(logged("next attempt in"));
}

TEST_F(Registration, TransportShutdownAloneRenewsAStandingRegistrationQuietly) {
    start(ca_);
    /* A first retry of 1 s: the renewal comes within 11 s (random spread). */
    int acc = add("1002", g_exchange->get("EXCHANGE_PASSWORD_1002"), 0, 300, 1);
    ASSERT_GE(acc, 0);
    ASSERT_TRUE(wait_outcomes(1, 10000));
    ASSERT_EQ(g_outcomes[0].code, 200);
    std::vector<std::string> before = received_of(g_exchange->ul_dump(), "1002");
    ASSERT_EQ(before.size(), 1u);

    ASSERT_EQ(stack_transports_shutdown(), STACK_SUCCESS);
    ASSERT_TRUE(wait_outcomes(2, 20000));
    EXPECT_EQ(g_outcomes[1].code, 200) << g_outcomes[1].reason;
    EXPECT_EQ(g_outcomes[1].expiration, 300u);
    std::vector<std::string> after = received_of(g_exchange->ul_dump(), "1002");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]) << "the same connection was used again";
}

TEST_F(Registration, EachFailureReportsItsOwnCause) {
    LoopbackPort closed(false);
    // The port of `closed` is expected to refuse connections, which yields a reason containing
    // "refused".
    ASSERT_NE(closed.port(), 0);
    struct Step {
        const char *name;
        int port;
        const char *reason_part;
    };
    /* Handshake failures and refused connections, one after another on the
     * same transport: no reason may carry an earlier attempt's text. */
    const Step steps[] = {
        {"server certificate from another CA", g_exchange->port("FOREIGN_PORT"),
         "certificate verify failed"},
        {"closed port", closed.port(), "refused"},
        {"wrong host name", g_exchange->port("WRONGHOST_PORT"), "hostname mismatch"},
        {"closed port again", closed.port(), "refused"},
    };
    start(ca_);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_NE(step.port, 0);
        g_outcomes.clear();
        int acc = add("1003", g_exchange->get("EXCHANGE_PASSWORD_1003"), step.port, 300, 300);
        ASSERT_GE(acc, 0);
        ASSERT_TRUE(wait_outcomes(1, 10000));
        EXPECT_EQ(g_outcomes[0].code, 503);
        const std::string &reason = g_outcomes[0].reason;
        EXPECT_NE(reason.find(step.reason_part), std::string::npos) << reason;
        // A refused connection's reason must not carry the TLS text of the earlier handshake
        // failure on the same stack.
        if (std::string(step.reason_part) == "refused") {
            EXPECT_EQ(reason.find("TLS"), std::string::npos) << reason;
        }
        // The account is removed after each step, while the stack and its transport stay. Later
        // steps thus start from whatever state earlier failures left.
        EXPECT_EQ(stack_acc_del(acc), STACK_SUCCESS);
    }
}

TEST_F(Registration, TheLoopReturnsOnceTheOutcomeIsReported) {
    start(ca_);
    int acc = add("1009", g_exchange->get("EXCHANGE_PASSWORD_1009"));
    ASSERT_GE(acc, 0);
    /* Each call may wait two minutes but must return soon after the stack
     * handled something for us: the challenge, then the outcome. A loop that
     * slept out its time would take minutes here. */
    auto start_time = std::chrono::steady_clock::now();
    int calls = 0;
    int events = 0;
    // Up to 20 calls, each allowed 120 s. The outcome must arrive in under 60 s in total, so each
    // call has to return soon after handling an event rather than sleep out its time.
    while (g_outcomes.empty() && calls < 20) {
        int n = stack_handle_events(120000);
        ASSERT_GE(n, 0);
        events += n;
        ++calls;
    }
    ASSERT_EQ(g_outcomes.size(), 1u);
    EXPECT_EQ(g_outcomes[0].code, 200);
    EXPECT_GE(events, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(60));
    EXPECT_EQ(stack_acc_del(acc), STACK_SUCCESS);
}

TEST_F(Registration, RefreshesBeforeExpiry) {
    start(ca_);
    /* 10 s is the shortest grant the exchange allows. */
    int acc = add("1005", g_exchange->get("EXCHANGE_PASSWORD_1005"), 0, 10);
    ASSERT_GE(acc, 0);
    ASSERT_TRUE(wait_outcomes(1, 10000));
    EXPECT_EQ(g_outcomes[0].code, 200);
    EXPECT_EQ(g_outcomes[0].expiration, 10u);
    ASSERT_TRUE(wait_outcomes(2, 20000));
    EXPECT_EQ(g_outcomes[1].code, 200);
    EXPECT_EQ(g_outcomes[1].expiration, 10u);
    /* The binding never lapsed. */
    EXPECT_EQ(received_of(g_exchange->ul_dump(), "1005").size(), 1u);
    EXPECT_TRUE(logged("refreshing the registration"));
}

TEST_F(Registration, DestroyingTheStackUnregisters) {
    start(ca_);
    add("1001", g_exchange->get("EXCHANGE_PASSWORD_1001"));
    ASSERT_TRUE(wait_outcomes(1, 10000));
    ASSERT_EQ(g_outcomes[0].code, 200);
    ASSERT_EQ(received_of(g_exchange->ul_dump(), "1001").size(), 1u);
    // Destroy alone must remove the binding by the time it returns. It must do so without
    // reporting any further outcome.
    stack_destroy();
    EXPECT_EQ(g_outcomes.size(), 1u);
    EXPECT_TRUE(received_of(g_exchange->ul_dump(), "1001").empty());
}

} // namespace
