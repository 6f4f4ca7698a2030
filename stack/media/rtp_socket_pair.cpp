/* The RTP/RTCP socket pair (see rtp_socket_pair.h). */
#include "media/rtp_socket_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace zorv {

// Reads the port from the family's own sockaddr layout; an unset address or another family gives
// 0.
uint16_t UdpAddr::port() const {
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
    return 0;
}

// An unset address or another family is left untouched.
void UdpAddr::set_port(uint16_t port) {
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(port);
    else if (ss.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(port);
}

bool UdpAddr::operator==(const UdpAddr &o) const {
    // Two unset addresses are equal, and an unset one never equals a set one.
    if (len == 0 || o.len == 0)
        return len == o.len;
    if (ss.ss_family != o.ss.ss_family)
        return false;
    if (ss.ss_family == AF_INET) {
        auto &a = reinterpret_cast<const sockaddr_in &>(ss);
        auto &b = reinterpret_cast<const sockaddr_in &>(o.ss);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (ss.ss_family == AF_INET6) {
        auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
        auto &b = reinterpret_cast<const sockaddr_in6 &>(o.ss);
        // The scope id is compared too, so one link-local address on two interfaces counts as two
        // addresses.
        return a.sin6_port == b.sin6_port &&
               memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0 &&
               a.sin6_scope_id == b.sin6_scope_id;
    }
    return false;
}

namespace {

/* A non-blocking UDP socket bound to local at port; -1 with errno set. */
int bound_socket(const UdpAddr &local, uint16_t port) {
    int fd = socket(local.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (local.ss.ss_family == AF_INET6) {
        int on = 1;
        // IPV6_V6ONLY keeps the IPv6 bind to its own family; if setting it fails, the bind is
        // still tried.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    UdpAddr at = local;
    at.set_port(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&at.ss), at.len) != 0) {
        // close may change errno, so the bind error is saved and restored for the caller.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

RtpSocketPair::~RtpSocketPair() {
    close();
}

// The members start at their defaults (-1, 0), so the assignment hands o this empty state.
RtpSocketPair::RtpSocketPair(RtpSocketPair &&o) noexcept {
    *this = std::move(o);
}

RtpSocketPair &RtpSocketPair::operator=(RtpSocketPair &&o) noexcept {
    if (this != &o) {
        // This pair's sockets are closed before the swap, so o ends with no descriptors and port
        // 0, holding only this pair's old address.
        close();
        std::swap(rtp_fd_, o.rtp_fd_);
        std::swap(rtcp_fd_, o.rtcp_fd_);
        std::swap(rtp_port_, o.rtp_port_);
        std::swap(local_, o.local_);
    }
    return *this;
}

int RtpSocketPair::open(const UdpAddr &local) {
    if (local.ss.ss_family != AF_INET && local.ss.ss_family != AF_INET6)
        return EAFNOSUPPORT;
    constexpr unsigned kPairs = (kPortMax - kPortMin + 1) / 2;
    std::random_device rd;
    // 50000 ports make 25000 even/odd pairs; a random starting pair spreads separate calls over
    // the range.
    unsigned start = rd() % kPairs;
    int last = EADDRINUSE;
    /* Every pair of the range at most once; in practice a few tries. */
    for (unsigned i = 0; i < kPairs; ++i) {
        // The index wraps: with start 24999 and i 1, (24999 + 1) % 25000 is 0, so port 10000.
        uint16_t port = static_cast<uint16_t>(kPortMin + 2 * ((start + i) % kPairs));
        if (port % 2)
            ++port; /* kPortMin is even; kept for a range that is not */
        int rtp = bound_socket(local, port);
        if (rtp < 0) {
            last = errno;
            // Only a taken or forbidden port moves on to the next pair; any other error ends the
            // search at once.
            if (last != EADDRINUSE && last != EACCES)
                return last;
            continue;
        }
        int rtcp = bound_socket(local, static_cast<uint16_t>(port + 1));
        if (rtcp < 0) {
            last = errno;
            ::close(rtp);
            if (last != EADDRINUSE && last != EACCES)
                return last;
            continue;
        }
        // The old sockets are closed only after a new pair is bound, so a failed open keeps the
        // current pair.
        close();
        rtp_fd_ = rtp;
        rtcp_fd_ = rtcp;
        rtp_port_ = port;
        local_ = local;
        local_.set_port(port);
        return 0;
    }
    return last;
}

void RtpSocketPair::take_over(RtpSocketPair &other) {
    if (!is_open() || !other.is_open())
        return;
    // dup3 puts other's socket behind this pair's descriptor number and closes the old socket in
    // one step; other.close() then drops only the duplicate numbers.
    dup3(other.rtp_fd_, rtp_fd_, O_CLOEXEC);
    dup3(other.rtcp_fd_, rtcp_fd_, O_CLOEXEC);
    rtp_port_ = other.rtp_port_;
    local_ = other.local_;
    other.close();
}

void RtpSocketPair::close() {
    if (rtp_fd_ >= 0)
        ::close(rtp_fd_);
    if (rtcp_fd_ >= 0)
        ::close(rtcp_fd_);
    // local_ is kept after close; only the descriptors and the port are reset.
    rtp_fd_ = rtcp_fd_ = -1;
    rtp_port_ = 0;
}

} // namespace zorv
