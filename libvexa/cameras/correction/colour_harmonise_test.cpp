// Colour harmonising: histograms, quantiles, anchors, and whole runs on small
// projects whose photos differ by known brightness offsets.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "colour_harmonise.h"
#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/store.h"
#include "vexa/cameras.h"

namespace {

using namespace varelto::harmonise;
using varelto::test::Context;
using varelto::test::ScratchDir;

TEST(Harmonise, HistogramsAndQuantiles)
{
    // 255 is never counted; v below 255 lands in bin v.
    const uint8_t rgb[6] = {0, 254, 255, 17, 255, 255};
    Histogram h{};
    count_band(rgb, 2, 0, h);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[17], 1);
    Histogram g{};
    count_band(rgb, 2, 2, g);
    for (int32_t c : g) EXPECT_EQ(c, 0);
    int q[10];
    EXPECT_FALSE(quantiles(g, q));

    // Uniform over 0..99: level l has its quantile near 100 l.
    Histogram u{};
    for (int k = 0; k < 100; ++k) u[k] = 5;
    ASSERT_TRUE(quantiles(u, q));
    for (int level = 0; level < 10; ++level) EXPECT_NEAR(q[level], 5 + 10 * level, 1) << level;
}

TEST(Harmonise, AnchorsOfAChain)
{
    EXPECT_EQ(anchors(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}), (std::vector<int>{0, 2, 4}));
    // Unpaired participants are anchors of their own.
    EXPECT_EQ(anchors(4, {{1, 2}}), (std::vector<int>{0, 1, 3}));
}

// A project on disk whose photos are images of a known texture plus an
// offset per photo.
struct Block {
    ScratchDir dir;
    Context ctx;
    std::string project;

    int photo(int offset, int scale = 1, int w = 64, int h = 48)
    {
        Mat m{};
        EXPECT_EQ(vexa_reset_image(&m, w, h, 3, 1), 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    m.data[(y * w + x) * 3 + c] = uint8_t(20 + (x * 7 + y * 3 + c * 11) % 170 + offset);
        const std::string path = dir.file("p" + std::to_string(ctx->npht + 1) + ".png");
        EXPECT_EQ(vexa_save_image(&m, path.c_str()), 1);
        vexa_free_image(&m);
        pht_t p{};
        std::strcpy(p.path, path.c_str());
        p.width = w, p.height = h, p.scale = scale;
        p.a1 = p.a2 = p.a3 = 0.5f;  // something the run must replace
        p.hb1 = p.hb2 = p.hb3 = 3.0f;
        return vexa_insert_pht(ctx.get(), &p);
    }
    void pair(int left, int right, int nfeat)
    {
        ctx.add_pair(left, right);
        ctx->pair[ctx->npair - 1].nfeat = nfeat;
    }
    void save()
    {
        project = dir.file("site.qva");
        ASSERT_EQ(vexa_export(ctx.get(), project.c_str()), 1);
    }
    const pht_t &pht(int id) { return *vexa_get_pht(ctx.get(), id); }
};

void expect_gains(const pht_t &p, float gain, float bias, float tol_gain, float tol_bias)
{
    for (float g : {p.a1, p.a2, p.a3}) EXPECT_NEAR(g, gain, tol_gain) << "photo " << p.id;
    for (float b : {p.hb1, p.hb2, p.hb3}) EXPECT_NEAR(b, bias, tol_bias) << "photo " << p.id;
}

TEST(Harmonise, BrighterPhotoGetsTheNegativeBias)
{
    Block b;
    const int a = b.photo(0), brighter = b.photo(10), idle = b.photo(0, 0), same = b.photo(0);
    b.pair(a, brighter, 100);
    b.pair(a, idle, 500);    // not oriented: no part
    b.pair(brighter, same, 99);  // too few matches: no part
    b.pair(a, same, 400);
    b.save();
    vexa_harmonize_color(b.ctx.get());

    // Photo a is the anchor; the brighter photo comes out 10 below it, the
    // identical one equal to it; the idle photo gets exactly the identity.
    expect_gains(b.pht(a), 1.0f, 0.0f, 1e-4f, 1e-3f);
    expect_gains(b.pht(brighter), 1.0f, -10.0f, 0.02f, 1.5f);
    expect_gains(b.pht(same), 1.0f, 0.0f, 0.02f, 1.0f);
    const pht_t &i = b.pht(idle);
    EXPECT_EQ(i.a1, 1.0f);
    EXPECT_EQ(i.a3, 1.0f);
    EXPECT_EQ(i.hb1, 0.0f);
    EXPECT_EQ(i.hb3, 0.0f);

    // The project file holds the same values.
    Context back;
    ASSERT_GT(vexa_import(back.get(), b.project.c_str(), 0), 0);
    const pht_t *stored = vexa_get_pht(back.get(), brighter);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->a2, b.pht(brighter).a2);
    EXPECT_EQ(stored->hb2, b.pht(brighter).hb2);
}

TEST(Harmonise, FewerThanTwoOrientedPhotosChangeNothing)
{
    Block b;
    const int a = b.photo(0), c = b.photo(10, 0);
    b.pair(a, c, 300);
    b.save();
    vexa_harmonize_color(b.ctx.get());
    EXPECT_EQ(b.pht(a).a1, 0.5f);
    EXPECT_EQ(b.pht(c).hb2, 3.0f);
}

TEST(Harmonise, PhotosWithoutUsablePairsKeepTheIdentity)
{
    Block b;
    const int a = b.photo(0), c = b.photo(10);
    // A photo recorded larger than its image file is left out rather than
    // read past its buffer.
    const int wrong = b.photo(5);
    vexa_get_pht(b.ctx.get(), wrong)->width = 80;
    b.pair(a, c, 99);
    b.pair(a, wrong, 300);
    b.save();
    vexa_harmonize_color(b.ctx.get());
    for (int id : {a, c, wrong}) expect_gains(b.pht(id), 1.0f, 0.0f, 0.0f, 0.0f);
}

}  // namespace
