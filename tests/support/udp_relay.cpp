/*
 * Relays UDP between pairs of addresses, optionally dropping, delaying and so reordering packets.
 * Each link() adds two legs, one loopback socket per side, each pointing at its partner; a packet
 * arriving on one leg leaves through its partner's socket toward the partner's peer. One thread
 * started by start() polls every leg, queues each arrival with a due time and sends whatever is
 * due; counts_ is the only state read from other threads and is kept under lock_. Links have to be
 * added before start(), since run() builds its poll list once.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int bind_loopback(int *port) {
    // Non-blocking, so receive() can drain the socket until recv fails.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

} // namespace

bool parse_ipv4_address(const std::string &text, sockaddr_in *out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    char *end = nullptr;
    long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || port <= 0 || port > 65535)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return false;
    *out = a;
    return true;
}

// The seeded generator gives the same sequence of random draws on each run.
udp_relay::udp_relay(relay_options options) : options_(options), random_(options.seed) {}

udp_relay::~udp_relay() {
    stop();
    for (leg &l : legs_)
        if (l.fd >= 0)
            close(l.fd);
}

bool udp_relay::link(const std::string &a, const std::string &b, bool impair, int *port_for_a,
                     int *port_for_b) {
    leg la, lb;
    if (!parse_ipv4_address(a, &la.peer) || !parse_ipv4_address(b, &lb.peer)) {
        why_ = "not an address: " + a + " or " + b;
        return false;
    }
    la.fd = bind_loopback(port_for_a);
    lb.fd = bind_loopback(port_for_b);
    if (la.fd < 0 || lb.fd < 0) {
        why_ = std::string("no relay socket: ") + strerror(errno);
        if (la.fd >= 0)
            close(la.fd);
        if (lb.fd >= 0)
            close(lb.fd);
        return false;
    }
    // a's socket takes what a sends and sends b's packets to a, and the other
    // way round
    int ia = static_cast<int>(legs_.size());
    // Legs come in pairs: with ia 0, leg 0 holds a's socket and forwards to leg 1, whose socket
    // sends to b, and leg 1 forwards back through leg 0, so each side sends to and hears from the
    // same relay port.
    la.out = ia + 1;
    lb.out = ia;
    la.impair = lb.impair = impair;
    legs_.push_back(la);
    legs_.push_back(lb);
    return true;
}

bool udp_relay::start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void udp_relay::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

relay_counts udp_relay::counts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
}

void udp_relay::run() {
    // The poll list is built once, from the legs that exist now.
    std::vector<pollfd> fds(legs_.size());
    for (size_t i = 0; i < legs_.size(); ++i)
        fds[i] = {legs_[i].fd, POLLIN, 0};
    while (!stop_) {
        int wait_ms = 20;
        if (!queue_.empty()) {
            auto first =
                std::min_element(queue_.begin(), queue_.end(),
                                 [](const held &x, const held &y) { return x.due < y.due; });
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            first->due - std::chrono::steady_clock::now())
                            .count();
            // Sleeps until the earliest held packet is due, but at most 20 ms so that stop_ is
            // seen promptly; an overdue packet gives 0.
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 20));
        }
        if (poll(fds.data(), fds.size(), wait_ms) > 0) {
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    receive(static_cast<int>(i));
        }
        send_due();
    }
}

void udp_relay::receive(int index) {
    leg &l = legs_[index];
    uint8_t buf[2048];
    // At most 64 datagrams per wakeup, so one busy leg cannot keep the others waiting; recv fails
    // once the socket is empty.
    for (int n = 0; n < 64; ++n) {
        ssize_t got = recv(l.fd, buf, sizeof buf, 0);
        if (got <= 0)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        ++counts_.in;
        // Serials count every arrival on this leg, dropped ones too, so drops leave gaps that
        // send_due() does not count as reordering.
        uint64_t serial = l.next_in++;
        int delay_ms = 0;
        if (l.impair) {
            if (std::uniform_real_distribution<double>(0, 1)(random_) < options_.drop_share) {
                ++counts_.dropped;
                continue;
            }
            // Each packet draws its own delay between base and base plus jitter, so a later packet
            // can fall due before an earlier one; this is where reordering comes from.
            delay_ms = options_.base_delay_ms +
                       std::uniform_int_distribution<int>(0, options_.jitter_ms)(random_);
        }
        // A full queue drops the packet as overflow, impaired or not.
        if (queue_.size() >= options_.max_queue) {
            ++counts_.overflow;
            continue;
        }
        queue_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                          index, serial, std::vector<uint8_t>(buf, buf + got)});
    }
}

void udp_relay::send_due() {
    auto now = std::chrono::steady_clock::now();
    // Due packets go in the order of their due times.
    std::stable_sort(queue_.begin(), queue_.end(),
                     [](const held &x, const held &y) { return x.due < y.due; });
    // After sorting, the due packets form a prefix of the queue; sent counts them, and they are
    // erased together afterwards.
    size_t sent = 0;
    for (; sent < queue_.size() && queue_[sent].due <= now; ++sent) {
        held &h = queue_[sent];
        leg &from = legs_[h.leg];
        leg &to = legs_[from.out];
        sendto(to.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr *>(&to.peer),
               sizeof to.peer);
        std::lock_guard<std::mutex> guard(lock_);
        ++counts_.forwarded;
        // How long after its due time the packet left; never negative, since due is at most now.
        auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - h.due).count();
        counts_.max_late_ms = std::max(counts_.max_late_ms, static_cast<unsigned>(late));
        // max_out is one past the highest serial already forwarded from this leg; e.g. after
        // serial 5 it is 6, and a later serial 4 gives 5 < 6 and counts as reordered.
        if (h.serial + 1 < from.max_out)
            ++counts_.reordered;
        from.max_out = std::max(from.max_out, h.serial + 1);
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(sent));
}
