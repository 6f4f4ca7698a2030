/* A plain C program on the engine's interface: it proves that the header
 * compiles as C and that the library links with C linkage, and it drives one
 * real stack creation. Events go to standard error, one per line; the stack's
 * own start-up lines reach standard output by themselves. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zorv_sip.h"

static atomic_int started;

static void on_log(void *user, int32_t level, const char *text) {
    (void)user;
    fprintf(stderr, "log %d %s\n", (int)level, text);
    if (strstr(text, "PJSIP ") && strstr(text, " gestart, "))
        atomic_store(&started, 1);
}

static void on_done(void *user, int64_t token, int32_t result, const char *detail) {
    (void)user;
    fprintf(stderr, "done %lld %d %s\n", (long long)token, (int)result, detail);
}

int main(void) {
    zorv_sip_callbacks callbacks = {0};
    callbacks.on_log = on_log;
    callbacks.on_done = on_done;
    zorv_sip_init(&callbacks, "Quillane (pc)");
    zorv_sip_start(1, "1001", "secret", "127.0.0.1", 5061, NULL, 0, 0);
    for (int i = 0; i < 500 && !atomic_load(&started); ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    zorv_sip_shutdown();
    zorv_sip_shutdown();
    zorv_sip_state state;
    zorv_sip_get_state(&state);
    fprintf(stderr, "end %d %d\n", atomic_load(&started), (int)state.phase);
    return atomic_load(&started) ? 0 : 1;
}
