#include "export/packer/max_rects.h"

#include <gtest/gtest.h>

#include <vector>

#include "dem.h"

namespace {

struct PackCase {
    const char *name;
    int bin_w, bin_h;
    std::vector<std::vector<int>> in;    // width, height, id
    std::vector<std::vector<int>> want;  // x, y, width, height, id in placement order
};

TEST(RectPacker, PackTextureTable)
{
    const PackCase cases[] = {
        {"never rotated", 100, 300, {{300, 100, 7}}, {}},
        {"wide then two squares", 8192, 32768, {{4096, 4096, 1}, {8192, 4096, 0}, {4096, 4096, 2}},
         {{0, 0, 8192, 4096, 0}, {0, 4096, 4096, 4096, 1}, {4096, 4096, 4096, 4096, 2}}},
        {"larger than the bin left out", 64, 64, {{65, 10, 0}, {64, 64, 1}}, {{0, 0, 64, 64, 1}}},
        {"exact fill", 4, 2, {{2, 2, 0}, {2, 2, 1}}, {{0, 0, 2, 2, 0}, {2, 0, 2, 2, 1}}},
    };
    for (const PackCase &c : cases) {
        std::vector<int> rec;
        for (const auto &r : c.in) rec.insert(rec.end(), {-1, -1, r[0], r[1], r[2]});
        const std::vector<int> before = rec;
        const int n = pack_texture(int(c.in.size()), rec.data(), c.bin_w, c.bin_h);
        ASSERT_EQ(n, int(c.want.size())) << c.name;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(std::vector<int>(rec.begin() + 5 * i, rec.begin() + 5 * i + 5), c.want[size_t(i)])
                << c.name << " record " << i;
        // Records past the placed ones keep what they held.
        for (size_t k = size_t(5 * n); k < rec.size(); ++k) EXPECT_EQ(rec[k], before[k]) << c.name;
    }
    int untouched[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(pack_texture(0, untouched, 10, 10), 0);
    EXPECT_EQ(untouched[4], 5);
}

// Many rectangles: none overlaps another or leaves the bin, the free list
// holds no rectangle inside another, and the occupancy adds up.
TEST(RectPacker, PlacementsStayDisjointUnderEveryHeuristic)
{
    for (int h = 0; h <= 4; ++h) {
        rbp::MaxRectsBinPack bin(512, 512);
        std::vector<rbp::RectSize> sizes;
        for (int i = 0; i < 60; ++i) sizes.push_back({8 + (i * 37) % 90, 8 + (i * 53) % 70, i});
        std::vector<rbp::Rect> placed;
        bin.Insert(sizes, placed, rbp::MaxRectsBinPack::FreeRectChoiceHeuristic(h));
        ASSERT_FALSE(placed.empty());
        EXPECT_EQ(placed.size() + sizes.size(), 60u);
        double area = 0;
        for (size_t i = 0; i < placed.size(); ++i) {
            const rbp::Rect &a = placed[i];
            area += double(a.width) * a.height;
            EXPECT_TRUE(a.x >= 0 && a.y >= 0 && a.x + a.width <= 512 && a.y + a.height <= 512) << h;
            for (size_t j = i + 1; j < placed.size(); ++j) {
                const rbp::Rect &b = placed[j];
                EXPECT_FALSE(a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                             b.y < a.y + a.height)
                    << "heuristic " << h << ": " << a.id << " overlaps " << b.id;
            }
        }
        EXPECT_NEAR(bin.Occupancy(), area / (512.0 * 512.0), 1e-6);
        const auto &f = bin.free();
        for (size_t i = 0; i < f.size(); ++i)
            for (size_t j = 0; j < f.size(); ++j)
                if (i != j) {
                    EXPECT_FALSE(f[i].x >= f[j].x && f[i].y >= f[j].y && f[i].x + f[i].width <= f[j].x + f[j].width &&
                                 f[i].y + f[i].height <= f[j].y + f[j].height)
                        << "heuristic " << h << ": free " << i << " inside " << j;
                }
    }
    rbp::MaxRectsBinPack bin(10, 10);
    EXPECT_EQ(bin.Insert(11, 1, rbp::MaxRectsBinPack::RectBestAreaFit).height, 0);
    EXPECT_EQ(bin.used().size(), 0u);
}

}  // namespace
