/* The call engine's exported interface.
 *
 * Every function returns nothing and, apart from zorv_sip_init,
 * zorv_sip_get_state and zorv_sip_shutdown, only queues a request for the
 * engine's call thread. Outcomes come back through the callbacks record.
 * This header compiles as C and as C++; every function has C linkage. */
#ifndef ZORV_SIP_H
#define ZORV_SIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handed to zorv_sip_init. Any of the four functions may be null. Texts
 * passed to a callback are valid only while it runs. */
typedef struct zorv_sip_callbacks {
    void *user_data;
    void (*on_state)(void *user_data);
    void (*on_call_ended)(void *user_data, const char *call_id, const char *reason,
                          const char *detail);
    void (*on_done)(void *user_data, int64_t token, int32_t result, const char *detail);
    void (*on_log)(void *user_data, int32_t level, const char *text);
} zorv_sip_callbacks;

/* One entry of a device list. */
typedef struct zorv_sip_device {
    char name[128];
    int32_t inputs;
    int32_t outputs;
} zorv_sip_device;

/* Receives a device list of at most 32 entries, valid while it runs. */
typedef void (*zorv_sip_device_cb)(void *user_data, const zorv_sip_device *devices, int32_t count);

/* The state snapshot, copied out whole by zorv_sip_get_state. */
typedef struct zorv_sip_state {
    int32_t registered;
    int32_t phase; /* 0 no call, 1 outgoing ringing, 2 incoming ringing, 3 connected */
    int32_t outgoing;
    char id[64];
    char number[64];
    char name[128];
    double answered_at; /* wall-clock ms since the epoch, 0 while unanswered */
    int32_t muted;
    int32_t speaker;
    int32_t held;
    int32_t ringback;
    char sent[64];
} zorv_sip_state;

void zorv_sip_init(const zorv_sip_callbacks *callbacks, const char *user_agent);
void zorv_sip_start(int64_t token, const char *user, const char *password, const char *domain,
                    int32_t port, const void *ca_bundle, uint64_t ca_bundle_len, int32_t verbose);
void zorv_sip_stop(int64_t token);
void zorv_sip_set_registration(int32_t on);
void zorv_sip_refresh(void);
void zorv_sip_network_changed(void);
void zorv_sip_set_dnd(int32_t on);
void zorv_sip_call(const char *call_id, const char *number);
void zorv_sip_answer(void);
void zorv_sip_decline(void);
void zorv_sip_hangup(void);
void zorv_sip_set_muted(int32_t on);
void zorv_sip_set_speaker(int32_t on);
void zorv_sip_set_held(int32_t on);
void zorv_sip_transfer(const char *number);
void zorv_sip_set_audio(int32_t on);
void zorv_sip_set_devices(const char *input_name, const char *output_name);
void zorv_sip_list_devices(zorv_sip_device_cb callback, void *user_data);
void zorv_sip_send_digit(char digit);
void zorv_sip_get_state(zorv_sip_state *out);
void zorv_sip_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
