// The sound device: opened and closed on request, the input and output
// devices chosen by name, the device list, and a call's audio connected to
// the device with mute honoured.
#include <stdio.h>
#include <string.h>

#include "engine_internal.h"

namespace {

constexpr int max_listed_devices = 32;

// The first device of the needed direction whose name is exactly `name`;
// the default device of that direction when there is none.
int find_device(const char *name, bool input, int fallback) {
    if (!name[0])
        return fallback;
    unsigned count = stack_aud_dev_count();
    for (unsigned i = 0; i < count; ++i) {
        stack_aud_dev_info info;
        if (stack_aud_dev_get_info(static_cast<int>(i), &info) != STACK_SUCCESS)
            continue;
        unsigned channels = input ? info.input_count : info.output_count;
        if (channels != 0 && strcmp(info.name, name) == 0)
            return static_cast<int>(i);
    }
    return fallback;
}

} // namespace

int connect_call_audio(call_record *call) {
    if (call->call_id == -1)
        return 0;
    stack_call_info info;
    if (stack_call_get_info(call->call_id, &info) != STACK_SUCCESS)
        return 0;
    int connected = 0;
    for (unsigned i = 0; i < info.media_cnt && i < STACK_MAX_CALL_MEDIA; ++i) {
        const stack_call_media_info &m = info.media[i];
        if (m.type != STACK_MEDIA_TYPE_AUDIO || m.conf_slot == STACK_INVALID_ID ||
            (m.status != STACK_CALL_MEDIA_ACTIVE && m.status != STACK_CALL_MEDIA_REMOTE_HOLD))
            continue;
        stack_conf_connect(m.conf_slot, 0);
        if (call->muted)
            stack_conf_disconnect(0, m.conf_slot);
        else
            stack_conf_connect(0, m.conf_slot);
        connected = 1;
    }
    return connected;
}

stack_status apply_sound_devices() {
    int capture = find_device(sip_engine.input_name, true, STACK_AUD_DEFAULT_CAPTURE_DEV);
    int playback = find_device(sip_engine.output_name, false, STACK_AUD_DEFAULT_PLAYBACK_DEV);
    return stack_set_snd_dev(capture, playback);
}

void run_set_audio(const command *cmd) {
    int on = cmd->flag;
    if (!sip_engine.started) {
        sip_engine.audio_on = on;
        return;
    }
    if (on && !sip_engine.audio_on) {
        stack_status status = apply_sound_devices();
        if (status != STACK_SUCCESS) {
            char text[120];
            stack_strerror(status, text, sizeof text);
            engine_log(1, "geluid aan: %s", text);
            return;
        }
        sip_engine.audio_on = 1;
        if (sip_engine.current_call)
            connect_call_audio(sip_engine.current_call);
        publish_state();
    } else if (!on && sip_engine.audio_on) {
        set_ringback(0);
        stack_set_no_snd_dev();
        sip_engine.audio_on = 0;
    }
}

void run_set_devices(const command *cmd) {
    snprintf(sip_engine.input_name, sizeof sip_engine.input_name, "%s", text_or_empty(cmd->text1));
    snprintf(sip_engine.output_name, sizeof sip_engine.output_name, "%s",
             text_or_empty(cmd->text2));
    if (!sip_engine.started || !sip_engine.audio_on)
        return;
    if (apply_sound_devices() == STACK_SUCCESS)
        return;
    // The chosen pair would not open: forget the choice and go back to the
    // default pair.
    sip_engine.input_name[0] = 0;
    sip_engine.output_name[0] = 0;
    if (apply_sound_devices() != STACK_SUCCESS)
        engine_log(1, "geluid wisselen lukt niet");
}

void run_list_devices() {
    // The pair as stored last, read whole under the lock that guards it.
    pthread_mutex_lock(&sip_engine.queue_lock);
    zorv_sip_device_cb callback = sip_engine.device_cb;
    void *user_data = sip_engine.device_cb_user;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    if (!callback)
        return;
    zorv_sip_device devices[max_listed_devices];
    int count = 0;
    if (sip_engine.started) {
        // Re-reading the list may renumber the devices: never while one is open.
        if (!sip_engine.audio_on)
            stack_aud_dev_refresh();
        unsigned total = stack_aud_dev_count();
        for (unsigned i = 0; i < total && count < max_listed_devices; ++i) {
            stack_aud_dev_info info;
            if (stack_aud_dev_get_info(static_cast<int>(i), &info) != STACK_SUCCESS)
                continue;
            zorv_sip_device &d = devices[count++];
            snprintf(d.name, sizeof d.name, "%s", info.name);
            d.inputs = static_cast<int32_t>(info.input_count);
            d.outputs = static_cast<int32_t>(info.output_count);
        }
    }
    callback(user_data, devices, count);
}
