/*
 * Drives one engine process over its tab-separated line protocol for the call tests: the
 * constructor launches the binary, start signs it in and waits for its done event, and state,
 * phase, ended and snapshot each consume events from the process's stream in order. The checks
 * built on events() parse everything the process has written so far, so they also see events that
 * the waits have already consumed. The destructor sends quit unless quit() was already called.
 */
#include "engine_user.h"

engine_user::engine_user(const test_env &env, std::string user)
    : engine_user(env, std::move(user), env.sound_server_env()) {}

engine_user::engine_user(const test_env &env, std::string user,
                         const std::vector<std::string> &process_env)
    : env_(env), user_(std::move(user)), engine_(ZORV_SIP_BINARY, process_env) {}

engine_user::~engine_user() {
    if (!quit_)
        quit();
}

bool engine_user::start(std::string *why) {
    // Fields are token 1, the user, the password looked up as EXCHANGE_PASSWORD_ plus the user
    // (user 1030 reads EXCHANGE_PASSWORD_1030), domain, TLS port, CA file and 1 for verbose.
    engine_.send("start\t1\t" + user_ + "\t" + env_["EXCHANGE_PASSWORD_" + user_] + "\t" +
                 env_["EXCHANGE_DOMAIN"] + "\t" + env_["EXCHANGE_TLS_PORT"] + "\t" +
                 env_["CA_FILE"] + "\t1");
    json_event ev;
    // A done event with any token but 1 does not end the wait; it is taken and passed over like
    // the other events before it.
    if (!engine_.next_event(
            [](const json_event &e) { return e["ev"] == "done" && e.number("token") == 1; }, &ev,
            30000)) {
        *why = "the engine of " + user_ + " did not answer its start\n" + engine_.err();
        return false;
    }
    if (ev["result"] != "0") {
        *why = "the engine of " + user_ + " did not register: " + ev.line;
        return false;
    }
    return true;
}

std::string engine_user::uri() const {
    return "sip:" + user_ + "@" + env_["EXCHANGE_DOMAIN"];
}

bool engine_user::state(const std::function<bool(const json_event &)> &pred, json_event *out,
                        int timeout_ms) {
    json_event ev;
    bool seen = engine_.next_event(
        [&](const json_event &e) { return e["ev"] == "state" && pred(e); }, &ev, timeout_ms);
    if (seen && out)
        *out = ev;
    return seen;
}

bool engine_user::phase(int p, json_event *out, int timeout_ms) {
    std::string want = std::to_string(p);
    return state([&](const json_event &e) { return e["phase"] == want; }, out, timeout_ms);
}

bool engine_user::ended(json_event *out, int timeout_ms) {
    return engine_.next("ended", out, timeout_ms);
}

json_event engine_user::snapshot() {
    engine_.send("state");
    json_event ev;
    // The wait's result is ignored, so on timeout the event that comes back is a default-built
    // one.
    engine_.next("snapshot", &ev, 10000);
    return ev;
}

std::vector<json_event> engine_user::events() const {
    return events_in(engine_.out());
}

std::string engine_user::phase0_before_every_ended() const {
    const json_event *last_state = nullptr;
    for (const json_event &ev : events()) {
        if (ev["ev"] == "state") {
            last_state = &ev;
        } else if (ev["ev"] == "ended") {
            // An ended line with no state line since the previous ended line fails here.
            if (!last_state)
                return "no state line before " + ev.line;
            if ((*last_state)["phase"] != "0")
                return "before " + ev.line + " the last state was " + last_state->line;
            last_state = nullptr; // each end needs a phase 0 of its own
        }
    }
    return "";
}

size_t engine_user::states_with_phase(int p) const {
    std::string want = std::to_string(p);
    size_t n = 0;
    for (const json_event &ev : events())
        n += ev["ev"] == "state" && ev["phase"] == want;
    return n;
}

int engine_user::quit() {
    // Set before sending, so the destructor never sends a second quit, even when finish fails.
    quit_ = true;
    engine_.send("quit");
    return engine_.finish(30000);
}
