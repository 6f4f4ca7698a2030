/* The command table and the read loop of the engine process. */
#ifndef ZORV_COMMAND_READER_H
#define ZORV_COMMAND_READER_H

#include "line_reader.h"

/* Reads command lines from `reader` until the end of input, a stop request
 * or "quit", and turns each recognised line into one call of the engine's
 * interface (or the snapshot event of "state"). An unknown word and a line
 * that was too long get a complaint on standard error. */
void read_commands(line_reader *reader);

#endif
