// The call thread: it owns the SIP stack, creates it on the first start
// request, runs the queued commands in batches, checks the timers, polls the
// stack, and takes everything down after the quit command.
//
// The poll waits in the stack's event loop until the engine's next deadline
// (a pending start's answer, a quick registration retry), or until the
// stack calls the engine back or a command wakes it, rather than for a fixed
// 10 ms: an idle, registered engine then sleeps instead of waking 100 times
// a second. The events and their order and times stay as they were.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "engine_internal.h"

sip_engine_t sip_engine = initial_engine;

namespace {

// The longest poll when no deadline of the engine is due. Everything the
// engine waits for ends the poll by itself; this only bounds the sleep.
constexpr int64_t max_poll_ms = 60 * 1000;
constexpr long idle_wait_ns = 200 * 1000 * 1000;
constexpr unsigned tls_1_2_and_1_3 = STACK_TLS_PROTO_TLS1_2 | STACK_TLS_PROTO_TLS1_3;
constexpr unsigned max_codecs = 64;

void set_codec_priorities() {
    stack_codec_info codecs[max_codecs];
    unsigned count = max_codecs;
    if (stack_enum_codecs(codecs, &count) != STACK_SUCCESS)
        return;
    for (unsigned i = 0; i < count; ++i) {
        const char *id = codecs[i].codec_id;
        uint8_t priority = 0;
        if (strncmp(id, "G722/", 5) == 0)
            priority = 255;
        else if (strncmp(id, "PCMA/", 5) == 0)
            priority = 254;
        else if (strncmp(id, "PCMU/", 5) == 0)
            priority = 253;
        stack_codec_set_priority(id, priority);
    }
}

// The failure path of the stack creation: report, tear down, answer 3.
void creation_failed(const command *cmd, stack_status status) {
    char text[120];
    stack_strerror(status, text, sizeof text);
    report_error("PJSIP start mislukt: %s", text);
    stack_destroy();
    sip_engine.transport_id = -1;
    if (sip_engine.callbacks.on_done)
        sip_engine.callbacks.on_done(sip_engine.callbacks.user_data, cmd->token, 3,
                                     "PJSIP start niet");
}

// Creates and starts the SIP stack with the engine's settings. Returns false
// when the creation failed; the failure has then been reported.
bool create_stack(const command *cmd) {
    stack_status status = stack_create();
    if (status != STACK_SUCCESS) {
        creation_failed(cmd, status);
        return false;
    }

    stack_config cfg;
    stack_config_default(&cfg);
    snprintf(cfg.user_agent, sizeof cfg.user_agent, "%s", sip_engine.user_agent);
    cfg.thread_cnt = 0;
    cfg.cb.on_reg_state2 = on_reg_state2;
    cfg.cb.on_incoming_call = on_incoming_call;
    cfg.cb.on_call_tsx_state = on_call_tsx_state;
    cfg.cb.on_call_state = on_call_state;
    cfg.cb.on_call_media_state = on_call_media_state;
    cfg.cb.on_call_transfer_status = on_call_transfer_status;

    stack_log_config log_cfg;
    stack_log_config_default(&log_cfg);
    log_cfg.level = log_cfg.console_level = cmd->flag ? 5 : 3;
    log_cfg.cb = on_pj_log;

    stack_media_config media_cfg;
    stack_media_config_default(&media_cfg);
    media_cfg.no_vad = 1;
    media_cfg.ec_tail_len = 200;
    media_cfg.snd_auto_close_time = -1;
    unsigned clock_rate = media_cfg.clock_rate ? media_cfg.clock_rate : 16000;
    unsigned frame_ptime = media_cfg.audio_frame_ptime ? media_cfg.audio_frame_ptime : 20;

    status = stack_init(&cfg, &log_cfg, &media_cfg);
    if (status != STACK_SUCCESS) {
        creation_failed(cmd, status);
        return false;
    }

    stack_transport_config tp_cfg;
    stack_transport_config_default(&tp_cfg);
    tp_cfg.port = 0;
    tp_cfg.tls_setting.proto = tls_1_2_and_1_3;
    tp_cfg.tls_setting.verify_server = 1;
    if (cmd->data && cmd->data_len) {
        tp_cfg.tls_setting.ca_buf = cmd->data;
        tp_cfg.tls_setting.ca_len = cmd->data_len;
    }
    int transport_id = -1;
    status = stack_transport_create_tls(&tp_cfg, &transport_id);
    sip_engine.transport_id = transport_id;
    if (status != STACK_SUCCESS) {
        creation_failed(cmd, status);
        return false;
    }

    status = stack_start();
    if (status != STACK_SUCCESS) {
        creation_failed(cmd, status);
        return false;
    }

    stack_set_no_snd_dev();
    set_codec_priorities();
    create_ringback_tone(clock_rate, frame_ptime);
    sip_engine.started = 1;
    engine_log(3, "PJSIP %s gestart, %s", stack_version(), sip_engine.user_agent);
    return true;
}

void run_start(const command *cmd) {
    if (!sip_engine.started && !create_stack(cmd))
        return;
    handle_start_account(cmd);
}

void run_command(const command *cmd) {
    switch (cmd->type) {
    case CMD_START:
        run_start(cmd);
        break;
    case CMD_STOP:
        run_stop(cmd);
        break;
    case CMD_SET_REGISTRATION:
        run_set_registration(cmd);
        break;
    case CMD_REFRESH:
        run_refresh();
        break;
    case CMD_NETWORK_CHANGED:
        run_network_changed();
        break;
    case CMD_SET_DND:
        run_set_dnd(cmd);
        break;
    case CMD_CALL:
        run_call(cmd);
        break;
    case CMD_ANSWER:
        run_answer();
        break;
    case CMD_DECLINE:
        run_decline();
        break;
    case CMD_HANGUP:
        run_hangup();
        break;
    case CMD_SET_MUTED:
        run_set_muted(cmd);
        break;
    case CMD_SET_SPEAKER:
        run_set_speaker(cmd);
        break;
    case CMD_SET_HELD:
        run_set_held(cmd);
        break;
    case CMD_SEND_DIGIT:
        run_send_digit(cmd);
        break;
    case CMD_TRANSFER:
        run_transfer(cmd);
        break;
    case CMD_SET_AUDIO:
        run_set_audio(cmd);
        break;
    case CMD_SET_DEVICES:
        run_set_devices(cmd);
        break;
    case CMD_LIST_DEVICES:
        run_list_devices();
        break;
    case CMD_QUIT:
        sip_engine.quitting = 1;
        break;
    default:
        break;
    }
}

// Takes the whole queue; before the stack exists, first waits up to 200 ms
// for a command to arrive.
command *take_batch() {
    pthread_mutex_lock(&sip_engine.queue_lock);
    if (!sip_engine.started && !sip_engine.queue_head && !sip_engine.quit_requested) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += idle_wait_ns;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&sip_engine.queue_cond, &sip_engine.queue_lock, &until);
    }
    command *batch = sip_engine.queue_head;
    sip_engine.queue_head = nullptr;
    sip_engine.queue_tail = nullptr;
    if (sip_engine.quit_requested)
        sip_engine.quitting = 1;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    return batch;
}

void run_batch(command *batch) {
    while (batch) {
        command *next = batch->next;
        if (static_cast<uint32_t>(batch->type) <= CMD_QUIT)
            run_command(batch);
        free_command(batch);
        batch = next;
    }
}

// Whether commands wait in the queue. Those queued while the stack was being
// created found no stack to wake, so the poll must not sleep on them.
bool commands_waiting() {
    pthread_mutex_lock(&sip_engine.queue_lock);
    bool waiting = sip_engine.queue_head || sip_engine.quit_requested;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    return waiting;
}

// How long the poll may wait, from now, before one of the engine's own
// deadlines is due (0 when one is due already or commands wait).
unsigned poll_wait_ms(int64_t now) {
    if (commands_waiting())
        return 0;
    int64_t until = now + max_poll_ms;
    if (sip_engine.start_pending && sip_engine.start_deadline < until)
        until = sip_engine.start_deadline;
    if (sip_engine.retry_at != 0 && sip_engine.retry_at < until)
        until = sip_engine.retry_at;
    return until <= now ? 0 : static_cast<unsigned>(until - now);
}

void exit_steps() {
    if (sip_engine.started) {
        if (sip_engine.current_call)
            end_call(sip_engine.current_call, 603, "hangup");
        if (sip_engine.acc_id != -1)
            delete_account();
        set_ringback(0);
        stack_destroy();
        // The tone generator went with the stack.
        sip_engine.tonegen = nullptr;
        sip_engine.tone_slot = -1;
        sip_engine.started = 0;
    }
    wipe_credentials();
    free(sip_engine.last_call);
    sip_engine.last_call = nullptr;
}

} // namespace

int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void *sip_thread_main(void *) {
    while (!sip_engine.quitting) {
        run_batch(take_batch());
        if (sip_engine.started && !sip_engine.quitting) {
            int64_t now = monotonic_ms();
            check_start_deadline(now);
            check_registration_retry(now);
            // The checks may have set a new deadline; wait for it, an event
            // of the stack or a command.
            stack_handle_events(poll_wait_ms(monotonic_ms()));
        }
    }
    exit_steps();
    return nullptr;
}

void report_error(const char *fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (sip_engine.callbacks.on_log)
        sip_engine.callbacks.on_log(sip_engine.callbacks.user_data, 1, text);
}

void engine_log(int level, const char *fmt, ...) {
    if (stack_log_get_level() < level)
        return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    stack_log(level, "ZorvSip", "%s", text);
}

void on_pj_log(int level, const char *data, int len) {
    char text[4096];
    int n = len < 0 ? 0 : len;
    if (n > static_cast<int>(sizeof text) - 1)
        n = sizeof text - 1;
    if (n > 0)
        memcpy(text, data, n);
    if (len > 0)
        while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
            --n;
    text[n] = 0;
    if (sip_engine.callbacks.on_log)
        sip_engine.callbacks.on_log(sip_engine.callbacks.user_data, level, text);
}
