/* Signals and a lost reader end the process the way "quit" does: the engine
 * unregisters and shuts down, "bye" is written where it still can be, and
 * the exit status is 0. Both come down to one byte in a pipe that the read
 * loop watches.
 *
 * The stop signals are blocked in every thread and taken by one thread of
 * their own that waits for them with sigwait, so no code ever runs inside an
 * asynchronous signal handler and no signal can land in a thread that does
 * not expect it. */
#include "stop_request.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static int wake_pipe[2] = {-1, -1};
static pthread_t waiter;
static bool waiter_running = false;
/* Set before the waiter is woken for the last time, to let it end. */
static std::atomic<bool> finishing{false};

static void stop_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
}

static void *wait_for_stop_signals(void *) {
    sigset_t set;
    stop_signals(&set);
    for (;;) {
        int signal_number;
        if (sigwait(&set, &signal_number) != 0) {
            continue;
        }
        if (finishing.load()) {
            return nullptr;
        }
        stop_request_raise();
    }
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

    /* Blocked here, before any other thread exists, so that every thread
     * made later inherits the mask. */
    sigset_t set, old;
    stop_signals(&set);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    if (pthread_create(&waiter, nullptr, wait_for_stop_signals, nullptr) != 0) {
        /* Without the waiter the signals keep their default action. */
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    waiter_running = true;
    return 0;
}

void stop_request_finish(void) {
    if (!waiter_running) {
        return;
    }
    finishing.store(true);
    pthread_kill(waiter, SIGHUP);
    pthread_join(waiter, nullptr);
    waiter_running = false;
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
