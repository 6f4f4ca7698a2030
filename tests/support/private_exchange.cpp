#include "private_exchange.h"

#include "process_runner.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#ifndef ZORV_TEST_ENV_SCRIPTS
#error "ZORV_TEST_ENV_SCRIPTS must name the tests/env folder"
#endif

namespace {

// Six ports per slot (UDP and TLS, the four refusing TLS servers) in the
// gaps of the shared block: base+12..base+47 and base+62..base+97 are used
// neither by the shared exchange (base..base+10) nor by the one for the
// whole-binary runs (base+50..base+60); the soak's starts at base+100.
int slot_offset(int slot) {
    return slot < 6 ? 12 + 6 * slot : 62 + 6 * (slot - 6);
}

} // namespace

private_exchange::private_exchange(const test_env &shared, int slot) : shared_(shared) {
    int base = atoi(shared_["EXCHANGE_UDP_PORT"].c_str());
    if (base > 0 && slot >= 0 && slot < 12)
        port_base_ = base + slot_offset(slot);
    dir_ = shared_.dir() + "/private-exchange-" + std::to_string(slot);
}

private_exchange::~private_exchange() {
    if (started_)
        script("stop");
}

bool private_exchange::script(const std::string &command) {
    std::string base = std::to_string(port_base_);
    // The sipp port is only a route of the exchange, never bound by it: the
    // slot's last port serves, over UDP.
    process_result r =
        run_process({"/usr/bin/env", "ZORV_ENV_PORT_BASE=" + base,
                     "SIPP_PORT=" + std::to_string(port_base_ + 5), "ZORV_ENV_NO_HOSTS=1", "bash",
                     std::string(ZORV_TEST_ENV_SCRIPTS) + "/exchange.sh", command, dir_},
                    "", 60000);
    if (r.exit_status != 0) {
        why_ = "exchange.sh " + command + " " + dir_ + " failed: " + r.out + r.err;
        return false;
    }
    return true;
}

bool private_exchange::start() {
    if (!shared_.ok() || port_base_ == 0) {
        why_ = "no shared test environment to take ports and a sound server from";
        return false;
    }
    (void)!system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
    // The shared sound server's facts become part of this environment's.
    {
        std::ofstream sound(dir_ + "/sound.env");
        sound << read_all(shared_.dir() + "/sound.env");
    }
    started_ = true;
    if (!script("start"))
        return false;
    env_ = test_env(dir_);
    if (!env_.ok() || env_["EXCHANGE_TLS_PORT"].empty()) {
        why_ = "the exchange in " + dir_ + " wrote no facts";
        return false;
    }
    return true;
}

bool private_exchange::down() {
    return script("down");
}

bool private_exchange::up() {
    return script("up");
}

bool private_exchange::set_password(const std::string &user, const std::string &password) {
    std::string path = dir_ + "/db/subscriber";
    std::istringstream in(read_all(path));
    std::string line, out;
    bool found = false;
    // Rows are "id:user:domain:password".
    while (std::getline(in, line)) {
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        size_t c = b == std::string::npos ? b : line.find(':', b + 1);
        if (c != std::string::npos && line.substr(a + 1, b - a - 1) == user) {
            line = line.substr(0, c + 1) + password;
            found = true;
        }
        out += line + "\n";
    }
    if (!found) {
        why_ = "no user " + user + " in " + path;
        return false;
    }
    // Written whole under another name and moved over the table, so that
    // the exchange never reads half a file.
    {
        std::ofstream f(path + ".new");
        f << out;
        if (!f) {
            why_ = "cannot write " + path + ".new";
            return false;
        }
    }
    if (rename((path + ".new").c_str(), path.c_str()) != 0) {
        why_ = "cannot replace " + path;
        return false;
    }
    return true;
}

std::string private_exchange::log() const {
    return read_all(dir_ + "/kamailio.old.log") + read_all(dir_ + "/kamailio.log");
}
