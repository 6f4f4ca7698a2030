/* The conference bridge: slots, connections and the mixer.
 *
 * Slot 0 is the sound device; ports added with stack_conf_add_port take the
 * next free slots. Once per clock tick (20 ms) the media clock or the sound
 * device calls bridge_tick: every source that feeds somebody is read once,
 * and each sink gets the saturating sum of its sources (silence when nothing
 * is connected). Control calls and ticks meet under one short mutex that is
 * never held while a port is read or written. */
#ifndef ZORV_STACK_BRIDGE_H
#define ZORV_STACK_BRIDGE_H

#include "stack.h"

#include <cstdint>

namespace zorv {

constexpr int kBridgeMaxSlots = 32;

stack_status bridge_create(unsigned clock_rate, unsigned samples_per_frame);
void bridge_destroy();
bool bridge_exists();
unsigned bridge_clock_rate();
unsigned bridge_samples_per_frame();

/* One tick. `capture` is the sound device's frame (slot 0 as a source), null
 * for silence; `playback`, when not null, receives slot 0's mix. Frames are
 * bridge_samples_per_frame() mono samples. Ticks must not run concurrently
 * with each other; they may run on any thread. */
void bridge_tick(const int16_t *capture, int16_t *playback);

/* The mix that `sink` received at the last tick (silence before the first).
 * STACK_EINVAL for a slot that is not in use. */
stack_status bridge_get_frame(int sink, int16_t *out);

bool bridge_is_connected(int source, int sink);

/* Whether the bridge needs ticks: some connection exists, or a slot holds a
 * port that must be ticked even unconnected (see
 * stack_port::ticks_unconnected; a call's audio stream). With only slot 0
 * and idle tone generators it needs none and the media clock sleeps; when
 * the answer turns to yes the clock is woken at once. Any thread. */
bool bridge_needs_clock();

/* Takes `port` out of its slot with every connection to and from it; once
 * this returns no tick uses the port any more, so it may be freed. Nothing
 * happens when the port has no slot (e.g. the bridge went with the stack). */
void bridge_remove_port(stack_port *port);

} // namespace zorv

#endif
