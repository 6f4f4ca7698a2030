// An INVITE flood during a call: the engine is in a call with a phone when
// sipp sends it 100 INVITEs a second for 10 s through the exchange. Every
// extra call gets 486, the call goes on and ends cleanly, "state" is
// answered all along, and the process's memory stays where it was.
// Users 1222 (engine) and 1223 (phone) are this file's.
#include <gtest/gtest.h>

#include "engine_user.h"
#include "phone.h"
#include "sipp_peer.h"
#include "test_env.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCalls = 1000, kRate = 100;

// VmRSS of a process in KiB; -1 when it cannot be read.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// Open file descriptors of a process.
int open_fds(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

TEST(hostile_flood, extra_calls_get_486_while_the_call_goes_on) {
    test_env env;
    ASSERT_TRUE(env.ok()) << "no test environment: ZORV_ENV_DIR";
    phone far(env, {.user = "1223"});
    ASSERT_TRUE(far.start()) << far.why();
    engine_user engine(env, "1222");
    std::string why;
    ASSERT_TRUE(engine.start(&why)) << why;

    engine.send("call\tflood1\t" + far.user());
    ASSERT_TRUE(far.wait_event("CALL_INCOMING")) << far.event_types() << engine.log();
    ASSERT_TRUE(far.accept());
    ASSERT_TRUE(engine.phase(3)) << engine.log();
    ASSERT_TRUE(far.wait_event("CALL_ESTABLISHED")) << far.event_types();
    // The sound device and the stream settle before memory is measured.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rss_before = rss_kib(engine.process().pid());
    int fds_before = open_fds(engine.process().pid());
    size_t events_before = engine.events().size();

    sipp_peer flood({.scenario = "invite_flood.xml",
                     .service = engine.user(),
                     .remote = "127.0.0.1:" + env["EXCHANGE_UDP_PORT"],
                     .timeout_s = 60,
                     .calls = kCalls,
                     .rate = kRate});
    ASSERT_TRUE(flood.start()) << flood.why();

    // "state" every 50 ms while the flood lasts, each answer timed.
    std::vector<double> latencies_ms;
    bool all_answered = true;
    auto flood_until = std::chrono::steady_clock::now() + std::chrono::seconds(kCalls / kRate);
    while (std::chrono::steady_clock::now() < flood_until && flood.running()) {
        auto sent = std::chrono::steady_clock::now();
        engine.send("state");
        json_event snap;
        if (!engine.process().next("snapshot", &snap, 2000)) {
            all_answered = false;
            break;
        }
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
        EXPECT_EQ(snap["phase"], "3") << snap.line;
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(50));
    }
    int sipp_status = flood.wait(60000);
    std::string messages = flood.messages();
    size_t busy = count_of(messages, "\nSIP/2.0 486 ");
    size_t rang = count_of(messages, "\nSIP/2.0 180 ") + count_of(messages, "\nSIP/2.0 200 ");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long rss_after = rss_kib(engine.process().pid());
    int fds_after = open_fds(engine.process().pid());

    std::cout << "[ flood ] " << kCalls << " INVITEs at " << kRate << "/s: " << busy
              << " answered 486, " << rang << " rang or answered, sipp exit " << sipp_status
              << "\n[ flood ] state answered " << latencies_ms.size() << " times: p50 "
              << percentile(latencies_ms, 0.5) << " ms, p99 " << percentile(latencies_ms, 0.99)
              << " ms, max " << percentile(latencies_ms, 1.0) << " ms\n[ flood ] VmRSS "
              << rss_before << " KiB before, " << rss_after << " KiB after ("
              << rss_after - rss_before << " KiB); open files " << fds_before << " before, "
              << fds_after << " after\n";

    EXPECT_TRUE(all_answered) << "a state command got no answer within 2 s";
    EXPECT_GT(latencies_ms.size(), 50u);
    EXPECT_EQ(sipp_status, 0) << flood.output();
    EXPECT_EQ(busy, static_cast<size_t>(kCalls)) << flood.output();
    EXPECT_EQ(rang, 0u);
    ASSERT_GT(rss_before, 0);
    // Under a sanitizer freed memory waits in quarantine and every block
    // carries its shadow: the resident size says nothing about leaks there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss_after - rss_before, 2048) << "memory grew by the flood";
#endif
    // A call's sockets are opened for every INVITE before it is refused:
    // each must be closed again (a couple may still be closing).
    EXPECT_LE(fds_after, fds_before + 2) << "open files grew by the flood";

    // Nothing of the flood reached the application, and the call goes on.
    std::vector<json_event> events = engine.events();
    for (size_t i = events_before; i < events.size(); ++i)
        EXPECT_NE(events[i]["ev"], "state") << "the flood changed the state: " << events[i].line;
    json_event snap = engine.snapshot();
    EXPECT_EQ(snap["phase"], "3") << snap.line;
    EXPECT_EQ(snap["id"], "flood1") << snap.line;
    EXPECT_FALSE(far.wait_event("CALL_CLOSED", nullptr, 100)) << "the phone's call ended";

    engine.send("hangup");
    json_event ended;
    ASSERT_TRUE(engine.ended(&ended)) << engine.log();
    EXPECT_EQ(ended["id"], "flood1") << ended.line;
    EXPECT_EQ(ended["reason"], "hangup") << ended.line;
    ASSERT_TRUE(far.wait_event("CALL_CLOSED")) << far.event_types();
    EXPECT_EQ(count_of(engine.process().out(), "\"ev\":\"ended\""), 1u) << engine.process().out();
    EXPECT_EQ(engine.phase0_before_every_ended(), "");
    EXPECT_EQ(engine.quit(), 0);
}

} // namespace
