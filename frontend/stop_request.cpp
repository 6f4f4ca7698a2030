/* Signals and a lost reader end the process the way "quit" does: the engine
 * unregisters and shuts down, "bye" is written where it still can be, and
 * the exit status is 0. A handler only writes one byte into a pipe that the
 * read loop watches, which is all a signal handler may safely do. */
#include "stop_request.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

static int wake_pipe[2] = {-1, -1};

static void on_stop_signal(int) {
    stop_request_raise();
}

static int set_flags(int fd) {
    int fd_flags = fcntl(fd, F_GETFD);
    int fl_flags = fcntl(fd, F_GETFL);
    if (fd_flags < 0 || fl_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0 ||
        fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) < 0) {
        return -1;
    }
    return 0;
}

int stop_request_install(void) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    if (pipe(wake_pipe) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return -1;
    }
    if (set_flags(wake_pipe[0]) != 0 || set_flags(wake_pipe[1]) != 0) {
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        wake_pipe[0] = wake_pipe[1] = -1;
        return -1;
    }

    struct sigaction stop = {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int signal_number : signals) {
        sigaction(signal_number, &stop, nullptr);
    }
    return 0;
}

void stop_request_raise(void) {
    if (wake_pipe[1] < 0) {
        return;
    }
    int saved = errno;
    /* A full pipe already holds a request; the byte is not needed then. */
    ssize_t ignored = write(wake_pipe[1], "q", 1);
    (void)ignored;
    errno = saved;
}

int stop_request_fd(void) {
    return wake_pipe[0];
}
