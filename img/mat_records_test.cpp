/*
 * Exercises the image records through the public C interface, on images small enough to work out
 * every expected byte by hand. Most tests follow the same path: reset a record, fill its buffer
 * with known samples, call one function, then check both its return value and the resulting data.
 * Buffers and outputs are often filled with nonzero values first, so that zeroing can be told from
 * memory that was never touched. Refused calls are checked too, several of them for leaving
 * earlier contents alone.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "img.h"
#include "test_photos.h"

using varelto::img::test::Owned;
using varelto::img::test::OwnedMat;

TEST(MatRecords, ResetKeepsCapacityAndZeroesOnlyTheNewSize)
{
    OwnedMat m;
    ASSERT_EQ(MatReset(m.get(), 4, 3, 3, 1), 1);
    EXPECT_EQ(m->size, 36);
    EXPECT_EQ(m->capacity, 36);
    // The nonzero fill shows later which bytes a reset cleared and which it skipped.
    std::memset(m->data, 7, 36);
    uint8_t *buffer = m->data;

    // Needs 2 x 2 x 1 x 2 = 8 bytes, well within the capacity of 36.
    ASSERT_EQ(MatReset(m.get(), 2, 2, 1, 2), 1);  // smaller: same buffer
    EXPECT_EQ(m->data, buffer);
    EXPECT_EQ(m->size, 8);
    EXPECT_EQ(m->capacity, 36);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m->data[i], 0);
    EXPECT_EQ(m->data[8], 7);  // beyond size: left as it was

    ASSERT_EQ(MatReset(m.get(), 4, 3, 3, 1), 1);  // back to the larger size: no reallocation
    EXPECT_EQ(m->data, buffer);
    for (int i = 0; i < 36; ++i) ASSERT_EQ(m->data[i], 0);
}

TEST(MatRecords, EmptyAndRefusedResets)
{
    Mat m;
    MatInit(&m);
    ASSERT_EQ(MatReset(&m, 0, 0, 3, 1), 1);
    EXPECT_EQ(m.size, 0);
    EXPECT_EQ(m.capacity, 0);
    EXPECT_EQ(m.data, nullptr);

    ASSERT_EQ(MatReset(&m, 2, 2, 1, 1), 1);
    // The copy includes the pointer and the capacity, so the comparison below also notices a
    // replaced buffer. It shares the buffer with m and must not be released itself.
    const Mat before = m;
    // Negative dimensions and byte counts beyond 2^31 - 1 leave the record as it was.
    EXPECT_EQ(MatReset(&m, -1, 2, 1, 1), 0);
    // Exactly 2^31 bytes, one more than the limit.
    EXPECT_EQ(MatReset(&m, 65536, 32768, 1, 1), 0);
    // 46341 squared is 2147488281, the first square above 2^31 - 1.
    EXPECT_EQ(MatReset(&m, 46341, 46341, 1, 1), 0);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    MatDestroy(&m);
    EXPECT_EQ(m.width, 2);  // the fields keep their values
    MatDestroy(&m);         // a second release is harmless
}

TEST(MatRecords, TypedResetsReallocateAndZero)
{
    Owned<Matb> b;
    ASSERT_EQ(MatbReset(b.get(), 3, 2, 1), 1);
    std::memset(b->data, 9, 6);
    ASSERT_EQ(MatbReset(b.get(), 3, 2, 1), 1);  // same dimensions: zeroed again
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b->data[i], 0);

    Owned<Mati> i;
    ASSERT_EQ(MatiReset(i.get(), 2, 2, 2), 1);
    EXPECT_EQ(i->channels, 2);
    // 2 x 2 pixels of 2 channels make 8 elements; the index counts elements, not bytes.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(i->data[k], 0);
    Owned<Matd> d;
    ASSERT_EQ(MatdReset(d.get(), 5, 1, 1), 1);
    EXPECT_EQ(d->data[4], 0.0);
    Owned<Mats> s;
    ASSERT_EQ(MatsReset(s.get(), 1, 1, 1), 1);
    Owned<Matf> f;
    ASSERT_EQ(MatfReset(f.get(), 1, 1, 1), 1);
    float *kept = f->data;
    EXPECT_EQ(MatfReset(f.get(), -3, 1, 1), 0);
    // The element count alone, 2.5 thousand million, is already too large.
    EXPECT_EQ(MatfReset(f.get(), 50000, 50000, 1), 0);
    EXPECT_EQ(f->data, kept);
    EXPECT_EQ(f->width, 1);
}

// Runs one pixel through each accepted pairing of channel count and depth, then checks refused
// formats.
TEST(MatRecords, MatToImage)
{
    struct Case {
        int channels, depth;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> rgb;
    };
    const uint16_t grey16 = 0x1234;
    // The last sample has its low byte full: rounding would give 0x81, whereas keeping the high
    // byte gives 0x80.
    const uint16_t colour16[3] = {0x0100, 0xff00, 0x80ff};
    std::vector<uint8_t> g16(2), c16(6);
    // Copied in the machine's own byte order, which is how MatToImage reads them, so the expected
    // values hold on either endianness.
    std::memcpy(g16.data(), &grey16, 2);
    std::memcpy(c16.data(), colour16, 6);
    const Case cases[] = {
        {1, 1, {42}, {42, 42, 42}},
        {3, 1, {10, 20, 30}, {10, 20, 30}},
        {1, 2, g16, {0x12, 0x12, 0x12}},
        {3, 2, c16, {0x01, 0xff, 0x80}},
    };
    for (const Case &c : cases) {
        OwnedMat m;
        ASSERT_EQ(MatReset(m.get(), 1, 1, c.channels, c.depth), 1);
        std::memcpy(m->data, c.bytes.data(), c.bytes.size());
        uint8_t rgb[3] = {1, 1, 1};
        EXPECT_EQ(MatToImage(m.get(), rgb), 1);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), c.rgb) << c.channels << " channels, depth " << c.depth;
    }
    OwnedMat four;
    ASSERT_EQ(MatReset(four.get(), 1, 1, 4, 1), 1);
    uint8_t rgb[3] = {5, 5, 5};
    EXPECT_EQ(MatToImage(four.get(), rgb), 0);
    // The output still has its fill value, so the refusal came before any write.
    EXPECT_EQ(rgb[0], 5);
    // Three channels are fine here; the depth of 4 is what gets refused.
    OwnedMat wide;
    ASSERT_EQ(MatReset(wide.get(), 1, 1, 3, 4), 1);
    EXPECT_EQ(MatToImage(wide.get(), rgb), 0);
    OwnedMat empty;
    EXPECT_EQ(MatToImage(empty.get(), nullptr), 0);  // zero channels
}

TEST(MatRecords, OverlapRoi)
{
    // The fill of -1 reveals whether a call without overlap wrote to the result.
    Roi r{-1, -1, -1, -1};
    // The first rectangle ends at x = 10, where the second begins; exclusive edges make that no
    // overlap.
    EXPECT_EQ(overlapRoi({0, 0}, {10, 0}, {10, 10}, {10, 10}, &r), 0);  // touching edges
    EXPECT_EQ(r.x, -1);
    EXPECT_EQ(overlapRoi({0, 0}, {5, 5}, {10, 10}, {10, 10}, &r), 1);
    EXPECT_EQ(r.x, 5);
    EXPECT_EQ(r.y, 5);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.height, 5);
    // The first rectangle spans x from -4 to 2 and y from 2 to 5, so 2 x 3 pixels lie inside the
    // second.
    EXPECT_EQ(overlapRoi({-4, 2}, {0, 0}, {6, 3}, {10, 10}, &r), 1);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 2);
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.height, 3);
    // Corners near the 32-bit limit must not wrap into an overlap.
    EXPECT_EQ(overlapRoi({INT32_MAX - 1, 0}, {INT32_MIN, 0}, {10, 1}, {10, 1}, &r), 0);
}

TEST(MatRecords, SubImageOutsidePartsAreZero)
{
    for (int depth : {1, 2}) {
        OwnedMat src;
        ASSERT_EQ(MatReset(src.get(), 3, 3, 1, depth), 1);
        // Samples run from 1 to 9, or 1000 to 9000 at depth 2, so none can be mistaken for the
        // zero of an uncovered pixel.
        for (int i = 0; i < 9; ++i) {
            if (depth == 1)
                src->data[i] = static_cast<uint8_t>(i + 1);
            else {
                uint16_t v = static_cast<uint16_t>(1000 * (i + 1));
                std::memcpy(src->data + 2 * i, &v, 2);
            }
        }
        OwnedMat dst;
        // Starts two pixels above and left of the source, so target (2, 2) receives source (0, 0)
        // and only a 2 x 2 corner is covered.
        Roi roi{-2, -2, 4, 4};
        ASSERT_EQ(get_sub_image(src.get(), &roi, dst.get()), 1);
        ASSERT_EQ(dst->width, 4);
        ASSERT_EQ(dst->depth, depth);
        // Undoes the factor of 1000, so that both depths share one set of expected values.
        auto at = [&](int x, int y) {
            if (depth == 1) return int(dst->data[y * 4 + x]);
            uint16_t v;
            std::memcpy(&v, dst->data + 2 * (y * 4 + x), 2);
            return v / 1000;
        };
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                // Target (3, 3) maps to source (1, 1), which holds 1 * 3 + 1 + 1 = 5.
                int expected = (x >= 2 && y >= 2) ? (y - 2) * 3 + (x - 2) + 1 : 0;
                EXPECT_EQ(at(x, y), expected) << x << "," << y << " depth " << depth;
            }
        // Missing the source altogether still succeeds. The target is reused, so its earlier
        // samples have to be cleared.
        Roi outside{10, 10, 2, 3};
        ASSERT_EQ(get_sub_image(src.get(), &outside, dst.get()), 1);
        EXPECT_EQ(dst->width, 2);
        EXPECT_EQ(dst->height, 3);
        for (int i = 0; i < dst->size; ++i) EXPECT_EQ(dst->data[i], 0);
        Roi negative{0, 0, -1, 2};
        EXPECT_EQ(get_sub_image(src.get(), &negative, dst.get()), 0);
    }
    // A source whose fields claim more than its buffer holds is refused.
    OwnedMat liar;
    ASSERT_EQ(MatReset(liar.get(), 2, 2, 1, 1), 1);
    // The fields now describe 200 bytes while the buffer has 4.
    liar->width = 100;
    Roi roi{0, 0, 2, 2};
    OwnedMat dst;
    EXPECT_EQ(get_sub_image(liar.get(), &roi, dst.get()), 0);
    // Restores the true width before the owner goes out of scope.
    liar->width = 2;
}

TEST(MatRecords, SubMaskAndIntersection)
{
    Owned<Matb> a, b, out, sub;
    ASSERT_EQ(MatbReset(a.get(), 4, 3, 1), 1);
    ASSERT_EQ(MatbReset(b.get(), 4, 3, 1), 1);
    std::memset(a->data, 255, 12);
    std::memset(b->data, 255, 12);
    EXPECT_EQ(get_mask_intersect(a.get(), b.get(), out.get()), 12);
    // The two cleared pixels differ, so the intersection loses both: 12 - 2 = 10.
    b->data[5] = 0;
    a->data[0] = 0;
    EXPECT_EQ(get_mask_intersect(a.get(), b.get(), out.get()), 10);
    EXPECT_EQ(out->data[5], 0);
    EXPECT_EQ(out->data[6], 255);

    // Covers columns 2 to 5 and rows 1 to 4 of a 4 x 3 mask, so only the first two columns and
    // rows of the result come from b. The cleared pixel (1, 1) lies outside it.
    Roi roi{2, 1, 4, 4};
    ASSERT_EQ(get_sub_mask(b.get(), &roi, sub.get()), 1);
    ASSERT_EQ(sub->width, 4);
    EXPECT_EQ(sub->data[0], 255);  // b(2, 1)
    EXPECT_EQ(sub->data[2], 0);    // outside b
    EXPECT_EQ(sub->data[4], 255);  // b(2, 2)
    EXPECT_EQ(sub->data[8], 0);    // row 3 lies outside b

    // A smaller or many-channel second mask is refused, never read beyond its end.
    Owned<Matb> small;
    ASSERT_EQ(MatbReset(small.get(), 2, 2, 1), 1);
    EXPECT_EQ(get_mask_intersect(a.get(), small.get(), out.get()), -1);
    // The earlier result keeps its size because the masks are compared before out is reset.
    EXPECT_EQ(out->width, 4);
    // Same width and height as a, so only the channel count can cause the refusal.
    Owned<Matb> rgb;
    ASSERT_EQ(MatbReset(rgb.get(), 4, 3, 3), 1);
    EXPECT_EQ(get_mask_intersect(a.get(), rgb.get(), out.get()), -1);
}
