/*
 * Helpers for tests that set the engine against a scripted exchange: message texts are read from
 * the torture directory, given CRLF line ends and filled with @KEY@ values, and hostile_exchange
 * starts a Python exchange script and then the engine, pointed at the script's port. The script
 * reports what it sees as JSON events on its output, and every wait here reparses that whole
 * output, polling until a matching event appears. wait_register records the contact and connection
 * number of a REGISTER, and close_conn and fills use those, so start or reconnect must succeed
 * before them.
 */
#include "hostile_peer.h"

#include "sipp_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Polls cond every 20 ms until it holds or timeout_ms has passed.
template <typename F> bool wait_for(F cond, int timeout_ms) {
    // The condition is checked before the deadline, so a condition that holds at the deadline
    // still wins and a timeout of 0 checks once.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void replace_all(std::string &text, const std::string &what, const std::string &with) {
    // The next search starts after the inserted text, so a value that contains what is not
    // replaced again: "@A@" replaced by "x@A@" happens once.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

} // namespace

const std::string kOfferKey = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";

std::string fill_message(std::string text, const std::map<std::string, std::string> &fills) {
    for (const auto &[key, value] : fills)
        replace_all(text, "@" + key + "@", value);
    // @LEN@ is filled after every other key, with the byte count after the first blank line, so
    // the length counts the filled values; a body of "v=0\r\n" gives 5.
    size_t body = text.find("\r\n\r\n");
    if (body != std::string::npos)
        replace_all(text, "@LEN@", std::to_string(text.size() - body - 4));
    return text;
}

std::string torture_text(const std::string &name) {
    // A file that cannot be opened gives an empty text.
    std::ifstream in(std::string(ZORV_TEST_ENV_SOURCE_DIR) + "/torture/" + name + ".sip",
                     std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    std::string text;
    // A CR is put before each LF, so a file that already has CRLF ends would get CR CR LF.
    for (char c : raw.str()) {
        if (c == '\n')
            text += '\r';
        text += c;
    }
    return text;
}

std::string torture_message(const std::string &name,
                            const std::map<std::string, std::string> &fills) {
    return fill_message(torture_text(name), fills);
}

std::vector<json_event> events_of(const engine_process &p) {
    return events_in(p.out());
}

// The same rule as engine_user::phase0_before_every_ended, over a given list and with one message
// for both a missing state and a wrong phase.
std::string phase0_before_every_ended(const std::vector<json_event> &events) {
    const json_event *last_state = nullptr;
    for (const json_event &ev : events) {
        if (ev["ev"] == "state") {
            last_state = &ev;
        } else if (ev["ev"] == "ended") {
            if (!last_state || (*last_state)["phase"] != "0")
                return "no state with phase 0 right before " + ev.line;
            last_state = nullptr;
        }
    }
    return "";
}

// Log lines start with digits followed by a space; the first other line is returned, so "1234
// registered" is passed over while "12:00 x" or an empty line comes back. Empty when every line is
// a log line.
std::string first_non_log_line(const std::string &text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // PortAudio's ALSA code prints its failed checks straight to
        // standard error when a device misbehaves under load; that is the
        // sound path's, not a peer's doing, and has no hook to route it.
        if (line.rfind("Expression '", 0) == 0 &&
            line.find("src/hostapi/alsa/") != std::string::npos)
            continue;
        // npos covers both an empty line and a line of only digits.
        size_t digits = line.find_first_not_of("0123456789");
        if (digits == std::string::npos || digits == 0 || line[digits] != ' ')
            return line;
    }
    return "";
}

hostile_exchange::hostile_exchange(const test_env &env) : env_(env) {}

bool hostile_exchange::start(const std::string &user, const std::string &password, bool verbose) {
    user_ = user;
    // The script gets the server certificate and key paths as arguments and no extra environment.
    peer_ = std::make_unique<engine_process>(
        "/usr/bin/python3", std::vector<std::string>{},
        std::vector<std::string>{std::string(ZORV_TEST_ENV_SOURCE_DIR) + "/hostile_exchange.py",
                                 env_["SERVER_CERT_FILE"], env_["SERVER_KEY_FILE"]});
    json_event listening;
    // The listening event carries the port that the start line below gives the engine in place of
    // the TLS port.
    if (!peer_->next("listening", &listening, 10000)) {
        why_ = "the stand-in exchange did not start: " + peer_->err();
        return false;
    }
    // In the AddressSanitizer build, LeakSanitizer would list the
    // suppressions it used on standard error at exit: not the engine's own.
    const char *lsan = getenv("LSAN_OPTIONS");
    // The option is appended with ':' to any existing options only when print_suppressions=0 is
    // not already there, and it is set before the engine process is made.
    if (!lsan || !strstr(lsan, "print_suppressions=0"))
        setenv("LSAN_OPTIONS",
               ((lsan ? std::string(lsan) + ":" : "") + "print_suppressions=0").c_str(), 1);
    engine_ = std::make_unique<engine_process>(ZORV_SIP_BINARY, env_.sound_server_env());
    engine_->send("start\t1\t" + user + "\t" + password + "\t" + env_["EXCHANGE_DOMAIN"] + "\t" +
                  listening["port"] + "\t" + env_["CA_FILE"] + (verbose ? "\t1" : "\t0"));
    json_event done;
    // On timeout done.line is empty, so only the engine's log explains the failure.
    if (!engine_->next("done", &done, 30000) || done["result"] != "0") {
        why_ = "the engine did not sign in: " + done.line + "\n" + engine_->err();
        return false;
    }
    // After 0 accepts a REGISTER on any connection numbered above 0.
    if (!wait_register(0, 10000)) {
        why_ = "no REGISTER at the stand-in";
        return false;
    }
    return true;
}

void hostile_exchange::send(const std::string &bytes) {
    peer_->send("send " + hex_of(bytes));
}

void hostile_exchange::close_conn() {
    peer_->send("close " + std::to_string(conn_));
}

bool hostile_exchange::wait_register(int after, int timeout_ms) {
    return wait_for(
        [&] {
            // The first match in output order wins, so this is the earliest REGISTER on a
            // connection above after; one with expires 0 is skipped.
            for (const json_event &ev : events_of(*peer_))
                if (ev["ev"] == "register" && ev.number("conn") > after && ev["expires"] != "0") {
                    contact_ = ev["contact"];
                    if (!contact_.empty() && contact_.front() == '<')
                        contact_ = contact_.substr(1, contact_.find('>') - 1);
                    conn_ = static_cast<int>(ev.number("conn"));
                    return true;
                }
            return false;
        },
        timeout_ms);
}

bool hostile_exchange::reconnect(int timeout_ms) {
    // The highest connection number seen before the refresh, so only a REGISTER on a later
    // connection counts.
    int newest = 0;
    for (const json_event &ev : events_of(*peer_))
        if (ev["ev"] == "connected")
            newest = std::max(newest, static_cast<int>(ev.number("conn")));
    engine_->send("refresh");
    // The engine may be signing in again by itself on a connection that the
    // refresh then closes: wait for one that stays.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Up to five connections within the one timeout: a REGISTER whose connection closes within 500
    // ms is passed over, and the next must come on a still newer connection.
    for (int tries = 0; tries < 5; ++tries) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_register(newest, static_cast<int>(left.count())))
            return false;
        // On success this first waits the full 500 ms to see that the connection stays open.
        if (!closed(conn_, 500))
            return true;
        newest = conn_;
    }
    return false;
}

// The first response start line the script received for call_id, or empty when none comes within
// the timeout.
std::string hostile_exchange::answer_to(const std::string &call_id, int timeout_ms) {
    std::string answer;
    wait_for(
        [&] {
            for (const json_event &ev : events_of(*peer_))
                if (ev["ev"] == "rx" && ev["call_id"] == call_id &&
                    ev["start"].rfind("SIP/2.0 ", 0) == 0) {
                    answer = ev["start"];
                    return true;
                }
            return false;
        },
        timeout_ms);
    return answer;
}

bool hostile_exchange::closed(int conn, int timeout_ms) const {
    return wait_for(
        [&] {
            for (const json_event &ev : events_of(*peer_))
                if (ev["ev"] == "closed" && ev.number("conn") == conn)
                    return true;
            return false;
        },
        timeout_ms);
}

std::map<std::string, std::string> hostile_exchange::fills(const std::string &call_id) const {
    // Shared by every instance and joined with the process id, so branch and tag differ per call
    // and per test process.
    static int serial = 0;
    std::string n = std::to_string(getpid()) + "-" + std::to_string(++serial);
    return {{"RURI", contact_},
            {"USER", user_},
            {"DOMAIN", env_["EXCHANGE_DOMAIN"]},
            {"BRANCH", "z9hG4bK-hostile-" + n},
            {"CALLID", call_id},
            {"TAG", "tag" + n},
            {"MEDIA_PORT", std::to_string(free_udp_port(2))},
            {"KEY", kOfferKey},
            {"VIA", "TLS 127.0.0.1:5061"},
            {"CONTACT", "sip:7001@127.0.0.1:5061;transport=tls"}};
}

int hostile_exchange::quit() {
    // -1 when start failed before the engine process was made.
    if (!engine_)
        return -1;
    engine_->send("quit");
    return engine_->finish(30000);
}
