/* The codec table and the coders. */
#include "helpers.h"
#include "media/codecs.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace zorv_test;

namespace {

// room is both the array size and the count handed in; the count comes back as the number written
// and the vector is cut to it, so a room of 2 with three codecs yields two entries.
std::vector<stack_codec_info> enum_codecs(unsigned room = 8) {
    std::vector<stack_codec_info> info(room);
    unsigned count = room;
    EXPECT_EQ(stack_enum_codecs(info.data(), &count), STACK_SUCCESS);
    info.resize(count);
    return info;
}

// A fresh stack has three codecs in strictly falling priority, the lowest still above 0.
TEST(Codecs, EnumeratesThreeCodecsInPriorityOrder) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    auto info = enum_codecs();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_STREQ(info[0].codec_id, "G722/16000/1");
    EXPECT_STREQ(info[1].codec_id, "PCMA/8000/1");
    EXPECT_STREQ(info[2].codec_id, "PCMU/8000/1");
    EXPECT_GT(info[0].priority, info[1].priority);
    EXPECT_GT(info[1].priority, info[2].priority);
    EXPECT_GT(info[2].priority, 0);

    /* The count on input is the room. */
    auto two = enum_codecs(2);
    EXPECT_EQ(two.size(), 2u);
    // A count of 0 is no error and writes nothing; a null array is EINVAL even with a count of 0.
    unsigned zero = 0;
    stack_codec_info one;
    EXPECT_EQ(stack_enum_codecs(&one, &zero), STACK_SUCCESS);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(stack_enum_codecs(nullptr, &zero), STACK_EINVAL);
}

TEST(Codecs, SetPriorityReordersAndSwitchesOff) {
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    // Raising PCMU to 200 puts it first; priority 0 moves G722 to the end and keeps it listed with
    // 0.
    EXPECT_EQ(stack_codec_set_priority("PCMU/8000/1", 200), STACK_SUCCESS);
    EXPECT_EQ(stack_codec_set_priority("G722/16000/1", 0), STACK_SUCCESS);
    auto info = enum_codecs();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_STREQ(info[0].codec_id, "PCMU/8000/1");
    EXPECT_EQ(info[0].priority, 200);
    EXPECT_STREQ(info[2].codec_id, "G722/16000/1");
    EXPECT_EQ(info[2].priority, 0);

    // The list used for offers leaves out the priority-0 codec, so only two remain, PCMU before
    // PCMA.
    auto offered = zorv::codecs_by_priority();
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_STREQ(offered[0].name, "PCMU");
    EXPECT_STREQ(offered[1].name, "PCMA");

    EXPECT_EQ(stack_codec_set_priority("opus/48000/2", 1), STACK_ENOTFOUND);
    EXPECT_EQ(stack_codec_set_priority(nullptr, 1), STACK_EINVAL);
    /* A prefix names a codec too. */
    EXPECT_EQ(stack_codec_set_priority("pcma", 7), STACK_SUCCESS);
}

// A priority set on one stack does not carry over: the next stack lists G722 first again.
TEST(Codecs, PrioritiesResetWithTheStack) {
    {
        ScopedStack s;
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(stack_codec_set_priority("G722/16000/1", 0), STACK_SUCCESS);
    }
    ScopedStack s;
    ASSERT_TRUE(s.ok());
    EXPECT_STREQ(enum_codecs()[0].codec_id, "G722/16000/1");
}

// bytes_per_20ms is the encoded size of one 20 ms frame; rate is samples per second.
struct CoderCase {
    zorv::CodecKind kind;
    double rate;
    size_t bytes_per_20ms;
    double min_snr_db;
};

TEST(Codecs, CodersRoundTripATone) {
    const CoderCase cases[] = {
        {zorv::CodecKind::G722, 16000, 160, 20},
        {zorv::CodecKind::PCMA, 8000, 160, 30},
        {zorv::CodecKind::PCMU, 8000, 160, 30},
    };
    for (const CoderCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::unique_ptr<zorv::CodecCoder> coder(zorv::codec_coder_new(c.kind));
        ASSERT_TRUE(coder);
        // Samples per 20 ms: 16000 / 50 = 320 for G.722 and 8000 / 50 = 160 for G.711, so G.722
        // packs 320 samples into 160 bytes.
        const size_t n = static_cast<size_t>(c.rate / 50);
        std::vector<int16_t> in(n * 10), out(n * 10);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / c.rate));
        // 400 bytes is room for any single frame of the three coders.
        std::vector<uint8_t> bytes(400);
        size_t decoded = 0;
        for (size_t f = 0; f < 10; ++f) {
            size_t len = coder->encode(&in[f * n], n, bytes.data(), bytes.size());
            EXPECT_EQ(len, c.bytes_per_20ms);
            // decode returns samples written; over ten frames these must add up to the whole
            // input.
            decoded += coder->decode(bytes.data(), len, &out[f * n], n);
        }
        EXPECT_EQ(decoded, in.size());
        /* Compare the last frames (G.722 has a short delay): the tone's
         * level must survive. */
        double a_in = goertzel_amplitude(&in[n * 5], n * 5, 1000, c.rate);
        double a_out = goertzel_amplitude(&out[n * 5], n * 5, 1000, c.rate);
        // The tone's amplitude after the round trip must be within 10% of the input's.
        EXPECT_NEAR(a_out / a_in, 1.0, 0.1);
    }
}

} // namespace
