/*
 * Runs a baresip SIP phone for one test user in its own temporary directory and drives it over its
 * TCP control port. start writes the config and accounts files. spawn then launches baresip
 * through /bin/sh in a new session, and connect_ctrl opens the control connection and starts
 * read_loop on a thread. read_loop splits netstrings and hands each one to handle_message, which
 * files events and command responses under lock_ and wakes waiters through changed_. command sends
 * a request with a token and waits for its response, while wait_any consumes events in order.
 */
#include "phone.h"

#include "wav_file.h"

#include "engine_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

// A TCP port on 127.0.0.1 that nobody listens on right now.
int free_loopback_port() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; any
    // failure gives -1.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A 16-bit mono WAV of silence: the header, then a hole (a sparse file).
bool write_silence(const std::string &path, uint32_t rate, uint32_t seconds) {
    // Two bytes a sample: 8000 Hz for 600 s is 9,600,000 data bytes.
    uint32_t data = rate * 2 * seconds;
    std::string h = wav_header(rate, rate * seconds);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Extending the file past the header leaves zero bytes, which read back as silence in 16-bit
    // PCM, without writing them.
    bool ok = write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
              ftruncate(fd, static_cast<off_t>(h.size() + data)) == 0;
    close(fd);
    return ok;
}

// The sample rate in a WAV file's header; 0 when it is no WAV.
uint32_t wav_rate(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    unsigned char h[28] = {};
    if (!f.read(reinterpret_cast<char *>(h), sizeof h) || memcmp(h, "RIFF", 4) != 0)
        return 0;
    // Bytes 24 to 27 of the canonical WAV header hold the sample rate as a little-endian 32-bit
    // number. Only the RIFF tag is checked before reading them.
    return h[24] | h[25] << 8 | h[26] << 16 | static_cast<uint32_t>(h[27]) << 24;
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
    // False when the stream failed at any step, since flush returns the stream whose state is
    // tested.
    return static_cast<bool>(f.flush());
}

// True while pid runs; it is not reaped here.
bool alive(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped, and si_pid stays 0 while the child has not exited.
    // A failing waitid, as for a pid that is not our child, counts as not alive.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

} // namespace

phone::phone(const test_env &env, phone_options options)
    : env_(env), options_(std::move(options)) {}

phone::~phone() {
    stop();
    // The directory is removed unless the keep variable is set; the path is single-quoted inside
    // the shell command.
    if (!dir_.empty() && !getenv("ZORV_KEEP_PHONES")) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
            // a left-over temporary directory is no test failure
        }
    }
}

std::string phone::uri() const {
    // connect_ctrl and registered look for this exact text in the reginfo output.
    return "sip:" + options_.user + "@" + env_["EXCHANGE_DOMAIN"];
}

bool phone::start(int timeout_ms) {
    // Each failure stores its reason in why_ and returns false.
    if (!env_.ok() || options_.user.empty()) {
        why_ = "no test environment or no user";
        return false;
    }
    std::string password = env_["EXCHANGE_PASSWORD_" + options_.user];
    if (password.empty()) {
        why_ = "user " + options_.user + " has no password in the environment";
        return false;
    }
    // The directory is made once and reused by a later start.
    if (dir_.empty()) {
        std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string tmpl = base + "/zorv-phone-" + options_.user + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            why_ = "no temporary directory";
            return false;
        }
        dir_ = tmpl;
    }

    std::string source = options_.source_wav;
    // Without a source WAV, the phone plays ten minutes of silence at 8000 Hz. With one, the rate
    // from its header goes into ausrc_srate.
    uint32_t rate = 8000;
    if (source.empty()) {
        source = dir_ + "/silence.wav";
        if (!write_silence(source, rate, 600)) {
            why_ = "cannot write " + source;
            return false;
        }
    } else if ((rate = wav_rate(source)) == 0) {
        why_ = source + " is no WAV file";
        return false;
    }
    // Sound goes to a sink when one is given, or when play_to_sink is set and the environment
    // names a sink. spawn repeats this same test to set the sound-server variables.
    bool to_sink =
        !options_.sink.empty() || (options_.play_to_sink && !env_["SOUND_PHONES_SINK"].empty());

    std::ostringstream cfg;
    // Listening on port 0 lets the SIP stack pick its own port. The control port line is added per
    // attempt below.
    cfg << "poll_method epoll\n"
        << "sip_listen 127.0.0.1:0\n"
        << "sip_trans_def tls\n"
        << "net_interface 127.0.0.1\n"
        << "audio_source aufile," << source << "\n"
        << "ausrc_srate " << rate << "\nausrc_channels 1\n";
    if (to_sink)
        cfg << "audio_player alsa,default\naudio_alert alsa,default\n";
    cfg << "module_path /usr/lib/baresip/modules\n"
        << "module g711.so\nmodule g722.so\nmodule srtp.so\nmodule aufile.so\n"
        << (to_sink ? "module alsa.so\n" : "")
        // sndfile records what the phone sends and receives, per call
        << "module sndfile.so\nsnd_path " << dir_ << "\n"
        << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
        << "audio_codecs " << options_.codecs << "\n";
    std::ostringstream acc;
    // One account line: the user's URI with TLS transport and its password, outbound through the
    // exchange host and TLS port. mediaenc is added only when media_encryption is set.
    acc << "<" << uri() << ";transport=tls>;auth_pass=" << password
        << ";outbound=\"sip:" << env_["EXCHANGE_HOST"] << ":" << env_["EXCHANGE_TLS_PORT"]
        << ";transport=tls\""
        << (options_.media_encryption.empty() ? "" : ";mediaenc=" + options_.media_encryption)
        << ";answermode=" << options_.answermode << ";audio_codecs=" << options_.codecs
        << ";regint=300\n";
    if (!write_text(dir_ + "/accounts", acc.str())) {
        why_ = "cannot write the accounts file";
        return false;
    }

    // The control port is picked free just before the start; should another
    // process take it in between, the phone does not come up (or answers
    // as someone else) and the start is tried again on another port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A failed spawn is stopped and retried, up to three times. A phone that starts but does
        // not register within timeout_ms, or that dies, ends start at once with its log in why_.
        int ctrl_port = free_loopback_port();
        if (ctrl_port <= 0 ||
            !write_text(dir_ + "/config", cfg.str() + "ctrl_tcp_listen 127.0.0.1:" +
                                              std::to_string(ctrl_port) + "\n")) {
            why_ = "cannot write the config";
            return false;
        }
        if (!spawn(ctrl_port)) {
            stop();
            continue;
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Polls reginfo every 50 ms. Leaving early when the process exits avoids waiting out the
        // whole timeout.
        while (std::chrono::steady_clock::now() < until) {
            if (registered())
                return true;
            if (!alive(pid_))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why_ = "phone " + options_.user + " did not register; its log:\n" + log();
        return false;
    }
    // The reason from the last failed spawn is kept when there is one.
    if (why_.empty())
        why_ = "phone " + options_.user + " did not start; its log:\n" + log();
    return false;
}

bool phone::spawn(int ctrl_port) {
    // Reset so that waits after a restart do not see the closed flag of the previous connection.
    closed_ = false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, standard output is appended to the log, and standard
    // error is made a copy of it. The actions run in order, so descriptor 1 must be opened before
    // the dup2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session and process group, so that stop() reaches every process
    // of it; no core files (baresip 1.0 may crash on its way out); its log
    // written line by line, so that tests read the SIP trace as it happens.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // timeout ends baresip after max_lifetime_s seconds and sends SIGKILL 5 s later if it still
    // runs. exec lets timeout take over the shell's pid, which is pid_.
    std::string script = "ulimit -c 0; exec timeout -k 5 " +
                         std::to_string(options_.max_lifetime_s) +
                         " stdbuf -oL -eL baresip -s -f '" + dir_ + "'";
    std::vector<std::string> arg_text{"/bin/sh", "-c", script};
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        env_text.push_back(*e);
    // Sound-server variables and PULSE_SINK are added only when the phone plays to a sink; an
    // explicit sink wins over SOUND_PHONES_SINK.
    if (!options_.sink.empty() || (options_.play_to_sink && !env_["SOUND_PHONES_SINK"].empty())) {
        for (std::string &kv : env_.sound_server_env())
            env_text.push_back(kv);
        env_text.push_back("PULSE_SINK=" +
                           (options_.sink.empty() ? env_["SOUND_PHONES_SINK"] : options_.sink));
    }
    std::vector<char *> argv, envp;
    for (std::string &a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/bin/sh", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        why_ = "cannot start baresip";
        return false;
    }
    return connect_ctrl(ctrl_port, 5000);
}

bool phone::connect_ctrl(int ctrl_port, int timeout_ms) {
    // Connecting is retried every 20 ms until it succeeds, timeout_ms passes or the process is
    // gone.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(ctrl_port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            sock_ = fd;
            break;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= until || !alive(pid_)) {
            why_ = "no control connection to phone " + options_.user;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The reader must run before the first command, because command waits for the reader to
    // deliver the response.
    reader_ = std::thread([this] { read_loop(); });
    // Someone else on that port would not know this phone's address.
    std::string data;
    if (!command("reginfo", "", &data) || data.find(uri()) == std::string::npos) {
        why_ = "the control port of phone " + options_.user + " answers as someone else";
        return false;
    }
    return true;
}

void phone::read_loop() {
    std::string buf;
    char chunk[8192];
    while (true) {
        pollfd p{sock_, POLLIN, 0};
        // Uses a 200 ms poll timeout. Only a poll error, end of stream (as after the shutdown in
        // stop) or a read error ends the loop.
        int r = poll(&p, 1, 200);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        ssize_t n = read(sock_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        // Netstrings: LENGTH ":" TEXT ","
        while (true) {
            size_t colon = buf.find(':');
            // A length prefix of one to nine digits is accepted. Otherwise, or before the colon
            // has arrived, the loop waits for more bytes.
            if (colon == std::string::npos || colon == 0 || colon > 9)
                break;
            size_t len = strtoul(buf.substr(0, colon).c_str(), nullptr, 10);
            // The whole frame must be present before it is handled. For "5:hello," the colon is at
            // 1 and len is 5, so 1+1+5+1 = 8 bytes are needed and then erased.
            if (buf.size() < colon + 1 + len + 1)
                break;
            handle_message(buf.substr(colon + 1, len));
            buf.erase(0, colon + 1 + len + 1);
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
}

void phone::handle_message(const std::string &text) {
    json_event msg;
    if (!parse_json_event(text, &msg))
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // parse_raw keeps booleans as written, so true is compared as the text "true". Messages that
    // are neither an event nor a response are dropped.
    if (msg["event"] == "true") {
        events_.push_back({msg["type"], msg["param"], msg["peeruri"], msg["id"], text});
    } else if (msg["response"] == "true") {
        responses_.push_back({msg["token"], {msg["ok"] == "true", msg["data"]}});
    }
    changed_.notify_all();
}

bool phone::command(const std::string &name, const std::string &params, std::string *data,
                    int timeout_ms) {
    if (sock_ < 0)
        return false;
    std::string token;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Tokens t1, t2, ... are unique per phone, so concurrent commands each match their own
        // response.
        token = "t" + std::to_string(++next_token_);
    }
    // The parameters are test-made texts: quote and backslash are all that
    // need escaping.
    auto quoted = [](const std::string &s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c);
        }
        return out + "\"";
    };
    std::string body = "{\"command\":" + quoted(name) + ",\"params\":" + quoted(params) +
                       ",\"token\":" + quoted(token) + "}";
    std::string frame = std::to_string(body.size()) + ":" + body + ",";
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a SIGPIPE. A short send
    // also counts as failure.
    if (send(sock_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return false;
    std::unique_lock<std::mutex> guard(lock_);
    bool ok = false;
    // Waits for the response with this token and removes it, so it is matched only once. Responses
    // with other tokens stay queued. On timeout or a closed connection, ok stays false.
    changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto it = responses_.begin(); it != responses_.end(); ++it) {
            if (it->first != token)
                continue;
            ok = it->second.first;
            if (data)
                *data = it->second.second;
            responses_.erase(it);
            return true;
        }
        return closed_;
    });
    return ok;
}

bool phone::registered() {
    std::string data;
    // reginfo lists the account with a green "OK" once the exchange took
    // its REGISTER.
    return command("reginfo", "", &data) && data.find(uri()) != std::string::npos &&
           data.find("\x1b[32mOK") != std::string::npos;
}

bool phone::wait_any(const std::set<std::string> &types, phone_event *out, int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    bool found = false;
    changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        // Events are consumed in arrival order. taken_ moves past every event examined, so a
        // non-matching event is skipped for good by later waits, though events() still returns it.
        // Returns false at timeout, or when the connection has closed and no queued event matched.
        while (taken_ < events_.size()) {
            const phone_event &ev = events_[taken_++];
            if (types.count(ev.type)) {
                if (out)
                    *out = ev;
                found = true;
                return true;
            }
        }
        return closed_;
    });
    return found;
}

std::vector<phone_event> phone::events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

std::string phone::event_types() const {
    std::string out;
    for (const phone_event &ev : events())
        out += (out.empty() ? "" : " ") + ev.type;
    return out;
}

std::string phone::log() const {
    // The whole log as text; empty when the file cannot be opened.
    std::ifstream f(dir_ + "/log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> phone::files_ending(const std::string &suffix) const {
    std::vector<std::string> out;
    // Full paths in readdir order; a directory that cannot be opened gives an empty list.
    DIR *d = opendir(dir_.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(dir_ + "/" + name);
    }
    closedir(d);
    return out;
}

void phone::kill_now() {
    // A negative pid signals the whole process group that POSIX_SPAWN_SETSID created. The leader
    // is left unreaped for stop.
    if (pid_ > 0)
        kill(-pid_, SIGKILL);
}

void phone::stop() {
    // shutdown makes the reader's read return 0, so the join below finishes. The socket is closed
    // only after the join, so the reader never reads a closed or reused descriptor.
    if (sock_ >= 0)
        shutdown(sock_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (sock_ >= 0) {
        close(sock_);
        sock_ = -1;
    }
    if (pid_ <= 0)
        return;
    // The leader stays unreaped until the end, so that its group id cannot
    // name anyone else's processes.
    kill(-pid_, SIGTERM);
    // Sends SIGTERM first and checks up to 60 times, 50 ms apart (3 s), for the leader to exit.
    // Then SIGKILL goes to whatever remains of the group, followed by a blocking reap.
    for (int i = 0; i < 60 && alive(pid_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(-pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}
