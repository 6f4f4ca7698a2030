/* The log. Lines are decorated as "HH:MM:SS.mmm", the sender right-aligned in
 * 22 columns, a blank, '!' when the logging thread changed since the previous
 * line (else a blank), the text and a line end. Before stack_init (and after
 * stack_destroy) lines go to standard output at level 5; afterwards the
 * configured level filters everything and console_level what reaches the
 * writer. Any thread may log: state is atomic and buffers live on the
 * caller's stack. */
#include "log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace zorv {
namespace {

constexpr int kDefaultLevel = 5;
constexpr int kSenderWidth = 22;

std::atomic<int> g_level{kDefaultLevel};
std::atomic<int> g_console_level{kDefaultLevel};
std::atomic<stack_log_writer> g_writer{nullptr};
std::atomic<bool> g_msg_logging{true};
std::atomic<std::thread::id> g_last_thread{std::thread::id()};

void write_stdout(const char *line, size_t len) {
    /* One write and flush under the stream lock, so lines of several
     * threads (and of other writers to stdout) never interleave. */
    flockfile(stdout);
    fwrite(line, 1, len, stdout);
    fflush(stdout);
    funlockfile(stdout);
}

void emit(int level, const char *sender, const char *text) {
    char line[kLogMaxLine];
    size_t len = log_decorate(line, sizeof line, sender, text);
    if (level > g_console_level.load(std::memory_order_relaxed))
        return;
    stack_log_writer cb = g_writer.load(std::memory_order_acquire);
    if (cb)
        cb(level, line, static_cast<int>(len));
    else
        write_stdout(line, len);
}

} // namespace

size_t log_decorate(char *buf, size_t size, const char *sender, const char *text) {
    if (!buf || size == 0)
        return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);

    std::thread::id self = std::this_thread::get_id();
    std::thread::id prev = g_last_thread.exchange(self, std::memory_order_relaxed);
    char swc = prev == self ? ' ' : '!';

    int n = snprintf(buf, size, "%02d:%02d:%02d.%03ld %*.*s %c", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000, kSenderWidth, kSenderWidth, sender ? sender : "", swc);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len >= size)
        len = size - 1;
    /* The text, cut so that the line end always fits. */
    size_t room = size - len;
    if (room > 1) {
        size_t tlen = text ? strlen(text) : 0;
        if (tlen > room - 2)
            tlen = room - 2;
        memcpy(buf + len, text, tlen);
        len += tlen;
        buf[len++] = '\n';
    }
    buf[len] = '\0';
    return len;
}

void log_install(const stack_log_config &cfg) {
    g_writer.store(cfg.cb, std::memory_order_release);
    g_msg_logging.store(cfg.msg_logging != 0, std::memory_order_relaxed);
    g_console_level.store(static_cast<int>(cfg.console_level), std::memory_order_relaxed);
    g_level.store(static_cast<int>(cfg.level), std::memory_order_relaxed);
}

void log_reset() {
    g_level.store(kDefaultLevel, std::memory_order_relaxed);
    g_console_level.store(kDefaultLevel, std::memory_order_relaxed);
    g_msg_logging.store(true, std::memory_order_relaxed);
    g_writer.store(nullptr, std::memory_order_release);
}

void log_v(int level, const char *sender, const char *fmt, va_list ap) {
    if (level > g_level.load(std::memory_order_relaxed))
        return;
    char text[kLogMaxLine];
    int n = vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    if (n < 0)
        text[0] = '\0';
    emit(level, sender, text);
}

size_t log_clean_foreign(const char *text, size_t len, char *out, size_t size) {
    if (!out || size == 0)
        return 0;
    size_t n = 0;
    size_t i = 0;
    while (text && i < len && n + 1 < size) {
        unsigned char c = static_cast<unsigned char>(text[i++]);
        if (c == 0x1b) {
            /* ESC [ parameters intermediates final: a colour code or another
             * control sequence. ESC intermediates final: a short escape.
             * Either goes whole. */
            bool csi = i < len && text[i] == '[';
            if (csi) {
                ++i;
                while (i < len && static_cast<unsigned char>(text[i]) >= 0x30 &&
                       static_cast<unsigned char>(text[i]) <= 0x3f)
                    ++i;
            }
            while (i < len && static_cast<unsigned char>(text[i]) >= 0x20 &&
                   static_cast<unsigned char>(text[i]) <= 0x2f)
                ++i;
            unsigned char lowest_final = csi ? 0x40 : 0x30;
            if (i < len && static_cast<unsigned char>(text[i]) >= lowest_final &&
                static_cast<unsigned char>(text[i]) <= 0x7e)
                ++i;
            continue;
        }
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        else if (c < 0x20 || c == 0x7f)
            c = '?';
        out[n++] = static_cast<char>(c);
    }
    /* Line ends (now blanks) at the end go. */
    while (n > 0 && out[n - 1] == ' ')
        --n;
    out[n] = '\0';
    return n;
}

void log_foreign(int level, const char *sender, const char *text, size_t len) {
    if (level > g_level.load(std::memory_order_relaxed))
        return;
    char clean[kLogMaxLine];
    log_clean_foreign(text, len, clean, sizeof clean);
    emit(level, sender, clean);
}

bool log_msg_logging() {
    return g_msg_logging.load(std::memory_order_relaxed);
}

/* SDES master keys travel in SDP as "a=crypto:1 SUITE inline:KEY|...": whoever
 * reads the log must not be able to decrypt the call, so each key character
 * is written as '*'. The length stays as it was. */
void hide_sdes_keys(char *text) {
    static constexpr char kInline[] = "inline:";
    for (char *p = strstr(text, kInline); p; p = strstr(p, kInline)) {
        p += sizeof kInline - 1;
        for (; *p && *p != '|' && *p != '\r' && *p != '\n' && *p != ' ' && *p != ';'; ++p)
            *p = '*';
    }
}

void log_sip_msg(bool tx, const char *what, const char *peer, const char *msg, size_t len) {
    constexpr int kLevel = 4;
    if (!log_msg_logging() || kLevel > g_level.load(std::memory_order_relaxed))
        return;
    char text[kLogMaxLine];
    snprintf(text, sizeof text, "%s %zu bytes %s %s %s:\n%.*s\n--end msg--", tx ? "TX" : "RX", len,
             what ? what : "", tx ? "to" : "from", peer ? peer : "", static_cast<int>(len),
             msg ? msg : "");
    hide_sdes_keys(text);
    emit(kLevel, "sip", text);
}

} // namespace zorv

extern "C" {

void stack_log_config_default(stack_log_config *cfg) {
    if (!cfg)
        return;
    cfg->msg_logging = 1;
    cfg->level = 5;
    cfg->console_level = 4;
    cfg->cb = nullptr;
}

int stack_log_get_level(void) {
    return zorv::g_level.load(std::memory_order_relaxed);
}

void stack_log(int level, const char *sender, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    zorv::log_v(level, sender, fmt, ap);
    va_end(ap);
}
}
