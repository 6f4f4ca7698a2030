/* A call's RTP and RTCP sockets: plain non-blocking UDP sockets, RTP on an
 * even port and RTCP on the next one, bound to the call's local address.
 * Plain sockets rather than libre's, because the media threads use them and
 * libre objects belong to the thread that made them. One thread may
 * sendto() while another recvfrom()s on the same UDP socket. */
#ifndef ZORV_STACK_RTP_SOCKET_PAIR_H
#define ZORV_STACK_RTP_SOCKET_PAIR_H

#include <sys/socket.h>

#include <cstdint>

namespace zorv {

/* A UDP address, IPv4 or IPv6 (len 0: none). */
struct UdpAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;

    bool is_set() const { return len != 0; }
    uint16_t port() const;
    void set_port(uint16_t port);
    bool operator==(const UdpAddr &o) const; /* family, address and port */
    bool operator!=(const UdpAddr &o) const { return !(*this == o); }
};

class RtpSocketPair {
  public:
    /* Ports are tried from a random even start in this range. */
    static constexpr uint16_t kPortMin = 10000;
    static constexpr uint16_t kPortMax = 59999;

    RtpSocketPair() = default;
    ~RtpSocketPair();
    RtpSocketPair(RtpSocketPair &&o) noexcept;
    RtpSocketPair &operator=(RtpSocketPair &&o) noexcept;
    RtpSocketPair(const RtpSocketPair &) = delete;
    RtpSocketPair &operator=(const RtpSocketPair &) = delete;

    /* Binds a pair on the address of local (its port is ignored). Returns 0
     * or an errno value (EADDRINUSE when every pair of the range is taken). */
    int open(const UdpAddr &local);
    /* Puts other's sockets behind this pair's descriptors, so a thread that
     * sends on them meanwhile never meets a closed one; other is left empty.
     * Both pairs must be open. */
    void take_over(RtpSocketPair &other);
    void close();

    bool is_open() const { return rtp_fd_ >= 0; }
    int rtp_fd() const { return rtp_fd_; }
    int rtcp_fd() const { return rtcp_fd_; }
    uint16_t rtp_port() const { return rtp_port_; }
    const UdpAddr &local() const { return local_; } /* with the RTP port */

  private:
    int rtp_fd_ = -1;
    int rtcp_fd_ = -1;
    uint16_t rtp_port_ = 0;
    UdpAddr local_;
};

} // namespace zorv

#endif
