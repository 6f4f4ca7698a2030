// The engine process registering with the local exchange over TLS, driven
// through its command protocol as the desktop application drives it.
#include <gtest/gtest.h>

#include "engine_process.h"
#include "test_env.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

class registration : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    // A start line for user at the exchange, with the given CA file and port.
    std::string start_line(int token, const std::string &user, const std::string &password,
                           const std::string &ca, const std::string &port = "", int verbose = 0) {
        return "start\t" + std::to_string(token) + "\t" + user + "\t" + password + "\t" +
               env["EXCHANGE_DOMAIN"] + "\t" + (port.empty() ? env["EXCHANGE_TLS_PORT"] : port) +
               "\t" + ca + "\t" + std::to_string(verbose);
    }
    std::string password(const std::string &user) { return env["EXCHANGE_PASSWORD_" + user]; }

    // The engine's registration outcome lines on standard error, in order,
    // each from "registratie " to its line end.
    static std::vector<std::string> outcome_lines(const std::string &err) {
        std::vector<std::string> out;
        for (size_t at = err.find(" registratie "); at != std::string::npos;
             at = err.find(" registratie ", at + 1)) {
            size_t end = err.find('\n', at);
            std::string line = err.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            if (line.size() > 12 && isdigit(static_cast<unsigned char>(line[12])))
                out.push_back(line);
        }
        return out;
    }
    // Challenges of our REGISTERs: each makes the stack answer with one more.
    static size_t count_challenges(const std::string &err) {
        return count_of(err, "Response msg 401/REGISTER") +
               count_of(err, "Response msg 407/REGISTER");
    }
    // Polls done every 50 ms until it holds or ms pass; its last value.
    static bool wait_until(const std::function<bool()> &done, int ms) {
        for (int waited = 0; waited < ms && !done(); waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    }
    // The state events among event lines.
    static std::vector<json_event> state_events(const std::string &out) {
        std::vector<json_event> states;
        for (const json_event &ev : events_in(out))
            if (ev["ev"] == "state")
                states.push_back(ev);
        return states;
    }

    // The done event that answers token.
    json_event done(engine_process &engine, int token, int timeout_ms = 20000) {
        json_event ev;
        bool seen = engine.next_event(
            [&](const json_event &e) { return e["ev"] == "done" && e.number("token") == token; },
            &ev, timeout_ms);
        EXPECT_TRUE(seen) << "no answer for " << token << "\n" << engine.err();
        return ev;
    }

    test_env env;
};

} // namespace

TEST_F(registration, the_right_password_registers_and_a_stop_signs_off) {
    engine_process engine(ZORV_SIP_BINARY);
    engine.send(start_line(1, "1001", password("1001"), env["CA_FILE"], "", 1));
    json_event ev = done(engine, 1);
    EXPECT_EQ(ev["result"], "0") << ev.line;
    EXPECT_EQ(ev["detail"], "");
    engine.send("state");
    ASSERT_TRUE(engine.next("snapshot", &ev));
    EXPECT_EQ(ev["registered"], "1");

    // The same start again is answered at once, without a REGISTER.
    // Every REGISTER sent shows in the verbose log, challenge answers included.
    auto count_registers = [&] { return count_of(engine.err(), "Request msg REGISTER"); };
    size_t registers = count_registers();
    EXPECT_GT(registers, 0u) << "verbose logging shows the REGISTER";
    engine.send(start_line(2, "1001", password("1001"), env["CA_FILE"]));
    ev = done(engine, 2);
    EXPECT_EQ(ev["result"], "0");
    EXPECT_EQ(count_registers(), registers);

    // A refresh and a network change each register again, over a new
    // connection. Closing the standing registration's connection on purpose
    // is no outcome: the engine hears only the new REGISTER's 200, the state
    // never shows registered 0, and exactly one new registration attempt goes
    // out (the engine's quick retry after a failure would add a second one).
    for (const char *command : {"refresh", "net"}) {
        std::string err = engine.err();
        size_t sent = count_registers(), challenges = count_challenges(err);
        size_t outcomes = outcome_lines(err).size();
        size_t out_from = engine.out().size();
        engine.send(command);
        ASSERT_TRUE(
            wait_until([&] { return outcome_lines(engine.err()).size() > outcomes; }, 15000))
            << command << "\n"
            << engine.err();
        // New attempts: REGISTERs sent less those that answer a challenge.
        auto attempts = [&] {
            std::string now = engine.err();
            return count_of(now, "Request msg REGISTER") - sent -
                   (count_challenges(now) - challenges);
        };
        // The engine's quick retry after a failure would send its REGISTER a
        // second after the outcome: give it well over that to show up.
        EXPECT_FALSE(wait_until([&] { return attempts() > 1; }, 2500));
        err = engine.err();
        EXPECT_EQ(attempts(), 1u) << command << "\n" << err;
        std::vector<std::string> after = outcome_lines(err);
        after.erase(after.begin(), after.begin() + static_cast<long>(outcomes));
        ASSERT_FALSE(after.empty()) << command;
        EXPECT_EQ(after.size(), 1u) << command << "\n" << err;
        EXPECT_EQ(after[0].rfind("registratie 200 OK (verloopt over ", 0), 0u)
            << command << ": " << after[0];
        for (const json_event &state : state_events(engine.out().substr(out_from)))
            EXPECT_EQ(state["registered"], "1") << command << ": " << state.line;
    }
    engine.send("state");
    ASSERT_TRUE(engine.next("snapshot", &ev));
    EXPECT_EQ(ev["registered"], "1");

    engine.send("stop\t3");
    ev = done(engine, 3);
    EXPECT_EQ(ev["result"], "0");
    engine.send("state");
    ASSERT_TRUE(engine.next("snapshot", &ev));
    EXPECT_EQ(ev["registered"], "0");
    engine.send("quit");
    EXPECT_TRUE(engine.next("bye", &ev));
    EXPECT_EQ(engine.finish(), 0);
    // Verbose logging shows every SIP message; the password is in none.
    EXPECT_EQ(engine.err().find(password("1001")), std::string::npos);
    EXPECT_EQ(engine.out().find(password("1001")), std::string::npos);
}

TEST_F(registration, refusals_and_failures_answer_the_start) {
    struct {
        std::string user, password;
        int result;
        std::string detail_prefix;
    } cases[] = {
        {"1002", "wrong-password", 1, "401 "},      {env["EXCHANGE_USER_403"], "x", 1, "403 "},
        {env["EXCHANGE_USER_404"], "x", 1, "404 "}, {env["EXCHANGE_USER_402"], "x", 2, "402 "},
        {env["EXCHANGE_USER_503"], "x", 2, "503 "},
    };
    int token = 10;
    for (const auto &c : cases) {
        engine_process engine(ZORV_SIP_BINARY);
        engine.send(start_line(++token, c.user, c.password, env["CA_FILE"]));
        json_event ev = done(engine, token);
        EXPECT_EQ(ev["result"], std::to_string(c.result)) << c.user << ": " << ev.line;
        EXPECT_EQ(ev["detail"].rfind(c.detail_prefix, 0), 0u) << c.user << ": " << ev.line;
        engine.send("quit");
        EXPECT_EQ(engine.finish(), 0);
        EXPECT_EQ(engine.err().find("wrong-password"), std::string::npos);
    }
}

TEST_F(registration, a_stop_ends_a_pending_start) {
    engine_process engine(ZORV_SIP_BINARY);
    engine.send(start_line(1, env["EXCHANGE_USER_NOANSWER"], "x", env["CA_FILE"]));
    // Wait until the stack runs, then sign off before any answer.
    ASSERT_TRUE(engine.wait_err("gestart"));
    engine.send("stop\t2");
    json_event first, second;
    ASSERT_TRUE(engine.next("done", &first));
    ASSERT_TRUE(engine.next("done", &second));
    EXPECT_EQ(first.number("token"), 1);
    EXPECT_EQ(first["result"], "2");
    EXPECT_EQ(first["detail"], "afgemeld");
    EXPECT_EQ(second.number("token"), 2);
    EXPECT_EQ(second["result"], "0");
    engine.send("quit");
    EXPECT_EQ(engine.finish(), 0);
}

TEST_F(registration, servers_that_fail_tls_checks_are_refused) {
    struct {
        std::string what, ca, port;
    } cases[] = {
        {"a certificate from another CA", env["CA_FILE"], env["FOREIGN_PORT"]},
        {"a certificate for another host", env["CA_FILE"], env["WRONGHOST_PORT"]},
        {"no CA bundle", "-", env["EXCHANGE_TLS_PORT"]},
        {"a bundle that does not hold the issuer", env["FOREIGN_CA_FILE"],
         env["EXCHANGE_TLS_PORT"]},
        {"a server that speaks only TLS 1.1", env["CA_FILE"], env["TLS11_PORT"]},
        {"a TLS 1.2 server that offers only a CBC suite", env["CA_FILE"], env["WEAKCIPHER_PORT"]},
    };
    int token = 20;
    for (const auto &c : cases) {
        ASSERT_FALSE(c.port.empty()) << c.what;
        engine_process engine(ZORV_SIP_BINARY);
        engine.send(start_line(++token, "1003", password("1003"), c.ca, c.port));
        json_event ev = done(engine, token);
        EXPECT_EQ(ev["result"], "2") << c.what << ": " << ev.line;
        engine.send("quit");
        EXPECT_EQ(engine.finish(), 0);
    }
}

TEST_F(registration, a_domain_or_port_that_is_none_fails_the_start_and_sends_nothing) {
    const std::string domain = env["EXCHANGE_DOMAIN"], port = env["EXCHANGE_TLS_PORT"];
    struct {
        std::string domain, port, detail;
    } cases[] = {
        {"", port, "Invalid host in SIP URI (not a host name, IPv4 address or [IPv6] address)"},
        {domain, "70000", "Invalid port in SIP URI (not a number from 1 to 65535)"},
        {"127.0.0.1:" + port, port, "Invalid port in SIP URI (not a number from 1 to 65535)"},
        {domain + ";transport=udp", port, "Invalid parameter in SIP URI"},
    };
    int token = 30;
    for (const auto &c : cases) {
        engine_process engine(ZORV_SIP_BINARY);
        engine.send("start\t" + std::to_string(++token) + "\t1003\t" + password("1003") + "\t" +
                    c.domain + "\t" + c.port + "\t" + env["CA_FILE"] + "\t1");
        json_event ev = done(engine, token);
        EXPECT_EQ(ev["result"], "2") << c.domain << " " << c.port << ": " << ev.line;
        EXPECT_EQ(ev["detail"], c.detail) << c.domain << " " << c.port;
        engine.send("quit");
        EXPECT_EQ(engine.finish(), 0);
        // Verbose logging shows every SIP message sent: there is none.
        EXPECT_EQ(count_of(engine.err(), "Request msg"), 0u) << engine.err();
        EXPECT_EQ(engine.out().find("\"registered\":1"), std::string::npos);
    }
}
