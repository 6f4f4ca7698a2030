/* The media thread. It is the only thread that ticks the bridge: every
 * frame time on its own clock while no sound device is open and the bridge
 * needs ticks (so RTP keeps flowing and a connected tone generator
 * advances), and paced by the device while one is open (woken by the
 * device's callback, it moves the device's audio through the bridge). With
 * no device open and nothing in the bridge that needs ticks it sleeps and
 * costs nothing. */
#ifndef ZORV_STACK_MEDIA_CLOCK_H
#define ZORV_STACK_MEDIA_CLOCK_H

#include "stack.h"

#include <cstdint>

namespace zorv {

/* Starts the thread (stack_init); ptime_ms is the frame time. */
stack_status media_clock_start(unsigned ptime_ms);
/* Stops and joins the thread; nothing ticks the bridge afterwards. Safe to
 * call when it is not running. */
void media_clock_stop();
bool media_clock_running();

/* Wakes the thread early, or from its idle sleep. Lock-free and
 * allocation-free: the sound device's callback calls it. */
void media_clock_wake();

/* Ticks the bridge has seen from the thread since it started. */
uint64_t media_clock_ticks();

} // namespace zorv

#endif
