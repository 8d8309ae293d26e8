#include "mesh/view_exposure/view_exposure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/testing/project_fixture.h"
#include "vexa/store.h"
#include "vexa/tinstore.h"

namespace varelto::mvs::exposure_test {
namespace {

using varelto::test::Project;

// A flat world of 8 x 8 pixel blocks of random colour (every channel in
// 30 .. 200); photos are 96 x 96 windows of it at multiples of 8, each with
// its own gains and biases, written as PNG. A tie point sits at a block's
// centre and is observed in every photo whose window holds it.
constexpr int kBlock = 8, kSide = 96;

struct Photo {
    int ox = 0, oy = 0;
    std::array<double, 3> gain{1, 1, 1}, bias{0, 0, 0};
    int scale = 1;
    double noise = 0;  // uniform, levels, per block: colours no gain explains
};

struct World {
    Project project{1, 0};
    std::vector<Photo> photos;

    static std::array<int, 3> colour(int bx, int by)
    {
        std::mt19937 rng(static_cast<unsigned>(bx * 7919 + by * 104729 + 17));
        std::uniform_int_distribution<int> d(30, 200);
        return {d(rng), d(rng), d(rng)};
    }

    vexa_t *ctx() { return project.ctx.get(); }

    // Adds the photo to the context and writes its image.
    void add(const Photo &ph)
    {
        const int k = static_cast<int>(photos.size());
        photos.push_back(ph);
        Mat m{};
        vexa_init_image(&m);
        ASSERT_EQ(vexa_reset_image(&m, kSide, kSide, 3, 1), 1);
        std::mt19937 rng(static_cast<unsigned>(k + 1));
        std::uniform_real_distribution<double> noise(-ph.noise, ph.noise);
        std::vector<std::array<double, 3>> jitter(kSide / kBlock * kSide / kBlock);
        for (auto &j : jitter) j = {noise(rng), noise(rng), noise(rng)};
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const auto c = colour((x + ph.ox) / kBlock, (y + ph.oy) / kBlock);
                const auto &j = jitter[static_cast<size_t>(y / kBlock * (kSide / kBlock) + x / kBlock)];
                for (int ch = 0; ch < 3; ++ch) {
                    const double v = ph.gain[ch] * (c[ch] + j[ch]) + ph.bias[ch];
                    m.data[(y * kSide + x) * 3 + ch] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
                }
            }
        const std::string path = project.dir.file("p" + std::to_string(k + 1) + ".png");
        ASSERT_EQ(vexa_save_image(&m, path.c_str()), 1);
        vexa_free_image(&m);
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
        p.width = p.height = kSide;
        p.scale = ph.scale;
        p.a1 = p.a2 = p.a3 = 1;
        ASSERT_EQ(vexa_insert_pht(ctx(), &p), k + 1);
    }

    // A tie point at the centre of world block (bx, by); false when fewer
    // than two photos hold it.
    bool point(int bx, int by)
    {
        const double X = bx * kBlock + 4, Y = by * kBlock + 4;
        std::vector<xpt_t> seen;
        for (size_t k = 0; k < photos.size(); ++k) {
            const double u = X - photos[k].ox, v = Y - photos[k].oy;
            if (u < 2 || v < 2 || u > kSide - 3 || v > kSide - 3) continue;
            xpt_t x{};
            x.iphoto = static_cast<int>(k + 1);
            x.u = u;
            x.v = v;
            seen.push_back(x);
        }
        if (seen.size() < 2) return false;
        wpt_t w{};
        w.type = 5;
        wpt_t *stored = vexa_get_wpt(ctx(), vexa_insert_wpt(ctx(), &w));
        for (xpt_t &x : seen) vexa_add_xpt2wpt(stored, &x);
        return true;
    }
    // Tie points at the blocks in row-major order until `count` are placed.
    void points(int count)
    {
        for (int by = 0; by < 64 && count > 0; ++by)
            for (int bx = 0; bx < 64 && count > 0; ++bx)
                if (point(bx, by)) --count;
    }
    void all_points() { points(1 << 30); }

    // The photoharmo rows, six values per photo id, as the project holds them.
    std::vector<std::array<double, 6>> stored()
    {
        SqliteDb db = project.project_db();
        std::vector<std::array<double, 6>> rows;
        SqliteStmt q(db.get(), "select a1,a2,a3,b1,b2,b3 from photoharmo order by id;");
        while (q.next()) {
            std::array<double, 6> r{};
            for (int c = 0; c < 6; ++c) r[static_cast<size_t>(c)] = q.column_double(c);
            rows.push_back(r);
        }
        return rows;
    }
    std::vector<std::array<float, 6>> records()
    {
        std::vector<std::array<float, 6>> r;
        for (int i = 0; i < ctx()->npht; ++i) {
            const pht_t &p = ctx()->pht[i];
            r.push_back({p.a1, p.a2, p.a3, p.hb1, p.hb2, p.hb3});
        }
        return r;
    }
};

// A chain of four photos with known exposures, overlapping by two thirds.
void four_photos(World &w)
{
    const double g[4][3] = {{1.0, 1.0, 1.0}, {0.88, 1.1, 0.95}, {1.12, 0.9, 1.05}, {0.93, 1.04, 1.14}};
    const double b[4][3] = {{0, 0, 0}, {6, -4, 2}, {-7, 5, -3}, {3, 8, -8}};
    for (int k = 0; k < 4; ++k) {
        Photo p;
        p.ox = 32 * k;
        for (int c = 0; c < 3; ++c) p.gain[c] = g[k][c], p.bias[c] = b[k][c];
        w.add(p);
    }
}

// After an accepted solve every photo that took part maps its colours onto
// those of the held view (the anchor, gain g_A, bias b_A). Photo k needs the
// gain a* = g_A / g_k; the prior, which pulls every view towards gain 1,
// leaves a between 1 and a*, less than half way short of it (a photo at the
// end of the chain, with the fewest samples, gets about 53 %), and the bias makes up
// for the rest where the colours lie: at the world's mean colour (115) the
// corrected photos agree within 1.5 levels.
void expect_recovered(World &w, int photos)
{
    int anchor = -1;
    for (int k = 0; k < photos; ++k) {
        const pht_t &p = w.ctx()->pht[k];
        if (p.a1 == 1 && p.a2 == 1 && p.a3 == 1 && p.hb1 == 0 && p.hb2 == 0 && p.hb3 == 0) anchor = k;
    }
    ASSERT_GE(anchor, 0);
    const Photo &A = w.photos[static_cast<size_t>(anchor)];
    double worst_short = 0, worst_level = 0;
    for (int k = 0; k < photos; ++k) {
        if (k == anchor) continue;
        const pht_t &p = w.ctx()->pht[k];
        const Photo &P = w.photos[static_cast<size_t>(k)];
        const float a[3] = {p.a1, p.a2, p.a3}, beta[3] = {p.hb1, p.hb2, p.hb3};
        for (int c = 0; c < 3; ++c) {
            const double needed = A.gain[c] / P.gain[c];
            const double reached = (a[c] - 1) / (needed - 1);
            EXPECT_GE(reached, 0.5) << k << " " << c;
            EXPECT_LE(reached, 1.02) << k << " " << c;
            worst_short = std::max(worst_short, 1 - reached);
            const double level = a[c] * (P.gain[c] * 115 + P.bias[c]) + beta[c] - (A.gain[c] * 115 + A.bias[c]);
            worst_level = std::max(worst_level, std::fabs(level));
        }
    }
    std::printf("recovered: gains at least %.1f %% of the way to the anchor's, mean colour within %.2f levels "
                "(anchor photo %d)\n",
                100 * (1 - worst_short), worst_level, anchor + 1);
    EXPECT_LT(worst_level, 1.5);
}

struct Case {
    const char *name;
    std::function<void(World &)> build;
    int apply;
    int result;
    std::vector<std::string> lines;   // present in the log
    std::vector<std::string> absent;  // not in it
    bool silent;                      // nothing printed at all
    bool records_change;              // the photo records and photoharmo take the solution
    std::function<void(World &)> check;
};

TEST(ViewExposure, Cases)
{
    const std::vector<Case> cases = {
        {"one photo",
         [](World &w) {
             w.add({});
             w.points(50);
         },
         1, 0, {}, {}, true, false, nullptr},
        {"no tie points", [](World &w) { four_photos(w); }, 1, 0, {}, {}, true, false, nullptr},
        {"99 samples",
         [](World &w) {
             w.add({});
             w.add({0, 0, {1.1, 0.9, 1.0}, {5, -5, 0}});
             w.points(99);
         },
         1, 0, {"view-exposure: insufficient samples=99 observations=198\n"}, {"view-exposure ceres"}, false, false,
         nullptr},
        {"100 samples go on",
         [](World &w) {
             w.add({});
             w.add({0, 0, {1.1, 0.9, 1.0}, {5, -5, 0}});
             w.points(100);
         },
         1, 1, {"view-exposure ceres: components=1 ", "samples=100 views=2/2"}, {"insufficient"}, false, true,
         nullptr},
        {"known gains, an unoriented photo and one without samples",
         [](World &w) {
             four_photos(w);
             // Failed resection: its observations count for nothing.
             w.add({32, 0, {1.4, 0.7, 1.3}, {20, -20, 20}, -1});
             w.add({0, 0, {}, {}, 0});
             w.all_points();
             // A photo far away from every tie point, with old values.
             w.add({512, 512});
             w.ctx()->pht[6].a1 = 0.7f;
             w.ctx()->pht[6].hb3 = 5.0f;
         },
         1, 1, {"views=4/7 ", "components=1 ", "apply=1\n"}, {"cache unchanged"}, false, true,
         [](World &w) {
             expect_recovered(w, 4);
             for (int k = 4; k < 7; ++k) {
                 const pht_t &p = w.ctx()->pht[k];
                 EXPECT_EQ((std::array<float, 6>{p.a1, p.a2, p.a3, p.hb1, p.hb2, p.hb3}),
                           (std::array<float, 6>{1, 1, 1, 0, 0, 0}))
                     << k;
             }
         }},
        {"apply 0",
         [](World &w) {
             four_photos(w);
             w.all_points();
         },
         0, 1, {"apply=0\n"}, {"cache unchanged"}, false, false, nullptr},
        {"two disjoint groups",
         [](World &w) {
             w.add({});
             w.add({32, 0, {1.1, 0.95, 0.9}, {-3, 2, 4}});
             w.add({0, 256, {0.9, 1.05, 1.1}, {4, -2, 1}});
             w.add({32, 256, {1.05, 1.1, 0.92}, {-6, 3, 5}});
             w.all_points();
         },
         1, 1, {"view-exposure ceres: components=2 ", "views=4/4 "}, {}, false, true, nullptr},
        {"colours no gain explains",
         [](World &w) {
             w.add({});
             w.add({0, 0, {1, 1, 1}, {0, 0, 0}, 1, 12});
             w.add({32, 0, {1, 1, 1}, {0, 0, 0}, 1, 12});
             w.all_points();
         },
         1, 0, {"view-exposure: validation rejected solution; cache unchanged\n"}, {}, false, false, nullptr},
        {"rejected with apply 0: no rejection line",
         [](World &w) {
             w.add({});
             w.add({0, 0, {1, 1, 1}, {0, 0, 0}, 1, 12});
             w.add({32, 0, {1, 1, 1}, {0, 0, 0}, 1, 12});
             w.all_points();
         },
         0, 0, {"apply=0\n"}, {"rejected"}, false, false, nullptr},
        {"cancelled",
         [](World &w) {
             four_photos(w);
             w.all_points();
             w.ctx()->prog.cancel = 1;
         },
         1, 0, {}, {}, true, false, nullptr},
        {"project locked by another connection",
         [](World &w) {
             four_photos(w);
             w.all_points();
         },
         1, 0, {"view-exposure: project write failed; cache unchanged\n"}, {}, false, false, nullptr},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ASSERT_TRUE(w.project.ok);
        c.build(w);
        ASSERT_EQ(vexa_export_photo(w.ctx()), 1);
        const auto records_before = w.records();
        const auto stored_before = w.stored();
        SqliteDb lock;
        if (std::string(c.name).find("locked") != std::string::npos) {
            lock = w.project.project_db();
            ASSERT_TRUE(lock.exec("begin exclusive;"));
        }

        testing::internal::CaptureStderr();
        const int result = vexa_solve_view_exposure(w.ctx(), c.apply);
        const std::string log = testing::internal::GetCapturedStderr();
        lock.close();
        std::printf("%s: %s", c.name, log.c_str());

        EXPECT_EQ(result, c.result);
        if (c.silent) {
            EXPECT_EQ(log, "");
        }
        for (const std::string &line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line;
        for (const std::string &line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line;
        const auto records_after = w.records();
        const auto stored_after = w.stored();
        if (c.records_change) {
            EXPECT_NE(records_after, records_before);
            ASSERT_EQ(stored_after.size(), records_after.size());
            for (size_t k = 0; k < records_after.size(); ++k)
                for (size_t i = 0; i < 6; ++i) EXPECT_EQ(stored_after[k][i], records_after[k][i]) << k << " " << i;
        } else {
            EXPECT_EQ(records_after, records_before);
            EXPECT_EQ(stored_after, stored_before);
        }
        if (c.check) c.check(w);
    }
}

// Pixels for the median cases: a 3-channel 8-bit image of `width` x 6.
Mat image(int width, int channels = 3, int depth = 1, uint8_t fill = 100)
{
    Mat m{};
    vexa_init_image(&m);
    vexa_reset_image(&m, width, 6, channels, depth);
    std::memset(m.data, fill, static_cast<size_t>(m.size));
    return m;
}

TEST(ViewExposure, MedianColour3x3)
{
    struct MedianCase {
        const char *name;
        int width, channels, depth;
        double u, v;
        // Pixels of the window (row-major from its top-left) set to a colour.
        std::vector<std::pair<int, std::array<uint8_t, 3>>> pixels;
        bool ok;
        std::array<uint8_t, 3> colour;
    };
    const std::vector<MedianCase> cases = {
        {"x = 2 is the first column kept", 8, 3, 1, 2.0, 3.0, {}, true, {100, 100, 100}},
        {"x = 1", 8, 3, 1, 1.0, 3.0, {}, false, {}},
        {"x = width - 3 is the last column kept", 8, 3, 1, 5.0, 3.0, {}, true, {100, 100, 100}},
        {"x = width - 2", 8, 3, 1, 6.0, 3.0, {}, false, {}},
        {"y = height - 2", 8, 3, 1, 3.0, 4.0, {}, false, {}},
        {"1.5 rounds away from zero to 2", 8, 3, 1, 1.5, 2.5, {}, true, {100, 100, 100}},
        {"1.49 rounds to 1", 8, 3, 1, 1.49, 3.0, {}, false, {}},
        {"not a number", 8, 3, 1, std::nan(""), 3.0, {}, false, {}},
        {"16-bit", 8, 3, 2, 3.0, 3.0, {}, false, {}},
        {"grey", 8, 1, 1, 3.0, 3.0, {}, false, {}},
        {"median per channel of the usable pixels", 8, 3, 1, 3.0, 3.0,
         {{0, {10, 200, 30}}, {1, {20, 190, 40}}, {2, {30, 180, 50}}, {3, {40, 170, 60}},
          {4, {250, 100, 100}}, {5, {4, 100, 100}}},
         true, {100, 170, 100}},
        {"5 usable pixels", 8, 3, 1, 3.0, 3.0, {{0, {4, 9, 9}}, {1, {9, 251, 9}}, {2, {0, 0, 0}}, {3, {255, 9, 9}}},
         true, {100, 100, 100}},
        {"4 usable pixels", 8, 3, 1, 3.0, 3.0,
         {{0, {4, 9, 9}}, {1, {9, 251, 9}}, {2, {0, 0, 0}}, {3, {255, 9, 9}}, {8, {9, 9, 3}}}, false, {}},
    };
    for (const MedianCase &c : cases) {
        SCOPED_TRACE(c.name);
        Mat m = image(c.width, c.channels, c.depth);
        const long x0 = std::isfinite(c.u) ? std::lround(c.u) - 1 : 0, y0 = std::lround(c.v) - 1;
        for (const auto &[k, rgb] : c.pixels) {
            uint8_t *px = m.data + ((y0 + k / 3) * c.width + x0 + k % 3) * 3;
            std::memcpy(px, rgb.data(), 3);
        }
        uint8_t out[3] = {1, 2, 3};
        EXPECT_EQ(median_color_3x3(m, c.u, c.v, out), c.ok);
        if (c.ok) {
            EXPECT_EQ((std::array<uint8_t, 3>{out[0], out[1], out[2]}), c.colour);
        }
        vexa_free_image(&m);
    }
    Mat empty{};
    uint8_t out[3];
    EXPECT_FALSE(median_color_3x3(empty, 3, 3, out));
}

}  // namespace
}  // namespace varelto::mvs::exposure_test
