/* libre's sip_transp_flush drops each connection's own reference without
 * closing it. A connection that something else still holds stays open
 * with libre's close handler on it; when its peer then closes it, libre
 * drops that same reference a second time, and the connection is freed
 * while the transaction or call that held it still points at it (heap
 * corruption, seen as an abort when the stack ends).
 *
 * So the connections that outlive the flush are closed here behind
 * libre's back: each one's descriptor number is taken over by a silent
 * descriptor (an eventfd that never signals). That closes the socket, so
 * the peer sees the connection end, and libre's handler gets no event for
 * it any more, so it never runs its close path. When the last holder lets
 * go, libre closes the descriptor number as usual, which is then the
 * silent one. */
#include "sip/connection_flush.h"

#include "log.h"

#include <re.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zorv {
namespace {

constexpr const char *kSender = "transport";

struct StreamSocket {
    int fd;
    ino_t ino;
};

std::vector<ino_t> g_inherited;
bool g_noted = false;

/* An IPv4 or IPv6 stream socket that is not listening; its inode in *ino. */
bool inet_stream(int fd, ino_t *ino) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    int listening = 0;
    len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
        return false;
    struct sockaddr_storage ss;
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6))
        return false;
    *ino = st.st_ino;
    return true;
}

std::vector<StreamSocket> inet_streams() {
    std::vector<StreamSocket> out;
    auto consider = [&out](int fd) {
        ino_t ino;
        if (inet_stream(fd, &ino))
            out.push_back({fd, ino});
    };
    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (struct dirent *e = readdir(dir)) {
            char *end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == 0 && fd != own && fd >= 0)
                consider(static_cast<int>(fd));
        }
        closedir(dir);
        return out;
    }
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 0; fd < max; ++fd)
        consider(fd);
    return out;
}

int silent_descriptor() {
#ifdef __linux__
    return eventfd(0, EFD_CLOEXEC);
#else
    /* The read end of a pipe whose write end stays open never signals. */
    static int keep[2] = {-1, -1};
    if (keep[0] < 0 && pipe(keep) != 0)
        return -1;
    return dup(keep[0]);
#endif
}

} // namespace

void connection_flush_note_inherited() {
    if (g_noted)
        return;
    g_noted = true;
    for (const StreamSocket &s : inet_streams())
        g_inherited.push_back(s.ino);
}

int flush_connections(struct sip *sip) {
    std::vector<StreamSocket> before = inet_streams();
    sip_transp_flush(sip);
    int silent = -1;
    int closed = 0;
    for (const StreamSocket &s : before) {
        if (std::find(g_inherited.begin(), g_inherited.end(), s.ino) != g_inherited.end())
            continue;
        ino_t ino;
        if (!inet_stream(s.fd, &ino) || ino != s.ino)
            continue; /* released by the flush */
        if (silent < 0)
            silent = silent_descriptor();
        if (silent < 0)
            break;
        if (dup2(silent, s.fd) < 0)
            continue;
        (void)fcntl(s.fd, F_SETFD, FD_CLOEXEC);
        ++closed;
    }
    if (silent >= 0)
        close(silent);
    if (closed > 0)
        stack_log(4, kSender, "%d connection(s) still held by a transaction or call closed",
                  closed);
    return closed;
}

} // namespace zorv
