/* The media thread: on its own 20 ms clock, or paced by the sound device.
 *
 * Each round it first lets an open device move its audio (sound_device_pump
 * ticks the bridge as often as the device's buffers need). When no device
 * is open, or the open one has stopped calling back, it ticks the bridge
 * itself on a steady schedule that catches up after a late wake-up but never
 * bursts more than a few frames. When no device is open and the bridge
 * needs no ticks (bridge_needs_clock: nothing connected, no call stream),
 * it sleeps without a time-out until the bridge needs it, a device opens or
 * the clock stops, and then ticks at once. The thread sleeps on a semaphore
 * that the device's callback, the bridge, the device's opening and closing
 * and media_clock_stop post. */
#include "media/media_clock.h"

#include "log.h"
#include "media/bridge.h"
#include "sound/sound_device.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace zorv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kSender = "media_clock";
/* Behind by more than this many frames: start the schedule afresh instead of
 * ticking a burst. */
constexpr int kMaxCatchUp = 5;

struct MediaClock {
    std::thread thread;
    sem_t wake;
    std::atomic<bool> sem_ready{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> ticks{0};
};

MediaClock g_clock;

/* Waits on the semaphore until woken or until `until` (steady clock). */
void wait_until(Clock::time_point until) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero())
        return;
    /* sem_timedwait takes a real-time deadline; a jump of the wall clock
     * only makes one wait shorter or longer. */
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec += static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec += static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    while (sem_timedwait(&g_clock.wake, &ts) != 0 && errno == EINTR) {
    }
}

/* Waits on the semaphore until it is posted. */
void wait_posted() {
    while (sem_wait(&g_clock.wake) != 0 && errno == EINTR) {
    }
}

void run(unsigned ptime_ms) {
    const auto ptime = std::chrono::milliseconds(ptime_ms);
    auto next = Clock::now() + ptime;
    while (!g_clock.stop.load()) {
        if (!bridge_needs_clock() && !sound_is_open()) {
            /* Idle: nothing to tick. The bridge posts when it begins to need
             * ticks, after setting what bridge_needs_clock reads, so a change
             * between the check and the wait is not missed. */
            wait_posted();
            next = Clock::now(); /* the first tick at once */
            continue;
        }
        wait_until(next);
        if (g_clock.stop.load())
            break;
        /* The device moved audio (or is still expected to): it is the clock.
         * Its next callback wakes the thread; the time-out only notices a
         * device that has stopped. */
        unsigned pumped = 0;
        if (sound_device_pump(&pumped)) {
            g_clock.ticks.fetch_add(pumped);
            next = Clock::now() + kSoundStallTime;
            continue;
        }
        auto now = Clock::now();
        if (now < next)
            continue; /* woken early, e.g. by a device that was just closed */
        if (now - next > kMaxCatchUp * ptime)
            next = now;
        while (next <= now && bridge_needs_clock()) {
            bridge_tick(nullptr, nullptr);
            g_clock.ticks.fetch_add(1);
            next += ptime;
        }
    }
}

} // namespace

stack_status media_clock_start(unsigned ptime_ms) {
    if (g_clock.running.load())
        return STACK_EINVALIDOP;
    if (ptime_ms == 0)
        return STACK_EINVAL;
    if (!g_clock.sem_ready) {
        if (sem_init(&g_clock.wake, 0, 0) != 0)
            return STACK_ERRNO_START + errno;
        g_clock.sem_ready = true;
    }
    g_clock.stop.store(false);
    g_clock.ticks.store(0);
    try {
        g_clock.thread = std::thread(run, ptime_ms);
    } catch (...) {
        return STACK_ENOMEM;
    }
    g_clock.running.store(true);
    return STACK_SUCCESS;
}

void media_clock_stop() {
    if (!g_clock.running.load())
        return;
    g_clock.stop.store(true);
    sem_post(&g_clock.wake);
    g_clock.thread.join();
    g_clock.running.store(false);
    /* Drain the wake-ups left over so a restarted clock begins calm. */
    while (sem_trywait(&g_clock.wake) == 0) {
    }
    stack_log(5, kSender, "media clock stopped after %llu ticks",
              static_cast<unsigned long long>(g_clock.ticks.load()));
}

bool media_clock_running() {
    return g_clock.running.load();
}

void media_clock_wake() {
    if (g_clock.sem_ready)
        sem_post(&g_clock.wake);
}

uint64_t media_clock_ticks() {
    return g_clock.ticks.load();
}

} // namespace zorv
