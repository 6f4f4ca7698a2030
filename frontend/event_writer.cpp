/* Event writer: turns the engine's callbacks into lines for the desktop
 * application. Event lines go to standard output under output_lock; log lines
 * go to standard error as one formatted write each. */
#include "event_writer.h"
#include "stop_request.h"

#include <errno.h>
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

void finish_output_line(void) {
    errno = 0;
    int failed = fflush(stdout) != 0 || ferror(stdout);
    if (failed && errno == EPIPE) {
        /* Nobody reads the events any more: end as "quit" does, so the
         * exchange is told that this phone is gone. */
        stop_request_raise();
    }
    clearerr(stdout);
}

/* Flushes the finished line, then lets go of both locks in reverse order. */
static void end_event_line(void) {
    finish_output_line();
    funlockfile(stdout);
    pthread_mutex_unlock(&output_lock);
}

/* Wall-clock seconds since the epoch with microseconds. */
static double wall_clock_seconds(void) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
}

/* How many bytes at `p` form one well-formed UTF-8 character (1 to 4), or,
 * as a negative number, how many bytes make the longest start of one that
 * breaks off there (at least 1): those are replaced as one unit. The byte
 * ranges are those of the Unicode standard's table of well-formed sequences,
 * so overlong forms, surrogates and values above U+10FFFF are refused. A
 * zero byte never counts as a continuation, so nothing past the text's end
 * is read. */
static int utf8_sequence(const unsigned char *p) {
    unsigned char lead = p[0];
    int length;
    unsigned char low = 0x80, high = 0xBF; /* range of the second byte */
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    for (int i = 1; i < length; i++) {
        unsigned char byte = p[i];
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) {
            return -i;
        }
    }
    return length;
}

void put_log_word(FILE *out, const char *text, size_t max_bytes) {
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    const unsigned char *end = p + max_bytes;
    while (*p && p < end) {
        int length = utf8_sequence(p);
        if (length < 0 || *p < 0x20 || *p == 0x7F || p + length > end) {
            /* Raw bytes from the input: one '?' each run, so that the log
             * line stays printable UTF-8. */
            putc('?', out);
            p += length < 0 ? -length : 1;
        } else {
            fwrite(p, 1, (size_t)length, out);
            p += length;
        }
    }
}

void put_json_string(const char *text) {
    putc('"', stdout);
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (*p) {
        int length = utf8_sequence(p);
        if (length < 0) {
            /* Invalid or cut short (a text cut by bytes, raw bytes from a
             * peer): U+FFFD, so that the line stays valid UTF-8 JSON. */
            fputs("\xEF\xBF\xBD", stdout);
            p += -length;
        } else if (*p == '"' || *p == '\\') {
            printf("\\%c", *p);
            p++;
        } else if (*p < 0x20) {
            printf("\\u%04x", *p);
            p++;
        } else {
            fwrite(p, 1, (size_t)length, stdout);
            p += length;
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
