// The facts of the running test environment (exchange, sound server), read
// from the env file that tests/env/env.sh writes into $ZORV_ENV_DIR.
#pragma once

#include <map>
#include <string>
#include <vector>

class test_env {
  public:
    // Reads $ZORV_ENV_DIR/env; ok() is false when there is none.
    test_env();
    // Reads dir/env: an environment a test started for itself.
    explicit test_env(const std::string &dir);
    bool ok() const { return ok_; }
    // The value of key; empty when unknown.
    std::string operator[](const std::string &key) const;
    std::string dir() const { return dir_; }
    // KEY=value lines that point a process at the test sound server (those
    // of its facts that are set), for an engine or phone started by a test.
    std::vector<std::string> sound_server_env() const;

  private:
    void read(const std::string &dir);

    bool ok_ = false;
    std::string dir_;
    std::map<std::string, std::string> values_;
};
