/*
 * Runs one sipp process per peer and inspects what it leaves behind. start makes a temporary
 * directory and copies the scenario there with its @NAME@ tokens filled. It then picks free
 * loopback UDP ports and spawns sipp under timeout in a new session, trying up to three times when
 * sipp dies before binding. The child stays unreaped between checks, because alive uses WNOWAIT,
 * so kill(-pid_) in wait and kill_group reaches only sipp's own group until waitpid reaps it.
 * messages, output and message_starting read the trace and logs from that directory, which the
 * destructor removes unless ZORV_KEEP_PHONES is set.
 */
#include "sipp_peer.h"

#include "process_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef ZORV_SIPP_SCENARIOS
#error "ZORV_SIPP_SCENARIOS must name the tests/env/sipp folder"
#endif

extern char **environ;

namespace {

bool udp_port_free(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// WNOWAIT checks for an exit without reaping, so the pid stays ours for later signals and waitpid;
// si_pid stays 0 while the child has not exited. A failed waitid, as for a pid that is no child of
// this process, counts as not alive.
bool alive(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// The first @NAME@ (capitals, digits and '_') in text, or empty.
std::string unfilled_token(const std::string &text) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        size_t end = at + 1;
        while (end < text.size() &&
               (isupper(static_cast<unsigned char>(text[end])) ||
                isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_'))
            ++end;
        if (end > at + 1 && end < text.size() && text[end] == '@' &&
            isupper(static_cast<unsigned char>(text[at + 1])))
            return text.substr(at, end - at + 1);
    }
    return "";
}

} // namespace

// Binding port 0 lets the kernel choose a free port, which getsockname reads back. With span 4 and
// a pick of 40000, ports 40000 to 40003 must each bind as well, and the last must stay within
// 65535; otherwise another pick follows, up to 50 times.
int free_udp_port(int span) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        bool all = port > 0 && port + span <= 65535;
        for (int i = 0; all && i < span; ++i)
            all = udp_port_free(port + i);
        if (all)
            return port;
    }
    return 0;
}

sipp_peer::sipp_peer(sipp_options options) : options_(std::move(options)) {}

sipp_peer::~sipp_peer() {
    kill_group();
    // With ZORV_KEEP_PHONES set, the directory with its trace and logs stays for a look after the
    // run.
    if (!dir_.empty() && !getenv("ZORV_KEEP_PHONES")) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
            // a left-over temporary directory is no test failure
        }
    }
}

bool sipp_peer::start() {
    // An empty TMPDIR counts as unset.
    std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string tmpl = base + "/zorv-sipp-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        why_ = "no temporary directory";
        return false;
    }
    dir_ = tmpl;

    // A name without '/' is looked up among the scenarios; anything with a '/' is taken as a path.
    std::string source = options_.scenario.find('/') == std::string::npos
                             ? std::string(ZORV_SIPP_SCENARIOS) + "/" + options_.scenario
                             : options_.scenario;
    std::string text = read_all(source);
    if (text.empty()) {
        why_ = "no scenario " + source;
        return false;
    }
    // The media port in a scenario's SDP: sipp's own unless the test names one.
    std::map<std::string, std::string> fill = options_.fill;
    // emplace never overwrites, which is how a MEDIA_PORT the test gave wins over sipp's keyword.
    fill.emplace("MEDIA_PORT", "[media_port]");
    for (const auto &[name, value] : fill) {
        std::string key = "@" + name + "@";
        // The search resumes after the inserted value, so a value that itself contains the key is
        // not replaced again.
        for (size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    std::string left = unfilled_token(text);
    if (!left.empty()) {
        // an @NAME@ left unfilled would reach the wire as it stands
        why_ = "the scenario's " + left + " is not filled in";
        return false;
    }
    scenario_path_ = dir_ + "/scenario.xml";
    std::ofstream(scenario_path_) << text;

    // A port taken between the pick and sipp's bind makes sipp fail at once:
    // then try other ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // One port for sipp's SIP socket, and four free in a row for its media.
        port_ = free_udp_port(1);
        media_port_ = free_udp_port(4);
        if (port_ <= 0 || media_port_ <= 0) {
            why_ = "no free UDP ports";
            return false;
        }
        if (!spawn())
            return false;
        // A UAS is ready once its port is taken; a UAC sends at once.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 20 ms for up to 5 s; the port turning busy means sipp has bound it.
        while (std::chrono::steady_clock::now() < until) {
            if (!udp_port_free(port_))
                return true;
            if (!alive(pid_))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // With remote set, a start counts as done even when sipp already ended, and a UAS still
        // alive after 5 s counts too. Otherwise the dead attempt is reaped by wait before new
        // ports are tried.
        if (alive(pid_) || !options_.remote.empty())
            return true;
        wait(1000);
    }
    // After three failed attempts, the reason carries the screen output from out.log, to which
    // every attempt appended, and the error log.
    why_ = "sipp did not start:\n" + output();
    return false;
}

bool sipp_peer::spawn() {
    // timeout sends TERM 10 s after sipp's own limit and KILL 5 s after that: with timeout_s 90,
    // TERM comes at 100 s and KILL at 105 s, so the process ends even when nobody calls wait.
    std::vector<std::string> args{"timeout",
                                  "-k",
                                  "5",
                                  std::to_string(options_.timeout_s + 10),
                                  "sipp",
                                  "-sf",
                                  scenario_path_,
                                  "-i",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port_),
                                  "-mp",
                                  std::to_string(media_port_),
                                  "-m",
                                  std::to_string(options_.calls),
                                  "-nostdin",
                                  "-timeout",
                                  std::to_string(options_.timeout_s) + "s",
                                  "-timeout_error",
                                  "-trace_msg",
                                  "-message_file",
                                  dir_ + "/messages.log",
                                  "-trace_err",
                                  "-error_file",
                                  dir_ + "/errors.log"};
    if (options_.rate > 0) {
        args.push_back("-r");
        args.push_back(std::to_string(options_.rate));
    }
    if (!options_.service.empty()) {
        args.push_back("-s");
        args.push_back(options_.service);
    }
    for (const auto &[name, value] : options_.vars) {
        args.push_back("-set");
        args.push_back(name);
        args.push_back(value);
    }
    if (!options_.remote.empty())
        args.push_back(options_.remote);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error goes to out.log as well; O_APPEND keeps the output of earlier attempts of
    // start.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // sipp writes its other files into the working directory
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID puts timeout in a new session and process group led by pid_, which
    // kill(-pid_) in wait and kill_group relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // These pointers point into args, which lives until after the spawn call.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks timeout up on PATH.
    int rc = posix_spawnp(&pid_, "timeout", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        why_ = "cannot start sipp";
        return false;
    }
    // A new run's status is unknown until wait reaps it.
    status_ = -1;
    return true;
}

bool sipp_peer::running() {
    return pid_ > 0 && alive(pid_);
}

// With nothing running, the stored status comes back, so a second wait repeats the first result.
int sipp_peer::wait(int timeout_ms) {
    if (pid_ <= 0)
        return status_;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (alive(pid_) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still alive at the deadline: the whole group is ended and reaped, and -1 is reported.
    if (alive(pid_)) {
        kill_group();
        return status_ = -1;
    }
    // The rest of the group (there should be none) goes before the leader is
    // reaped, while its group id cannot name anyone else.
    kill(-pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    // A death by signal also gives -1.
    return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void sipp_peer::kill_group() {
    if (pid_ <= 0)
        return;
    // TERM first, then up to 40 checks 50 ms apart (2 s) before KILL; the leader is then reaped
    // and its status discarded.
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 40 && alive(pid_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = -1;
}

std::string sipp_peer::messages() const {
    return read_all(dir_ + "/messages.log");
}

std::string sipp_peer::output() const {
    return read_all(dir_ + "/out.log") + read_all(dir_ + "/errors.log");
}

std::string sipp_peer::message_starting(const std::string &start_line) const {
    // The trace separates messages with a line of dashes and a time stamp;
    // a message starts after a blank line or such a header line.
    std::string all = messages();
    std::istringstream in(all);
    std::string line, current;
    bool in_match = false;
    while (std::getline(in, line)) {
        // A CR left at the end of a trace line is dropped, so the prefix test and the returned
        // text use bare lines.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // rfind(x, 0) == 0 is a prefix test. A later line with the same start begins the message
        // again, and collection stops at the next "----" line; with no such line, the text
        // collected up to the end of the trace comes back.
        if (line.rfind(start_line, 0) == 0) {
            in_match = true;
            current.clear();
        } else if (in_match && (line.rfind("----", 0) == 0)) {
            return current;
        }
        if (in_match)
            current += line + "\n";
    }
    return current;
}
