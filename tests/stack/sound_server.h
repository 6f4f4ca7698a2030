/* The private sound server of the sound tests (tests/env/sound.sh): a
 * PulseAudio with a null sink as the default output and a second null sink
 * whose monitor is the default input. start puts its variables into this
 * process's environment, so PortAudio (through ALSA's pulse plugin) and the
 * sox/paplay children reach it. */
#ifndef ZORV_TESTS_STACK_SOUND_SERVER_H
#define ZORV_TESTS_STACK_SOUND_SERVER_H

#include "helpers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zorv_test {

class SoundServer {
  public:
    SoundServer() = default;
    ~SoundServer() { stop(); }
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;

    /* Starts the server; on failure `error` says why (the script's log). */
    bool start(std::string *error);
    void stop();
    bool running() const { return running_; }

    const std::string &out_monitor() const { return out_monitor_; }
    const std::string &in_feed_sink() const { return in_feed_sink_; }
    const std::string &dir() const { return dir_.path(); }

    /* Records `seconds` of the output sink's monitor as 16-bit mono at
     * `rate`; blocks until sox ends (bounded by a time-out). */
    bool record_output(double seconds, unsigned rate, std::vector<int16_t> *samples);

  private:
    TempDir dir_;
    bool running_ = false;
    std::string out_monitor_;
    std::string in_feed_sink_;
};

/* Reads a file of raw 16-bit native-endian samples. */
std::vector<int16_t> read_samples(const std::string &path);

} // namespace zorv_test

#endif
