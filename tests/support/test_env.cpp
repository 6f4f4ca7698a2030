/*
 * Loads KEY=value facts of a test environment from a directory's env file into a map that
 * operator[] looks up and sound_server_env() filters to the sound server's variables.
 */
#include "test_env.h"

#include <stdlib.h>

#include <fstream>

test_env::test_env() {
    const char *dir = getenv("ZORV_ENV_DIR");
    if (dir && *dir)
        read(dir);
}

test_env::test_env(const std::string &dir) {
    read(dir);
}

void test_env::read(const std::string &dir) {
    dir_ = dir;
    std::ifstream file(dir_ + "/env");
    std::string line;
    while (std::getline(file, line)) {
        size_t eq = line.find('=');
        // Lines without '=' and comment lines are skipped; the value is everything after the first
        // '=', so it may hold more of them, and a repeated key keeps its last value.
        if (eq == std::string::npos || line[0] == '#')
            continue;
        values_[line.substr(0, eq)] = line.substr(eq + 1);
        // ok_ turns true only once a line is taken, so a missing or empty file leaves it false.
        ok_ = true;
    }
}

std::string test_env::operator[](const std::string &key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

std::vector<std::string> test_env::sound_server_env() const {
    std::vector<std::string> out;
    for (const char *key : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                            "PULSE_COOKIE", "ALSA_CONFIG_PATH"})
        if (!(*this)[key].empty())
            out.push_back(std::string(key) + "=" + (*this)[key]);
    return out;
}
