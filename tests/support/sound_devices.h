// Virtual sound devices of one test on the shared test sound server, and
// the processes that feed and record them.
//
// Tests that run at the same time share the sound server's default devices,
// so a test that measures audio gives each process it starts sinks of its
// own (PULSE_SINK / PULSE_SOURCE select them through ALSA's pulse plugin):
// what it records then holds only its own call's audio.
#pragma once

#include "test_env.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class private_sinks {
  public:
    explicit private_sinks(const test_env &env);
    // Unloads every sink this object loaded.
    ~private_sinks();
    private_sinks(const private_sinks &) = delete;
    private_sinks &operator=(const private_sinks &) = delete;

    // Loads a null sink of its own for `name`; its full name (its monitor is
    // NAME.monitor), empty when the server refused (why()).
    std::string add(const std::string &name);
    const std::string &why() const { return why_; }
    // Unloads the sink `full` (a name add() gave): a device that goes away,
    // its monitor with it. restore() loads a sink of that name again.
    bool remove(const std::string &full);
    bool restore(const std::string &full);

    // Environment entries for a process: the sound server's, and `sink` and
    // `source` as its default output and input (either may be empty).
    std::vector<std::string> process_env(const std::string &sink, const std::string &source) const;

  private:
    test_env env_;
    bool load(const std::string &full);

    // The module index of each loaded sink, with the sink's name.
    std::vector<std::pair<std::string, std::string>> modules_;
    std::string why_;
};

// A helper program (sox, paplay) in a process group of its own, ended with
// its group by stop() or the destructor, and by a time limit in any case.
class sound_process {
  public:
    sound_process() = default;
    ~sound_process() { stop(); }
    sound_process(const sound_process &) = delete;
    sound_process &operator=(const sound_process &) = delete;

    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               int max_lifetime_s);
    bool running() const;
    void stop();

  private:
    pid_t pid_ = -1;
};

// Records a source (e.g. SINK.monitor) with sox as raw 16-bit mono samples
// into a file, from start() until stop().
class sound_recorder {
  public:
    sound_recorder(const private_sinks &sinks, std::string source, std::string path,
                   unsigned rate = 16000);
    bool start(int max_lifetime_s = 300);
    // Seconds since start(): the wall-clock position that a sample index
    // (times rate) corresponds to, up to sox's start-up latency.
    double now_s() const;
    // Everything recorded so far.
    std::vector<int16_t> samples() const;
    unsigned rate() const { return rate_; }
    void stop() { sox_.stop(); }

  private:
    const private_sinks &sinks_;
    std::string source_, path_;
    unsigned rate_;
    std::chrono::steady_clock::time_point started_;
    sound_process sox_;
};

// Waits until the recording holds a tone of freq from from_s on (a block of
// at least threshold), or timeout_ms passes; true when it came.
bool wait_for_tone(const sound_recorder &rec, double freq, double from_s, double threshold,
                   int timeout_ms);

// Plays a WAV file into a sink with paplay until stop() or the file's end.
bool play_into(sound_process &player, const private_sinks &sinks, const std::string &sink,
               const std::string &wav, int max_lifetime_s = 300);
