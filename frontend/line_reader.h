/* Command lines from standard input, read with read(2) into one buffer of
 * the front end's own, so that no other buffer (stdio's, say) keeps a copy of
 * a line after the front end has wiped what it must. */
#ifndef ZORV_LINE_READER_H
#define ZORV_LINE_READER_H

#include <stddef.h>

enum {
    /* The longest line content that is handled; a longer line is dropped
     * whole, up to its line feed. */
    LINE_MAX_CONTENT = 4095,
    /* The content, a carriage return, a line feed and a terminator. */
    LINE_BUFFER_SIZE = LINE_MAX_CONTENT + 3,
};

enum line_status {
    LINE_READY,    /* a line is in the buffer, zero-terminated at its line feed */
    LINE_TOO_LONG, /* a line was too long; its first bytes are in the buffer */
    LINE_END,      /* end of input or a read error */
    LINE_STOPPED,  /* the stop descriptor became readable */
};

struct line_reader {
    int input;   /* standard input */
    int stop_fd; /* readable when the loop is to end; -1 for none */
    char buffer[LINE_BUFFER_SIZE];
    size_t filled;   /* bytes read and not yet handed out */
    size_t consumed; /* bytes of the line handed out last, dropped on the next call */
    int discarding;  /* inside a line that was too long: drop up to its line feed */
    int ended;       /* no more bytes will come */
};

void line_reader_init(line_reader *reader, int input, int stop_fd);

/* Waits for the next line. With LINE_READY the line starts at
 * reader->buffer and ends at its first zero byte; with LINE_TOO_LONG the
 * buffer holds its first bytes, zero-terminated, so the caller can name its
 * command word. Either stays there until the next call. */
line_status line_reader_next(line_reader *reader);

/* Overwrites the whole buffer with zero bytes. */
void line_reader_wipe(line_reader *reader);

#endif
