/* The engine process: starts the engine, says "ready", hands every command
 * line on standard input to the command reader (command_reader.cpp), and
 * ends with "bye". */
#include "command_reader.h"
#include "event_writer.h"
#include "line_reader.h"
#include "stop_request.h"
#include "zorv_sip.h"

#include <stdio.h>
#include <unistd.h>

/* One buffer for every line: read into with read(2), split in place. */
static line_reader reader;

/* Writes one of the lines that main writes itself ("ready", "bye"). */
static void write_own_line(const char *line) {
    fputs(line, stdout);
    finish_output_line();
}

int main() {
    stop_request_install();

    zorv_sip_callbacks callbacks = {};
    callbacks.user_data = nullptr;
    callbacks.on_state = bridge_on_state;
    callbacks.on_call_ended = bridge_on_call_ended;
    callbacks.on_done = bridge_on_done;
    callbacks.on_log = bridge_on_log;
    zorv_sip_init(&callbacks, "Quillane (pc)");

    /* No other thread writes to standard output before the first command. */
    write_own_line("{\"ev\":\"ready\"}\n");

    line_reader_init(&reader, STDIN_FILENO, stop_request_fd());
    read_commands(&reader);
    line_reader_wipe(&reader);

    /* Returns once the call thread has ended, so nothing writes after "bye". */
    zorv_sip_shutdown();
    write_own_line("{\"ev\":\"bye\"}\n");
    stop_request_finish();
    return 0;
}
