/* The test exchange of a suite: see exchange.h. */
#include "exchange.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace zorv_test {
namespace {

// The macro comes from the build and names the env scripts folder.
const std::string kEnvDir = ZORV_ENV_SCRIPTS; /* tests/env in the source tree */

} // namespace

bool Exchange::start() {
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
        // Each attempt takes a block of 12 ports from 21000 to 31788: pid 1000 gives 21000 + (7000
        // % 900) * 12 = 29400, and attempt 1 gives 21000 + 831 * 12 = 30972.
        base_ = 21000 + static_cast<int>((getpid() * 7 + attempt * 131) % 900) * 12;
        std::string cmd = "ZORV_ENV_PORT_BASE=" + std::to_string(base_) + " '" + kEnvDir +
                          "/exchange.sh' start '" + dir_.path() + "' >'" + dir_.path() +
                          "/start.out' 2>&1";
        up_ = run(cmd) == 0;
        if (!up_)
            fprintf(stderr, "exchange start failed:\n%s\n",
                    read_file(dir_.path() + "/start.out").c_str());
    }
    // env_ is filled only after a start that succeeded.
    if (up_)
        read_env();
    return up_;
}

void Exchange::stop() {
    // Uses the base_ of the last attempt.
    run("ZORV_ENV_PORT_BASE=" + std::to_string(base_) + " '" + kEnvDir + "/exchange.sh' stop '" +
        dir_.path() + "' >/dev/null 2>&1");
    up_ = false;
}

std::string Exchange::ul_dump() {
    std::string out = dir_.path() + "/ul.out";
    run("kamcmd -s '" + get("EXCHANGE_CTL") + "' ul.dump >'" + out + "' 2>&1");
    return read_file(out);
}

void Exchange::read_env() {
    std::ifstream in(dir_.path() + "/env");
    std::string line;
    while (std::getline(in, line)) {
        // Lines are split at the first '=' and lines without one are ignored; a repeated key keeps
        // its last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

} // namespace zorv_test
