// Malformed and hostile SIP straight to the engine: a stand-in exchange
// (tests/env/hostile_exchange.py) that the engine signs in with sends each
// message of tests/env/torture (and a few made here) over the engine's own
// TLS connection, where no exchange filters anything. After each: the
// engine answered as it should (or not at all), published nothing for a
// message it dropped, still answers "state", a valid call afterwards goes
// through end to end, and its log never holds the password.
// Also the engine's own TLS listener, poked by tests/env/poke_listener.py.
#include <gtest/gtest.h>

#include "hostile_peer.h"
#include "test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

const std::string kPassword = "Hostile-Secret-7319";

struct hostile_case {
    const char *name;
    // The bytes sent, made from the fills of one message.
    std::function<std::string(const std::map<std::string, std::string> &)> make;
    // What the engine answers: the start of its answer ("SIP/2.0 4" for any
    // 4xx), "none" for no answer at all, "" when either is right (the
    // message cannot be read, so whether an answer can be built depends on
    // how much of it could).
    std::string answer;
    // The message is a valid call: it rings (phase 2) and is declined.
    bool rings = false;
    // The message leaves the connection unusable for what follows (its end
    // cannot be found): the stand-in closes it afterwards.
    bool breaks_stream = false;
};

std::function<std::string(const std::map<std::string, std::string> &)>
file(const std::string &name) {
    return [name](const std::map<std::string, std::string> &f) { return torture_message(name, f); };
}

// The valid INVITE with extra header lines before its Content-Type.
std::function<std::string(const std::map<std::string, std::string> &)>
with_headers(std::function<std::string()> headers) {
    return [headers](const std::map<std::string, std::string> &f) {
        std::string m = torture_text("valid_invite");
        size_t at = m.find("Content-Type:");
        m.insert(at, headers());
        return fill_message(m, f);
    };
}

std::string huge_header(size_t size) {
    return "Subject: " + std::string(size, 'x') + "\r\n";
}

std::string many_headers(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "X-Hostile-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    return out;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += static_cast<char>(seed >> 16);
    }
    return out;
}

const hostile_case kCases[] = {
    {"broken_sdp", file("broken_sdp"), "SIP/2.0 4"},
    {"crypto_odd_keys", file("crypto_odd_keys"), "SIP/2.0 4"},
    // its 400 carries no Call-ID to match it by: only "no call" is checked
    {"missing_call_id", file("missing_call_id"), ""},
    {"content_length_shorter", file("content_length_shorter"), "", false, true},
    {"content_length_longer", file("content_length_longer"), "none", false, true},
    {"content_length_negative", file("content_length_negative"), "", false, true},
    {"content_length_twice", file("content_length_twice"), "", false, true},
    {"unknown_method", file("unknown_method"), "SIP/2.0 501"},
    {"cseq_method_mismatch", file("cseq_method_mismatch"), "SIP/2.0 501"},
    {"bad_version", file("bad_version"), ""},
    {"uri_in_brackets", file("uri_in_brackets"), "SIP/2.0 400"},
    {"unterminated_quote", file("unterminated_quote"), "", true},
    {"scalar_overflow", file("scalar_overflow"), "SIP/2.0 400"},
    {"extra_separators", file("extra_separators"), "", true},
    {"bye_unknown_dialog", file("bye_unknown_dialog"), "SIP/2.0 481"},
    {"cancel_unknown", file("cancel_unknown"), "SIP/2.0 481"},
    {"notify_out_of_dialog", file("notify_out_of_dialog"), "SIP/2.0 4"},
    {"stray_response", file("stray_response"), "none"},
    {"ack_out_of_dialog", file("ack_out_of_dialog"), "none"},
    {"huge_header", with_headers([] { return huge_header(30000); }), "", true},
    {"many_headers", with_headers([] { return many_headers(1000); }), "", true},
    {"header_over_64k", with_headers([] { return huge_header(70000); }), "", false, true},
    {"random_bytes", [](const auto &) { return random_bytes(4000, 4475); }, "", false, true},
};

// The case's name in test output (the default would print its bytes).
void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

class hostile_sip : public ::testing::TestWithParam<hostile_case> {
  protected:
    test_env env;
};

// State events in events from index `from` on.
std::vector<json_event> states_from(const std::vector<json_event> &events, size_t from) {
    std::vector<json_event> out;
    for (size_t i = from; i < events.size(); ++i)
        if (events[i]["ev"] == "state" || events[i]["ev"] == "ended")
            out.push_back(events[i]);
    return out;
}

// A call that a hostile message started rings (phase 2) and is declined.
void decline_the_ringing_call(engine_process &engine) {
    json_event ev;
    ASSERT_TRUE(engine.next_event(
        [](const json_event &e) { return e["ev"] == "state" && e["phase"] == "2"; }, &ev, 15000))
        << engine.err();
    engine.send("decline");
    ASSERT_TRUE(engine.next("ended", &ev, 15000)) << engine.err();
    EXPECT_EQ(ev["reason"], "declined") << ev.line;
}

// A valid incoming call over the stand-in: it rings, is answered, confirmed
// by the stand-in's ACK, and hung up by the engine.
void valid_call_goes_through(hostile_exchange &x, const std::string &call_id) {
    engine_process &engine = x.engine();
    x.send(torture_message("valid_invite", x.fills(call_id)));
    ASSERT_EQ(x.answer_to(call_id, 10000).substr(0, 11), "SIP/2.0 100") << x.peer().out();
    json_event ev;
    ASSERT_TRUE(engine.next_event(
        [](const json_event &e) { return e["ev"] == "state" && e["phase"] == "2"; }, &ev, 15000))
        << engine.err();
    engine.send("answer");
    ASSERT_TRUE(engine.next_event(
        [](const json_event &e) { return e["ev"] == "state" && e["phase"] == "3"; }, &ev, 15000))
        << x.peer().out() << engine.err();
    engine.send("hangup");
    ASSERT_TRUE(engine.next("ended", &ev, 15000)) << engine.err();
    EXPECT_EQ(ev["reason"], "hangup") << ev.line;
}

TEST_P(hostile_sip, the_engine_stays_up_and_a_call_afterwards_works) {
    const hostile_case &c = GetParam();
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    hostile_exchange x(env);
    ASSERT_TRUE(x.start("1220", kPassword)) << x.why();
    engine_process &engine = x.engine();
    size_t events_before = events_of(engine).size();
    int conn = x.conn();

    std::string call_id = std::string("hostile-") + c.name + "@test";
    x.send(c.make(x.fills(call_id)));

    // The answer, if any, is there within seconds; a dropped message gets
    // none within the same time.
    std::string answer =
        x.answer_to(call_id, c.answer == "none" || c.answer.empty() ? 2000 : 10000);
    std::cout << "[ " << c.name << " ] answer: " << (answer.empty() ? "none" : answer)
              << (x.closed(conn) ? ", connection closed by the engine" : "") << "\n";
    if (c.answer == "none") {
        EXPECT_EQ(answer, "") << x.peer().out();
    } else if (!c.answer.empty()) {
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << x.peer().out();
    }

    if (c.rings) {
        ASSERT_NO_FATAL_FAILURE(decline_the_ringing_call(engine));
    }

    // Still answering, still registered unless the engine gave up the
    // connection the message came on (then it says so).
    json_event snap;
    engine.send("state");
    ASSERT_TRUE(engine.next("snapshot", &snap, 5000)) << engine.err();
    EXPECT_EQ(snap["phase"], "0") << snap.line;
    // The engine reports a lost connection as it closes it; the stand-in
    // sees the close a moment later.
    std::vector<json_event> states = states_from(events_of(engine), events_before);
    bool unregistered = snap["registered"] == "0";
    for (const json_event &ev : states)
        unregistered |= ev["registered"] == "0";
    bool lost = x.closed(conn, unregistered ? 3000 : 0);
    if (!lost) {
        EXPECT_EQ(snap["registered"], "1") << snap.line;
    }

    // Nothing published for a message that was dropped: no state at all,
    // or, when the connection was lost, the registration lost and taken up
    // again; a ringing call shows phase 2, then 0 with its end.
    for (const json_event &ev : states) {
        if (c.rings) {
            EXPECT_TRUE(ev["phase"] == "2" || ev["phase"] == "0" || ev["ev"] == "ended") << ev.line;
        } else {
            EXPECT_TRUE(lost && ev["ev"] == "state" && ev["phase"] == "0")
                << "an event for a dropped message: " << ev.line;
        }
    }

    // A valid call afterwards, over a fresh connection when this one can no
    // longer carry one.
    if (c.breaks_stream && !lost)
        x.close_conn();
    if (c.breaks_stream || lost) {
        ASSERT_TRUE(x.reconnect(30000)) << x.peer().out() << engine.err();
    }
    valid_call_goes_through(x, std::string("after-") + c.name + "@test");
    EXPECT_EQ(phase0_before_every_ended(events_of(engine)), "");

    EXPECT_EQ(x.quit(), 0) << engine.err();
    // Only log lines on standard error, nothing a library wrote by itself
    // (the SIP messages are not logged here, so every line is one).
    EXPECT_EQ(first_non_log_line(engine.err()), "");
    EXPECT_EQ(engine.err().find(kPassword), std::string::npos) << "the password is in the log";
    EXPECT_EQ(engine.out().find(kPassword), std::string::npos) << "the password is in an event";
}

INSTANTIATE_TEST_SUITE_P(torture, hostile_sip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<hostile_case> &info) {
                             return std::string(info.param.name);
                         });

// The engine's own TLS listener (it opens one with its transport, but has
// no certificate to serve): random bytes, plain-text SIP, TLS handshakes,
// a handshake cut short and fifty idle connections leave it as it was.
TEST(hostile_listener, pokes_at_the_engines_own_listener_change_nothing) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    hostile_exchange x(env);
    ASSERT_TRUE(x.start("1221", kPassword)) << x.why();
    engine_process &engine = x.engine();
    size_t events_before = events_of(engine).size();
    // sip:USER@HOST:PORT;transport=tls
    const std::string &contact = x.contact();
    size_t port_colon = contact.find(':', contact.find('@'));
    ASSERT_NE(port_colon, std::string::npos) << contact;
    std::string port = std::to_string(atoi(contact.c_str() + port_colon + 1));
    ASSERT_NE(port, "0") << contact;

    engine_process poke("/usr/bin/python3", {},
                        {std::string(ZORV_TEST_ENV_SOURCE_DIR) + "/poke_listener.py", port});
    json_event done;
    ASSERT_TRUE(poke.next("done", &done, 60000)) << poke.out() << poke.err();
    std::cout << poke.out();

    json_event snap;
    engine.send("state");
    ASSERT_TRUE(engine.next("snapshot", &snap, 5000)) << engine.err();
    EXPECT_EQ(snap["registered"], "1") << snap.line;
    EXPECT_EQ(snap["phase"], "0") << snap.line;
    EXPECT_TRUE(states_from(events_of(engine), events_before).empty()) << engine.out();
    // with the idle connections still open
    valid_call_goes_through(x, "after-listener@test");
    poke.finish(10000);
    EXPECT_EQ(x.quit(), 0);
    EXPECT_EQ(first_non_log_line(engine.err()), "");
    EXPECT_EQ(engine.err().find(kPassword), std::string::npos);
}

// A caller on the exchange's UDP side that sends raw messages and reads
// what comes back.
class udp_caller {
  public:
    explicit udp_caller(int exchange_port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        exchange_.sin_family = AF_INET;
        exchange_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        exchange_.sin_port = htons(static_cast<uint16_t>(exchange_port));
    }
    ~udp_caller() {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    void send(const std::string &m) {
        (void)sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&exchange_),
                     sizeof exchange_);
    }
    // The first final answer (200 and above) to call_id, whole; empty when
    // none came within timeout_ms. Provisional ones are passed over.
    std::string final_to(const std::string &call_id, int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            for (const std::string &m : received_)
                if (m.rfind("SIP/2.0 ", 0) == 0 && atoi(m.c_str() + 8) >= 200 &&
                    header(m, "Call-ID") == call_id)
                    return m;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
                char buf[65536];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n > 0)
                    received_.emplace_back(buf, static_cast<size_t>(n));
            }
        }
    }
    // The ACK of a final answer of 300 or more to invite.
    void ack(const std::string &invite, const std::string &answer) {
        std::string ruri = invite.substr(7, invite.find(' ', 7) - 7);
        send("ACK " + ruri + " SIP/2.0\r\nVia: " + header(invite, "Via") +
             "\r\nFrom: " + header(invite, "From") + "\r\nTo: " + header(answer, "To") +
             "\r\nCall-ID: " + header(invite, "Call-ID") +
             "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    }
    static std::string header(const std::string &m, const std::string &name) {
        size_t at = m.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return "";
        at += name.size() + 3;
        size_t end = m.find("\r\n", at);
        std::string v = m.substr(at, end - at);
        return v.substr(v.find_first_not_of(' '));
    }

  private:
    int fd_ = -1, port_ = 0;
    sockaddr_in exchange_{};
    std::vector<std::string> received_;
};

// The same kind of messages through the exchange, from its UDP side, where
// the exchange itself refuses what it cannot parse and passes the rest on
// over the engine's connection. One engine takes them all in turn.
TEST(hostile_through_exchange, what_the_exchange_passes_on_changes_nothing) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    const std::string user = "1226";
    udp_caller caller(atoi(env["EXCHANGE_UDP_PORT"].c_str()));
    ASSERT_GT(caller.port(), 0);
    engine_process engine(ZORV_SIP_BINARY, env.sound_server_env());
    engine.send("start\t1\t" + user + "\t" + env["EXCHANGE_PASSWORD_" + user] + "\t" +
                env["EXCHANGE_DOMAIN"] + "\t" + env["EXCHANGE_TLS_PORT"] + "\t" + env["CA_FILE"] +
                "\t1");
    json_event done;
    ASSERT_TRUE(engine.next("done", &done, 30000)) << engine.err();
    ASSERT_EQ(done["result"], "0") << done.line;

    struct {
        const char *name;
        std::function<std::string(const std::map<std::string, std::string> &)> make;
        std::string answer; // start of the final answer; "" any or none
        bool rings;
    } cases[] = {
        {"broken_sdp", file("broken_sdp"), "SIP/2.0 4", false},
        {"crypto_odd_keys", file("crypto_odd_keys"), "SIP/2.0 4", false},
        {"huge_header", with_headers([] { return huge_header(16000); }), "SIP/2.0 486", true},
        {"many_headers", with_headers([] { return many_headers(300); }), "SIP/2.0 486", true},
        {"missing_call_id", file("missing_call_id"), "", false},
        {"content_length_shorter", file("content_length_shorter"), "", false},
        {"content_length_longer", file("content_length_longer"), "", false},
        {"content_length_twice", file("content_length_twice"), "", false},
        {"unknown_method", file("unknown_method"), "", false},
        {"bad_version", file("bad_version"), "", false},
        {"unterminated_quote", file("unterminated_quote"), "", false},
        {"valid_invite", file("valid_invite"), "SIP/2.0 486", true},
    };
    int serial = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string call_id =
            std::string("through-") + c.name + "-" + std::to_string(getpid()) + "@test";
        std::string n = std::to_string(getpid()) + "-" + std::to_string(++serial);
        std::string via = "UDP 127.0.0.1:" + std::to_string(caller.port());
        std::string message =
            c.make({{"RURI", "sip:" + user + "@" + env["EXCHANGE_DOMAIN"]},
                    {"USER", user},
                    {"DOMAIN", env["EXCHANGE_DOMAIN"]},
                    {"BRANCH", "z9hG4bK-through-" + n},
                    {"CALLID", call_id},
                    {"TAG", "tag" + n},
                    {"MEDIA_PORT", std::to_string(caller.port() + 2)},
                    {"KEY", kOfferKey},
                    {"VIA", via},
                    {"CONTACT", "sip:7001@127.0.0.1:" + std::to_string(caller.port())}});
        size_t events_before = events_of(engine).size();
        caller.send(message);
        if (c.rings) {
            ASSERT_NO_FATAL_FAILURE(decline_the_ringing_call(engine));
        }
        std::string final_answer = caller.final_to(call_id, c.rings ? 10000 : 3000);
        std::string start = final_answer.substr(0, final_answer.find("\r\n"));
        std::cout << "[ through the exchange: " << c.name
                  << " ] final answer: " << (start.empty() ? "none" : start) << "\n";
        if (!c.answer.empty()) {
            EXPECT_EQ(start.substr(0, c.answer.size()), c.answer);
        }
        if (!final_answer.empty() && atoi(start.c_str() + 8) >= 300 &&
            message.rfind("INVITE ", 0) == 0)
            caller.ack(message, final_answer);

        json_event snap;
        engine.send("state");
        ASSERT_TRUE(engine.next("snapshot", &snap, 5000)) << engine.err();
        EXPECT_EQ(snap["registered"], "1") << snap.line;
        EXPECT_EQ(snap["phase"], "0") << snap.line;
        for (const json_event &ev : states_from(events_of(engine), events_before))
            EXPECT_TRUE(c.rings &&
                        (ev["phase"] == "2" || ev["phase"] == "0" || ev["ev"] == "ended"))
                << "an event for a dropped message: " << ev.line;
    }
    EXPECT_EQ(phase0_before_every_ended(events_of(engine)), "");
    engine.send("quit");
    EXPECT_EQ(engine.finish(30000), 0);
    EXPECT_EQ(engine.err().find(env["EXCHANGE_PASSWORD_" + user]), std::string::npos)
        << "the password is in the log";
}

} // namespace
