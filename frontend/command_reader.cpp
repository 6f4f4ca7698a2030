/* The command table and the read loop: each line that the line reader hands
 * out is cut at its tabs in place and turned into exactly one call of the
 * engine's interface, the snapshot event, or the end of the loop.
 *
 * Events come back through the event writer's callbacks; the only lines this
 * file writes for a command are the snapshot of "state" and the complaints
 * about an unknown word or an over-long line. */
#include "command_reader.h"
#include "event_writer.h"
#include "zorv_sip.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { FIELD_COUNT = 7 };

/* What a field that the line does not supply reads as. Nothing writes it. */
static char empty_field[1];

/* A signed 64-bit number read like atol; values beyond the type clamp to
 * its limits (strtoll does that). */
static int64_t read_token(const char *field) {
    return strtoll(field, nullptr, 10);
}

/* A 32-bit number read like atoi, clamped to the int32_t range. */
static int32_t read_number(const char *field) {
    long long value = strtoll(field, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return (int32_t)value;
}

/* Reads the whole CA file into a new buffer. Returns null with *length 0 when
 * there is no bundle: "-", a file that cannot be opened, sized or read, an
 * empty file, or not enough memory. Only a regular file is read, and it is
 * opened without blocking: a FIFO or a device would otherwise hold the read
 * loop in the open or the read for good, and a directory has no size. */
static void *read_ca_file(const char *name, uint64_t *length) {
    *length = 0;
    if (strcmp(name, "-") == 0) {
        return nullptr;
    }
    int file = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        return nullptr;
    }
    struct stat info;
    void *buffer = nullptr;
    size_t size = 0;
    if (fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        (uint64_t)info.st_size <= SIZE_MAX) {
        size = (size_t)info.st_size;
        buffer = malloc(size);
    }
    size_t got = 0;
    while (buffer && got < size) {
        ssize_t n = read(file, (char *)buffer + got, size - got);
        if (n <= 0) {
            free(buffer);
            buffer = nullptr;
        } else {
            got += (size_t)n;
        }
    }
    close(file);
    if (buffer) {
        *length = (uint64_t)size;
    }
    return buffer;
}

/* Overwrites a text with zero bytes through a volatile pointer, so that the
 * compiler keeps the stores. */
static void wipe_text(char *text) {
    volatile char *p = text;
    while (*p) {
        *p++ = '\0';
    }
}

/* Fields: 1 token, 2 user, 3 password, 4 domain, 5 port, 6 CA file or "-",
 * 7 verbose. The password leaves the line buffer once the engine has its
 * own copy. */
static void run_start(char **field) {
    uint64_t ca_length = 0;
    void *ca_bundle = read_ca_file(field[5], &ca_length);
    zorv_sip_start(read_token(field[0]), field[1], field[2], field[3], read_number(field[4]),
                   ca_bundle, ca_length, read_number(field[6]));
    free(ca_bundle);
    wipe_text(field[2]);
}

static void run_stop(char **field) {
    zorv_sip_stop(read_token(field[0]));
}
static void run_refresh(char **) {
    zorv_sip_refresh();
}
static void run_dnd(char **field) {
    zorv_sip_set_dnd(read_number(field[0]));
}
static void run_net(char **) {
    zorv_sip_network_changed();
}
static void run_call(char **field) {
    zorv_sip_call(field[0], field[1]);
}
static void run_answer(char **) {
    zorv_sip_answer();
}
static void run_decline(char **) {
    zorv_sip_decline();
}
static void run_hangup(char **) {
    zorv_sip_hangup();
}
static void run_mute(char **field) {
    zorv_sip_set_muted(read_number(field[0]));
}
static void run_hold(char **field) {
    zorv_sip_set_held(read_number(field[0]));
}
/* Only the first character; an empty field sends 0, which the engine ignores. */
static void run_digit(char **field) {
    zorv_sip_send_digit(field[0][0]);
}
static void run_xfer(char **field) {
    zorv_sip_transfer(field[0]);
}
static void run_devices(char **) {
    zorv_sip_list_devices(bridge_on_devices, nullptr);
}
static void run_use(char **field) {
    zorv_sip_set_devices(field[0], field[1]);
}
static void run_state(char **) {
    bridge_emit_state("snapshot");
}

struct command_entry {
    const char *word;
    int fields_needed;         /* the line must hold at least this many fields */
    void (*run)(char **field); /* null: leave the read loop */
};

static const command_entry command_table[] = {
    {"start", FIELD_COUNT, run_start},
    {"stop", 0, run_stop},
    {"refresh", 0, run_refresh},
    {"dnd", 0, run_dnd},
    {"net", 0, run_net},
    {"call", 0, run_call},
    {"answer", 0, run_answer},
    {"decline", 0, run_decline},
    {"hangup", 0, run_hangup},
    {"mute", 0, run_mute},
    {"hold", 0, run_hold},
    {"digit", 0, run_digit},
    {"xfer", 0, run_xfer},
    {"devices", 0, run_devices},
    {"use", 0, run_use},
    {"state", 0, run_state},
    {"quit", 0, nullptr},
};

/* The entry for a whole word (case and every byte count) that the line has
 * enough fields for, or null. */
static const command_entry *find_command(const char *word, int field_count) {
    for (const command_entry &entry : command_table) {
        if (strcmp(entry.word, word) == 0 && field_count >= entry.fields_needed) {
            return &entry;
        }
    }
    return nullptr;
}

/* Cuts the line in place at its tabs: the word is the start of the buffer,
 * field[0..6] point behind the first seven tabs, and an eighth tab ends the
 * seventh field. Returns how many fields the line holds. */
static int split_line(char *line, char **field) {
    for (int i = 0; i < FIELD_COUNT; i++) {
        field[i] = empty_field;
    }
    int count = 0;
    char *rest = line;
    for (int tabs = 0; tabs <= FIELD_COUNT; tabs++) {
        char *tab = strchr(rest, '\t');
        if (!tab) {
            break;
        }
        *tab = '\0';
        rest = tab + 1;
        if (tabs < FIELD_COUNT) {
            field[tabs] = rest;
            count++;
        }
    }
    return count;
}

/* The command word of a line that was too long, cut short: it names the
 * line in the complaint, and nothing of its fields is ever shown. */
static void complain_too_long(const char *line) {
    size_t word = strcspn(line, "\t\r");
    flockfile(stderr);
    fputs("1 regel te lang, genegeerd: ", stderr);
    put_log_word(stderr, line, word < 16 ? word : 16);
    fputc('\n', stderr);
    funlockfile(stderr);
}

void read_commands(line_reader *reader) {
    char *field[FIELD_COUNT];
    /* The end of input, a read error, a stop signal and a lost reader of
     * standard output all end the loop as "quit" does. */
    for (;;) {
        line_status status = line_reader_next(reader);
        if (status == LINE_END || status == LINE_STOPPED) {
            break;
        }
        char *line = reader->buffer;
        if (status == LINE_TOO_LONG) {
            complain_too_long(line);
            continue;
        }
        line[strcspn(line, "\r")] = '\0';
        int field_count = split_line(line, field);
        if (line[0] == '\0') {
            continue;
        }
        const command_entry *command = find_command(line, field_count);
        if (!command) {
            flockfile(stderr);
            fputs("1 onbekende opdracht: ", stderr);
            put_log_word(stderr, line, strlen(line));
            fputc('\n', stderr);
            funlockfile(stderr);
            continue;
        }
        if (!command->run) {
            break;
        }
        command->run(field);
    }
}
