/* The front end's answer to the engine's callbacks: one JSON event line on
 * standard output per state, ended call, finished request or device list,
 * and one line on standard error per log text. */
#ifndef ZORV_EVENT_WRITER_H
#define ZORV_EVENT_WRITER_H

#include "zorv_sip.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Held around each whole event line and its flush, so that lines written by
 * the call thread and by the main thread never interleave. */
extern pthread_mutex_t output_lock;

/* Flushes standard output after a whole line. When the reader of standard
 * output is gone (EPIPE), asks the process to stop as "quit" does. */
void finish_output_line(void);

/* Writes `text` as one JSON string, quotes included, into standard output's
 * buffer. Bytes that are not well-formed UTF-8 become U+FFFD. Callers hold
 * output_lock. */
void put_json_string(const char *text);

/* Writes at most `max_bytes` of `text` into `out` for a log line: well-formed
 * UTF-8 as it is, control characters and bytes that are not well-formed
 * UTF-8 as '?'. */
void put_log_word(FILE *out, const char *text, size_t max_bytes);

/* Copies the engine's snapshot and writes it as one event named `event`
 * ("state" or "snapshot"). */
void bridge_emit_state(const char *event);

void bridge_on_state(void *user_data);
void bridge_on_call_ended(void *user_data, const char *call_id, const char *reason,
                          const char *detail);
void bridge_on_done(void *user_data, int64_t token, int32_t result, const char *detail);
void bridge_on_log(void *user_data, int32_t level, const char *text);
void bridge_on_devices(void *user_data, const zorv_sip_device *devices, int32_t count);

#endif
