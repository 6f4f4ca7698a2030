/*
 * Gives a test sinks of its own on the test sound server and runs sox and paplay against them.
 * private_sinks drives pactl through /usr/bin/env with the server's environment, keeping each
 * loaded module index with its sink name so that remove() and the destructor can unload it.
 * sound_process wraps a helper in coreutils timeout inside a new session and ends its whole
 * process group in stop(); sound_recorder and play_into are built on it. wait_for_tone polls the
 * file a recorder is writing, re-analysing all of it each time, until the tone shows up or the
 * deadline passes.
 */
#include "sound_devices.h"

#include "process_runner.h"
#include "tone_analysis.h"
#include "wav_file.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

namespace {

// pactl with the sound server's environment.
process_result pactl(const test_env &env, const std::vector<std::string> &args) {
    // The server variables go before the command name as env KEY=value arguments, so pactl gets
    // them without this process's environment changing.
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const std::string &kv : env.sound_server_env())
        argv.push_back(kv);
    argv.push_back("pactl");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", 15000);
}

// True while the child has not exited: WNOHANG returns at once and leaves si_pid zero when nothing
// changed, and WNOWAIT leaves an exited child unreaped, so the check can repeat and the pid stays
// reserved; a waitid error, such as for a pid that is not our child, counts as not alive.
bool alive(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

} // namespace

private_sinks::private_sinks(const test_env &env) : env_(env) {}

private_sinks::~private_sinks() {
    for (const auto &module : modules_)
        pactl(env_, {"unload-module", module.first});
}

std::string private_sinks::add(const std::string &name) {
    // Shared by every private_sinks in the process; together with the pid it keeps names apart
    // across objects and across test processes running at once, e.g. the second sink added in pid
    // 4242, named phone, is zorv_t4242_2_phone.
    static unsigned serial = 0;
    std::string full =
        "zorv_t" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_" + name;
    return load(full) ? full : "";
}

bool private_sinks::load(const std::string &full) {
    // norewinds: without it the monitor loses about a second when a stream
    // starts playing into the sink
    process_result r = pactl(env_, {"load-module", "module-null-sink", "sink_name=" + full,
                                    "norewinds=1", "sink_properties=device.description=" + full});
    if (r.exit_status != 0) {
        why_ = "the sound server did not load a sink: " + r.out + r.err;
        return false;
    }
    // pactl prints the new module's index; only the first line is kept, or the whole output when
    // it has no line break.
    std::string index = r.out.substr(0, r.out.find_first_of("\r\n"));
    modules_.push_back({index, full});
    return true;
}

bool private_sinks::remove(const std::string &full) {
    for (auto it = modules_.begin(); it != modules_.end(); ++it) {
        if (it->second != full)
            continue;
        // Unloads by module index, not by sink name; on failure the entry stays, so the destructor
        // tries again.
        process_result r = pactl(env_, {"unload-module", it->first});
        if (r.exit_status != 0) {
            why_ = "the sound server did not unload " + full + ": " + r.out + r.err;
            return false;
        }
        modules_.erase(it);
        return true;
    }
    why_ = "no sink " + full + " of this test";
    return false;
}

// Adds a new modules_ entry with the newly loaded index, so the destructor unloads this sink as
// well.
bool private_sinks::restore(const std::string &full) {
    return load(full);
}

std::vector<std::string> private_sinks::process_env(const std::string &sink,
                                                    const std::string &source) const {
    std::vector<std::string> out = env_.sound_server_env();
    if (!sink.empty())
        out.push_back("PULSE_SINK=" + sink);
    if (!source.empty())
        out.push_back("PULSE_SOURCE=" + source);
    return out;
}

bool sound_process::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          int max_lifetime_s) {
    // Ends any process group this object still owns before pid_ is replaced.
    stop();
    // coreutils timeout sends SIGTERM after max_lifetime_s and SIGKILL 5 s later, which bounds the
    // helper even when stop() never runs.
    std::vector<std::string> arg_text{"timeout", "-k", "5", std::to_string(max_lifetime_s)};
    arg_text.insert(arg_text.end(), argv.begin(), argv.end());
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        env_text.push_back(*e);
    // The given entries follow the inherited ones.
    env_text.insert(env_text.end(), env.begin(), env.end());
    // These pointers point into arg_text and env_text, which stay alive until posix_spawnp has
    // returned.
    std::vector<char *> args, envp;
    for (std::string &a : arg_text)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null; stderr is inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session makes the child a group leader whose group id equals pid_, which kill(-pid_,
    // ...) in stop() relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    int rc = posix_spawnp(&pid_, "timeout", &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // pid_ may have been written by the failed call; -1 keeps stop() and running() from acting on
    // it.
    if (rc != 0)
        pid_ = -1;
    return rc == 0;
}

bool sound_process::running() const {
    return pid_ > 0 && alive(pid_);
}

void sound_process::stop() {
    if (pid_ <= 0)
        return;
    // The leader stays unreaped until its group is gone, so that the group
    // id cannot name anyone else's processes.
    kill(-pid_, SIGTERM);
    // Waits at most 100 × 20 ms = 2 s for the leader to exit after SIGTERM.
    for (int i = 0; i < 100 && alive(pid_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sent whether or not the leader left, so any children that outlive it are killed too; only
    // then is the leader reaped, freeing its pid and group id.
    kill(-pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

sound_recorder::sound_recorder(const private_sinks &sinks, std::string source, std::string path,
                               unsigned rate)
    : sinks_(sinks), source_(std::move(source)), path_(std::move(path)), rate_(rate) {}

bool sound_recorder::start(int max_lifetime_s) {
    // Taken before sox is spawned, so now_s() runs slightly ahead of the recorded samples.
    started_ = std::chrono::steady_clock::now();
    // Raw samples: a recording cut off by stop() is complete up to there.
    return sox_.start({"sox", "-q", "-t", "pulseaudio", source_, "-t", "raw", "-r",
                       std::to_string(rate_), "-c", "1", "-b", "16", "-e", "signed-integer", "-L",
                       path_},
                      sinks_.process_env("", ""), max_lifetime_s);
}

double sound_recorder::now_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::vector<int16_t> sound_recorder::samples() const {
    return read_raw_samples(path_);
}

bool play_into(sound_process &player, const private_sinks &sinks, const std::string &sink,
               const std::string &wav, int max_lifetime_s) {
    // Only the server's environment: paplay's -d picks the sink.
    return player.start({"paplay", "-d", sink, wav}, sinks.process_env("", ""), max_lifetime_s);
}

bool wait_for_tone(const sound_recorder &rec, double freq, double from_s, double threshold,
                   int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each pass rebuilds the track from the whole file written so far, so a tone anywhere
        // after from_s is found.
        tone_track so_far(rec.samples(), rec.rate(), freq);
        if (so_far.onset(from_s, threshold) >= 0)
            return true;
        // The deadline is checked after a look, so even a timeout_ms of 0 looks once.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // The file is re-read every 200 ms until then.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
