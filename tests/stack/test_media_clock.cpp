/* The media clock: with no sound device open it ticks the bridge, so a tone
 * generator connected to a sink advances on its own; with nothing in the
 * bridge that needs ticks it sleeps; it stops with the stack. */
#include "helpers.h"
#include "media/bridge.h"
#include "media/media_clock.h"
#include "media/port.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

constexpr unsigned kRate = 16000;
constexpr unsigned kFrame = 320;

/* Waits (bounded) until the tick count stops moving for a while; true when
 * it did. */
bool ticks_settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        uint64_t before = zorv::media_clock_ticks();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (zorv::media_clock_ticks() == before)
            return true;
    }
    return false;
}

/* Waits (bounded) until the clock has ticked n more times. */
bool ticks_grow(uint64_t n) {
    uint64_t from = zorv::media_clock_ticks();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (zorv::media_clock_ticks() < from + n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return zorv::media_clock_ticks() >= from + n;
}

/* A port that wants every tick even unconnected, as a call's audio stream
 * does; it counts the frames it is handed. */
struct CountingPort : stack_port {
    CountingPort() : stack_port("counting", kRate, 1, kFrame) {}
    void read_mono(int16_t *out, unsigned count, unsigned) override {
        std::fill(out, out + count, 0);
    }
    void write_mono(const int16_t *, unsigned, unsigned) override { ++written; }
    std::atomic<int> written{0};
};

TEST(MediaClock, RunsFromInitUntilDestroy) {
    EXPECT_FALSE(zorv::media_clock_running());
    {
        ScopedStack s;
        ASSERT_TRUE(s.ok());
        EXPECT_TRUE(zorv::media_clock_running());
    }
    EXPECT_FALSE(zorv::media_clock_running());
}

TEST(MediaClock, AdvancesAToneIntoASinkWithoutADevice) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    /* 100 ms on, 100 ms off: both must show up at the sink within a second. */
    int a = -1, b = -1;
    ASSERT_EQ(stack_conf_add_port(looping_tone(425, 100, 100, 8000), &a), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_add_port(looping_tone(1000, 10000, 0, 0), &b), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(a, b), STACK_SUCCESS);

    bool heard = false, silent = false;
    std::vector<int16_t> f(kFrame);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!(heard && silent) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(zorv::bridge_get_frame(b, f.data()), STACK_SUCCESS);
        double level = goertzel_amplitude(f.data(), kFrame, 425, kRate);
        heard = heard || level > 6000;
        silent = silent || (heard && level < 100);
    }
    EXPECT_TRUE(heard);
    EXPECT_TRUE(silent);
    /* The frames read above may have moved the tone on as well; the clock
     * itself must keep ticking with no device open. */
    uint64_t ticks = zorv::media_clock_ticks();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (zorv::media_clock_ticks() < ticks + 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(zorv::media_clock_ticks(), ticks + 5);
}

TEST(MediaClock, ControlCallsWhileItTicks) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    stack_port *p = looping_tone(425, 20, 20, 0);
    int a = -1, b = -1;
    ASSERT_EQ(stack_conf_add_port(p, &a), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_add_port(looping_tone(1000, 10000, 0, 0), &b), STACK_SUCCESS);
    stack_tone_desc t{425, 0, 100, 100, 0, 0};
    std::vector<int16_t> f(kFrame);
    for (int i = 0; i < 300; ++i) {
        stack_conf_connect(a, b);
        stack_conf_connect(a, 0);
        stack_tonegen_play(p, 1, &t, STACK_TONEGEN_LOOP);
        zorv::bridge_get_frame(b, f.data());
        stack_conf_disconnect(a, b);
        stack_tonegen_stop(p);
        if (i % 50 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(MediaClock, SleepsUntilTheBridgeNeedsItAndStopsAgain) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    /* Nothing in the bridge, then a tone generator nobody listens to: no
     * ticks at all. */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(zorv::media_clock_ticks(), 0u);
    int a = -1, b = -1;
    ASSERT_EQ(stack_conf_add_port(looping_tone(425, 100, 100, 8000), &a), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_add_port(looping_tone(1000, 10000, 0, 0), &b), STACK_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(zorv::media_clock_ticks(), 0u);

    /* Connected: it ticks; each case lets it settle again afterwards. */
    struct {
        const char *what;
        int source, sink;
    } cases[] = {{"tone to a sink", a, b}, {"tone to the device slot", a, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(stack_conf_connect(c.source, c.sink), STACK_SUCCESS);
        EXPECT_TRUE(ticks_grow(5));
        ASSERT_EQ(stack_conf_disconnect(c.source, c.sink), STACK_SUCCESS);
        EXPECT_TRUE(ticks_settle());
    }
}

TEST(MediaClock, TicksAPortThatNeedsEveryTickWhileItIsInTheBridge) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    auto port = std::make_unique<CountingPort>();
    int slot = -1;
    ASSERT_EQ(stack_conf_add_port(port.get(), &slot), STACK_SUCCESS);
    EXPECT_TRUE(ticks_grow(5));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port->written < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(port->written, 5);
    zorv::bridge_remove_port(port.get());
    EXPECT_TRUE(ticks_settle());
}

TEST(MediaClock, StacksComeAndGoRepeatedly) {
    for (int i = 0; i < 5; ++i) {
        ScopedStack s;
        ASSERT_TRUE(s.ok());
        EXPECT_TRUE(zorv::media_clock_running());
    }
    EXPECT_FALSE(zorv::media_clock_running());
}

} // namespace
