// The call record's life, the state snapshot the application reads, and the
// local ringback tone that plays while an outgoing call rings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine_internal.h"

namespace {

// 425 Hz, one second on, four seconds off, looped.
const stack_tone_desc ringback_tone = {
    .freq1 = 425,
    .freq2 = 0,
    .on_msec = 1000,
    .off_msec = 4000,
    .volume = 9000,
    .flags = 0,
};

// snprintf cuts the text at N-1 bytes and always writes a terminator.
template <size_t N> void copy_cut(char (&to)[N], const char *from) {
    snprintf(to, N, "%s", from);
}

} // namespace

// The snapshot is built from zero on each call, so once no call is current, every call field reads
// as empty. It is copied under state_lock so that a reader sees it whole, and on_state is called
// after the lock is released.
void publish_state() {
    zorv_sip_state state;
    memset(&state, 0, sizeof state);
    state.registered = sip_engine.registered;
    if (const call_record *call = sip_engine.current_call) {
        state.phase = call->phase;
        state.outgoing = call->outgoing;
        copy_cut(state.id, call->id);
        copy_cut(state.number, call->number);
        copy_cut(state.name, call->name);
        state.answered_at = call->answered_at;
        state.muted = call->muted;
        state.speaker = call->speaker;
        state.held = call->held;
        // Only outgoing calls are in phase 1, so the tone plays only while such a call rings and
        // the far end has sent no media of its own.
        state.ringback = call->phase == 1 && !call->early_media;
        copy_cut(state.sent, call->sent);
    }
    set_ringback(state.ringback && sip_engine.audio_on ? 1 : 0);

    pthread_mutex_lock(&sip_engine.state_lock);
    sip_engine.snapshot = state;
    pthread_mutex_unlock(&sip_engine.state_lock);

    if (sip_engine.callbacks.on_state)
        sip_engine.callbacks.on_state(sip_engine.callbacks.user_data);
}

// A record that is no longer current is ignored, so a second end report for the same call is
// dropped. The ended record stays in last_call, and the one before it is freed, until the next
// call ends.
void finish_call(call_record *call, const char *reason, const char *detail) {
    if (call != sip_engine.current_call)
        return;
    sip_engine.current_call = nullptr;
    publish_state();
    if (sip_engine.callbacks.on_call_ended)
        sip_engine.callbacks.on_call_ended(sip_engine.callbacks.user_data, call->id, reason,
                                           detail);
    free(sip_engine.last_call);
    sip_engine.last_call = call;
}

// When the hang-up request is accepted, the call is finished later by the stack's disconnect
// report. Without a stack call, or when the request fails, it is finished here, with the error
// text as detail.
void end_call(call_record *call, unsigned code, const char *reason) {
    // Stored first: the stack may report the disconnect inside the hang-up
    // request, and that report reads the reason from the record.
    call->local_reason = reason;
    char detail[120] = "";
    if (call->call_id != -1) {
        stack_status status = stack_call_hangup(call->call_id, code, nullptr);
        if (status == STACK_SUCCESS)
            return;
        stack_strerror(status, detail, sizeof detail);
    }
    finish_call(call, reason, detail);
}

void set_ringback(int on) {
    // Does nothing without a tone generator or conference slot, or when the tone is already in the
    // asked state.
    if (!sip_engine.tonegen || sip_engine.tone_slot == -1 || sip_engine.ringback_on == on)
        return;
    if (on) {
        stack_tonegen_rewind(sip_engine.tonegen);
        stack_tonegen_play(sip_engine.tonegen, 1, &ringback_tone, STACK_TONEGEN_LOOP);
        // The tone goes to the sound device only, never into the call.
        stack_conf_connect(sip_engine.tone_slot, 0);
    } else {
        stack_conf_disconnect(sip_engine.tone_slot, 0);
        stack_tonegen_stop(sip_engine.tonegen);
    }
    sip_engine.ringback_on = on;
}

void create_ringback_tone(unsigned clock_rate, unsigned frame_ptime) {
    // With a clock rate of 16000 and a 20 ms frame, this gives 16000 * 20 / 1000 = 320 samples.
    unsigned samples_per_frame = clock_rate * frame_ptime / 1000;
    stack_port *port = nullptr;
    if (stack_tonegen_create("ringback", clock_rate, 1, samples_per_frame, 16, STACK_TONEGEN_LOOP,
                             &port) != STACK_SUCCESS) {
        sip_engine.tonegen = nullptr;
        return;
    }
    sip_engine.tonegen = port;
    int slot = -1;
    // A failed add leaves tone_slot at -1, which keeps set_ringback from acting.
    if (stack_conf_add_port(port, &slot) != STACK_SUCCESS)
        slot = -1;
    sip_engine.tone_slot = slot;
}
