// The engine process while nothing happens and around it: a registered,
// idle engine hardly wakes at all, and a whole session (sign-in, state,
// do-not-disturb, a ringing call hung up, sign-off) gives the application
// exactly the events it always did, in the same order.
// Users 1047 and 1048 are this file's.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "test_env.h"

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Context switches of every thread of process pid so far: each one is a
// wake-up of a thread that slept (or was pushed off its core).
long long context_switches(pid_t pid) {
    long long total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            long long count = 0;
            if (fields >> key >> count &&
                (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:"))
                total += count;
        }
    }
    closedir(dir);
    return total;
}

// The thread sanitizer's runtime has a thread of its own that wakes ten
// times a second; it is not the engine's.
#if defined(__SANITIZE_THREAD__)
constexpr long long kRuntimeWakeupsPerSecond = 11;
#else
constexpr long long kRuntimeWakeupsPerSecond = 0;
#endif

// What the application reads from an event, without its times.
std::string summary(const json_event &ev) {
    std::string s = ev["ev"];
    if (ev["ev"] == "state")
        s += " registered=" + ev["registered"] + " phase=" + ev["phase"] +
             " ringback=" + ev["ringback"] + " id=" + ev["id"];
    else if (ev["ev"] == "done")
        s += " token=" + ev["token"] + " result=" + ev["result"];
    else if (ev["ev"] == "snapshot")
        s += " registered=" + ev["registered"] + " phase=" + ev["phase"];
    else if (ev["ev"] == "ended")
        s += " id=" + ev["id"] + " reason=" + ev["reason"];
    return s;
}

class idle : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR"; }
    test_env env;
};

TEST_F(idle, a_registered_engine_sleeps_and_a_session_keeps_its_events) {
    engine_user engine(env, "1047");
    phone far(env, {.user = "1048"});
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;
    ASSERT_TRUE(far.start()) << far.why();

    // Registered, no call, sound device closed: a count, not a time. The
    // engine used to poll 100 times a second and tick its media clock 50
    // times; now it wakes only when something happens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    constexpr int kSeconds = 5;
    long long before = context_switches(engine.process().pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    long long after = context_switches(engine.process().pid());
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, (10 + kRuntimeWakeupsPerSecond) * kSeconds)
        << "context switches of the idle engine in " << kSeconds << " s";

    engine.send("dnd\t1");
    EXPECT_EQ(engine.snapshot()["registered"], "1");
    engine.send("dnd\t0");
    // A ringing call with its ringback tone (the front end opens the sound
    // device for it), then hung up; then the idle engine signs off.
    engine.send("call\tidle1\t" + far.user());
    json_event ev;
    ASSERT_TRUE(engine.phase(1, &ev)) << engine.log();
    EXPECT_EQ(ev["ringback"], "1");
    ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
    engine.send("hangup");
    ASSERT_TRUE(engine.ended(&ev)) << engine.log();
    engine.send("stop\t2");
    ASSERT_TRUE(engine.process().next_event(
        [](const json_event &e) { return e["ev"] == "done" && e["token"] == "2"; }, &ev, 30000))
        << engine.log();
    EXPECT_EQ(engine.quit(), 0);

    std::vector<std::string> seen;
    for (const json_event &e : engine.events())
        seen.push_back(summary(e));
    const std::vector<std::string> expected = {
        "ready",
        "state registered=1 phase=0 ringback=0 id=",
        "done token=1 result=0",
        "snapshot registered=1 phase=0",
        // The call, then again once the sound device is open for its tone.
        "state registered=1 phase=1 ringback=1 id=idle1",
        "state registered=1 phase=1 ringback=1 id=idle1",
        "state registered=1 phase=0 ringback=0 id=",
        "ended id=idle1 reason=hangup",
        "state registered=0 phase=0 ringback=0 id=",
        "done token=2 result=0",
        "bye",
    };
    std::string all;
    for (const std::string &s : seen)
        all += s + "\n";
    EXPECT_EQ(seen, expected) << all;
}

} // namespace
