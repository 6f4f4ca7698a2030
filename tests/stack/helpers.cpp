/*
 * Shared helpers of the stack tests: loopback UDP and TCP sockets on ports the kernel picks,
 * capture of standard output and of the stack's log, stack start-up, temporary directories, shell
 * commands and file reads. start_stack runs stack_create with stdout captured, then stack_init and
 * stack_start, and start_registering_stack adds one TLS transport on top. The stack's log callback
 * appends each line to a mutex-guarded list, and take moves that list out. ScopedStack destroys
 * the stack and then drops the captured lines, so the next test starts with an empty capture.
 */
#include "helpers.h"

#include "tone_analysis.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv_test {

// Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads back;
// port_ stays 0 when socket or bind fails.
UdpPeer::UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0)
        close(fd_);
}

// The socket is non-blocking, so with nothing waiting recv returns -1 and the result is empty; a
// longer datagram is cut to 2048 bytes.
std::vector<uint8_t> UdpPeer::receive() {
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

void UdpPeer::send_to(uint16_t port, const std::vector<uint8_t> &data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
}
namespace {
std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_lines;
} // namespace

// When mkstemp fails this returns an empty string without running fn at all.
std::string capture_stdout(const std::function<void()> &fn) {
    char path[] = "/tmp/stack_stdout_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    // Flushing before the redirect keeps earlier buffered output out of the file; flushing after
    // fn makes sure all of fn's output reaches the file before fd 1 is restored.
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = read_file(path);
    unlink(path);
    return out;
}

void LogCapture::writer(int level, const char *text, int len) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_lines.emplace_back(level, std::string(text, static_cast<size_t>(len)));
}

std::vector<std::pair<int, std::string>> LogCapture::take() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // A moved-from vector is only valid in an unspecified state, so clear makes sure the list
    // starts empty again.
    auto out = std::move(g_lines);
    g_lines.clear();
    return out;
}

void LogCapture::clear() {
    take();
}

bool start_stack(const stack_log_config *log, bool capture_log, const stack_config *cfg) {
    stack_log_config lc;
    if (log)
        lc = *log;
    else
        stack_log_config_default(&lc);
    // The capture writer is installed only when the caller set no callback of its own.
    if (capture_log && !lc.cb)
        lc.cb = LogCapture::writer;
    /* The start-up lines of create go to stdout: keep them out of the test
     * output. */
    stack_status st = STACK_EUNKNOWN;
    capture_stdout([&] { st = stack_create(); });
    if (st != STACK_SUCCESS)
        return false;
    // stack_start is not reached when stack_init fails.
    return stack_init(cfg, &lc, nullptr) == STACK_SUCCESS && stack_start() == STACK_SUCCESS;
}

bool start_registering_stack(void (*on_reg)(int acc_id, const stack_reg_info *info),
                             const std::string &bundle, unsigned proto) {
    stack_config cfg;
    stack_config_default(&cfg);
    cfg.cb.on_reg_state2 = on_reg;
    stack_log_config lc;
    stack_log_config_default(&lc);
    lc.level = 5;
    lc.console_level = 5;
    lc.msg_logging = 1;
    if (!start_stack(&lc, true, &cfg))
        return false;
    stack_transport_config tc;
    stack_transport_config_default(&tc);
    tc.tls_setting.verify_server = 1;
    tc.tls_setting.proto = proto;
    // An empty bundle passes a null buffer, so no CA is given.
    tc.tls_setting.ca_buf = bundle.empty() ? nullptr : bundle.data();
    tc.tls_setting.ca_len = bundle.size();
    int tid = -1;
    return stack_transport_create_tls(&tc, &tid) == STACK_SUCCESS;
}

ScopedStack::ScopedStack(const stack_log_config *log, bool capture_log)
    : ok_(start_stack(log, capture_log)) {}

ScopedStack::~ScopedStack() {
    stack_destroy();
    LogCapture::clear();
}

stack_port *looping_tone(short freq, short on_msec, short off_msec, short volume) {
    stack_port *p = nullptr;
    // 16000 Hz, one channel, 320 samples per frame (20 ms) and 16 bits per sample; the tone has a
    // single frequency, and its second frequency is 0.
    EXPECT_EQ(stack_tonegen_create("tone", 16000, 1, 320, 16, 0, &p), STACK_SUCCESS);
    stack_tone_desc t{freq, 0, on_msec, off_msec, volume, 0};
    EXPECT_EQ(stack_tonegen_play(p, 1, &t, STACK_TONEGEN_LOOP), STACK_SUCCESS);
    return p;
}

double goertzel_amplitude(const int16_t *samples, size_t n, double freq, double rate) {
    return tone_amplitude(samples, n, freq, rate);
}

int run(const std::string &cmd) {
    int rc = std::system(cmd.c_str());
    // Gives -1 when the shell was killed by a signal or did not exit normally.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/stack_test_XXXXXX";
    const char *p = mkdtemp(tmpl);
    // When mkdtemp fails the path falls back to "/tmp", which the destructor leaves in place
    // because it only removes paths with the stack_test_ prefix.
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    if (path_.rfind("/tmp/stack_test_", 0) == 0)
        run("rm -rf '" + path_ + "'");
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

LoopbackPort::LoopbackPort(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // port_ is set only when every step succeeds; a socket that is bound but not listening makes
    // the kernel refuse connections to that port.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        (!listening || listen(fd_, 8) == 0) &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

LoopbackPort::~LoopbackPort() {
    if (fd_ >= 0)
        close(fd_);
}

bool LoopbackPort::anyone_connected() {
    // The socket is non-blocking, so accept returns at once with -1 when no connection is waiting.
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0)
        return false;
    close(c);
    return true;
}

} // namespace zorv_test
