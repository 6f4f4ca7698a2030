/* Sound devices as the C interface shows them: the list, opening the pair
 * for slot 0 and closing it. The PortAudio work is in sound_device.cpp. */
#include "core.h"
#include "sound/sound_device.h"
#include "stack.h"

#include <cstdio>

using namespace zorv;

extern "C" {

stack_status stack_aud_dev_refresh(void) {
    if (!stack_exists())
        return STACK_EINVALIDOP;
    return sound_refresh();
}

unsigned stack_aud_dev_count(void) {
    if (!stack_exists())
        return 0;
    return sound_device_count();
}

stack_status stack_aud_dev_get_info(int id, stack_aud_dev_info *info) {
    if (!info)
        return STACK_EINVAL;
    if (!stack_exists())
        return STACK_EINVALIDOP;
    SoundDeviceInfo d;
    stack_status st = sound_device_info(id, &d);
    if (st != STACK_SUCCESS)
        return st;
    /* snprintf cuts the name to the 63 characters that fit. */
    snprintf(info->name, sizeof info->name, "%s", d.name.c_str());
    info->input_count = d.input_count;
    info->output_count = d.output_count;
    return STACK_SUCCESS;
}

stack_status stack_set_snd_dev(int capture_dev, int playback_dev) {
    if (!stack_initialized())
        return STACK_EINVALIDOP;
    return sound_open(capture_dev, playback_dev);
}

stack_status stack_set_no_snd_dev(void) {
    /* Closing a device that is not open is not an error. */
    sound_close();
    return STACK_SUCCESS;
}

} // extern "C"
