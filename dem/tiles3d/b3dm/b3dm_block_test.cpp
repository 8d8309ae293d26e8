/*
 * Builds blocks around GLBs of several sizes and checks them byte by byte against the fixed
 * layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tiles3d/b3dm/b3dm_block.h"

namespace tiles3d = varelto::tiles3d;

namespace {

// Joins the bytes by shifts, so the value does not depend on the host's byte order.
uint32_t B3dmU32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

// Header, tables and trailing padding for GLB lengths on and off the 8-byte
// grid; the GLB is copied unchanged to byte 88.
TEST(Tiles3dB3dm, LayoutAndPadding)
{
    // The expected size is 88 + glb rounded up to a multiple of 8: 1004 gives 1092, so 1096; 1
    // gives 89, so 96; an empty GLB leaves 88.
    struct Case {
        size_t glb;
        size_t block;
    } cases[] = {{1004, 1096}, {1000, 1088}, {8, 96}, {0, 88}, {1, 96}, {7, 96}};
    for (const Case &c : cases) {
        std::vector<uint8_t> glb(c.glb);
        // Neighbouring bytes differ (3, 10, 17, ...), so a copy shifted by one byte would fail the
        // comparison below.
        for (size_t i = 0; i < glb.size(); ++i) glb[i] = static_cast<uint8_t>(i * 7 + 3);
        const std::vector<uint8_t> b = tiles3d::b3dm_block(glb);
        SCOPED_TRACE(c.glb);
        ASSERT_EQ(b.size(), c.block);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "b3dm");
        EXPECT_EQ(B3dmU32(b, 4), 1u);
        EXPECT_EQ(B3dmU32(b, 8), c.block);
        EXPECT_EQ(B3dmU32(b, 12), 20u);
        EXPECT_EQ(B3dmU32(b, 16), 0u);
        EXPECT_EQ(B3dmU32(b, 20), 40u);
        EXPECT_EQ(B3dmU32(b, 24), 0u);
        EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 48), "{\"BATCH_LENGTH\":1}  ");
        EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 88), "{\"batchId\":[0],\"name\":[\"mesh_0\"]}       ");
        EXPECT_TRUE(std::equal(glb.begin(), glb.end(), b.begin() + tiles3d::kB3dmGlbOffset));
        for (size_t i = tiles3d::kB3dmGlbOffset + glb.size(); i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
    }
}
