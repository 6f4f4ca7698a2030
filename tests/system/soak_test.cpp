// Many calls in a row through one engine process, against sipp peers behind
// the exchange: outgoing and incoming mixed, ended by either side before or
// after the answer (declined and cancelled calls too), with mute, hold,
// resume, digits and a transfer the far end reports as refused sent while
// calls are up. The plan comes from a seeded random generator: the seed is
// printed, and ZORV_SOAK_SEED replays the same plan. ZORV_SOAK_CALLS sets
// the number of calls (100 by default; scripts/soak.sh runs 1000).
//
// Checked: every call ends exactly once, as planned, with the state of
// phase 0 right before its "ended"; the process lives and answers "state"
// at the end; its open files and threads are back where they were when it
// had signed in, before the first call; its resident memory grows less than
// 2 MB from call 10 to the last (not in the sanitizer builds, whose
// allocators keep freed memory back on purpose: AddressSanitizer's
// quarantine alone grew it by 80 MB in 100 calls).
//
// The soak runs against an exchange and sound server of its own (the
// test_env_soak fixture), so user 1010 is free here.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORV_SOAK_SANITIZED 1
#endif
#endif

namespace {

using clock_type = std::chrono::steady_clock;

// How a call goes: who calls, and who ends it when.
enum class kind {
    out_cancelled, // the engine hangs up while the far end rings
    out_refused,   // the far end rings, then refuses
    out_local,     // answered; the engine hangs up
    out_remote,    // answered; the far end hangs up
    in_declined,   // the engine declines (or hangs up) while it rings
    in_cancelled,  // the caller gives up while it rings
    in_local,      // answered by the engine, which hangs up
    in_remote,     // answered by the engine; the caller hangs up
};

const char *kind_name(kind k) {
    switch (k) {
    case kind::out_cancelled:
        return "outgoing, cancelled by the engine";
    case kind::out_refused:
        return "outgoing, refused by the far end";
    case kind::out_local:
        return "outgoing, answered, the engine hangs up";
    case kind::out_remote:
        return "outgoing, answered, the far end hangs up";
    case kind::in_declined:
        return "incoming, declined by the engine";
    case kind::in_cancelled:
        return "incoming, cancelled by the caller";
    case kind::in_local:
        return "incoming, answered, the engine hangs up";
    case kind::in_remote:
        return "incoming, answered, the caller hangs up";
    }
    return "?";
}

bool is_outgoing(kind k) {
    return k == kind::out_cancelled || k == kind::out_refused || k == kind::out_local ||
           k == kind::out_remote;
}

// One command while the call is up, and the pause before it.
struct step {
    std::string line;
    int pause_ms;
};

struct call_plan {
    kind k;
    // The far end's times (sipp's timeouts, so at least 1 ms: 0 is none).
    // It rings at least 50 ms: the exchange's UDP workers could otherwise
    // relay its 200 before its 180.
    int ring_ms = 0;             // rings this long before it answers (outgoing)
    int hangup_ms = 0;           // hangs up this long after the answer (remote kinds)
    int cancel_ms = 0;           // the caller gives up after this long (in_cancelled)
    int act_ms = 0;              // the engine waits this long before it acts
    bool hangup_instead = false; // in_declined: hangup rather than decline
    std::string refusal;         // out_refused: "486 Busy Here"
    std::vector<step> steps;     // while the call is up
    int final_pause_ms = 0;      // after the steps, before the engine hangs up
};

// A far end that never does it by itself within a call's life.
constexpr int kNever = 120000;

class planner {
  public:
    explicit planner(unsigned seed) : rng_(seed) {}

    call_plan next() {
        // Answered calls are weighed double: they carry the commands.
        static const kind kinds[] = {kind::out_cancelled, kind::out_refused,  kind::out_local,
                                     kind::out_local,     kind::out_remote,   kind::out_remote,
                                     kind::in_declined,   kind::in_cancelled, kind::in_local,
                                     kind::in_local,      kind::in_remote,    kind::in_remote};
        call_plan p;
        p.k = kinds[pick(std::size(kinds))];
        p.ring_ms = kNever;
        p.hangup_ms = kNever;
        p.cancel_ms = kNever;
        switch (p.k) {
        case kind::out_cancelled:
            p.act_ms = range(0, 600);
            break;
        case kind::out_refused: {
            static const char *refusals[] = {"486 Busy Here", "603 Decline", "404 Not Found",
                                             "480 Temporarily Unavailable"};
            p.refusal = refusals[pick(std::size(refusals))];
            break;
        }
        case kind::out_local:
            p.ring_ms = range(50, 300);
            add_steps(p, true);
            break;
        case kind::out_remote:
            p.ring_ms = range(50, 300);
            p.hangup_ms = range(100, 900);
            add_steps(p, false);
            break;
        case kind::in_declined:
            p.act_ms = range(0, 400);
            p.hangup_instead = pick(3) == 0;
            break;
        case kind::in_cancelled:
            p.cancel_ms = range(1, 600);
            break;
        case kind::in_local:
            p.act_ms = range(0, 300);
            add_steps(p, true);
            break;
        case kind::in_remote:
            p.act_ms = range(0, 300);
            p.hangup_ms = range(100, 900);
            add_steps(p, false);
            break;
        }
        return p;
    }

  private:
    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    int range(int lo, int hi) { return lo + static_cast<int>(rng_() % (hi - lo + 1)); }

    // Commands while the call is up. Only the engine's own hang-up may
    // follow hold, resume and transfer: each is a SIP request, and the far
    // end's scenario takes them only while it waits for the engine.
    void add_steps(call_plan &p, bool signalling) {
        static const char digits[] = "0123456789*#";
        int n = range(0, 4);
        bool muted = false, held = false, transferred = false, sent_request = false;
        for (int i = 0; i < n; ++i) {
            int what = range(0, signalling ? 3 : 1);
            std::string line;
            if (what == 0) {
                muted = !muted;
                line = std::string("mute\t") + (muted ? "1" : "0");
            } else if (what == 1) {
                line = std::string("digit\t") + digits[pick(sizeof digits - 1)];
            } else if (what == 2) {
                held = !held;
                line = std::string("hold\t") + (held ? "1" : "0");
            } else if (!transferred) {
                transferred = true;
                // the far end reports any target as refusing
                line = "xfer\t2403";
            } else {
                line = std::string("digit\t") + digits[pick(sizeof digits - 1)];
            }
            int pause = range(0, 200);
            bool request = what >= 2;
            if (request && sent_request)
                pause = std::max(pause, kRequestGapMs);
            sent_request = sent_request || request;
            p.steps.push_back({line, pause});
        }
        p.final_pause_ms = range(0, 300);
        if (sent_request)
            p.final_pause_ms = std::max(p.final_pause_ms, kRequestGapMs);
    }

    // Between two requests of the engine within the call (re-INVITE, REFER,
    // BYE): sipp takes a request only while it waits in a recv, not in the
    // moment between a request it took and its answer, so a REFER sent right
    // behind a re-INVITE could reach it there (seen twice in 1000 calls under
    // AddressSanitizer on a loaded machine). The pause after a hold counts
    // from the state that shows it (run_call).
    static constexpr int kRequestGapMs = 300;

    std::mt19937 rng_;
};

// What /proc says about the engine process.
struct process_figures {
    long rss_kb = -1;
    int fds = -1;
    int threads = -1;
};

int entries_in(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

process_figures figures_of(pid_t pid) {
    process_figures f;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kb = strtol(line.c_str() + 6, nullptr, 10);
    f.fds = entries_in(base + "/fd");
    f.threads = entries_in(base + "/task");
    return f;
}

// The figures once the process has settled: after start-up (libsrtp2 starts
// on a thread of its own, slow under a sanitizer) and once the sound stream's
// threads have gone after a call. Settled means the same thread and file
// counts for 3 s, sampled every 300 ms (at most 20 s).
process_figures settled_figures(pid_t pid) {
    process_figures last = figures_of(pid);
    int same = 0;
    for (int i = 0; i < 66 && same < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        process_figures now = figures_of(pid);
        same = (now.fds == last.fds && now.threads == last.threads) ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Whether the process still runs (a zombie does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

int env_number(const char *name, int fallback) {
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return *end == 0 && n > 0 && n < 1000000000 ? static_cast<int>(n) : fallback;
}

void pause_ms(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class soak : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }

    // Signs the engine in; verbose (every SIP message in the log) only on
    // request, as the log of a long soak would otherwise be large.
    bool sign_in(engine_user &engine, std::string *why) {
        bool verbose = env_number("ZORV_SOAK_VERBOSE", 0) == 1;
        engine.send("start\t1\t" + engine.user() + "\t" +
                    env["EXCHANGE_PASSWORD_" + engine.user()] + "\t" + env["EXCHANGE_DOMAIN"] +
                    "\t" + env["EXCHANGE_TLS_PORT"] + "\t" + env["CA_FILE"] + "\t" +
                    (verbose ? "1" : "0"));
        json_event ev;
        if (!engine.process().next_event(
                [](const json_event &e) { return e["ev"] == "done" && e.number("token") == 1; },
                &ev, 30000)) {
            *why = "no answer to start\n" + engine.log();
            return false;
        }
        if (ev["result"] != "0") {
            *why = "not registered: " + ev.line;
            return false;
        }
        return true;
    }

    test_env env;
};

// The soak's record of what went wrong, one line per fault, and its counts.
struct tally {
    std::map<std::string, int> kinds, commands;
    std::vector<std::string> faults;
    int far_end_failures = 0;
    std::string first_far_end_failure;

    void fault(int call, const std::string &what) {
        faults.push_back("call " + std::to_string(call) + ": " + what);
    }
};

// Runs one call as planned; what goes wrong lands in t.
void run_call(engine_user &engine, const test_env &env, int n, const call_plan &p, tally &t,
              int *transfers) {
    const int wait_ms = 30000;
    t.kinds[kind_name(p.k)]++;
    std::string id;
    std::unique_ptr<sipp_peer> far;
    if (is_outgoing(p.k)) {
        sipp_options o;
        if (p.k == kind::out_refused) {
            std::string code = p.refusal.substr(0, 3);
            o = sipp_options{.scenario = "uas_final.xml",
                             .fill = {{"CODE", code}, {"PHRASE", p.refusal.substr(4)}}};
        } else {
            o = sipp_options{.scenario = "uas_soak.xml",
                             .fill = {{"RING_MS", std::to_string(p.ring_ms)},
                                      {"HANGUP_MS", std::to_string(p.hangup_ms)}}};
        }
        far = std::make_unique<sipp_peer>(o);
        if (!far->start()) {
            t.fault(n, "sipp did not start: " + far->why());
            return;
        }
        id = "soak" + std::to_string(n);
        engine.send("call\t" + id + "\t" + env["SIPP_PORT_PREFIX"] + std::to_string(far->port()));
        t.commands["call"]++;
    } else {
        std::string number = "0612" + std::to_string(100000 + n);
        far = std::make_unique<sipp_peer>(
            sipp_options{.scenario = "uac_soak.xml",
                         .fill = {{"FROM", "\"Soak " + std::to_string(n) + "\" <sip:" + number +
                                               "@" + env["EXCHANGE_DOMAIN"] + ">"},
                                  {"CANCEL_MS", std::to_string(p.cancel_ms)},
                                  {"HANGUP_MS", std::to_string(p.hangup_ms)}},
                         .service = engine.user(),
                         .remote = "127.0.0.1:" + env["EXCHANGE_UDP_PORT"]});
        if (!far->start()) {
            t.fault(n, "sipp did not start: " + far->why());
            return;
        }
        json_event ev;
        if (!engine.state([](const json_event &e) { return e["phase"] == "2"; }, &ev, wait_ms)) {
            t.fault(n, "the incoming call did not ring");
            far->wait(1000);
            return;
        }
        id = ev["id"];
        if (ev["number"] != number)
            t.fault(n, "the caller's number is wrong: " + ev.line);
    }

    auto send = [&](const std::string &line) {
        engine.send(line);
        t.commands[line.substr(0, line.find('\t'))]++;
    };
    // Phase 3, or false when the call ended (or nothing came) first.
    auto answered = [&]() {
        json_event ev;
        bool seen =
            engine.state([](const json_event &e) { return e["phase"] == "3" || e["phase"] == "0"; },
                         &ev, wait_ms);
        if (!seen || ev["phase"] != "3") {
            t.fault(n, seen ? "ended before the answer: " + ev.line : "never answered");
            return false;
        }
        return true;
    };
    // The commands while the call is up; a transfer is waited for until
    // the far end's NOTIFY has been reported as a failure.
    auto run_steps = [&]() {
        for (const step &s : p.steps) {
            pause_ms(s.pause_ms);
            send(s.line);
            if (s.line.rfind("hold\t", 0) == 0) {
                // The next pause counts from the re-INVITE, which went out
                // before this state: commands queued behind a busy call
                // thread would otherwise go out back to back.
                std::string held = s.line.substr(5);
                if (!engine.state([&](const json_event &e) { return e["held"] == held; }, nullptr,
                                  wait_ms))
                    t.fault(n, "no state with held " + held + " after " + s.line);
            }
            if (s.line.rfind("xfer\t", 0) == 0) {
                const std::string refused = "doorverbinden naar 2403 mislukt: 403";
                ++*transfers;
                if (!engine.process().wait_err_count(refused, static_cast<size_t>(*transfers),
                                                     wait_ms)) {
                    t.fault(n, "the refused transfer was not reported");
                    *transfers = static_cast<int>(count_of(engine.log(), refused));
                }
            }
        }
    };

    std::string want_reason;
    switch (p.k) {
    case kind::out_cancelled:
        if (!engine.phase(1, nullptr, wait_ms))
            t.fault(n, "no phase 1");
        pause_ms(p.act_ms);
        send("hangup");
        want_reason = "hangup";
        break;
    case kind::out_refused:
        want_reason = "failed";
        break;
    case kind::out_local:
    case kind::in_local:
        if (p.k == kind::in_local) {
            pause_ms(p.act_ms);
            send("answer");
        }
        if (answered()) {
            run_steps();
            pause_ms(p.final_pause_ms);
        }
        send("hangup");
        want_reason = "hangup";
        break;
    case kind::out_remote:
    case kind::in_remote:
        if (p.k == kind::in_remote) {
            pause_ms(p.act_ms);
            send("answer");
        }
        if (answered())
            run_steps();
        want_reason = "remote";
        break;
    case kind::in_declined:
        pause_ms(p.act_ms);
        send(p.hangup_instead ? "hangup" : "decline");
        want_reason = p.hangup_instead ? "hangup" : "declined";
        break;
    case kind::in_cancelled:
        want_reason = "remote";
        break;
    }

    json_event ended;
    if (!engine.ended(&ended, wait_ms)) {
        t.fault(n, "no ended event");
        // Left up, the call would fail every call after it.
        engine.send("hangup");
        engine.ended(&ended, wait_ms);
    } else {
        if (ended["id"] != id)
            t.fault(n, "ended names " + ended["id"] + ", not " + id + ": " + ended.line);
        if (ended["reason"] != want_reason)
            t.fault(n, std::string(kind_name(p.k)) + " ended as " + ended["reason"] + ": " +
                           ended.line);
        if (p.k == kind::out_refused && ended["detail"] != p.refusal)
            t.fault(n, "refusal detail: " + ended.line);
    }
    if (far->wait(15000) != 0) {
        ++t.far_end_failures;
        if (t.first_far_end_failure.empty())
            t.first_far_end_failure = "call " + std::to_string(n) + " (" + kind_name(p.k) + "):\n" +
                                      far->output() + far->messages();
    }
}

TEST_F(soak, many_calls_in_a_row_end_once_each_and_leave_nothing_behind) {
    const int calls = env_number("ZORV_SOAK_CALLS", 100);
    unsigned seed = static_cast<unsigned>(env_number("ZORV_SOAK_SEED", 0));
    if (seed == 0)
        seed = std::random_device{}() % 1000000000u + 1;
    printf("soak: %d calls, seed %u (ZORV_SOAK_SEED=%u replays this plan)\n", calls, seed, seed);
    fflush(stdout);
    RecordProperty("seed", static_cast<int>(seed));

    engine_user engine(env, "1010");
    std::string why;
    ASSERT_TRUE(sign_in(engine, &why)) << why;
    pid_t pid = engine.process().pid();
    process_figures signed_in = settled_figures(pid);

    planner plan(seed);
    tally t;
    int transfers = 0;
    process_figures after_first, at_ten;
    auto started = clock_type::now();
    for (int n = 1; n <= calls; ++n) {
        call_plan p = plan.next();
        run_call(engine, env, n, p, t, &transfers);
        ASSERT_TRUE(running(pid)) << "the engine died in call " << n << "\n" << engine.log();
        if (n == 1)
            after_first = settled_figures(pid);
        if (n == 10)
            at_ten = settled_figures(pid);
        if (n % 50 == 0) {
            printf("soak: %d calls, %zu faults, %d far-end failures, %.0f s\n", n, t.faults.size(),
                   t.far_end_failures,
                   std::chrono::duration<double>(clock_type::now() - started).count());
            fflush(stdout);
        }
        // Many faults in a row mean a broken engine or environment: stop.
        ASSERT_LT(t.faults.size(), 50u) << t.faults.front() << "\n" << engine.log();
    }
    double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    process_figures last = settled_figures(pid);
    if (calls < 10)
        at_ten = after_first;

    json_event snap = engine.snapshot();
    size_t ended = 0;
    for (const json_event &ev : engine.events())
        ended += ev["ev"] == "ended";

    printf("soak: %d calls in %.0f s, seed %u\n", calls, seconds, seed);
    for (const auto &[k, count] : t.kinds)
        printf("  %4d  %s\n", count, k.c_str());
    printf("  commands:");
    for (const auto &[c, count] : t.commands)
        printf(" %s %d", c.c_str(), count);
    printf("\n  faults: %zu; far-end scenario failures: %d\n", t.faults.size(), t.far_end_failures);
    printf("  RSS kB: signed in %ld, after call 1 %ld, after call 10 %ld, at the end %ld "
           "(growth %+ld)\n",
           signed_in.rss_kb, after_first.rss_kb, at_ten.rss_kb, last.rss_kb,
           last.rss_kb - at_ten.rss_kb);
    printf("  open files: signed in %d, after call 1 %d, at the end %d\n", signed_in.fds,
           after_first.fds, last.fds);
    printf("  threads: signed in %d, after call 1 %d, at the end %d\n", signed_in.threads,
           after_first.threads, last.threads);
    fflush(stdout);

    std::string faults;
    for (size_t i = 0; i < t.faults.size() && i < 20; ++i)
        faults += t.faults[i] + "\n";
    EXPECT_TRUE(t.faults.empty()) << t.faults.size() << " faults:\n" << faults;
    EXPECT_EQ(t.far_end_failures, 0) << t.first_far_end_failure;
    EXPECT_EQ(ended, static_cast<size_t>(calls));
    EXPECT_EQ(engine.phase0_before_every_ended(), "");
    EXPECT_EQ(snap["ev"], "snapshot") << "no answer to state";
    EXPECT_EQ(snap["phase"], "0") << snap.line;
    EXPECT_EQ(last.fds, signed_in.fds);
    EXPECT_EQ(last.threads, signed_in.threads);
#ifndef ZORV_SOAK_SANITIZED
    EXPECT_LT(last.rss_kb - at_ten.rss_kb, 2048)
        << "RSS after call 10: " << at_ten.rss_kb << " kB, at the end: " << last.rss_kb << " kB";
#endif
    EXPECT_EQ(engine.quit(), 0) << engine.log();
    // A sanitizer that was told to go on after a report still wrote it.
    for (const char *report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(engine.log().find(report), std::string::npos) << engine.log();
}

} // namespace
