// The exported interface: each request becomes a command record on the
// engine's queue; the call thread runs it later. Only zorv_sip_init,
// zorv_sip_get_state and zorv_sip_shutdown act at once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine_internal.h"

namespace {

constexpr size_t call_thread_stack_size = 1024 * 1024;

// A private copy of a text; a null text is copied as the empty text.
char *copy_text(const char *text) {
    return strdup(text ? text : "");
}

command *new_command(int32_t type) {
    command *cmd = static_cast<command *>(calloc(1, sizeof(command)));
    if (cmd)
        cmd->type = type;
    return cmd;
}

void post_command(command *cmd) {
    pthread_mutex_lock(&sip_engine.queue_lock);
    if (sip_engine.running) {
        if (sip_engine.queue_tail)
            sip_engine.queue_tail->next = cmd;
        else
            sip_engine.queue_head = cmd;
        sip_engine.queue_tail = cmd;
        pthread_cond_signal(&sip_engine.queue_cond);
        pthread_mutex_unlock(&sip_engine.queue_lock);
        // Once the stack runs, the call thread sleeps in the stack's poll
        // rather than on the condition variable; wake it there too.
        stack_wakeup();
        return;
    }
    pthread_mutex_unlock(&sip_engine.queue_lock);
    free_command(cmd);
}

void post_plain_command(int32_t type) {
    if (command *cmd = new_command(type))
        post_command(cmd);
}

void post_flag_command(int32_t type, int32_t value) {
    command *cmd = new_command(type);
    if (!cmd)
        return;
    cmd->flag = value ? 1 : 0;
    post_command(cmd);
}

void post_text_command(int32_t type, const char *first, const char *second) {
    command *cmd = new_command(type);
    if (!cmd)
        return;
    cmd->text1 = copy_text(first);
    cmd->text2 = second ? strdup(second) : nullptr;
    post_command(cmd);
}

// Releases every command still linked in the queue. Only used once the call
// thread has ended, when nothing will run them any more.
void drop_queue() {
    pthread_mutex_lock(&sip_engine.queue_lock);
    command *cmd = sip_engine.queue_head;
    sip_engine.queue_head = nullptr;
    sip_engine.queue_tail = nullptr;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    while (cmd) {
        command *next = cmd->next;
        free_command(cmd);
        cmd = next;
    }
}

} // namespace

void free_command(command *cmd) {
    if (cmd->text2) {
        // Through a volatile pointer so that the wipe is not dropped as a
        // store to memory about to be freed.
        volatile char *p = cmd->text2;
        while (*p)
            *p++ = 0;
    }
    free(cmd->text1);
    free(cmd->text2);
    free(cmd->text3);
    free(cmd->data);
    free(cmd);
}

extern "C" {

void zorv_sip_init(const zorv_sip_callbacks *callbacks, const char *user_agent) {
    if (!callbacks)
        return;
    pthread_mutex_lock(&sip_engine.queue_lock);
    if (sip_engine.running) {
        pthread_mutex_unlock(&sip_engine.queue_lock);
        return;
    }
    sip_engine.callbacks = *callbacks;
    snprintf(sip_engine.user_agent, sizeof sip_engine.user_agent, "%s",
             user_agent ? user_agent : "");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attr, call_thread_stack_size);
    if (pthread_create(&sip_engine.thread, &attr, sip_thread_main, nullptr) == 0)
        sip_engine.running = true;
    pthread_attr_destroy(&attr);
    bool running = sip_engine.running;
    pthread_mutex_unlock(&sip_engine.queue_lock);

    if (!running)
        report_error("de belthread start niet");
}

void zorv_sip_start(int64_t token, const char *user, const char *password, const char *domain,
                    int32_t port, const void *ca_bundle, uint64_t ca_bundle_len, int32_t verbose) {
    command *cmd = new_command(CMD_START);
    if (!cmd)
        return;
    cmd->token = token;
    cmd->text1 = copy_text(user);
    cmd->text2 = copy_text(password);
    cmd->text3 = copy_text(domain);
    cmd->port = port;
    cmd->flag = verbose;
    if (ca_bundle && ca_bundle_len) {
        cmd->data = static_cast<unsigned char *>(malloc(ca_bundle_len));
        if (cmd->data) {
            memcpy(cmd->data, ca_bundle, ca_bundle_len);
            cmd->data_len = ca_bundle_len;
        }
    }
    post_command(cmd);
}

void zorv_sip_stop(int64_t token) {
    command *cmd = new_command(CMD_STOP);
    if (!cmd)
        return;
    cmd->token = token;
    post_command(cmd);
}

void zorv_sip_set_registration(int32_t on) {
    post_flag_command(CMD_SET_REGISTRATION, on);
}
void zorv_sip_refresh(void) {
    post_plain_command(CMD_REFRESH);
}
void zorv_sip_network_changed(void) {
    post_plain_command(CMD_NETWORK_CHANGED);
}
void zorv_sip_set_dnd(int32_t on) {
    post_flag_command(CMD_SET_DND, on);
}

void zorv_sip_call(const char *call_id, const char *number) {
    post_text_command(CMD_CALL, call_id, number ? number : "");
}

void zorv_sip_answer(void) {
    post_plain_command(CMD_ANSWER);
}
void zorv_sip_decline(void) {
    post_plain_command(CMD_DECLINE);
}
void zorv_sip_hangup(void) {
    post_plain_command(CMD_HANGUP);
}
void zorv_sip_set_muted(int32_t on) {
    post_flag_command(CMD_SET_MUTED, on);
}
void zorv_sip_set_speaker(int32_t on) {
    post_flag_command(CMD_SET_SPEAKER, on);
}
void zorv_sip_set_held(int32_t on) {
    post_flag_command(CMD_SET_HELD, on);
}
void zorv_sip_transfer(const char *number) {
    post_text_command(CMD_TRANSFER, number, nullptr);
}
void zorv_sip_set_audio(int32_t on) {
    post_flag_command(CMD_SET_AUDIO, on);
}

void zorv_sip_set_devices(const char *input_name, const char *output_name) {
    post_text_command(CMD_SET_DEVICES, input_name, output_name ? output_name : "");
}

void zorv_sip_list_devices(zorv_sip_device_cb callback, void *user_data) {
    // Under the queue lock: the call thread may be reading the pair for an
    // earlier list request at this very moment.
    pthread_mutex_lock(&sip_engine.queue_lock);
    sip_engine.device_cb = callback;
    sip_engine.device_cb_user = user_data;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    post_plain_command(CMD_LIST_DEVICES);
}

void zorv_sip_send_digit(char digit) {
    char text[2] = {digit, 0};
    post_text_command(CMD_SEND_DIGIT, text, nullptr);
}

void zorv_sip_get_state(zorv_sip_state *out) {
    if (!out)
        return;
    pthread_mutex_lock(&sip_engine.state_lock);
    *out = sip_engine.snapshot;
    pthread_mutex_unlock(&sip_engine.state_lock);
}

void zorv_sip_shutdown(void) {
    pthread_mutex_lock(&sip_engine.queue_lock);
    bool running = sip_engine.running;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    if (!running)
        return;

    if (command *quit = new_command(CMD_QUIT)) {
        post_command(quit);
    } else {
        pthread_mutex_lock(&sip_engine.queue_lock);
        sip_engine.quit_requested = true;
        pthread_cond_signal(&sip_engine.queue_cond);
        pthread_mutex_unlock(&sip_engine.queue_lock);
        stack_wakeup();
    }

    pthread_join(sip_engine.thread, nullptr);

    pthread_mutex_lock(&sip_engine.queue_lock);
    sip_engine.running = false;
    pthread_mutex_unlock(&sip_engine.queue_lock);
    // Whatever was queued after the quit will never run; wipe and release it.
    drop_queue();
}

} // extern "C"
