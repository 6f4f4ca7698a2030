/* Shared helpers of the stack tests. */
#ifndef ZORV_TESTS_STACK_HELPERS_H
#define ZORV_TESTS_STACK_HELPERS_H

#include "stack.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zorv_test {

/* A UDP socket on loopback that plays a far end's RTP port. */
class UdpPeer {
  public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    unsigned port() const { return port_; }
    /* One waiting datagram, or an empty one. */
    std::vector<uint8_t> receive();
    /* Sends data to a loopback port; a failed send fails the test. */
    void send_to(uint16_t port, const std::vector<uint8_t> &data);

  private:
    int fd_ = -1;
    unsigned port_ = 0;
};

/* Runs fn with standard output redirected to a file; returns what it wrote. */
std::string capture_stdout(const std::function<void()> &fn);

/* A log writer that keeps every line it gets. */
struct LogCapture {
    static void writer(int level, const char *text, int len);
    static std::vector<std::pair<int, std::string>> take();
    static void clear();
};

/* Creates, initializes (with cfg, default when null) and starts a stack;
 * start-up lines of create are kept off the test output. */
bool start_stack(const stack_log_config *log = nullptr, bool capture_log = true,
                 const stack_config *cfg = nullptr);

/* A stack that logs everything (level 5, SIP messages) into the capture and
 * reports registrations to on_reg, with one TLS transport that verifies the
 * server against `bundle` (none when empty) and speaks the TLS versions of
 * `proto` (0: 1.2 and 1.3). */
bool start_registering_stack(void (*on_reg)(int acc_id, const stack_reg_info *info),
                             const std::string &bundle = std::string(), unsigned proto = 0);

/* Creates and initializes a stack with the given log config (default when
 * null) and the capture writer unless one is set; destroys it on scope end. */
class ScopedStack {
  public:
    explicit ScopedStack(const stack_log_config *log = nullptr, bool capture_log = true);
    ~ScopedStack();
    ScopedStack(const ScopedStack &) = delete;
    ScopedStack &operator=(const ScopedStack &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

/* A tone generator at 16 kHz with 20 ms frames, already playing one looped
 * tone; it goes with the stack. */
stack_port *looping_tone(short freq, short on_msec, short off_msec, short volume);

/* Goertzel power of `freq` in samples at `rate`, normalised so a full-scale
 * sine of amplitude A gives about A. */
double goertzel_amplitude(const int16_t *samples, size_t n, double freq, double rate);

/* Runs a shell command; returns its exit status. */
int run(const std::string &cmd);

/* A fresh temporary directory, removed by the destructor. */
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);

/* A TCP port of its own on 127.0.0.1. Listening, it only counts who
 * connects; not listening (bound, never listening), it refuses every
 * connection. */
class LoopbackPort {
  public:
    explicit LoopbackPort(bool listening);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort &) = delete;
    LoopbackPort &operator=(const LoopbackPort &) = delete;
    int port() const { return port_; }
    /* Takes one waiting connection, if there is one. */
    bool anyone_connected();

  private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace zorv_test

#endif
