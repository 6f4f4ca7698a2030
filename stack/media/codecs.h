/* The codec table: the audio codecs the layer offers, with their priorities.
 * The SDP offer/answer lists codecs in priority order from here. */
#ifndef ZORV_STACK_CODECS_H
#define ZORV_STACK_CODECS_H

#include "stack.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorv {

enum class CodecKind { G722, PCMA, PCMU };

struct CodecEntry {
    const char *id;   /* "G722/16000/1" */
    const char *name; /* encoding name in SDP, "G722" */
    CodecKind kind;
    uint8_t payload_type; /* static RTP payload type */
    unsigned clock_rate;  /* the codec's sample rate */
    unsigned rtp_rate;    /* the rate written in SDP (8000 for G.722) */
    uint8_t priority;     /* 0: switched off */
};

/* Back to the default priorities (at stack_create and stack_destroy). */
void codecs_reset();
/* The enabled codecs, highest priority first (ties in table order). */
std::vector<CodecEntry> codecs_by_priority();

/* Per-call coding state for one codec: 16-bit linear samples at the codec's
 * clock rate in, bytes out, and back. */
class CodecCoder {
  public:
    virtual ~CodecCoder() = default;
    /* Returns the number of bytes written to out (room `size`). */
    virtual size_t encode(const int16_t *pcm, size_t samples, uint8_t *out, size_t size) = 0;
    /* Returns the number of samples written to out (room `size`). */
    virtual size_t decode(const uint8_t *data, size_t len, int16_t *out, size_t size) = 0;
};

/* A coder for the kind; null when out of memory. */
CodecCoder *codec_coder_new(CodecKind kind);

} // namespace zorv

#endif
