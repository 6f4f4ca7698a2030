/* The codec table and the G.722 / G.711 coders (spandsp). */
#include "media/codecs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

/* spandsp's headers need telephony.h first, in this order. */
// clang-format off
extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
}
// clang-format on

namespace zorv {
namespace {

// Default entries, in table order. Priorities 130, 129 and 128 rank G.722 first, then PCMA, then
// PCMU.
constexpr CodecEntry kDefaults[] = {
    {"G722/16000/1", "G722", CodecKind::G722, 9, 16000, 8000, 130},
    {"PCMA/8000/1", "PCMA", CodecKind::PCMA, 8, 8000, 8000, 129},
    {"PCMU/8000/1", "PCMU", CodecKind::PCMU, 0, 8000, 8000, 128},
};
constexpr size_t kCount = sizeof kDefaults / sizeof kDefaults[0];

// The live table. stack_codec_set_priority changes it, and codecs_reset copies kDefaults back over
// it.
CodecEntry g_table[kCount] = {kDefaults[0], kDefaults[1], kDefaults[2]};

/* Codec ids match by case-insensitive prefix, so "G722" or "pcmu/8000" name
 * a codec as well as the full id does. */
bool id_matches(const char *full, const char *wanted) {
    size_t n = strlen(wanted);
    // Example: wanted "pcmu/8000" gives n = 9, and the first 9 characters of "PCMU/8000/1" match
    // it without regard to case. A short prefix such as "PCM" matches more than one entry.
    return strlen(full) >= n && strncasecmp(full, wanted, n) == 0;
}

// One byte per sample in each direction. alaw_ picks A-law (PCMA) over mu-law (PCMU).
class G711Coder : public CodecCoder {
  public:
    explicit G711Coder(bool alaw) : alaw_(alaw) {}
    size_t encode(const int16_t *pcm, size_t samples, uint8_t *out, size_t size) override {
        // Stops at the smaller of input and room. For example, 160 samples into 100 bytes writes
        // 100, and the remaining samples are dropped.
        size_t n = std::min(samples, size);
        for (size_t i = 0; i < n; ++i)
            out[i] = alaw_ ? linear_to_alaw(pcm[i]) : linear_to_ulaw(pcm[i]);
        return n;
    }
    size_t decode(const uint8_t *data, size_t len, int16_t *out, size_t size) override {
        size_t n = std::min(len, size);
        for (size_t i = 0; i < n; ++i)
            out[i] = alaw_ ? alaw_to_linear(data[i]) : ulaw_to_linear(data[i]);
        return n;
    }

  private:
    bool alaw_;
};

// Holds a spandsp encoder and decoder state for 64 kbit/s. Either init may fail, which ok()
// reports and codec_coder_new checks.
class G722Coder : public CodecCoder {
  public:
    G722Coder()
        : enc_(g722_encode_init(nullptr, 64000, 0)), dec_(g722_decode_init(nullptr, 64000, 0)) {}
    ~G722Coder() override {
        if (enc_)
            g722_encode_free(enc_);
        if (dec_)
            g722_decode_free(dec_);
    }
    G722Coder(const G722Coder &) = delete;
    G722Coder &operator=(const G722Coder &) = delete;
    bool ok() const { return enc_ && dec_; }

    /* 64 kbit/s: two samples at 16 kHz make one byte. */
    size_t encode(const int16_t *pcm, size_t samples, uint8_t *out, size_t size) override {
        // The input is capped at two samples per byte of room. For example, 160 bytes allow 320
        // samples, which is 20 ms at 16 kHz.
        size_t n = std::min(samples, size * 2);
        return static_cast<size_t>(g722_encode(enc_, out, pcm, static_cast<int>(n)));
    }
    size_t decode(const uint8_t *data, size_t len, int16_t *out, size_t size) override {
        // Each byte yields two samples, so room for 320 samples decodes at most 160 bytes.
        size_t n = std::min(len, size / 2);
        return static_cast<size_t>(g722_decode(dec_, out, data, static_cast<int>(n)));
    }

  private:
    g722_encode_state_t *enc_;
    g722_decode_state_t *dec_;
};

} // namespace

void codecs_reset() {
    std::copy(std::begin(kDefaults), std::end(kDefaults), g_table);
}

std::vector<CodecEntry> codecs_by_priority() {
    std::vector<CodecEntry> out;
    // Priority 0 means switched off, so those entries are left out here.
    for (const CodecEntry &c : g_table)
        if (c.priority != 0)
            out.push_back(c);
    // The stable sort keeps table order on ties. If PCMA and PCMU are both set to 128, PCMA stays
    // ahead.
    std::stable_sort(out.begin(), out.end(), [](const CodecEntry &a, const CodecEntry &b) {
        return a.priority > b.priority;
    });
    return out;
}

// The caller owns the returned coder and deletes it through the virtual destructor. It is null
// when allocation fails or either G.722 state cannot be created.
CodecCoder *codec_coder_new(CodecKind kind) {
    switch (kind) {
    case CodecKind::PCMA:
        return new (std::nothrow) G711Coder(true);
    case CodecKind::PCMU:
        return new (std::nothrow) G711Coder(false);
    case CodecKind::G722: {
        G722Coder *c = new (std::nothrow) G722Coder();
        if (c && !c->ok()) {
            delete c;
            c = nullptr;
        }
        return c;
    }
    }
    // Reached only for a value outside the enum's three kinds.
    return nullptr;
}

} // namespace zorv

extern "C" {

/* Lists every codec, switched off ones too, highest priority first, as the
 * codec manager of pjsua does. */
stack_status stack_enum_codecs(stack_codec_info info[], unsigned *count) {
    using namespace zorv;
    // *count is the array's capacity on entry and the number of entries written on return.
    if (!info || !count)
        return STACK_EINVAL;
    // Sorts a copy, so the table order that breaks ties stays unchanged. Switched-off entries are
    // kept.
    CodecEntry sorted[kCount];
    std::copy(std::begin(g_table), std::end(g_table), sorted);
    std::stable_sort(
        std::begin(sorted), std::end(sorted),
        [](const CodecEntry &a, const CodecEntry &b) { return a.priority > b.priority; });
    // Example: *count of 2 returns the top two codecs; *count of 10 returns 3.
    unsigned n = std::min<unsigned>(*count, kCount);
    for (unsigned i = 0; i < n; ++i) {
        // snprintf cuts an id longer than the field and still terminates it.
        snprintf(info[i].codec_id, sizeof info[i].codec_id, "%s", sorted[i].id);
        info[i].priority = sorted[i].priority;
    }
    *count = n;
    return STACK_SUCCESS;
}

stack_status stack_codec_set_priority(const char *codec_id, uint8_t priority) {
    using namespace zorv;
    if (!codec_id)
        return STACK_EINVAL;
    bool found = false;
    // The loop does not stop at the first match, so every entry the prefix matches gets the
    // priority.
    for (CodecEntry &c : g_table) {
        if (id_matches(c.id, codec_id)) {
            c.priority = priority;
            found = true;
        }
    }
    return found ? STACK_SUCCESS : STACK_ENOTFOUND;
}
}
