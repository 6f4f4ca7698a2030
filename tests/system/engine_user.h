// The engine process signed in as one exchange user, for the call tests:
// started, registered, and read as the application reads it (state and
// ended events in order).
#pragma once

#include "engine_process.h"
#include "test_env.h"

#include <functional>
#include <string>
#include <vector>

class engine_user {
  public:
    // Starts the process; start() signs it in. Its environment adds
    // process_env, by default the test sound server's address.
    engine_user(const test_env &env, std::string user);
    engine_user(const test_env &env, std::string user, const std::vector<std::string> &process_env);
    ~engine_user();

    // Sends start (verbose, so the SIP messages are in the log) and waits
    // until it is done with result 0. False, with the reason, otherwise.
    bool start(std::string *why);

    engine_process &process() { return engine_; }
    void send(const std::string &line) { engine_.send(line); }
    const std::string &user() const { return user_; }
    // The engine's address at the exchange.
    std::string uri() const;

    // The next state event that matches pred (events before it are taken).
    bool state(const std::function<bool(const json_event &)> &pred, json_event *out = nullptr,
               int timeout_ms = 60000);
    // The next state event with this phase.
    bool phase(int phase, json_event *out = nullptr, int timeout_ms = 60000);
    // The next ended event.
    bool ended(json_event *out, int timeout_ms = 60000);
    // The snapshot now.
    json_event snapshot();

    // Every event line written so far, parsed, in order.
    std::vector<json_event> events() const;
    // Empty when every "ended" line so far came right after a state line with
    // phase 0 (nothing but other events between); otherwise what is wrong.
    std::string phase0_before_every_ended() const;
    // How many state lines so far show phase p.
    size_t states_with_phase(int p) const;

    // What the process wrote on standard error (its log).
    std::string log() const { return engine_.err(); }
    // quit, and the exit status.
    int quit();

  private:
    const test_env &env_;
    std::string user_;
    engine_process engine_;
    bool quit_ = false;
};
