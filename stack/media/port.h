/* A media port: something that gives and/or takes audio frames. The bridge
 * reads a source port once per clock tick and hands each sink port its mix. */
#ifndef ZORV_STACK_PORT_H
#define ZORV_STACK_PORT_H

#include "stack.h"

#include <cstdint>
#include <string>

struct stack_port {
    stack_port(const char *n, unsigned rate, unsigned channels, unsigned spf)
        : name(n ? n : ""), clock_rate(rate), channel_count(channels), samples_per_frame(spf) {}
    virtual ~stack_port() = default;
    stack_port(const stack_port &) = delete;
    stack_port &operator=(const stack_port &) = delete;

    /* Fills `count` mono samples at `rate` Hz (the bridge's format). Called
     * on a media thread; the port guards its own state. */
    virtual void read_mono(int16_t *out, unsigned count, unsigned rate) = 0;
    /* Takes `count` mono samples at `rate` Hz; ports that only give audio
     * drop them. */
    virtual void write_mono(const int16_t *in, unsigned count, unsigned rate) {
        (void)in;
        (void)count;
        (void)rate;
    }
    /* Whether the port must get every tick even while nothing is connected
     * to or from it (a call's audio stream sends a frame on each one). A
     * port that is only read when connected says no, so an idle bridge
     * lets the media clock sleep. */
    virtual bool ticks_unconnected() const { return true; }

    std::string name;
    unsigned clock_rate;
    unsigned channel_count;
    unsigned samples_per_frame; /* all channels together */
};

#endif
