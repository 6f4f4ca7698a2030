/* The layer's log: decoration, level filters and the writer. */
#ifndef ZORV_STACK_LOG_H
#define ZORV_STACK_LOG_H

#include "stack.h"

#include <cstdarg>
#include <cstddef>

namespace zorv {

/* The longest line handed to a writer, decoration included. */
constexpr size_t kLogMaxLine = 8192;

/* Installs the configuration of stack_init. */
void log_install(const stack_log_config &cfg);
/* Back to the defaults before stack_init: standard output, level 5. */
void log_reset();

void log_v(int level, const char *sender, const char *fmt, va_list ap);

/* Logs a SIP message sent (tx) or received at level 4 when message logging
 * is on, as one text: a head line, the message and an end marker. `what`
 * describes the message (e.g. "Request msg REGISTER/cseq=1"), `peer` is
 * "TLS 192.0.2.1:5061". */
void log_sip_msg(bool tx, const char *what, const char *peer, const char *msg, size_t len);
bool log_msg_logging();

/* Logs a message that another library printed on its own (libre, alsa-lib,
 * JACK) as one log entry: terminal colour codes are dropped, line breaks and
 * tabs become blanks, other control bytes '?', and line ends at the end go.
 * Whatever the text holds, it cannot start a log line of its own. Any thread
 * may call it. */
void log_foreign(int level, const char *sender, const char *text, size_t len);
/* Drops the terminal escapes and control bytes of text as log_foreign does;
 * returns the length written to out (at most size - 1, terminated). */
size_t log_clean_foreign(const char *text, size_t len, char *out, size_t size);

/* Writes the decorated line for `text` into buf; returns its length. Used by
 * the log itself and by tests. */
size_t log_decorate(char *buf, size_t size, const char *sender, const char *text);

} // namespace zorv

#endif
