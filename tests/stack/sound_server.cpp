/*
 * Drives the sound.sh script in a temporary directory. start runs the script, reads sound.env,
 * exports the PULSE_ variables and ALSA_CONFIG_PATH into this process, and keeps the names of the
 * output monitor and the input feed sink. record_output runs sox against that monitor, and
 * read_samples turns its raw file into samples. stop runs the script's stop only while running_ is
 * set, and it is also called from the destructor.
 */
#include "sound_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#ifndef ZORV_ENV_SCRIPTS
#error "ZORV_ENV_SCRIPTS must name the tests/env folder"
#endif

namespace zorv_test {

bool SoundServer::start(std::string *error) {
    const std::string log = dir_.path() + "/sound-start.log";
    const std::string cmd =
        "'" ZORV_ENV_SCRIPTS "/sound.sh' start '" + dir_.path() + "' >'" + log + "' 2>&1";
    /* Marked running before the script ends: stop is harmless when nothing
     * came up, and a half-started server is stopped too. */
    running_ = true;
    if (run(cmd) != 0) {
        if (error)
            *error = "sound.sh start failed:\n" + read_file(log);
        return false;
    }
    std::ifstream env(dir_.path() + "/sound.env");
    std::string line;
    while (std::getline(env, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Overwrites existing values, so children and the audio libraries of this process reach
        // this server.
        if (key.rfind("PULSE_", 0) == 0 || key == "ALSA_CONFIG_PATH")
            setenv(key.c_str(), value.c_str(), 1);
        if (key == "SOUND_OUT_MONITOR")
            out_monitor_ = value;
        if (key == "SOUND_IN_FEED_SINK")
            in_feed_sink_ = value;
    }
    // Checks that PULSE_SERVER is set and that both sink names were read from sound.env.
    if (!getenv("PULSE_SERVER") || out_monitor_.empty() || in_feed_sink_.empty()) {
        if (error)
            *error = "sound.env lacks the server's variables";
        return false;
    }
    return true;
}

void SoundServer::stop() {
    if (!running_)
        return;
    run("'" ZORV_ENV_SCRIPTS "/sound.sh' stop '" + dir_.path() + "' >>'" + dir_.path() +
        "/sound-stop.log' 2>&1");
    running_ = false;
}

bool SoundServer::record_output(double seconds, unsigned rate, std::vector<int16_t> *samples) {
    const std::string path = dir_.path() + "/out.raw";
    char cmd[1024];
    // The timeout is the whole seconds plus 10: 2.5 s gives "timeout 12" and "trim 0 2.50".
    snprintf(cmd, sizeof cmd,
             "timeout %d sox -q -t pulseaudio '%s' -r %u -c 1 -b 16 -e signed-integer -t raw "
             "'%s' trim 0 %.2f",
             static_cast<int>(seconds) + 10, out_monitor_.c_str(), rate, path.c_str(), seconds);
    if (run(cmd) != 0)
        return false;
    *samples = read_samples(path);
    return true;
}

std::vector<int16_t> read_samples(const std::string &path) {
    std::string bytes = read_file(path);
    // An odd trailing byte is dropped: a 7-byte file gives 3 samples.
    std::vector<int16_t> out(bytes.size() / 2);
    std::copy(bytes.data(), bytes.data() + out.size() * 2, reinterpret_cast<char *>(out.data()));
    return out;
}

} // namespace zorv_test
