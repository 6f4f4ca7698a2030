// What the SIP stack reports about calls: a new incoming call, a CANCEL
// that says the call was answered elsewhere, the confirmation and the end of
// the call, media that connects, and the outcome of a blind transfer. Every
// handler but the one for new calls acts only on the current call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "engine_internal.h"

namespace {

constexpr size_t max_status_text = 95;

// The record of call_id when it is the current call, else null.
call_record *current_record(int call_id) {
    call_record *call = static_cast<call_record *>(stack_call_get_user_data(call_id));
    return call && call == sip_engine.current_call ? call : nullptr;
}

double wall_clock_ms() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000);
}

void report_end(call_record *call, const stack_call_info &info) {
    char status_text[max_status_text + 1];
    size_t len = strnlen(info.last_status_text, max_status_text);
    memcpy(status_text, info.last_status_text, len);
    status_text[len] = 0;
    char detail[160];
    snprintf(detail, sizeof detail, "%d %s", info.last_status, status_text);
    const char *reason;
    if (call->xfer_target[0]) {
        // A transfer under way wins, also over a hang-up by this side.
        finish_call(call, "transferred", call->xfer_target);
        return;
    }
    if (call->local_reason)
        reason = call->local_reason;
    else if (call->answered_elsewhere && call->answered_at == 0)
        reason = "elsewhere";
    else if (call->answered_at != 0 || info.role == STACK_ROLE_UAS || info.last_status < 400 ||
             info.last_status == 487)
        reason = "remote";
    else
        reason = "failed";
    finish_call(call, reason, detail);
}

} // namespace

void on_incoming_call(int, int call_id, const stack_msg *) {
    if (sip_engine.current_call || sip_engine.dnd) {
        stack_call_answer(call_id, 486, nullptr);
        return;
    }
    call_record *call = static_cast<call_record *>(calloc(1, sizeof(call_record)));
    stack_call_info info;
    if (!call || stack_call_get_info(call_id, &info) != STACK_SUCCESS) {
        free(call);
        stack_call_answer(call_id, 500, nullptr);
        return;
    }
    call->call_id = call_id;
    call->phase = 2;
    make_call_id(call->id);
    // The stack's buffer may lack a terminator; the copy is cut at its size.
    char remote[sizeof info.remote_info + 1];
    memcpy(remote, info.remote_info, sizeof info.remote_info);
    remote[sizeof info.remote_info] = 0;
    read_caller(remote, call);

    // Attached and current before the 180 goes out: whatever the stack
    // reports about the call from here on finds it.
    stack_call_set_user_data(call_id, call);
    sip_engine.current_call = call;
    stack_call_setting opt;
    fill_call_setting(&opt);
    stack_call_answer2(call_id, &opt, 180, nullptr);
    publish_state();
}

void on_call_tsx_state(int call_id, const stack_transaction *, const stack_event *e) {
    call_record *call = current_record(call_id);
    if (!call || !e || e->type != STACK_EVENT_TSX_STATE || e->cause != STACK_EVENT_RX_MSG ||
        !e->rx_msg)
        return;
    const char *method = stack_msg_method(e->rx_msg);
    if (!method || strcmp(method, "CANCEL") != 0)
        return;
    // Only the start of each Reason header's value counts; the first that
    // says so is enough. The flag is read when the call ends.
    const stack_hdr *hdr = nullptr;
    while ((hdr = stack_msg_find_hdr_by_name(e->rx_msg, "Reason", hdr))) {
        char value[256];
        stack_hdr_value(hdr, value, sizeof value);
        if (says_answered_elsewhere(value)) {
            call->answered_elsewhere = 1;
            return;
        }
    }
}

void on_call_state(int call_id, const stack_event *) {
    call_record *call = current_record(call_id);
    if (!call)
        return;
    stack_call_info info;
    if (stack_call_get_info(call_id, &info) != STACK_SUCCESS)
        return;
    // The stack's texts may lack a terminator; the copies are cut anyway.
    info.last_status_text[sizeof info.last_status_text - 1] = 0;
    if (info.state == STACK_INV_STATE_CONFIRMED) {
        if (call->answered_at == 0)
            call->answered_at = wall_clock_ms();
        call->phase = 3;
        publish_state();
    } else if (info.state == STACK_INV_STATE_DISCONNECTED) {
        report_end(call, info);
    }
}

void on_call_media_state(int call_id) {
    call_record *call = current_record(call_id);
    if (!call)
        return;
    // Media of an outgoing call that still rings: the far end's own ringing
    // or announcement replaces the local ringback tone.
    if (connect_call_audio(call) && call->phase == 1 && !call->early_media) {
        call->early_media = 1;
        publish_state();
    }
}

void on_call_transfer_status(int call_id, int status_code, const char *status_text, int final,
                             int *continue_flag) {
    call_record *call = current_record(call_id);
    if (!call || !final)
        return;
    if (continue_flag)
        *continue_flag = 0;
    char text[max_status_text + 1];
    snprintf(text, sizeof text, "%s", status_text ? status_text : "");
    if (status_code >= 200 && status_code <= 299) {
        engine_log(3, "doorverbonden naar %s (%d %s)", call->xfer_target, status_code, text);
        end_call(call, 0, "transferred");
    } else {
        engine_log(2, "doorverbinden naar %s mislukt: %d %s", call->xfer_target, status_code, text);
        call->xfer_target[0] = 0;
    }
}
