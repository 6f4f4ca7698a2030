/*
 * Runs a child program over three pipes and turns its standard output into parsed event lines for
 * tests. The constructor spawns the child and starts read_loop on its own thread. That thread
 * appends everything from standard output and standard error to two buffers under lock_ and wakes
 * waiters through changed_. next_event, wait_err_count and stop_reading_events wait on that
 * condition, while send writes to standard input directly. finish or wait_exit reaps the child and
 * joins the reader, so a test reads complete output after either. The free functions parse one
 * flat JSON object per line and keep non-string values as raw text.
 */
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char **environ;

namespace {

void skip_blanks(const std::string &s, size_t &i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
}

// Reads a quoted string starting at i and leaves i just past the closing quote. Returns false when
// i is not at a quote, or when the text ends inside the string or inside an escape. An unknown
// escape keeps the escaped character, so backslash-quote gives a quote and backslash-slash gives a
// slash.
bool parse_string(const std::string &s, size_t &i, std::string *out) {
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    out->clear();
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= s.size())
            return false;
        char e = s[i++];
        switch (e) {
        case 'n':
            out->push_back('\n');
            break;
        case 'r':
            out->push_back('\r');
            break;
        case 't':
            out->push_back('\t');
            break;
        case 'b':
            out->push_back('\b');
            break;
        case 'f':
            out->push_back('\f');
            break;
        case 'u': {
            if (i + 4 > s.size())
                return false;
            unsigned code = static_cast<unsigned>(strtoul(s.substr(i, 4).c_str(), nullptr, 16));
            i += 4;
            // Only what the event writer escapes this way: control bytes.
            out->push_back(static_cast<char>(code & 0xff));
            break;
        }
        default:
            out->push_back(e);
            break;
        }
    }
    // Running off the end without a closing quote means the string was never terminated.
    if (i >= s.size())
        return false;
    ++i;
    return true;
}

// A value that is not a string: up to the next comma or closing brace at
// this depth, strings inside skipped.
bool parse_raw(const std::string &s, size_t &i, std::string *out) {
    size_t start = i;
    int depth = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            std::string ignored;
            if (!parse_string(s, i, &ignored))
                return false;
            continue;
        }
        // Brackets inside the value are counted, so a comma within a nested array such as [1,2]
        // does not end it.
        if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the enclosing object, so it is left
            // unconsumed for the caller.
            if (depth == 0)
                break;
            --depth;
        } else if (c == ',' && depth == 0)
            break;
        ++i;
    }
    *out = s.substr(start, i - start);
    return !out->empty();
}

} // namespace

// Counts overlapping matches, because each search restarts one past the last hit: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A missing member yields a reference to one shared empty string instead of inserting an entry, so
// members stays as parsed.
const std::string &json_event::operator[](const std::string &name) const {
    static const std::string none;
    auto it = members.find(name);
    return it == members.end() ? none : it->second;
}

long long json_event::number(const std::string &name) const {
    // Parses the member as base 10 and stops at the first non-digit; a missing or non-numeric
    // member gives 0.
    return strtoll((*this)[name].c_str(), nullptr, 10);
}

std::vector<json_event> events_in(const std::string &text) {
    std::vector<json_event> out;
    size_t from = 0;
    // Only text ending in a newline is examined, so a partial last line is ignored, and lines that
    // do not parse are dropped.
    for (size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from)) {
        json_event ev;
        if (parse_json_event(text.substr(from, end - from), &ev))
            out.push_back(ev);
    }
    return out;
}

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first: byte 0x4a becomes "4a".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Fills out even on failure: line is always set, and members holds whatever was read before the
// error. A repeated name keeps its last value. An empty object {} fails, because a member name is
// required before the first closing brace. Anything after the closing brace is not examined.
bool parse_json_event(const std::string &line, json_event *out) {
    out->line = line;
    out->members.clear();
    size_t i = 0;
    skip_blanks(line, i);
    if (i >= line.size() || line[i++] != '{')
        return false;
    while (true) {
        skip_blanks(line, i);
        std::string name, value;
        if (!parse_string(line, i, &name))
            return false;
        skip_blanks(line, i);
        if (i >= line.size() || line[i++] != ':')
            return false;
        skip_blanks(line, i);
        // A value that begins with a quote is unescaped; anything else (a number, true, an array,
        // an object) goes through parse_raw and stays as written.
        bool ok = i < line.size() && line[i] == '"' ? parse_string(line, i, &value)
                                                    : parse_raw(line, i, &value);
        if (!ok)
            return false;
        out->members[name] = value;
        skip_blanks(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        return i < line.size() && line[i] == '}';
    }
}

engine_process::engine_process(const std::string &binary, const std::vector<std::string> &env,
                               const std::vector<std::string> &args) {
    int in[2], out[2], err[2];
    // Pipes are close-on-exec, so the child inherits none of the parent's ends. The dup2 actions
    // put the child's ends on descriptors 0, 1 and 2, which do not carry that flag. Any pipe
    // failure aborts the test run.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> env_text;
    // The child sees the parent's whole environment, followed by the extra entries.
    for (char **e = environ; *e; ++e)
        env_text.push_back(*e);
    for (const std::string &e : env)
        env_text.push_back(e);
    std::vector<char *> envp;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv[0] is the binary path itself.
    std::vector<std::string> arg_text{binary};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // On spawn failure pid_ is -1, but the pipes and the reader are still set up. The reader then
    // sees end of file at once, because the parent closes the write ends below.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends, or its reads would never reach end of file after the
    // child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this] { read_loop(); });
}

engine_process::~engine_process() {
    // finish closes standard input and waits up to 10 s, killing the child if it has not exited by
    // then.
    if (pid_ > 0 && finish(10000) == -1) {
        // finish killed it
    }
    if (reader_.joinable())
        reader_.join();
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

void engine_process::read_loop() {
    // Polls with a 100 ms timeout, so a stop_reading_ request is seen within that time even when
    // the child is silent. The loop ends once both pipes report end of file or an error, or when
    // poll itself fails.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Closing the read end makes the child's later writes to standard output fail. Setting
            // out_ to -1 is what stop_reading_events waits for.
            if (stop_reading_ && fds[0].fd >= 0) {
                close(fds[0].fd);
                fds[0].fd = -1;
                out_ = -1;
                --open_fds;
                changed_.notify_all();
                continue;
            }
        }
        if (poll(fds, 2, 100) < 0)
            break;
        for (pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Both readable data and a hangup reach read. A result of 0 or less marks that pipe
            // finished; otherwise the bytes go to the buffer that matches the descriptor.
            ssize_t n = read(p.fd, buf, sizeof buf);
            std::lock_guard<std::mutex> guard(lock_);
            if (n <= 0) {
                p.fd = -1;
                --open_fds;
            } else {
                (p.fd == out_ ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
}

void engine_process::send(const std::string &line) {
    std::string text = line + "\n";
    const char *p = text.data();
    size_t left = text.size();
    // Loops over partial writes. An error, such as the child having closed its input, drops the
    // rest of the line without notice.
    while (left > 0) {
        ssize_t n = write(in_, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool engine_process::next_event(const std::function<bool(const json_event &)> &pred,
                                json_event *out, int timeout_ms) {
    // Scans complete lines past taken_. Every consumed line, matching or not, moves taken_ past
    // it, so a skipped event is never offered again. Returns false when the reader has ended and
    // no complete line is left, or when the deadline passes without a match.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        size_t end;
        while ((end = out_text_.find('\n', taken_)) != std::string::npos) {
            std::string line = out_text_.substr(taken_, end - taken_);
            taken_ = end + 1;
            json_event ev;
            if (parse_json_event(line, &ev) && pred(ev)) {
                *out = ev;
                return true;
            }
        }
        if (closed_)
            return false;
        if (changed_.wait_until(guard, until) == std::cv_status::timeout)
            return false;
    }
}

bool engine_process::next(const std::string &ev, json_event *out, int timeout_ms) {
    return next_event([&](const json_event &e) { return e["ev"] == ev; }, out, timeout_ms);
}

int engine_process::finish(int timeout_ms) {
    // Closing standard input lets a line-driven child see end of file and exit by itself before
    // the wait. Setting in_ to -1 keeps a second call from closing it again.
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    return wait_exit(timeout_ms);
}

void engine_process::signal(int sig) {
    // Only while the child is unreaped; after wait_exit pid_ is -1 and nothing is sent.
    if (pid_ > 0)
        kill(pid_, sig);
}

void engine_process::stop_reading_events() {
    std::unique_lock<std::mutex> guard(lock_);
    stop_reading_ = true;
    // Returns once the reader has closed standard output, or once it has ended on its own.
    changed_.wait(guard, [&] { return out_ < 0 || closed_; });
}

int engine_process::wait_exit(int timeout_ms) {
    // After the child is reaped, later calls return the stored status without waiting.
    if (pid_ <= 0)
        return status_;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
        // Polls every 10 ms. An exit by signal records -1, the same value as a kill at the
        // deadline.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status_ = -1;
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
    // The reader ends only when both pipes reach end of file, so after this join out() and err()
    // hold everything the child wrote.
    if (reader_.joinable())
        reader_.join();
    return status_;
}

std::string engine_process::out() const {
    std::lock_guard<std::mutex> guard(lock_);
    return out_text_;
}

std::string engine_process::err() const {
    std::lock_guard<std::mutex> guard(lock_);
    return err_text_;
}

bool engine_process::wait_err(const std::string &text, int timeout_ms) {
    return wait_err_count(text, 1, timeout_ms);
}

bool engine_process::wait_err_count(const std::string &text, size_t n, int timeout_ms) {
    // seen counts afresh on each wake-up, so it checks the total in err_text_, not only new text.
    // The final check also counts text that arrived just before the pipes closed.
    auto seen = [&] { return count_of(err_text_, text) >= n; };
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                      [&] { return seen() || closed_; });
    return seen();
}
