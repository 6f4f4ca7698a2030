// The engine's private records: the queued command, the call record and the
// one global engine record, with the functions the engine's files share.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "stack.h"
#include "zorv_sip.h"

enum command_type {
    CMD_START = 0,
    CMD_STOP = 1,
    CMD_SET_REGISTRATION = 2,
    CMD_REFRESH = 3,
    CMD_NETWORK_CHANGED = 4,
    CMD_SET_DND = 5,
    CMD_CALL = 6,
    CMD_ANSWER = 7,
    CMD_DECLINE = 8,
    CMD_HANGUP = 9,
    CMD_SET_MUTED = 10,
    CMD_SET_SPEAKER = 11,
    CMD_SET_HELD = 12,
    CMD_SEND_DIGIT = 13,
    CMD_TRANSFER = 14,
    CMD_SET_AUDIO = 15,
    CMD_SET_DEVICES = 16,
    CMD_LIST_DEVICES = 17,
    CMD_QUIT = 18,
};

// One queued request. Texts and data are private heap copies; text2 (the
// password of a start) is wiped before it is released.
struct command {
    command *next;
    int32_t type;
    int64_t token;
    int32_t flag;
    int32_t port;
    char *text1;
    char *text2;
    char *text3;
    unsigned char *data;
    uint64_t data_len;
};

// The engine's record of one call; also the call's user data in the stack.
struct call_record {
    int call_id; // the stack's id, -1 while the stack holds no call for it
    char id[64];
    int phase; // 1 outgoing ringing, 2 incoming ringing, 3 connected
    int outgoing;
    char number[64];
    char name[128];
    double answered_at; // wall-clock ms since the epoch, 0 until confirmed
    int muted;
    int speaker;
    int held;
    char sent[64];
    char xfer_target[64];
    int early_media;
    const char *local_reason; // why this side ended the call, or null
    int answered_elsewhere;
};

// The one engine. Everything from `started` to `ringback_on` belongs to the
// call thread alone; the queue, `running` and the device-list pair
// (`device_cb`, `device_cb_user`) are guarded by `queue_lock`, `snapshot` by
// `state_lock`.
struct sip_engine_t {
    pthread_mutex_t queue_lock;
    pthread_mutex_t state_lock;
    int32_t started;
    int32_t quitting;
    int32_t acc_id;
    int32_t transport_id;
    char user[128];
    char password[256];
    char domain[256];
    int32_t port;
    int32_t reg_wanted;
    int32_t dnd;
    int32_t registered;
    int32_t start_pending;
    int64_t start_token;
    int64_t start_deadline;
    int32_t retry_count;
    int64_t retry_at;
    int32_t audio_on;
    char input_name[128];
    char output_name[128];
    call_record *current_call;
    call_record *last_call;
    uint32_t call_counter;
    stack_port *tonegen;
    int32_t tone_slot;
    int32_t ringback_on;
    pthread_cond_t queue_cond;
    bool running;
    // Set by zorv_sip_shutdown when it could not allocate the quit command,
    // so that the call thread still ends and the join cannot wait forever.
    bool quit_requested;
    zorv_sip_callbacks callbacks;
    char user_agent[96];
    pthread_t thread;
    zorv_sip_device_cb device_cb;
    void *device_cb_user;
    zorv_sip_state snapshot;
    command *queue_head;
    command *queue_tail;
};

// The engine's value at process start.
inline constexpr sip_engine_t initial_engine = {
    .queue_lock = PTHREAD_MUTEX_INITIALIZER,
    .state_lock = PTHREAD_MUTEX_INITIALIZER,
    .acc_id = -1,
    .transport_id = -1,
    .tone_slot = -1,
    .queue_cond = PTHREAD_COND_INITIALIZER,
};

extern sip_engine_t sip_engine;

// Queue (command_queue.cpp).
void free_command(command *cmd);

// Call thread (call_thread.cpp).
void *sip_thread_main(void *);
void report_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One of the engine's own log lines, sender "ZorvSip", written when the
// stack's log level is at least level.
void engine_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A command's text; a missing one reads as the empty text.
inline const char *text_or_empty(const char *text) {
    return text ? text : "";
}
void on_pj_log(int level, const char *data, int len);
int64_t monotonic_ms();

// Call record, state and ringback (call_state.cpp).
void publish_state();
void finish_call(call_record *call, const char *reason, const char *detail);
void end_call(call_record *call, unsigned code, const char *reason);
void set_ringback(int on);
void create_ringback_tone(unsigned clock_rate, unsigned frame_ptime);

// Placing and controlling the call (call_commands.cpp).
// The call setting of every call: one audio stream, no video.
void fill_call_setting(stack_call_setting *opt);
// An engine-made call id: "c", the next value of the call counter and the
// monotonic milliseconds, both in lower-case hexadecimal.
void make_call_id(char (&id)[64]);
void run_call(const command *cmd);
void run_answer();
void run_decline();
void run_hangup();
void run_set_muted(const command *cmd);
void run_set_speaker(const command *cmd);
void run_set_held(const command *cmd);
void run_send_digit(const command *cmd);
void run_transfer(const command *cmd);

// What the stack reports about calls (call_events.cpp).
void on_incoming_call(int acc_id, int call_id, const stack_msg *invite);
void on_call_tsx_state(int call_id, const stack_transaction *tsx, const stack_event *e);
void on_call_state(int call_id, const stack_event *e);
void on_call_media_state(int call_id);
void on_call_transfer_status(int call_id, int status_code, const char *status_text, int final,
                             int *continue_flag);

// What peers send, read by the engine (peer_texts.cpp).
// The caller's name and number from the stack's text of the far end
// (`"Name" <sip:user@host>` or `<sip:user@host>`), into call->name and
// call->number: an anonymous number and a name equal to the number are left
// empty.
void read_caller(const char *remote_info, call_record *call);
// A Reason header value that says the call was answered elsewhere:
// "SIP;cause=200" at its start, in any case, with white space anywhere, and
// not followed by another digit.
bool says_answered_elsewhere(const char *value);

// Account and registration (account.cpp).
void handle_start_account(const command *cmd);
void delete_account();
void wipe_credentials();
void run_stop(const command *cmd);
void run_set_registration(const command *cmd);
void run_refresh();
void run_network_changed();
void run_set_dnd(const command *cmd);
void check_start_deadline(int64_t now);
void check_registration_retry(int64_t now);
void on_reg_state2(int acc_id, const stack_reg_info *info);

// Sound devices and call audio (sound_devices.cpp).
int connect_call_audio(call_record *call);
stack_status apply_sound_devices();
void run_set_audio(const command *cmd);
void run_set_devices(const command *cmd);
void run_list_devices();
