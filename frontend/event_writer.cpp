/* Event writer: turns the engine's callbacks into lines for the desktop
 * application. Event lines go to standard output under output_lock; log lines
 * go to standard error as one formatted write each. */
#include "event_writer.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/time.h>

pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

/* Takes output_lock and then standard output's own stream lock. The stream
 * lock keeps the SIP stack's plain start-up lines, which it writes with one
 * fwrite and fflush of its own, from landing inside an event line. The
 * stream lock is recursive, so the writes below may take it again. */
static void begin_event_line(void) {
    pthread_mutex_lock(&output_lock);
    flockfile(stdout);
}

/* Flushes the finished line, then lets go of both locks in reverse order. */
static void end_event_line(void) {
    fflush(stdout);
    funlockfile(stdout);
    pthread_mutex_unlock(&output_lock);
}

/* Wall-clock seconds since the epoch with microseconds. */
static double wall_clock_seconds(void) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
}

void put_json_string(const char *text) {
    putc('"', stdout);
    if (text) {
        for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
            if (*p == '"' || *p == '\\') {
                printf("\\%c", *p);
            } else if (*p < 0x20) {
                printf("\\u%04x", *p);
            } else {
                putc(*p, stdout);
            }
        }
    }
    putc('"', stdout);
}

void bridge_emit_state(const char *event) {
    zorv_sip_state state;
    zorv_sip_get_state(&state);

    begin_event_line();
    printf("{\"ev\":\"%s\",\"t\":%.3f,\"registered\":%d,\"phase\":%d,\"outgoing\":%d,\"id\":",
           event, wall_clock_seconds(), state.registered, state.phase, state.outgoing);
    put_json_string(state.id);
    fputs(",\"number\":", stdout);
    put_json_string(state.number);
    fputs(",\"name\":", stdout);
    put_json_string(state.name);
    printf(",\"answered_at\":%.0f,\"muted\":%d,\"held\":%d,\"ringback\":%d,\"sent\":",
           state.answered_at, state.muted, state.held, state.ringback);
    put_json_string(state.sent);
    fputs("}\n", stdout);
    end_event_line();
}

void bridge_on_state(void *user_data) {
    (void)user_data;
    zorv_sip_state state;
    zorv_sip_get_state(&state);
    /* The sound device is open only while a call rings outgoing or is
     * connected; asked on every change, since the engine ignores a request
     * for the device state already in force. */
    zorv_sip_set_audio(state.phase == 1 || state.phase == 3 ? 1 : 0);
    bridge_emit_state("state");
}

void bridge_on_call_ended(void *user_data, const char *call_id, const char *reason,
                          const char *detail) {
    (void)user_data;
    begin_event_line();
    printf("{\"ev\":\"ended\",\"t\":%.3f,\"id\":", wall_clock_seconds());
    put_json_string(call_id);
    fputs(",\"reason\":", stdout);
    put_json_string(reason);
    fputs(",\"detail\":", stdout);
    put_json_string(detail);
    fputs("}\n", stdout);
    end_event_line();
}

void bridge_on_done(void *user_data, int64_t token, int32_t result, const char *detail) {
    (void)user_data;
    begin_event_line();
    printf("{\"ev\":\"done\",\"t\":%.3f,\"token\":%" PRId64 ",\"result\":%d,\"detail\":",
           wall_clock_seconds(), token, result);
    put_json_string(detail);
    fputs("}\n", stdout);
    end_event_line();
}

void bridge_on_devices(void *user_data, const zorv_sip_device *devices, int32_t count) {
    (void)user_data;
    begin_event_line();
    fputs("{\"ev\":\"devices\",\"list\":[", stdout);
    for (int32_t i = 0; i < count; i++) {
        if (i > 0) {
            putc(',', stdout);
        }
        fputs("{\"name\":", stdout);
        put_json_string(devices[i].name);
        printf(",\"inputs\":%d,\"outputs\":%d}", devices[i].inputs, devices[i].outputs);
    }
    fputs("]}\n", stdout);
    end_event_line();
}

void bridge_on_log(void *user_data, int32_t level, const char *text) {
    (void)user_data;
    /* One formatted write: the stream's own lock keeps it whole against the
     * log lines of the stack's other threads. */
    fprintf(stderr, "%d %s\n", level, text ? text : "");
    fflush(stderr);
}
