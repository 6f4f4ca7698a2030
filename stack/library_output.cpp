/* The libraries' own messages in the stack's log: see library_output.h.
 *
 * libre calls its handler under its own lock, on the stack's thread; alsa-lib
 * and JACK call theirs on whatever thread they run on, PortAudio's among
 * them. Each handler only formats into a buffer on its caller's stack and
 * hands the text to log_foreign, which any thread may call. */
#include "library_output.h"

#include "log.h"

#include <re.h>
/* re_dbg.h wants these: the layer prints nothing through libre's macros. */
#define DEBUG_MODULE "zorv"
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zorv {
namespace {

/* alsa-lib and JACK report failed probes of every device they know of: a
 * stack that cannot open a device logs that itself, at level 2. */
constexpr int kAlsaLevel = 4;
constexpr int kJackErrorLevel = 4;
constexpr int kJackInfoLevel = 5;

std::atomic<bool> g_route{false};

/* libre's levels (DBG_EMERG 0 to DBG_DEBUG 7) as the log's 1 to 5. */
int level_from_libre(int level) {
    if (level <= DBG_ERR)
        return 1;
    if (level == DBG_WARNING)
        return 2;
    if (level == DBG_NOTICE)
        return 3;
    if (level == DBG_INFO)
        return 4;
    return 5;
}

void libre_print(int level, const char *p, size_t len, void *) {
    if (g_route.load(std::memory_order_acquire))
        log_foreign(level_from_libre(level), "libre", p, len);
}

void alsa_print(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    if (!g_route.load(std::memory_order_acquire))
        return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
    va_end(ap);
    if (n < 0)
        msg[0] = '\0';
    /* Some of alsa-lib's plugins end their messages with a line end. */
    size_t len = strnlen(msg, sizeof msg);
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r'))
        msg[--len] = '\0';
    char text[1400];
    n = snprintf(text, sizeof text, "%s:%d:(%s) %s%s%s", file ? file : "", line,
                 function ? function : "", msg, err ? ": " : "", err ? snd_strerror(err) : "");
    if (n < 0)
        return;
    log_foreign(kAlsaLevel, "alsa", text, strnlen(text, sizeof text));
}

void jack_error_print(const char *text) {
    if (g_route.load(std::memory_order_acquire) && text)
        log_foreign(kJackErrorLevel, "jack", text, strlen(text));
}

void jack_info_print(const char *text) {
    if (g_route.load(std::memory_order_acquire) && text)
        log_foreign(kJackInfoLevel, "jack", text, strlen(text));
}

} // namespace

void library_output_route() {
    g_route.store(true, std::memory_order_release);
    /* libre prints through its handler and nothing else once one is set. */
    dbg_handler_set(libre_print, nullptr);
    snd_lib_error_set_handler(alsa_print);
    jack_set_error_function(jack_error_print);
    jack_set_info_function(jack_info_print);
}

void library_output_drop() {
    g_route.store(false, std::memory_order_release);
}

} // namespace zorv
