// An exchange of one test's own, for tests that harm it: kamailio started by
// tests/env/exchange.sh in a directory of its own, on a block of ports of
// its own, beside the shared environment (whose sound server it names too).
// The test may stop and start it again, and change a user's password while
// it runs, without touching any other test's calls.
#pragma once

#include "test_env.h"

#include <string>

class private_exchange {
  public:
    // shared: the run's environment. slot (0 to 11): which block of six
    // ports above the shared exchange's own this one takes; tests that run
    // at the same time use different slots.
    private_exchange(const test_env &shared, int slot);
    // Stops kamailio and the TLS test servers; the directory and its logs
    // stay (in the shared environment's directory).
    ~private_exchange();
    private_exchange(const private_exchange &) = delete;
    private_exchange &operator=(const private_exchange &) = delete;

    // Starts it and waits until it answers. False with the reason in why().
    bool start();
    const std::string &why() const { return why_; }
    // Its facts, as for the shared environment, with the shared sound
    // server's facts; valid after start().
    const test_env &env() const { return env_; }

    // kamailio goes away (every connection to it with it), and comes back
    // on the same ports, certificates, users and configuration, without
    // any registration. False with the reason in why().
    bool down();
    bool up();

    // Changes a user's password in the exchange's user table, which the
    // exchange reads again when it next authenticates.
    bool set_password(const std::string &user, const std::string &password);

    // What the exchange logged since it was first started (each request it
    // received is one line: "METHOD URI from IP:PORT over PROTO").
    std::string log() const;

  private:
    bool script(const std::string &command);

    test_env shared_;
    int port_base_ = 0;
    std::string dir_, why_;
    test_env env_;
    bool started_ = false;
};
