/* PortAudio: the library's life, the device list and the open capture and
 * playback pair of slot 0. Everything but sound_device_pump belongs to the
 * stack's thread; sound_device_pump runs on the media thread. */
#ifndef ZORV_STACK_SOUND_DEVICE_H
#define ZORV_STACK_SOUND_DEVICE_H

#include "stack.h"

#include <chrono>
#include <string>

namespace zorv {

struct SoundDeviceInfo {
    std::string name;
    unsigned input_count = 0;
    unsigned output_count = 0;
};

/* Initializes PortAudio on first use; a status when it fails. */
stack_status sound_library_ensure();
/* Closes the device and terminates PortAudio (stack_destroy). */
void sound_library_shutdown();

/* Re-reads PortAudio's list: PortAudio 19.6 only enumerates in
 * Pa_Initialize, so this terminates and initializes it again. Not while a
 * device is open. */
stack_status sound_refresh();
unsigned sound_device_count();
stack_status sound_device_info(int id, SoundDeviceInfo *info);

/* Opens capture and playback (ids of the list; -1 and -2 mean the default
 * device for that direction) as one pair, after closing an open pair with
 * other ids. On failure nothing is open. */
stack_status sound_open(int capture, int playback);
/* Closes the pair; the media clock takes over. */
void sound_close();
bool sound_is_open();

/* A device that has not called back for this long has stopped (its server
 * went away, say): the media clock ticks instead. */
constexpr std::chrono::milliseconds kSoundStallTime{200};

/* Media thread: moves the open device's audio through the bridge, ticking
 * it once per frame the device needs. Returns false when no device is open
 * or the open one has stopped calling back, so the media clock ticks
 * instead. `ticks` receives the number of bridge ticks done. */
bool sound_device_pump(unsigned *ticks);

} // namespace zorv

#endif
