// The engine process driven as the desktop application drives it: command
// lines written one at a time, event lines read as they come.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One event line, its members by name: texts unescaped, numbers, arrays and
// objects as written.
struct json_event {
    std::string line;
    std::map<std::string, std::string> members;

    const std::string &operator[](const std::string &name) const;
    long long number(const std::string &name) const;
};

// How often what occurs in text.
size_t count_of(const std::string &text, const std::string &what);

// Parses one flat JSON object line; false when it is not one.
bool parse_json_event(const std::string &line, json_event *out);

// Every complete event line of text (what a process wrote), parsed, in order.
std::vector<json_event> events_in(const std::string &text);

// The bytes as lowercase hex digits, two a byte (a scripted peer's "send").
std::string hex_of(const std::string &bytes);

class engine_process {
  public:
    // Starts binary with extra environment entries ("NAME=value") and
    // arguments. Any program with a line protocol can be run this way, a
    // scripted peer of the tests too.
    engine_process(const std::string &binary, const std::vector<std::string> &env = {},
                   const std::vector<std::string> &args = {});
    // Ends the process if it still runs: closes its input, then kills it.
    ~engine_process();
    engine_process(const engine_process &) = delete;
    engine_process &operator=(const engine_process &) = delete;

    // Writes one command line; the line end is added.
    void send(const std::string &line);

    // The first event after the ones already taken that matches pred, or
    // false after timeout_ms. Events that do not match are skipped.
    bool next_event(const std::function<bool(const json_event &)> &pred, json_event *out,
                    int timeout_ms = 15000);
    // The next event named ev (and, with token, carrying that token).
    bool next(const std::string &ev, json_event *out, int timeout_ms = 15000);

    // Closes standard input and waits for the exit; the exit status, or -1
    // when it had to be killed.
    int finish(int timeout_ms = 15000);
    // Waits for the exit with standard input left open; as finish.
    int wait_exit(int timeout_ms = 15000);

    pid_t pid() const { return pid_; }
    // Sends sig to the process.
    void signal(int sig);
    // Closes the read end of the process's standard output, as a desktop
    // application that goes away does, and returns once it is closed; what
    // the process wrote before stays in out().
    void stop_reading_events();

    std::string out() const;
    std::string err() const;
    // Waits until standard error holds text; false after timeout_ms.
    bool wait_err(const std::string &text, int timeout_ms = 15000);
    // Waits until standard error holds text at least n times.
    bool wait_err_count(const std::string &text, size_t n, int timeout_ms = 15000);

  private:
    void read_loop();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string out_text_, err_text_;
    size_t taken_ = 0; // bytes of out_text_ already handed out as events
    bool closed_ = false;
    bool stop_reading_ = false;
    int status_ = -1;
};
