/*
 * Checks the interleaving of three 16-bit indices against hand-computed codes, a slow bit-by-bit
 * reference and the round trip through the decoder. The reference matters because a bit order that
 * encoder and decoder got wrong in the same way would still survive the round trip.
 */
#include <gtest/gtest.h>

#include <random>

#include "vexamath.h"

namespace {

// A bit-by-bit reference of the interleaving.
uint64_t reference(uint32_t x, uint32_t y, uint32_t z)
{
    uint64_t code = 0;
    for (int k = 0; k < 16; ++k) {
        code |= static_cast<uint64_t>((x >> k) & 1) << (3 * k);
        code |= static_cast<uint64_t>((y >> k) & 1) << (3 * k + 1);
        code |= static_cast<uint64_t>((z >> k) & 1) << (3 * k + 2);
    }
    return code;
}

TEST(Morton, KnownCodesAndLimits)
{
    EXPECT_EQ(encode_morton3d(0, 0, 0), 0u);
    EXPECT_EQ(encode_morton3d(1, 0, 0), 1u);
    EXPECT_EQ(encode_morton3d(0, 1, 0), 2u);
    EXPECT_EQ(encode_morton3d(0, 0, 1), 4u);
    // Three times 16 set bits fill bits 0 to 47, which is 2^48 - 1.
    EXPECT_EQ(encode_morton3d(65535, 65535, 65535), (uint64_t{1} << 48) - 1);
    // Only the low 16 bits of each index count.
    EXPECT_EQ(encode_morton3d(65536 + 3, 0x7fff0000u + 5, 0xffffffffu), encode_morton3d(3, 5, 65535));
    uint32_t x = 9, y = 9, z = 9;
    decode_morton3d(~uint64_t{0}, &x, &y, &z);
    EXPECT_EQ(x, 65535u);
    EXPECT_EQ(y, 65535u);
    EXPECT_EQ(z, 65535u);
    // Code 7 sets the lowest bit of all three axes, so y is 1; null outputs are skipped.
    decode_morton3d(7, nullptr, &y, nullptr);
    EXPECT_EQ(y, 1u);
}

TEST(Morton, MillionRandomTriplesRoundTrip)
{
    std::mt19937_64 rng(20261214);
    std::uniform_int_distribution<uint32_t> cell(0, 65535);
    for (int i = 0; i < 1000000; ++i) {
        const uint32_t x = cell(rng), y = cell(rng), z = cell(rng);
        const uint64_t code = encode_morton3d(x, y, z);
        // The slower reference checks one triple in a thousand.
        if (i % 1000 == 0) {
            ASSERT_EQ(code, reference(x, y, z));
        }
        uint32_t a, b, c;
        decode_morton3d(code, &a, &b, &c);
        ASSERT_EQ(a, x);
        ASSERT_EQ(b, y);
        ASSERT_EQ(c, z);
    }
}

}  // namespace
