/* A request to end the process as "quit" does, raised by SIGTERM, SIGINT or
 * SIGHUP, or by a write to a standard output whose reader is gone. The read
 * loop waits on stop_request_fd() beside standard input. */
#ifndef ZORV_STOP_REQUEST_H
#define ZORV_STOP_REQUEST_H

/* Starts the thread that takes SIGTERM, SIGINT and SIGHUP, and ignores
 * SIGPIPE, so that a write to a closed pipe fails with EPIPE instead of
 * ending the process. Call once, first thing in main, before any other
 * thread exists. Returns 0, or -1 when the pipe or the thread cannot be made
 * (the signals then keep their default action). */
int stop_request_install(void);

/* Ends the thread that takes the stop signals, so that none is left when
 * the process exits; signals that arrive later stay blocked. Call once, from
 * the thread that called stop_request_install. */
void stop_request_finish(void);

/* Asks the read loop to end. Safe from any thread, and in a signal handler. */
void stop_request_raise(void);

/* Readable once a stop has been asked for; -1 when there is no pipe. */
int stop_request_fd(void);

#endif
