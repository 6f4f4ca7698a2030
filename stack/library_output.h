/* What libre, alsa-lib and JACK would print on standard error by themselves
 * (libre's warnings with terminal colour codes, "ALSA lib ..." complaints,
 * JACK's attempts to reach its server) goes into the stack's log instead, so
 * that standard error holds only log lines. */
#ifndef ZORV_STACK_LIBRARY_OUTPUT_H
#define ZORV_STACK_LIBRARY_OUTPUT_H

namespace zorv {

/* From stack_create on: the libraries' messages become log entries. */
void library_output_route();
/* From stack_destroy on: their messages are dropped (the log would write to
 * standard output again). The handlers stay installed, since a library
 * thread may be printing at this very moment. */
void library_output_drop();

} // namespace zorv

#endif
