/* Finds the SIP connections that something still holds when libre's
 * transports are flushed, and closes them through libre's own close path: see
 * connections.h.
 *
 * Every hold on a connection comes from a received message (libre gives each
 * message a reference to the connection it came on), and the holds that
 * outlast a handler come from requests: a server transaction keeps its
 * request, a call keeps its INVITE. So a listener ahead of all others notes
 * the connection of every request, with a reference of its own that keeps
 * the pointer valid. At a flush, a noted connection whose count of
 * references went down by one was still open: libre took its own reference
 * away. If anything besides us still holds it, it gets that reference back
 * and its socket is shut down; libre then sees the connection end and
 * releases that reference once, as for any connection its peer closes. */
#include "sip/connections.h"

#include "log.h"

#include <re.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zorv {
namespace {

constexpr const char *kSender = "transport";

struct Noted {
    void *conn; /* libre's connection, held by one reference of ours */
    struct sa local;
    struct sa peer;
};

std::vector<Noted> g_noted;

/* Connections that only we hold any more are closed and gone: let go. */
void prune() {
    for (size_t i = 0; i < g_noted.size();) {
        if (mem_nrefs(g_noted[i].conn) <= 1) {
            mem_deref(g_noted[i].conn);
            g_noted[i] = g_noted.back();
            g_noted.pop_back();
        } else {
            ++i;
        }
    }
}

bool request_seen(const struct sip_msg *msg, void *) {
    if (!msg->sock || (msg->tp != SIP_TRANSP_TLS && msg->tp != SIP_TRANSP_TCP))
        return false;
    for (const Noted &n : g_noted)
        if (n.conn == msg->sock)
            return false;
    prune();
    g_noted.push_back({mem_ref(msg->sock), msg->dst, msg->src});
    return false; /* only looks */
}

/* The own and peer addresses of a connected stream socket; false for any
 * other descriptor. */
bool stream_addresses(int fd, struct sa *local, struct sa *peer) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    struct sockaddr_storage ss;
    len = sizeof ss;
    sa_init(local, AF_UNSPEC);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0 ||
        sa_set_sa(local, reinterpret_cast<const struct sockaddr *>(&ss)) != 0)
        return false;
    len = sizeof ss;
    sa_init(peer, AF_UNSPEC);
    return getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == 0 &&
           sa_set_sa(peer, reinterpret_cast<const struct sockaddr *>(&ss)) == 0;
}

std::vector<int> open_descriptors() {
    std::vector<int> out;
    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (struct dirent *e = readdir(dir)) {
            char *end = nullptr;
            long fd = strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == 0 && fd >= 0 && fd != own)
                out.push_back(static_cast<int>(fd));
        }
        closedir(dir);
        return out;
    }
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 0; fd < max; ++fd)
        out.push_back(fd);
    return out;
}

/* Shuts down the sockets of these connections; libre notices on its next
 * round of events. */
void shut_down(const std::vector<const Noted *> &held) {
    if (held.empty())
        return;
    for (int fd : open_descriptors()) {
        struct sa local, peer;
        if (!stream_addresses(fd, &local, &peer))
            continue;
        for (const Noted *n : held)
            if (sa_cmp(&local, &n->local, SA_ALL) && sa_cmp(&peer, &n->peer, SA_ALL)) {
                (void)shutdown(fd, SHUT_RDWR);
                break;
            }
    }
}

} // namespace

int connections_watch(struct sip *sip) {
    return sip_listen(nullptr, sip, true, request_seen, nullptr);
}

int connections_flush(struct sip *sip) {
    std::vector<uint32_t> before;
    before.reserve(g_noted.size());
    for (const Noted &n : g_noted)
        before.push_back(mem_nrefs(n.conn));
    sip_transp_flush(sip);
    std::vector<const Noted *> held;
    for (size_t i = 0; i < g_noted.size(); ++i) {
        uint32_t now = mem_nrefs(g_noted[i].conn);
        if (now + 1 != before[i])
            continue; /* closed before: libre's flush did not have it */
        if (now < 2)
            continue; /* held by us alone: prune frees and closes it */
        mem_ref(g_noted[i].conn);
        held.push_back(&g_noted[i]);
    }
    shut_down(held);
    int count = static_cast<int>(held.size());
    if (count > 0)
        stack_log(4, kSender, "%d connection(s) still held by a transaction or call shut down",
                  count);
    prune();
    return count;
}

void connections_release() {
    for (const Noted &n : g_noted)
        mem_deref(n.conn);
    g_noted.clear();
}

} // namespace zorv
