/* The conference bridge: slots, connections and the mixer. */
#include "helpers.h"
#include "media/bridge.h"
#include "media/media_clock.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace zorv_test;

namespace {

// The bridge's sample rate. Every tone port in these tests is created at this rate, and
// BridgeRunsAtTheMediaClock checks that the bridge agrees.
constexpr unsigned kRate = 16000;
// Samples in one mixing frame: 320 samples at 16000 Hz is 20 ms. Every buffer passed to
// bridge_tick and bridge_get_frame here holds exactly this many samples.
constexpr unsigned kFrame = 320;

class BridgeTest : public testing::Test {
  protected:
    void SetUp() override {
        // If the stack fails to start, the fatal failure here ends SetUp, and gtest then skips the
        // test body.
        ASSERT_TRUE(stack_.ok());
        /* These tests tick the bridge themselves, frame by frame. */
        zorv::media_clock_stop();
    }

    // Creates a tone port at the bridge's rate and frame size, adds it to the bridge and returns
    // its slot. It returns -1 when adding fails. The tone plays in a loop, so the port has a frame
    // ready on every tick, however many ticks a test runs.
    int add_tone(short freq, short volume) {
        stack_port *p = nullptr;
        EXPECT_EQ(stack_tonegen_create("tone", kRate, 1, kFrame, 16, 0, &p), STACK_SUCCESS);
        stack_tone_desc t{freq, 0, 10000, 0, volume, 0};
        EXPECT_EQ(stack_tonegen_play(p, 1, &t, STACK_TONEGEN_LOOP), STACK_SUCCESS);
        int slot = -1;
        EXPECT_EQ(stack_conf_add_port(p, &slot), STACK_SUCCESS);
        return slot;
    }
    // Reads the frame the bridge mixed for a slot. The buffer starts as all 1s, so any sample the
    // bridge leaves unwritten shows up. A peak of 0 therefore proves the bridge wrote silence
    // rather than skipping the slot.
    std::vector<int16_t> sink(int slot) {
        std::vector<int16_t> f(kFrame, 1);
        EXPECT_EQ(zorv::bridge_get_frame(slot, f.data()), STACK_SUCCESS);
        return f;
    }
    // Returns the largest absolute sample. Each sample is widened to int before abs, so -32768
    // gives 32768.
    static int peak(const std::vector<int16_t> &f) {
        int p = 0;
        for (int16_t s : f)
            p = std::max(p, std::abs(static_cast<int>(s)));
        return p;
    }

    ScopedStack stack_;
};

// Any single connection needs the clock: port to port, either way to slot 0, or slot 0 to itself.
// Removing the connection releases the clock. Ports that are added but never connected do not
// count.
TEST_F(BridgeTest, NeedsTheClockOnlyWhileSomethingIsConnected) {
    EXPECT_FALSE(zorv::bridge_needs_clock()) << "empty";
    int a = add_tone(425, 1000);
    int b = add_tone(1000, 1000);
    EXPECT_FALSE(zorv::bridge_needs_clock()) << "tones nobody listens to";
    struct {
        int source, sink;
    } cases[] = {{a, b}, {a, 0}, {0, a}, {0, 0}};
    // Each case connects and then disconnects again, so every iteration starts with no
    // connections.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.sink);
        ASSERT_EQ(stack_conf_connect(c.source, c.sink), STACK_SUCCESS);
        EXPECT_TRUE(zorv::bridge_needs_clock());
        ASSERT_EQ(stack_conf_disconnect(c.source, c.sink), STACK_SUCCESS);
        EXPECT_FALSE(zorv::bridge_needs_clock());
    }
    /* Two connections: it takes both to be gone. */
    ASSERT_EQ(stack_conf_connect(a, 0), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(b, 0), STACK_SUCCESS);
    // Both connections are up at this point. Removing one must leave the clock still needed.
    ASSERT_EQ(stack_conf_disconnect(a, 0), STACK_SUCCESS);
    EXPECT_TRUE(zorv::bridge_needs_clock());
    ASSERT_EQ(stack_conf_disconnect(b, 0), STACK_SUCCESS);
    EXPECT_FALSE(zorv::bridge_needs_clock());
}

TEST_F(BridgeTest, BridgeRunsAtTheMediaClock) {
    EXPECT_EQ(zorv::bridge_clock_rate(), kRate);
    EXPECT_EQ(zorv::bridge_samples_per_frame(), kFrame);
}

// Slot 0 is taken before any port is added, so the first two ports get slots 1 and 2. Connections
// are one-way: a->0 says nothing about 0->a. Connecting twice succeeds, and so does disconnecting
// a connection that no longer exists.
TEST_F(BridgeTest, SlotsStartAtOneAndConnectionsKeepState) {
    int a = add_tone(425, 1000);
    int b = add_tone(1000, 1000);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_FALSE(zorv::bridge_is_connected(a, 0));
    EXPECT_EQ(stack_conf_connect(a, 0), STACK_SUCCESS);
    EXPECT_EQ(stack_conf_connect(a, 0), STACK_SUCCESS); /* twice is fine */
    EXPECT_TRUE(zorv::bridge_is_connected(a, 0));
    EXPECT_FALSE(zorv::bridge_is_connected(0, a));
    EXPECT_EQ(stack_conf_disconnect(a, 0), STACK_SUCCESS);
    EXPECT_FALSE(zorv::bridge_is_connected(a, 0));
    EXPECT_EQ(stack_conf_disconnect(a, 0), STACK_SUCCESS);
}

TEST_F(BridgeTest, InvalidSlotsAreRejected) {
    int a = add_tone(425, 1000);
    // Connect and disconnect both refuse these pairs: negative slots, the slot one past the only
    // port, and slot numbers that have no port behind them.
    const std::pair<int, int> bad[] = {{-1, 0}, {0, -1}, {a, a + 1}, {99, 0}, {0, 31}};
    for (auto [src, dst] : bad) {
        EXPECT_EQ(stack_conf_connect(src, dst), STACK_EINVAL) << src << "->" << dst;
        EXPECT_EQ(stack_conf_disconnect(src, dst), STACK_EINVAL) << src << "->" << dst;
    }
    int slot;
    EXPECT_EQ(stack_conf_add_port(nullptr, &slot), STACK_EINVAL);
}

// A port is removed after the bridge has mixed its connections. The removal drops its slot and its
// connections in both directions. Adding the same port again returns the freed slot with nothing
// connected.
TEST_F(BridgeTest, RemovedPortFreesItsSlotAndConnections) {
    int other = add_tone(1000, 1000);
    stack_port *p = nullptr;
    ASSERT_EQ(stack_tonegen_create("tone", kRate, 1, kFrame, 16, 0, &p), STACK_SUCCESS);
    int slot = -1;
    ASSERT_EQ(stack_conf_add_port(p, &slot), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(slot, other), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(other, slot), STACK_SUCCESS);
    // Mixes once with both connections in place; both buffers may be null.
    zorv::bridge_tick(nullptr, nullptr);

    zorv::bridge_remove_port(p);
    EXPECT_EQ(stack_conf_connect(slot, 0), STACK_EINVAL);
    EXPECT_FALSE(zorv::bridge_is_connected(other, slot));
    zorv::bridge_remove_port(p); /* twice is harmless */
    // A tick after removal must run with the now-empty slot.
    zorv::bridge_tick(nullptr, nullptr);

    /* The slot comes back without the old connections. */
    int again = -1;
    ASSERT_EQ(stack_conf_add_port(p, &again), STACK_SUCCESS);
    EXPECT_EQ(again, slot);
    EXPECT_FALSE(zorv::bridge_is_connected(slot, other));
    EXPECT_FALSE(zorv::bridge_is_connected(other, slot));
}

// Slot 0 receives both tones, b receives only a's tone, and a receives nothing.
TEST_F(BridgeTest, MixesConnectedSourcesAndSilencesTheRest) {
    int a = add_tone(425, 6000);
    int b = add_tone(1000, 6000);
    ASSERT_EQ(stack_conf_connect(a, 0), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(b, 0), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(a, b), STACK_SUCCESS);
    std::vector<int16_t> playback(kFrame);
    // The playback buffer receives what was mixed for slot 0; it is compared with sink(0) below.
    zorv::bridge_tick(nullptr, playback.data());
    zorv::bridge_tick(nullptr, playback.data());

    auto dev = sink(0);
    EXPECT_EQ(dev, playback);
    // Goertzel amplitude of each frequency. Each tone played at 6000 must arrive within 600 of it,
    // so the mix adds the sources without scaling them down.
    EXPECT_NEAR(goertzel_amplitude(dev.data(), kFrame, 425, kRate), 6000, 600);
    EXPECT_NEAR(goertzel_amplitude(dev.data(), kFrame, 1000, kRate), 6000, 600);

    auto to_b = sink(b);
    EXPECT_NEAR(goertzel_amplitude(to_b.data(), kFrame, 425, kRate), 6000, 600);
    // b's own 1000 Hz tone must not be fed back to b. An amplitude below 600 means it is absent.
    EXPECT_LT(goertzel_amplitude(to_b.data(), kFrame, 1000, kRate), 600);

    /* Nothing feeds slot a. */
    EXPECT_EQ(peak(sink(a)), 0);
}

TEST_F(BridgeTest, LoudSourcesSaturate) {
    // Two 425 Hz tones at 30000 each can sum to far beyond the int16 range. The mix must clamp to
    // 32767 and -32768 rather than wrap round.
    int a = add_tone(425, 30000);
    int b = add_tone(425, 30000);
    ASSERT_EQ(stack_conf_connect(a, 0), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(b, 0), STACK_SUCCESS);
    zorv::bridge_tick(nullptr, nullptr);
    auto dev = sink(0);
    EXPECT_EQ(*std::max_element(dev.begin(), dev.end()), 32767);
    EXPECT_EQ(*std::min_element(dev.begin(), dev.end()), -32768);
}

TEST_F(BridgeTest, CaptureFeedsSlotZeroAsASource) {
    // Volume 0 keeps a's own tone silent. Here a serves only as a sink.
    int a = add_tone(425, 0);
    ASSERT_EQ(stack_conf_connect(0, a), STACK_SUCCESS);
    // A constant capture frame makes the pass-through easy to compare: a single source into a
    // single sink must arrive sample for sample.
    std::vector<int16_t> capture(kFrame, 1234);
    zorv::bridge_tick(capture.data(), nullptr);
    auto got = sink(a);
    EXPECT_EQ(got, capture);
    /* The device hears nothing: nothing is connected to it. */
    EXPECT_EQ(peak(sink(0)), 0);
}

TEST_F(BridgeTest, ASourceFeedingTwoSinksIsReadOncePerTick) {
    // If each sink read the looping tone anew, the tone would advance between reads and the two
    // frames would differ. Equal frames show the source is read once per tick and the result
    // shared.
    int a = add_tone(425, 8000);
    int b = add_tone(1000, 0);
    ASSERT_EQ(stack_conf_connect(a, 0), STACK_SUCCESS);
    ASSERT_EQ(stack_conf_connect(a, b), STACK_SUCCESS);
    zorv::bridge_tick(nullptr, nullptr);
    EXPECT_EQ(sink(0), sink(b));
}

TEST_F(BridgeTest, AddingTheSamePortTwiceFails) {
    stack_port *p = nullptr;
    ASSERT_EQ(stack_tonegen_create("tone", kRate, 1, kFrame, 16, 0, &p), STACK_SUCCESS);
    int slot;
    ASSERT_EQ(stack_conf_add_port(p, &slot), STACK_SUCCESS);
    // A port can hold only one slot, so the second add is refused with STACK_EEXISTS.
    EXPECT_EQ(stack_conf_add_port(p, &slot), STACK_EEXISTS);
}

// No fixture here. Before the stack exists, connect is refused. After stack_create alone, adding a
// port is still refused. The output of create and destroy is swallowed.
TEST(Bridge, NeedsAnInitializedStack) {
    EXPECT_EQ(stack_conf_connect(0, 0), STACK_EINVALIDOP);
    capture_stdout([] { ASSERT_EQ(stack_create(), STACK_SUCCESS); });
    stack_port *p = nullptr;
    ASSERT_EQ(stack_tonegen_create("tone", kRate, 1, kFrame, 16, 0, &p), STACK_SUCCESS);
    int slot;
    EXPECT_EQ(stack_conf_add_port(p, &slot), STACK_EINVALIDOP);
    capture_stdout([] { stack_destroy(); });
}

// A thread ticks the bridge without pause while the main thread connects, plays, rewinds,
// disconnects and stops the tone 500 times. No result is checked: the test passes when neither
// side crashes nor hangs.
TEST(Bridge, TicksOnAMediaThreadWhileControlCallsRun) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    stack_port *p = nullptr;
    ASSERT_EQ(stack_tonegen_create("tone", kRate, 1, kFrame, 16, 0, &p), STACK_SUCCESS);
    int slot;
    ASSERT_EQ(stack_conf_add_port(p, &slot), STACK_SUCCESS);
    // The flag is atomic so the media thread sees the store made after the loop.
    std::atomic<bool> stop{false};
    std::thread media([&] {
        std::vector<int16_t> out(kFrame);
        while (!stop.load())
            zorv::bridge_tick(nullptr, out.data());
    });
    stack_tone_desc t{425, 0, 100, 100, 0, 0};
    for (int i = 0; i < 500; ++i) {
        stack_conf_connect(slot, 0);
        stack_tonegen_play(p, 1, &t, STACK_TONEGEN_LOOP);
        stack_tonegen_rewind(p);
        stack_conf_disconnect(slot, 0);
        stack_tonegen_stop(p);
    }
    stop.store(true);
    // The thread is joined before s leaves scope, so the stack is not destroyed while a tick is
    // running.
    media.join();
}

} // namespace
