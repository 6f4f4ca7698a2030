// The commands that place and control the one call: call, answer, decline,
// hang up, mute, speaker, hold and resume, DTMF digits and blind transfer.
// A command that does not fit the call's phase is ignored without a word.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine_internal.h"

namespace {

constexpr size_t max_number = 63;
constexpr size_t max_sent = 63;

// A call refused before its record exists: reported with the application's
// id exactly as it came.
void refuse_call(const char *id, const char *detail) {
    if (sip_engine.callbacks.on_call_ended)
        sip_engine.callbacks.on_call_ended(sip_engine.callbacks.user_data, id, "failed", detail);
}

bool is_call_char(char c) {
    return (c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+';
}

// Keeps the digits, '#', '*' and '+' of a typed number, at most 63 of them;
// what follows the 63rd is not looked at.
void filter_number(const char *typed, char (&number)[64]) {
    size_t n = 0;
    for (const char *p = typed; *p && n < max_number; ++p)
        if (is_call_char(*p))
            number[n++] = *p;
    number[n] = 0;
}

// A transfer target: one to 63 digits and nothing else.
bool is_transfer_number(const char *text) {
    size_t len = strnlen(text, max_number + 1);
    if (len == 0 || len > max_number)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

call_record *call_in_phase(int phase) {
    call_record *call = sip_engine.current_call;
    return call && call->phase == phase ? call : nullptr;
}

} // namespace

void fill_call_setting(stack_call_setting *opt) {
    stack_call_setting_default(opt);
    opt->aud_cnt = 1;
    opt->vid_cnt = 0;
}

void make_call_id(char (&id)[64]) {
    ++sip_engine.call_counter;
    snprintf(id, sizeof id, "c%x%llx", sip_engine.call_counter,
             static_cast<unsigned long long>(monotonic_ms()));
}

void run_call(const command *cmd) {
    const char *id = text_or_empty(cmd->text1);
    if (!sip_engine.started || sip_engine.acc_id == -1) {
        // The registration itself is not asked: an account whose
        // registration is pending or failed may still place a call.
        refuse_call(id, "niet aangemeld");
        return;
    }
    if (sip_engine.current_call) {
        refuse_call(id, "er loopt al een gesprek");
        return;
    }
    char number[64];
    filter_number(text_or_empty(cmd->text2), number);
    if (!number[0]) {
        refuse_call(id, "geen nummer");
        return;
    }
    call_record *call = static_cast<call_record *>(calloc(1, sizeof(call_record)));
    if (!call) {
        refuse_call(id, "geen geheugen");
        return;
    }
    call->call_id = -1;
    call->phase = 1;
    call->outgoing = 1;
    if (id[0])
        snprintf(call->id, sizeof call->id, "%s", id);
    else
        make_call_id(call->id);
    snprintf(call->number, sizeof call->number, "%s", number);

    // Shown before the stack is asked, so the application sees the call at
    // once and can open the sound device for the ringback tone.
    sip_engine.current_call = call;
    publish_state();

    char uri[400];
    snprintf(uri, sizeof uri, "sip:%s@%s", number, sip_engine.domain);
    stack_call_setting opt;
    fill_call_setting(&opt);
    stack_status status = stack_call_make(sip_engine.acc_id, uri, &opt, call, &call->call_id);
    if (status == STACK_SUCCESS)
        return;
    char text[120];
    stack_strerror(status, text, sizeof text);
    call->call_id = -1;
    // finish_call leaves a record alone that is no longer current.
    finish_call(call, "failed", text);
}

void run_answer() {
    call_record *call = call_in_phase(2);
    if (!call)
        return;
    // The call turns to phase 3 only when the stack reports it confirmed.
    stack_call_setting opt;
    fill_call_setting(&opt);
    stack_call_answer2(call->call_id, &opt, 200, nullptr);
}

void run_decline() {
    if (call_record *call = call_in_phase(2))
        end_call(call, 486, "declined");
}

void run_hangup() {
    call_record *call = sip_engine.current_call;
    if (!call)
        return;
    // A ringing incoming call gets the same busy answer as a decline; in
    // every other phase the stack picks the fitting way to end the call.
    end_call(call, call->phase == 2 ? 486 : 0, "hangup");
}

void run_set_muted(const command *cmd) {
    call_record *call = sip_engine.current_call;
    if (!call)
        return;
    call->muted = cmd->flag ? 1 : 0;
    connect_call_audio(call);
    publish_state();
}

void run_set_speaker(const command *cmd) {
    call_record *call = sip_engine.current_call;
    if (!call)
        return;
    // Only carried in the snapshot for the application.
    call->speaker = cmd->flag ? 1 : 0;
    publish_state();
}

void run_set_held(const command *cmd) {
    call_record *call = call_in_phase(3);
    int hold = cmd->flag ? 1 : 0;
    if (!call || call->held == hold)
        return;
    stack_status status;
    if (hold) {
        status = stack_call_set_hold(call->call_id);
    } else {
        stack_call_setting opt;
        fill_call_setting(&opt);
        opt.flag = STACK_CALL_UNHOLD;
        status = stack_call_reinvite(call->call_id, &opt);
    }
    if (status != STACK_SUCCESS) {
        char text[120];
        stack_strerror(status, text, sizeof text);
        engine_log(2, "wacht %s: %s", hold ? "aan" : "uit", text);
        return;
    }
    // Follows the accepted request; the far end's answer is not awaited.
    call->held = hold;
    publish_state();
}

void run_send_digit(const command *cmd) {
    call_record *call = call_in_phase(3);
    const char *digit = text_or_empty(cmd->text1);
    if (!call || strlen(digit) != 1)
        return;
    char c = digit[0];
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#'))
        return;
    if (stack_call_dial_dtmf(call->call_id, digit) != STACK_SUCCESS)
        return;
    size_t len = strnlen(call->sent, sizeof call->sent);
    if (len >= max_sent)
        return; // sent, but there is no room left to show it
    call->sent[len] = c;
    call->sent[len + 1] = 0;
    publish_state();
}

void run_transfer(const command *cmd) {
    call_record *call = call_in_phase(3);
    const char *number = text_or_empty(cmd->text1);
    if (!call || !is_transfer_number(number))
        return;
    char uri[400];
    snprintf(uri, sizeof uri, "sip:%s@%s", number, sip_engine.domain);
    // Stored before the request: the stack may report on the transfer, or
    // the end of the call, before the request returns.
    snprintf(call->xfer_target, sizeof call->xfer_target, "%s", number);
    if (stack_call_xfer(call->call_id, uri) != STACK_SUCCESS)
        call->xfer_target[0] = 0;
}
