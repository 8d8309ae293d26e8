/*
 * Tests the engine context's lifecycle by comparing raw memory. One helper builds a context on
 * bytes of a chosen value, another builds the expected defaults by hand, and a third loads a
 * context with owned blocks of many kinds. The tests then run vexa_init and vexa_final and check
 * which bytes are reset, which are kept and, under the leak checker, that the blocks are returned.
 */
#include "vexa/store.h"

#include "test_support.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

struct ContextDeleter {
    // Frees the struct alone, matching the malloc in raw_context. Blocks the context owns must
    // already have been released by vexa_final.
    void operator()(vexa_t *ctx) const { std::free(ctx); }
};
using ContextPtr = std::unique_ptr<vexa_t, ContextDeleter>;

// Sets the whole struct, padding included, to one byte value, so that a field vexa_init fails to
// set keeps a recognisable pattern. Nothing is initialised yet: vexa_init has to run before
// vexa_final may.
ContextPtr raw_context(uint8_t fill)
{
    auto *ctx = static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)));
    std::memset(static_cast<void *>(ctx), fill, sizeof(vexa_t));
    return ContextPtr(ctx);
}

// The defaults as the product documents them, written out independently of
// the implementation: every byte not named here is zero.
ContextPtr golden_context()
{
    ContextPtr g = raw_context(0);
    g->edition = 1;
    g->version = 78;
    g->pathuseid = 1;
    g->codecfg.minarea = 64;
    g->codecfg.maxrms = 32;
    g->codecfg.maxrect = 1;
    g->codecfg.bitnum = 3;
    // This is 0.12f widened to double, written as a literal so that the expectation does not
    // repeat the implementation's cast.
    g->featcfg.peakThreshold = 0.11999999731779099;
    g->featcfg.nfeat = 32768;
    g->featcfg.npair = 64;
    g->featcfg.nmatch = 20;
    g->featcfg.gpu = 1;
    g->featcfg.bestgpu = -1;
    g->featcfg.maximg = 20;
    g->featcfg.minimg = 3;
    g->featcfg.maxangle = 2.0;
    g->featcfg.level = 2;
    g->sbacfg.fx = g->sbacfg.fy = g->sbacfg.k1 = g->sbacfg.k2 = g->sbacfg.p1 = g->sbacfg.p2 = 1;
    g->sbacfg.ctrl = 0.005;
    g->sbacfg.gpsh = 5.0;
    g->sbacfg.gpsv = 10.0;
    g->sbacfg.imu = 10.0;
    g->sbacfg.scalestd = 0.005;
    g->sbacfg.iter = 20;
    g->poscfg.possys = 2;
    g->poscfg.overlap = 20.0;
    g->poscfg.camdir = 90.0;
    g->tincfg.depth = 8;
    g->tincfg.sample = 1.5;
    g->tincfg.trinum = 200000;
    g->tincfg.loddepth = 4;
    g->tincfg.texsize = 8192;
    g->elecfg.feature_dist = 2.0;
    g->elecfg.common_dist = 10.0;
    // The comparison covers the lock members too, so both must hold the bytes mutex_init gives
    // them.
    mutex_init(&g->prog.lock, nullptr);
    mutex_init(&g->wpt_lock, nullptr);
    return g;
}

// Compares padding as well as fields, which is why vexa_init must zero the struct and set its
// settings field by field. It stops at the first difference, so one wrong field gives one failure
// with its offset.
void expect_same_bytes(const vexa_t &a, const vexa_t &b)
{
    const auto *pa = reinterpret_cast<const uint8_t *>(&a);
    const auto *pb = reinterpret_cast<const uint8_t *>(&b);
    for (size_t i = 0; i < sizeof(vexa_t); ++i) {
        if (pa[i] != pb[i]) {
            ADD_FAILURE() << "contexts differ first at byte offset " << i;
            return;
        }
    }
}

TEST(Context, InitOnGarbageGivesTheGoldenDefaults)
{
    ContextPtr golden = golden_context();
    // A single fill could match a default by chance and hide a field that was never written; with
    // 0x00 a forgotten zero would pass, with 0xA5 or 0xFF it does not.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xA5}, uint8_t{0xFF}}) {
        SCOPED_TRACE(int(fill));
        ContextPtr ctx = raw_context(fill);
        vexa_init(ctx.get());
        expect_same_bytes(*ctx, *golden);
        // The single-precision 0.12 widened, not the double 0.12.
        uint64_t bits;
        std::memcpy(&bits, &ctx->featcfg.peakThreshold, sizeof bits);
        const double widened = static_cast<double>(0.12f);
        uint64_t expected;
        std::memcpy(&expected, &widened, sizeof expected);
        EXPECT_EQ(bits, expected);
        EXPECT_NE(ctx->featcfg.peakThreshold, 0.12);
        vexa_final(ctx.get());
    }
}

TEST(Context, FinalOnAFreshContextKeepsTheDefaults)
{
    ContextPtr golden = golden_context();
    ContextPtr ctx = raw_context(0x5A);
    vexa_init(ctx.get());
    vexa_final(ctx.get());
    // Everything but the destroyed point lock is as vexa_init left it.
    const size_t lock_at = offsetof(vexa_t, wpt_lock);
    // The memory is compared in two ranges, before and after wpt_lock, because destroying a mutex
    // may change its bytes. The lock inside prog lies within the compared ranges, so vexa_final
    // has to leave that one untouched.
    EXPECT_EQ(std::memcmp(ctx.get(), golden.get(), lock_at), 0);
    const size_t after = lock_at + sizeof(mutex_t);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(ctx.get()) + after,
                          reinterpret_cast<uint8_t *>(golden.get()) + after, sizeof(vexa_t) - after),
              0);
}

// Fills every kind of owned block, so that leaks of any of them show under
// the leak checker.
void fill_context(vexa_t *ctx, int photos, int points, int observations_per_point)
{
    // A failing ASSERT leaves only this helper; the calling test carries on with a partly filled
    // context.
    for (int i = 0; i < photos; ++i) {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/img/IMG_%05d.JPG", i);
        const int id = vexa_insert_pht(ctx, &p);
        ASSERT_EQ(id, i + 1);
        // One photo in a hundred gets a feature and a tie point record: only the first of 50, but
        // 100 of 10000.
        if (i % 100 == 0) {
            fpt_t f{};
            tpt_t t{};
            ASSERT_EQ(vexa_insert_fpt(ctx, id, &f), 1);
            ASSERT_EQ(vexa_insert_tpt(ctx, id, &t), 1);
        }
    }
    ASSERT_EQ(vexa_reserve_wpt(ctx, points), points);
    for (int i = 0; i < points; ++i) {
        wpt_t w{};
        w.type = 5;
        const int id = vexa_insert_wpt(ctx, &w);
        wpt_t *pw = vexa_get_wpt(ctx, id);
        ASSERT_NE(pw, nullptr);
        for (int k = 0; k < observations_per_point; ++k) {
            xpt_t x{};
            // Spreads the observations over the photos in steps of 7, wrapping at the end: point 0
            // with four observations is seen in photos 1, 8, 15 and 22.
            x.iphoto = 1 + (i + k * 7) % photos;
            x.id = k;
            ASSERT_EQ(vexa_add_xpt2wpt(pw, &x), 1);
        }
    }
    vexa_update_vis(ctx);

    // These arrays are set up directly, without insert calls. They must come from the guarded
    // heap, since vexa_final releases them with safe_free.
    ctx->pair = static_cast<pair_t *>(safe_calloc(4, sizeof(pair_t)));
    ctx->npair = ctx->cap_pair = 4;
    ctx->cam = static_cast<cam_t *>(safe_calloc(2, sizeof(cam_t)));
    ctx->ncam = 2;
    ASSERT_EQ(vexa_insert_ctrl(ctx, 1, "GCP1", 2, 1, 2, 3), 0);
    ASSERT_EQ(vexa_insert_scale(ctx, 1, 2, 10.0), 1);

    for (int i = 0; i < 5; ++i) {
        wpt_t g{};
        g.xpt = static_cast<xpt_t *>(safe_calloc(2, sizeof(xpt_t)));
        g.nxpt = g.xcap = 2;
        ASSERT_EQ(vexa_insert_gpt(ctx, &g), i + 1);
    }
    const int ids[3] = {1, 2, 3};
    ASSERT_NE(vexa_insert_line(ctx, 2, ids), 0);
    ASSERT_NE(vexa_insert_pline(ctx, 3, ids), 0);
    ASSERT_NE(vexa_insert_curve(ctx, 3, ids), 0);
    const int surface = vexa_insert_surface(ctx, 3, ids);
    // The insert call receives only ids, so the optional tris and exs blocks are attached by hand
    // to give free_geo_array something to release in those fields.
    vexa_get_surface(ctx, surface)->tris = static_cast<int *>(safe_calloc(3, sizeof(int)));
    const int pile = vexa_insert_pile(ctx, 3, ids);
    vexa_get_pile(ctx, pile)->exs = static_cast<double *>(safe_calloc(3, sizeof(double)));
    vexa_get_pile(ctx, pile)->tris = static_cast<int *>(safe_calloc(3, sizeof(int)));
    ASSERT_NE(vexa_insert_point(ctx, 1), 0);

    ctx->tile = static_cast<tile_t *>(safe_calloc(2, sizeof(tile_t)));
    ctx->ntile = 2;
    for (int i = 0; i < 2; ++i) {
        tile_t &t = ctx->tile[i];
        // The 16 bytes need not fit a whole record: the blocks are there to be released, and their
        // contents are never set.
        t.dpt = static_cast<dpoint_t *>(safe_malloc(16));
        t.vertex = static_cast<vertex_t *>(safe_malloc(16));
        t.tri = static_cast<tri_t *>(safe_malloc(16));
        t.tex = static_cast<vexa_tex_t *>(safe_malloc(16));
        t.mat = static_cast<vexa_mat_t *>(safe_malloc(16));
        t.vertex_view = static_cast<vexa_vertex_view_t *>(safe_malloc(16));
        t.texvert = static_cast<vertex_t *>(safe_malloc(16));
        t.textri = static_cast<vexa_textri_t *>(safe_malloc(16));
    }
    ctx->cluster = static_cast<cluster_t *>(safe_calloc(2, sizeof(cluster_t)));
    ctx->ncluster = 2;
    // Only the second cluster has neighbours. The first keeps the null pointer from calloc, so the
    // release loop meets both cases.
    ctx->cluster[1].neib = static_cast<cluster_neib_t *>(safe_calloc(3, sizeof(cluster_neib_t)));
    ctx->cluster[1].nneib = ctx->cluster[1].neib_cap = 3;
}

TEST(Context, FinalThenInitEqualsAFreshContext)
{
    varelto::test::ScratchDir dir;
    ContextPtr golden = golden_context();
    ContextPtr ctx = raw_context(0xA5);
    vexa_init(ctx.get());
    fill_context(ctx.get(), 50, 200, 3);
    // From here on, fields are moved away from their defaults, so that the checks can tell a value
    // vexa_final resets from one it leaves alone.
    std::snprintf(ctx->path, sizeof ctx->path, "%s", dir.file("site.qva").c_str());
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "+proj=utm +zone=33");
    ctx->edition = 2;
    ctx->pid = 7;
    ctx->version = 76;
    ctx->sbacfg.scalestd = 0.02;
    ctx->sbacfg.gpsh = 1.0;
    ctx->featcfg.nfeat = 1000;
    ctx->sbares.rms = 0.5;
    ctx->res = 0.04;
    ctx->dpt_flow.ndepth = 12;
    ctx->prog.type = 6;
    // Gives vexa_final a live pool to close. The scratch directory is declared first and therefore
    // destroyed last, after the pool has let go of its file.
    ASSERT_EQ(vexa_init_db_pool(&ctx->pool[3], dir.file("dsm.qvb").c_str(), ctx->data_key,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), 1);

    vexa_final(ctx.get());
    // Released and reset ...
    EXPECT_EQ(ctx->npht, 0);
    EXPECT_EQ(ctx->pht, nullptr);
    EXPECT_EQ(ctx->nwpt, 0);
    EXPECT_EQ(ctx->last_wpt, 0);
    EXPECT_EQ(ctx->ngpt, 0);
    EXPECT_EQ(ctx->nline, 0);
    EXPECT_EQ(ctx->last_line, 0);
    EXPECT_EQ(ctx->tile, nullptr);
    EXPECT_EQ(ctx->cluster, nullptr);
    EXPECT_EQ(ctx->pool[3], nullptr);
    EXPECT_EQ(ctx->dpt_flow.ndepth, 0);
    EXPECT_EQ(ctx->featcfg.nfeat, 32768);
    EXPECT_EQ(ctx->sbacfg.gpsh, 5.0);
    // ... and kept until the next vexa_init.
    EXPECT_STREQ(ctx->path, dir.file("site.qva").c_str());
    EXPECT_STREQ(ctx->projcfg.args, "+proj=utm +zone=33");
    EXPECT_EQ(ctx->edition, 2);
    EXPECT_EQ(ctx->pid, 7);
    EXPECT_EQ(ctx->version, 76);
    // scalestd stays at 0.02 although gpsh in the same struct went back to 5.0, because
    // reset_settings does not touch scalestd.
    EXPECT_EQ(ctx->sbacfg.scalestd, 0.02);
    EXPECT_EQ(ctx->sbares.rms, 0.5);
    EXPECT_EQ(ctx->res, 0.04);
    EXPECT_EQ(ctx->prog.type, 6);

    // vexa_init zero-fills without freeing anything, so it may run on a used context only after
    // vexa_final has released the blocks. The kept values, such as the path and edition 2, must
    // now be gone too.
    vexa_init(ctx.get());
    expect_same_bytes(*ctx, *golden);
    vexa_final(ctx.get());
}

// 10k photos and 100k tie points with observations: vexa_final returns every
// block (the leak checker fails the test otherwise).
TEST(Context, LargeContextIsReleasedWhole)
{
    ContextPtr ctx = raw_context(0);
    vexa_init(ctx.get());
    fill_context(ctx.get(), 10000, 100000, 4);
    EXPECT_EQ(ctx->nwpt, 100000);
    // 100000 points with 4 observations each over 10000 photos make 40 per photo. The first photo
    // gets ten points for each k: for k = 0 those where i is a multiple of 10000, for k = 1 those
    // where i leaves 9993.
    EXPECT_EQ(ctx->pht[0].nvis, 40);
    vexa_final(ctx.get());
}

}  // namespace
