/*
 * Runs child processes for the tests and offers small text helpers. run_process forks, wires three
 * pipes to the child's standard streams and drives them from one poll loop until both output pipes
 * close or a monotonic deadline passes. It then always reaps the child with waitpid. The helpers
 * split text into lines, check event logs by piping them through run_process into python3, mask
 * the "t" time member of an event line, and read whole files.
 */
#include "process_runner.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Milliseconds from the monotonic clock, so a step of the wall clock cannot stretch or shorten a
// deadline.
static long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

process_result run_process(const std::vector<std::string> &argv, const std::string &input,
                           int timeout_ms) {
    process_result result;
    /* A child that quits before reading all input must not kill the test. */
    signal(SIGPIPE, SIG_IGN);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of the exec'd program; the dup2 copies on 0, 1 and 2 do not
    // carry the flag, so only those survive exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // execv takes argv[0] as a path, with no PATH search; when it fails the child exits 127,
        // which the caller sees as exit_status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops the child's ends at once, so the output pipes reach end of file as soon as
    // every holder of their write ends has closed them.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    int in_fd = in_pipe[1];
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    // Standard input is non-blocking so a large input cannot stall the loop while the child waits
    // for its output to be read; empty input is closed at once, giving the child end of file.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    long long deadline = monotonic_ms() + timeout_ms;

    // Ends when both output pipes are at end of file; input still unwritten then is dropped.
    while (out_fd >= 0 || err_fd >= 0) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) {
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (out_fd >= 0) {
            fds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            fds[n++] = {err_fd, POLLIN, 0};
        }
        if (poll(fds, n, (int)left) < 0 && errno != EINTR) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) {
                continue;
            }
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(fd, input.data() + written, input.size() - written);
                if (w > 0) {
                    written += (size_t)w;
                }
                // EAGAIN means the pipe is full and the rest waits for the next POLLOUT; any other
                // error, such as EPIPE from a child that stopped reading, or the last byte
                // written, closes standard input.
                if ((w < 0 && errno != EAGAIN) || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buffer[4096];
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r > 0) {
                (fd == out_fd ? result.out : result.err).append(buffer, (size_t)r);
            } else if (r == 0 || errno != EINTR) {
                // Zero is end of file; a failed read other than EINTR also ends that stream.
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    // Reaps the child even after a kill; a child ended by a signal leaves exit_status at -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

// Example: "a\nb" gives {"a","b"}, "a\n" gives {"a"}, "\n\n" gives {"",""}, and empty text gives
// no lines.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool all_lines_are_json_events(const std::string &text, std::string *why) {
    static const char script[] =
        "import json, sys\n"
        "def refuse(name):\n"
        "    raise ValueError('not JSON: ' + name)\n"
        "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
        "    value = json.loads(line.decode('utf-8'), parse_constant=refuse)\n"
        "    if not isinstance(value, dict) or not isinstance(value.get('ev'), str):\n"
        "        raise ValueError('not an event: %r' % line)\n";
    // The script drops the piece after the last line feed, so an unterminated last line would go
    // unchecked; the return below therefore also requires non-empty text ending in a line feed.
    process_result check = run_process({"/usr/bin/python3", "-c", script}, text);
    if (why) {
        *why = check.err;
    }
    return check.exit_status == 0 && !text.empty() && text.back() == '\n';
}

std::string without_time(const std::string &line, bool *ok) {
    if (ok) {
        *ok = false;
    }
    const std::string key = "\"t\":";
    size_t start = line.find(key);
    if (start == std::string::npos) {
        return line;
    }
    size_t at = start + key.size();
    size_t digits = at;
    while (digits < line.size() && isdigit((unsigned char)line[digits])) {
        digits++;
    }
    // The first "t": in the line is taken. Example: {"ev":"x","t":12.345,"a":1} passes the digits
    // 12, then .345 and the comma, and becomes {"ev":"x","t":T,"a":1}; "t":12.3, or "t":12 fail
    // and the line comes back as it was.
    if (digits == at || digits + 5 > line.size() || line[digits] != '.' ||
        !isdigit((unsigned char)line[digits + 1]) || !isdigit((unsigned char)line[digits + 2]) ||
        !isdigit((unsigned char)line[digits + 3]) || line[digits + 4] != ',') {
        return line;
    }
    if (ok) {
        *ok = true;
    }
    return line.substr(0, at) + "T" + line.substr(digits + 4);
}

// A file that cannot be opened leaves the stream empty, so the result is the same as for an empty
// file.
std::string read_all(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
