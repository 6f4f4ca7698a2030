/* Accounts whose URIs the layer refuses: the engine's URIs built from a
 * domain or port that is not a host or port (empty, out of range, a colon
 * outside IPv6 brackets, characters that end the URI or a header). Such an
 * account is not added and nothing is sent; the status says which part is
 * wrong. Also the URI checks on their own, for what must keep working. */
#include "helpers.h"
#include "sip/sip_uri.h"
#include "sip/transport.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zorv_test;

namespace {

// Holds the code of each registration report; the refusal tests expect it to stay empty.
std::vector<int> g_outcomes;

void on_reg_state2(int, const stack_reg_info *info) {
    g_outcomes.push_back(info->code);
}

class AccountUris : public testing::Test {
  protected:
    // The stack binds to loopback and has a TLS transport with no CA bundle.
    void SetUp() override {
        g_outcomes.clear();
        LogCapture::clear();
        zorv::transport_set_bind_address("127.0.0.1");
        ASSERT_TRUE(start_registering_stack(on_reg_state2));
    }
    void TearDown() override {
        stack_destroy();
        zorv::transport_set_bind_address(nullptr);
        LogCapture::clear();
    }

    /* The account as the engine builds it from user, domain and port. */
    static stack_status add(const std::string &user, const std::string &domain, int port) {
        std::string id = "sip:" + user + "@" + domain;
        std::string reg = "sip:" + domain + ":" + std::to_string(port) + ";transport=tls";
        std::string proxy = reg + ";lr";
        stack_acc_config cfg;
        stack_acc_config_default(&cfg);
        cfg.id = id.c_str();
        cfg.reg_uri = reg.c_str();
        cfg.proxy_cnt = 1;
        cfg.proxy[0] = proxy.c_str();
        cfg.cred_count = 1;
        cfg.cred_info[0] =
            stack_cred_info{"*", "digest", user.c_str(), STACK_CRED_DATA_PLAIN_PASSWD, "secret"};
        int acc = -1;
        return stack_acc_add(&cfg, 1, &acc);
    }

    /* Runs the stack's loop for a while and keeps the log lines. */
    std::vector<std::string> run_and_log(int ms) {
        // Runs the loop in 20 ms steps, then takes every captured line, dropping the levels; take
        // empties the capture, so the next call sees only newer lines. With ms 0 the loop does not
        // run.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            stack_handle_events(20);
        std::vector<std::string> out;
        for (auto &l : LogCapture::take())
            out.push_back(l.second);
        return out;
    }
};

struct RefusedCase {
    const char *name;
    std::string user, domain;
    int port;
    stack_status status;
};

TEST_F(AccountUris, BrokenDomainsPortsAndUsersAreRefusedAndNothingIsSent) {
    // The listening port is placed in the domain of one case, so a connection attempt to it would
    // show up in anyone_connected.
    LoopbackPort listener(true);
    const std::string listening = std::to_string(listener.port());
    const RefusedCase cases[] = {
        {"empty domain", "1001", "", 38999, STACK_EINVALIDHOST},
        {"port above 65535", "1001", "127.0.0.1", 70000, STACK_EINVALIDPORT},
        {"port 0", "1001", "127.0.0.1", 0, STACK_EINVALIDPORT},
        {"negative port", "1001", "127.0.0.1", -5061, STACK_EINVALIDPORT},
        {"IPv6 without brackets", "1001", "::1", 5061, STACK_EINVALIDHOST},
        {"a port in the domain", "1001", "127.0.0.1:" + listening, 5061, STACK_EINVALIDPORT},
        {"a number as the domain", "1001", "38999", 5061, STACK_EINVALIDHOST},
        {"a short IPv4 form", "1001", "127.1", 5061, STACK_EINVALIDHOST},
        {"an octal IPv4 form", "1001", "0177.0.0.1", 5061, STACK_EINVALIDHOST},
        {"a hexadecimal IPv4 form", "1001", "0x7f.1", 5061, STACK_EINVALIDHOST},
        {"IPv6 with a zone", "1001", "[fe80::1%lo]", 5061, STACK_EINVALIDHOST},
        {"unclosed bracket", "1001", "[::1", 5061, STACK_EINVALIDHOST},
        {"a name in brackets", "1001", "[pbx.test]", 5061, STACK_EINVALIDHOST},
        {"a transport parameter", "1001", "127.0.0.1;transport=udp", 5061, STACK_EINVALIDPARAM},
        {"a bare parameter", "1001", "127.0.0.1;lr", 5061, STACK_EINVALIDPARAM},
        {"a closing angle bracket", "1001", "127.0.0.1>", 5061, STACK_EINVALIDHOST},
        {"an opening angle bracket", "1001", "<127.0.0.1", 5061, STACK_EINVALIDHOST},
        {"a blank", "1001", "pbx test", 5061, STACK_EINVALIDHOST},
        {"an at sign", "1001", "evil@127.0.0.1", 5061, STACK_EINVALIDHOST},
        {"CR LF and a header", "1001", "127.0.0.1\r\nX-Evil: 1", 5061, STACK_EINVALIDHOST},
        {"quotes", "1001", "\"127.0.0.1\"", 5061, STACK_EINVALIDHOST},
        {"a question mark", "1001", "127.0.0.1?Route=x", 5061, STACK_EINVALIDURI},
        {"an empty user", "", "127.0.0.1", 5061, STACK_EINVALIDUSER},
        {"a blank in the user", "jan de vries", "127.0.0.1", 5061, STACK_EINVALIDUSER},
        {"an angle bracket in the user", "1001>", "127.0.0.1", 5061, STACK_EINVALIDUSER},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(add(c.user, c.domain, c.port), c.status);
        /* Not added: the first slot is still free. */
        EXPECT_EQ(stack_acc_set_registration(0, 1), STACK_ENOTFOUND);
        // After 60 ms of the loop, no registration is reported, no REGISTER is logged and no
        // connection reaches the listener.
        std::vector<std::string> lines = run_and_log(60);
        EXPECT_TRUE(g_outcomes.empty());
        for (const std::string &l : lines)
            EXPECT_EQ(l.find("REGISTER"), std::string::npos) << l;
        EXPECT_FALSE(listener.anyone_connected());
    }
}

TEST_F(AccountUris, TheRefusalNamesTheWrongPart) {
    const struct {
        stack_status status;
        const char *text;
    } cases[] = {
        {STACK_EINVALIDURI, "Invalid SIP URI"},
        {STACK_EINVALIDUSER, "Invalid user part in SIP URI"},
        {STACK_EINVALIDHOST,
         "Invalid host in SIP URI (not a host name, IPv4 address or [IPv6] address)"},
        {STACK_EINVALIDPORT, "Invalid port in SIP URI (not a number from 1 to 65535)"},
        {STACK_EINVALIDPARAM, "Invalid parameter in SIP URI"},
    };
    for (const auto &c : cases) {
        char text[120];
        // The 120-byte buffer holds the longest of these texts.
        EXPECT_STREQ(stack_strerror(c.status, text, sizeof text), c.text);
    }
    // Port 70000 is refused while the account is added, and run_and_log(0) only collects the log
    // lines written meanwhile.
    add("1001", "pbx.test", 70000);
    bool logged = false;
    for (const std::string &l : run_and_log(0))
        logged |= l.find("account not added, its registrar URI: Invalid port") != std::string::npos;
    EXPECT_TRUE(logged);
}

struct UriCase {
    const char *uri;
    stack_status status;
};

TEST(SipUri, BareUris) {
    const UriCase cases[] = {
        {"sip:pbx.test", STACK_SUCCESS},
        {"sip:1001@pbx.test", STACK_SUCCESS},
        {"SIP:pbx.test:5061;transport=tls;lr", STACK_SUCCESS},
        {"sips:pbx.test", STACK_SUCCESS},
        {"sip:PBX-1.Example.COM.:1", STACK_SUCCESS},
        {"sip:my_host.lan:65535", STACK_SUCCESS},
        {"sip:localhost:05061", STACK_SUCCESS},
        {"sip:127.0.0.1", STACK_SUCCESS},
        {"sip:[::1]:5061;transport=tls", STACK_SUCCESS},
        {"sip:[2001:db8::1]", STACK_SUCCESS},
        {"sip:jan%20de%20vries@pbx.test", STACK_SUCCESS},
        {"sip:+31201234567;phone-context=x@pbx.test", STACK_SUCCESS},
        {"sip:1001:secret@pbx.test", STACK_SUCCESS},
        {"sip:pbx.test;maddr=[::1];ttl=5", STACK_SUCCESS},
        {"", STACK_EINVALIDURI},
        {"tel:+31201234567", STACK_EINVALIDURI},
        {"sip:pbx.test?Subject=x", STACK_EINVALIDURI},
        {"sip:jan%2@pbx.test", STACK_EINVALIDUSER},
        {"sip:@pbx.test", STACK_EINVALIDUSER},
        {"sip:", STACK_EINVALIDHOST},
        {"sip:pbx..test", STACK_EINVALIDHOST},
        {"sip:pbx.123", STACK_EINVALIDHOST},
        {"sip:256.0.0.1", STACK_EINVALIDHOST},
        {"sip:[::1]x", STACK_EINVALIDHOST},
        {"sip:pbx.test:", STACK_EINVALIDPORT},
        {"sip:pbx.test:5061x", STACK_EINVALIDPORT},
        {"sip:pbx.test:99999999999999999999", STACK_EINVALIDPORT},
        {"sip:pbx.test;", STACK_EINVALIDPARAM},
        {"sip:pbx.test;a=", STACK_EINVALIDPARAM},
        {"sip:pbx.test;maddr=[::1", STACK_EINVALIDPARAM},
        /* A ':' outside brackets is refused in parameters, where the port
         * lands when the host field held a ';'. */
        {"sip:pbx.test;x=y:5061", STACK_EINVALIDPARAM},
        {"sip:pbx.test;transport=tls x", STACK_EINVALIDPARAM},
    };
    for (const UriCase &c : cases)
        EXPECT_EQ(zorv::sip_uri_check(c.uri, true), c.status) << c.uri;
    /* A registrar URI names a domain, never a user. */
    EXPECT_EQ(zorv::sip_uri_check("sip:1001@pbx.test", false), STACK_EINVALIDUSER);
    EXPECT_EQ(zorv::sip_uri_check("sip:pbx.test:5061;transport=tls", false), STACK_SUCCESS);
}

TEST(SipUri, AccountIdsWithADisplayName) {
    const UriCase cases[] = {
        {"sip:1001@pbx.test", STACK_SUCCESS},
        {"<sip:1001@pbx.test>", STACK_SUCCESS},
        {"Jan de Vries <sip:1001@pbx.test>", STACK_SUCCESS},
        {"\"Jan \\\"J\\\" <de> Vries\" <sip:1001@pbx.test>", STACK_SUCCESS},
        {"\"Jan <sip:1001@pbx.test>", STACK_EINVALIDURI},
        {"\"Jan\" x <sip:1001@pbx.test>", STACK_EINVALIDURI},
        {"Jan\r\n <sip:1001@pbx.test>", STACK_EINVALIDURI},
        {"\"Jan\r\nX: y\" <sip:1001@pbx.test>", STACK_EINVALIDURI},
        {"<sip:1001@pbx.test>;tag=1", STACK_EINVALIDURI},
        {"<sip:1001@pbx.test", STACK_EINVALIDURI},
        {"<sip:1001@pbx.test>x>", STACK_EINVALIDHOST},
        {"<>", STACK_EINVALIDURI},
        {"<sip:1001@pbx test>", STACK_EINVALIDHOST},
    };
    // Quoted names with escaped quotes and angle brackets pass. An unclosed quote, text after a
    // quoted name, CR LF, parameters after the '>', an unclosed '<' and an empty "<>" are refused
    // as URIs. A stray '>' after the address, or a blank in the host, is refused as a host.
    for (const UriCase &c : cases)
        EXPECT_EQ(zorv::sip_name_addr_check(c.uri), c.status) << c.uri;
}

} // namespace
