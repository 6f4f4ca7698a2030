/* Received audio packets on their way from a stream's receive thread to the
 * bridge tick: a fixed ring between exactly one writer and one reader,
 * without locks. Its slots are allocated with the ring; a full ring refuses
 * the packet, so a flood cannot grow memory. */
#ifndef ZORV_STACK_PACKET_RING_H
#define ZORV_STACK_PACKET_RING_H

#include "media/jitter_buffer.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zorv {

struct RingPacket {
    uint32_t setup = 0; /* the stream set-up the packet was received under */
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint8_t pt = 0;
    uint16_t len = 0;
    int64_t arrival_us = 0;
    std::array<uint8_t, JitterBuffer::kMaxPayload> payload{};
};

class PacketRing {
  public:
    static constexpr size_t kSlots = 64; /* 1.28 s of 20 ms packets */

    /* Writer: the slot to fill, or null when the ring is full. */
    RingPacket *slot_to_fill() {
        size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kSlots)
            return nullptr;
        return &slots_[head % kSlots];
    }
    /* Writer: the filled slot goes to the reader. */
    void push() {
        head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    /* Reader: the oldest packet, or null when the ring is empty. */
    const RingPacket *front() const {
        size_t tail = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == tail)
            return nullptr;
        return &slots_[tail % kSlots];
    }
    /* Reader: done with the front packet. */
    void pop() {
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

  private:
    std::array<RingPacket, kSlots> slots_{};
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

} // namespace zorv

#endif
