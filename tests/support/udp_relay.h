// A bad network between the two ends of a call, for the jitter buffer
// tests: a UDP relay on 127.0.0.1 with a thread of its own that holds every
// packet for a random delay (so packets overtake each other), drops a share
// of them, and forwards the rest. The randomness is seeded, so a failing run
// can be repeated. The queue is bounded: a packet that finds it full is
// dropped and counted.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct relay_options {
    unsigned seed = 1;
    double drop_share = 0.03; // of the impaired links' packets
    int base_delay_ms = 0;
    int jitter_ms = 60; // each packet: base + uniform 0..jitter
    size_t max_queue = 1024;
};

struct relay_counts {
    unsigned in = 0;        // packets that arrived
    unsigned forwarded = 0; // sent on
    unsigned dropped = 0;   // dropped on purpose
    unsigned overflow = 0;  // dropped because the queue was full
    unsigned reordered = 0; // sent on after a later packet of the same direction
    // The most a packet went out after its due time: the relay's own
    // lateness when the machine did not run its thread in time.
    unsigned max_late_ms = 0;
};

class udp_relay {
  public:
    explicit udp_relay(relay_options options = {});
    ~udp_relay(); // stops the thread, closes the sockets
    udp_relay(const udp_relay &) = delete;
    udp_relay &operator=(const udp_relay &) = delete;

    // Joins two ends, "ip:port" each (IPv4 loopback). What a sends to
    // *port_for_a reaches b, and what b sends to *port_for_b reaches a; each
    // end sees its packets come from the port it sends to. Only links with
    // impair set are delayed and thinned. Call before start().
    bool link(const std::string &a, const std::string &b, bool impair, int *port_for_a,
              int *port_for_b);
    bool start();
    void stop();
    relay_counts counts() const;
    const std::string &why() const { return why_; }

  private:
    struct leg {
        int fd = -1;
        sockaddr_in peer{}; // the end this socket serves
        int out = -1;       // index of the leg whose socket sends on
        bool impair = false;
        uint64_t next_in = 0; // arrival serial of this direction
        uint64_t max_out = 0; // highest serial sent on so far, plus one
    };
    struct held {
        std::chrono::steady_clock::time_point due;
        int leg;
        uint64_t serial;
        std::vector<uint8_t> data;
    };
    void run();
    void receive(int index);
    void send_due();

    relay_options options_;
    std::vector<leg> legs_;
    std::vector<held> queue_;
    std::mt19937 random_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_; // guards counts_
    relay_counts counts_;
    std::string why_;
};

// "ip:port" into an address; false when it is not one.
bool parse_ipv4_address(const std::string &text, sockaddr_in *out);
