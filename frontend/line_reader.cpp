/* Lines are cut at their line feed. A line of more than 4095 bytes before its
 * line end is never handed out in pieces: the reader keeps dropping bytes up
 * to its line feed, so no tail of a long field can ever run as a command. The
 * bytes of every line are wiped from the buffer once they are handed out and
 * the caller comes back for the next one. */
#include "line_reader.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

static void wipe(char *bytes, size_t length) {
    volatile char *p = bytes;
    for (size_t i = 0; i < length; i++) {
        p[i] = '\0';
    }
}

void line_reader_init(line_reader *reader, int input, int stop_fd) {
    memset(reader, 0, sizeof *reader);
    reader->input = input;
    reader->stop_fd = stop_fd;
}

void line_reader_wipe(line_reader *reader) {
    wipe(reader->buffer, sizeof reader->buffer);
}

/* Drops the first `count` bytes: the rest moves to the front and the bytes
 * it leaves behind are wiped. */
static void drop_front(line_reader *reader, size_t count) {
    size_t rest = reader->filled - count;
    memmove(reader->buffer, reader->buffer + count, rest);
    wipe(reader->buffer + rest, reader->filled - rest);
    reader->filled = rest;
}

/* A line may hold 4095 bytes of content, and one more when that is the
 * carriage return of a CR LF ending. */
static int fits(const char *line, size_t length) {
    return length <= LINE_MAX_CONTENT ||
           (length == LINE_MAX_CONTENT + 1 && line[LINE_MAX_CONTENT] == '\r');
}

/* Waits until standard input or the stop descriptor is readable, then reads
 * what there is. Returns LINE_STOPPED, LINE_END when the input is over, or
 * LINE_READY when bytes may have arrived. */
static line_status fill(line_reader *reader) {
    struct pollfd wait[2] = {{reader->input, POLLIN, 0}, {reader->stop_fd, POLLIN, 0}};
    nfds_t count = reader->stop_fd >= 0 ? 2 : 1;
    for (;;) {
        int ready = poll(wait, count, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return LINE_END;
        }
        if (count == 2 && wait[1].revents) {
            return LINE_STOPPED;
        }
        if (wait[0].revents) {
            break;
        }
    }
    /* One byte stays free for the terminator of a last line without a line
     * feed. */
    size_t room = sizeof reader->buffer - 1 - reader->filled;
    ssize_t got = read(reader->input, reader->buffer + reader->filled, room);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return LINE_READY;
    }
    if (got <= 0) {
        reader->ended = 1;
        return LINE_END;
    }
    reader->filled += (size_t)got;
    return LINE_READY;
}

line_status line_reader_next(line_reader *reader) {
    drop_front(reader, reader->consumed);
    reader->consumed = 0;
    for (;;) {
        char *line_feed = (char *)memchr(reader->buffer, '\n', reader->filled);
        if (reader->discarding) {
            if (line_feed) {
                drop_front(reader, (size_t)(line_feed - reader->buffer) + 1);
                reader->discarding = 0;
                continue;
            }
            drop_front(reader, reader->filled);
        } else if (line_feed) {
            size_t length = (size_t)(line_feed - reader->buffer);
            reader->consumed = length + 1;
            *line_feed = '\0';
            return fits(reader->buffer, length) ? LINE_READY : LINE_TOO_LONG;
        } else if (!fits(reader->buffer, reader->filled)) {
            /* No line feed yet, and already too long: hand out its head once,
             * then drop the rest of it as it arrives. */
            reader->buffer[LINE_MAX_CONTENT] = '\0';
            reader->consumed = reader->filled;
            reader->discarding = 1;
            return LINE_TOO_LONG;
        } else if (reader->ended) {
            if (reader->filled == 0) {
                return LINE_END;
            }
            /* The last line, without a line end. */
            reader->buffer[reader->filled] = '\0';
            reader->consumed = reader->filled;
            return LINE_READY;
        }
        if (reader->ended) {
            return LINE_END;
        }
        line_status status = fill(reader);
        if (status == LINE_STOPPED) {
            return status;
        }
        if (status == LINE_END && reader->filled == 0) {
            return LINE_END;
        }
    }
}
