/* The conference bridge and its mixer. */
#include "media/bridge.h"

#include "core.h"
#include "log.h"
#include "media/media_clock.h"
#include "media/port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace zorv {
namespace {

struct Bridge {
    bool exists = false;
    unsigned rate = 0;
    unsigned spf = 0;
    std::array<stack_port *, kBridgeMaxSlots> ports{}; /* slot 0: the device, no port */
    std::array<bool, kBridgeMaxSlots> used{};
    std::array<std::array<bool, kBridgeMaxSlots>, kBridgeMaxSlots> conn{}; /* [source][sink] */
};

/* The shared state: short critical sections only. */
std::mutex g_mutex;
Bridge g_bridge;

/* Buffers of the ticking thread, and the mixes of the last tick. */
std::mutex g_tick_mutex;
std::vector<int16_t> g_in;  /* kBridgeMaxSlots frames: what each source gave */
std::vector<int16_t> g_mix; /* kBridgeMaxSlots frames: what each sink got */
std::vector<int32_t> g_sum; /* one frame: a sink's mix before saturation */

/* Whether the bridge needs the media clock; set under g_mutex, read
 * without it by the media thread. */
std::atomic<bool> g_needs_clock{false};

bool valid_slot(const Bridge &b, int slot) {
    return slot >= 0 && slot < kBridgeMaxSlots && b.used[static_cast<size_t>(slot)];
}

bool needs_clock(const Bridge &b) {
    for (int s = 0; s < kBridgeMaxSlots; ++s) {
        if (!b.used[s])
            continue;
        if (s != 0 && b.ports[s]->ticks_unconnected())
            return true;
        for (int sink = 0; sink < kBridgeMaxSlots; ++sink)
            if (b.conn[s][sink])
                return true;
    }
    return false;
}

/* Under g_mutex, after every change of slots or connections. Returns true
 * when the clock must be woken (the need just began); the caller wakes it
 * once the lock is released. */
bool update_needs_clock(const Bridge &b) {
    bool now = b.exists && needs_clock(b);
    bool before = g_needs_clock.exchange(now);
    return now && !before;
}

/* Runs `change` on the bridge under g_mutex, then wakes the media clock if
 * the bridge has just begun to need it. */
template <class F> auto change_bridge(F change) {
    bool wake = false;
    auto result = [&] {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto r = change(g_bridge);
        wake = update_needs_clock(g_bridge);
        return r;
    }();
    if (wake)
        media_clock_wake();
    return result;
}

} // namespace

stack_status bridge_create(unsigned clock_rate, unsigned samples_per_frame) {
    std::lock_guard<std::mutex> tick(g_tick_mutex);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bridge = Bridge{};
    g_bridge.exists = true;
    g_bridge.rate = clock_rate;
    g_bridge.spf = samples_per_frame;
    g_bridge.used[0] = true;
    g_needs_clock.store(false);
    g_in.assign(static_cast<size_t>(kBridgeMaxSlots) * samples_per_frame, 0);
    g_mix.assign(static_cast<size_t>(kBridgeMaxSlots) * samples_per_frame, 0);
    g_sum.assign(samples_per_frame, 0);
    return STACK_SUCCESS;
}

void bridge_destroy() {
    std::lock_guard<std::mutex> tick(g_tick_mutex);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bridge = Bridge{};
    g_needs_clock.store(false);
    g_in.clear();
    g_mix.clear();
    g_sum.clear();
}

bool bridge_exists() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bridge.exists;
}

unsigned bridge_clock_rate() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bridge.rate;
}

unsigned bridge_samples_per_frame() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bridge.spf;
}

void bridge_tick(const int16_t *capture, int16_t *playback) {
    std::lock_guard<std::mutex> tick(g_tick_mutex);
    Bridge b;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_bridge.exists)
            return;
        b = g_bridge;
    }
    const size_t spf = b.spf;

    /* Read each source that feeds at least one sink, once. */
    std::array<bool, kBridgeMaxSlots> active{};
    for (int src = 0; src < kBridgeMaxSlots; ++src) {
        if (!b.used[src])
            continue;
        active[src] = std::any_of(b.conn[src].begin(), b.conn[src].end(), [](bool c) { return c; });
        if (!active[src])
            continue;
        int16_t *in = &g_in[src * spf];
        if (src == 0) {
            if (capture)
                std::copy(capture, capture + spf, in);
            else
                std::fill(in, in + spf, 0);
        } else {
            b.ports[src]->read_mono(in, b.spf, b.rate);
        }
    }

    /* Mix for every sink, saturating at the 16-bit limits: each connected
     * source is added frame by frame, and a sink with one source gets a
     * plain copy. */
    for (int sink = 0; sink < kBridgeMaxSlots; ++sink) {
        if (!b.used[sink])
            continue;
        int16_t *mix = &g_mix[sink * spf];
        int heard = 0;
        for (int src = 0; src < kBridgeMaxSlots; ++src) {
            if (!active[src] || !b.conn[src][sink])
                continue;
            const int16_t *in = &g_in[src * spf];
            if (heard == 0)
                std::copy(in, in + spf, g_sum.begin());
            else
                for (size_t i = 0; i < spf; ++i)
                    g_sum[i] += in[i];
            ++heard;
        }
        if (heard == 0)
            std::fill(mix, mix + spf, int16_t{0});
        else
            for (size_t i = 0; i < spf; ++i)
                mix[i] = static_cast<int16_t>(std::clamp<int32_t>(g_sum[i], -32768, 32767));
        if (sink == 0) {
            if (playback)
                std::copy(mix, mix + spf, playback);
        } else {
            b.ports[sink]->write_mono(mix, b.spf, b.rate);
        }
    }
}

stack_status bridge_get_frame(int sink, int16_t *out) {
    if (!out)
        return STACK_EINVAL;
    std::lock_guard<std::mutex> tick(g_tick_mutex);
    size_t spf;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!valid_slot(g_bridge, sink))
            return STACK_EINVAL;
        spf = g_bridge.spf;
    }
    std::copy(&g_mix[sink * spf], &g_mix[sink * spf] + spf, out);
    return STACK_SUCCESS;
}

bool bridge_needs_clock() {
    return g_needs_clock.load();
}

bool bridge_is_connected(int source, int sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return valid_slot(g_bridge, source) && valid_slot(g_bridge, sink) &&
           g_bridge.conn[source][sink];
}

void bridge_remove_port(stack_port *port) {
    if (!port)
        return;
    /* The tick lock first: a tick in progress may be reading the port. */
    std::lock_guard<std::mutex> tick(g_tick_mutex);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int s = 1; s < kBridgeMaxSlots; ++s) {
        if (!g_bridge.used[s] || g_bridge.ports[s] != port)
            continue;
        g_bridge.used[s] = false;
        g_bridge.ports[s] = nullptr;
        g_bridge.conn[s].fill(false);
        for (auto &row : g_bridge.conn)
            row[s] = false;
    }
    update_needs_clock(g_bridge); /* can only fall here */
}

} // namespace zorv

using namespace zorv;

extern "C" {

stack_status stack_conf_add_port(stack_port *port, int *slot) {
    if (!port || !slot)
        return STACK_EINVAL;
    return change_bridge([&](Bridge &b) -> stack_status {
        if (!b.exists)
            return STACK_EINVALIDOP;
        for (int s = 1; s < kBridgeMaxSlots; ++s)
            if (b.used[s] && b.ports[s] == port)
                return STACK_EEXISTS;
        for (int s = 1; s < kBridgeMaxSlots; ++s) {
            if (!b.used[s]) {
                b.used[s] = true;
                b.ports[s] = port;
                b.conn[s].fill(false);
                for (auto &row : b.conn)
                    row[s] = false;
                *slot = s;
                return STACK_SUCCESS;
            }
        }
        return STACK_ETOOMANY;
    });
}

stack_status stack_conf_connect(int source, int sink) {
    return change_bridge([&](Bridge &b) -> stack_status {
        if (!b.exists)
            return STACK_EINVALIDOP;
        if (!valid_slot(b, source) || !valid_slot(b, sink))
            return STACK_EINVAL;
        b.conn[source][sink] = true;
        return STACK_SUCCESS;
    });
}

stack_status stack_conf_disconnect(int source, int sink) {
    return change_bridge([&](Bridge &b) -> stack_status {
        if (!b.exists)
            return STACK_EINVALIDOP;
        if (!valid_slot(b, source) || !valid_slot(b, sink))
            return STACK_EINVAL;
        /* Like a second connect, removing a missing connection is fine. */
        b.conn[source][sink] = false;
        return STACK_SUCCESS;
    });
}
}
