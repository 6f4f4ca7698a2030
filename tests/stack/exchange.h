/* A test exchange of its own for a suite of stack tests: kamailio over TLS
 * on 127.0.0.1 (tests/env/exchange.sh) in a temporary run directory, on a
 * block of ports picked from the process id, so that suites running at the
 * same time (also from other builds) do not meet. */
#ifndef ZORV_TESTS_STACK_EXCHANGE_H
#define ZORV_TESTS_STACK_EXCHANGE_H

#include "helpers.h"

#include <map>
#include <string>

namespace zorv_test {

class Exchange {
  public:
    /* Starts the exchange (three attempts on different ports). */
    bool start();
    /* Always, also after a failed start: it stops whatever did start. */
    void stop();
    const std::string &get(const std::string &key) { return env_[key]; }
    int port(const std::string &key) { return std::stoi(env_.count(key) ? env_[key] : "0"); }
    /* The exchange's location table. */
    std::string ul_dump();
    /* The run directory, with the env file the test fixtures read. */
    const std::string &dir() const { return dir_.path(); }

  private:
    void read_env();
    TempDir dir_;
    int base_ = 21000;
    bool up_ = false;
    std::map<std::string, std::string> env_;
};

} // namespace zorv_test

#endif
