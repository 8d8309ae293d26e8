// Image clusters: block-small's photos grouped with the true tie points, the
// selection rules on hand-built blocks, and the tables in the project
// database (round trip, deleted photos, a failing insert).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "densestore/testing/dense_views_fixture.h"

namespace varelto::test {
namespace {

// Checks cluster building and storage at two levels. The BlockClusters tests generate clusters for
// a whole photo block and compare the context's arrays with the project tables, also after a
// deletion and after failed calls. The ClusterRules tests build tiny contexts without a project,
// where positions and shared points are chosen so that the expected clusters and scores can be
// worked out by hand. There, photos come first, then points, then update_vis, and only then the
// call under test.
constexpr double kPi = 3.14159265358979323846;

// A shallow copy: the neib pointers still lead to the context's arrays, which an import releases.
// Take the neighbours separately, with neighbours(), before importing.
std::vector<cluster_t> copy_clusters(const vexa_t *ctx)
{
    return std::vector<cluster_t>(ctx->cluster, ctx->cluster + ctx->ncluster);
}

std::vector<cluster_neib_t> neighbours(const cluster_t &c)
{
    return std::vector<cluster_neib_t>(c.neib, c.neib + c.nneib);
}

using BlockClusters = SmallBlockViews;

TEST_F(BlockClusters, EveryOrientedPhotoIsAReferenceOrANeighbourAndTheTablesHoldThem)
{
    ASSERT_EQ(vexa_gen_cluster(ctx()), 1);
    ASSERT_GT(ctx()->ncluster, 0);
    std::set<int> covered;
    for (int i = 0; i < ctx()->ncluster; ++i) {
        const cluster_t &c = ctx()->cluster[i];
        covered.insert(c.id);
        EXPECT_GT(c.nneib, 0);
        // The reference photo takes one of the maximg places itself.
        EXPECT_LE(c.nneib, ctx()->featcfg.maximg - 1);
        EXPECT_EQ(c.neib_cap, c.nneib);
        for (int j = 0; j < c.nneib; ++j) {
            covered.insert(c.neib[j].neib);
            EXPECT_NE(c.neib[j].neib, c.id);
            EXPECT_GT(c.neib[j].xpt, 0);
            EXPECT_GE(c.neib[j].angle, 0);
        }
    }
    // The set counts a photo once however often it appears, and the comparison is with all photos
    // of the block, so one left out by every cluster fails here.
    EXPECT_EQ(covered.size(), static_cast<size_t>(ctx()->npht));
    SqliteDb db = pr->project_db();
    // No export is called in this test; vexa_gen_cluster has already stored its result.
    EXPECT_EQ(query_int(db.get(), "select count(*) from cluster;"), ctx()->ncluster);
    int64_t rows = 0;
    for (int i = 0; i < ctx()->ncluster; ++i) rows += ctx()->cluster[i].nneib;
    EXPECT_EQ(query_int(db.get(), "select count(*) from cluster_neib;"), rows);
}

TEST_F(BlockClusters, UpdateWithoutFinalMapsGivesTheFloatLimits)
{
    ASSERT_EQ(vexa_gen_cluster(ctx()), 1);
    ASSERT_EQ(vexa_update_cluster(ctx()), 1);
    for (int i = 0; i < ctx()->ncluster; ++i) {
        // With no depths to widen it, the range keeps its starting values: minimum at the largest
        // float, maximum at its negative. Both convert to double exactly, so equality is fair.
        EXPECT_EQ(ctx()->cluster[i].mind, 3.4028234663852886e38);
        EXPECT_EQ(ctx()->cluster[i].maxx, -3.4028234663852886e38);
    }
}

TEST_F(BlockClusters, ExportAndImportAgreeMinusDeletedPhotosAndAFailingInsertKeepsTheTables)
{
    ASSERT_EQ(vexa_gen_cluster(ctx()), 1);
    for (int i = 0; i < ctx()->ncluster; ++i) {  // ranges and boxes worth comparing
        cluster_t &c = ctx()->cluster[i];
        // Thirds and sevenths have no finite binary form, and 1e300 does not fit a float, so
        // storing rounded text or floats would show in the comparison.
        c.mind = 0.1 * i + 1.0 / 3;
        c.maxd = c.mind + 0.7;
        c.minx = -1e-9 * i;
        c.miny = 0.25;
        c.minz = 1.0 / 7;
        c.maxx = 1.5;
        c.maxy = 2.0 / 3;
        c.maxz = 1e300;
    }
    ASSERT_EQ(vexa_export_cluster(ctx()), 1);
    const std::vector<cluster_t> before = copy_clusters(ctx());
    std::vector<std::vector<cluster_neib_t>> nb;
    for (const cluster_t &c : before) nb.push_back(neighbours(c));

    // Delete a reference photo that is also somebody's neighbour.
    const int gone = before[1].id;
    // The tables were written before this deletion and still name the photo, so the import itself
    // has to leave out its cluster and its entries as a neighbour.
    ASSERT_EQ(vexa_remove_pht(ctx(), gone), 1);
    ASSERT_EQ(vexa_import_cluster(ctx()), 1);
    size_t k = 0;
    bool was_neighbour = false;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].id == gone) continue;
        ASSERT_LT(k, static_cast<size_t>(ctx()->ncluster));
        const cluster_t &c = ctx()->cluster[k++];
        EXPECT_EQ(c.id, before[i].id);
        // Compares 64 bytes from mind onward, bit for bit, so the eight doubles must stay adjacent
        // in cluster_t.
        EXPECT_EQ(std::memcmp(&c.mind, &before[i].mind, 8 * sizeof(double)), 0) << c.id;
        std::vector<cluster_neib_t> want;
        for (const cluster_neib_t &n : nb[i])
            if (n.neib != gone)
                want.push_back(n);
            else
                was_neighbour = true;
        ASSERT_EQ(c.nneib, static_cast<int>(want.size()));
        EXPECT_EQ(c.neib_cap, c.nneib);
        for (size_t j = 0; j < want.size(); ++j) {
            EXPECT_EQ(c.neib[j].neib, want[j].neib);
            EXPECT_EQ(c.neib[j].xpt, want[j].xpt);
            EXPECT_EQ(c.neib[j].angle, want[j].angle);
        }
    }
    EXPECT_EQ(k, static_cast<size_t>(ctx()->ncluster));
    // Otherwise the deletion could have touched no neighbour entry, and the loop above would prove
    // nothing about dropping them.
    EXPECT_TRUE(was_neighbour);

    // Two clusters with one reference: the second row breaks the primary
    // key, and the tables stay as they were.
    const int stored = ctx()->ncluster;
    // The export fails after it has dropped the old tables and inserted the first row, so the
    // import below finds distinct ids only if the drop was undone too.
    ctx()->cluster[1].id = ctx()->cluster[0].id;
    EXPECT_EQ(vexa_export_cluster(ctx()), 0);
    ASSERT_EQ(vexa_import_cluster(ctx()), 1);
    EXPECT_EQ(ctx()->ncluster, stored);
    EXPECT_NE(ctx()->cluster[1].id, ctx()->cluster[0].id);

    // An unopenable database leaves the clusters in memory alone.
    std::snprintf(ctx()->path, sizeof ctx()->path, "%s", "/nonexistent/folder/site.qva");
    EXPECT_EQ(vexa_export_cluster(ctx()), 0);
    EXPECT_EQ(vexa_import_cluster(ctx()), 0);
    EXPECT_EQ(ctx()->ncluster, stored);
}

// Hand-built blocks: every tie point sits at the origin and every photo
// looks at it from 100 m, at a chosen angle from the vertical.
class ClusterRules : public testing::Test {
protected:
    int photo(double degrees_from_vertical)
    {
        pht_t p{};
        p.width = 100;
        p.height = 80;
        p.scale = 1;
        // All photos lie on one circle around the origin in the xz plane, so two of them meet at a
        // tie point under the difference of their degrees: photo(0) and photo(30) give 30.
        const double a = degrees_from_vertical * kPi / 180;
        p.ori = exori_t{100 * std::sin(a), 0, 100 * std::cos(a), 0, 0, 0, 0};
        return vexa_insert_pht(ctx(), &p);
    }
    // A tie point seen by the listed photos, in that order.
    int point(const std::vector<int> &photos, bool valid = true)
    {
        wpt_t w{};
        w.type = 5;
        w.coord = valid;
        const int id = vexa_insert_wpt(ctx(), &w);
        for (int ph : photos) {
            xpt_t x{};
            x.iphoto = ph;
            vexa_add_xpt2wpt(vexa_get_wpt(ctx(), id), &x);
        }
        return id;
    }
    // Fills the photos' lists of tie points, which the cluster code walks. Call it after the last
    // point(), or later points are not counted.
    void update_vis() { vexa_update_vis(ctx()); }
    vexa_t *ctx() { return block->get(); }
    // Starts a new block.
    void fresh() { block = std::make_unique<Context>(); }
    std::unique_ptr<Context> block = std::make_unique<Context>();
};

TEST_F(ClusterRules, ValidShareAndThreeClusterLimitDecideWhoOpensACluster)
{
    struct Case {
        const char *name;
        int points, valid, photos_seeing_all;
        int clusters;
    };
    // A photo is passed over when 0.2 * nvis > valid: for 100 points the limit is 20, so 19 fails
    // and 20 passes. In the last case three clusters use up each point's limit of three; the
    // fourth photo then counts 0 valid points against a limit of 2.
    const Case cases[] = {
        {"19 valid of 100", 100, 19, 1, 0},
        {"20 valid of 100", 100, 20, 1, 1},
        {"no tie points: no cluster without neighbours", 0, 0, 1, 0},
        {"four photos on the same points: the fourth sees only used points", 10, 10, 4, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::vector<int> photos;
        for (int i = 0; i < c.photos_seeing_all; ++i) photos.push_back(photo(10.0 * i));
        for (int k = 0; k < c.points; ++k) point(photos, k < c.valid);
        update_vis();
        ASSERT_EQ(vexa_get_pht(ctx(), photos[0])->nvis, c.points);
        // The clusters are placed in the context before the export, so ncluster can be checked
        // although the return value is ignored.
        vexa_gen_cluster(ctx());  // nothing to store: no project
        EXPECT_EQ(ctx()->ncluster, c.clusters);
    }
}

TEST_F(ClusterRules, NeighboursAreTheBestScoredWhenThereAreEnoughElseAllInFoundOrder)
{
    struct Candidate {
        double degrees;
        int shared;
    };
    // Scores xpt / (1 + |angle - 20|) all differ and are not in found order.
    auto candidates = [](int n) {
        std::vector<Candidate> v;
        // For i = 0 this gives 15 degrees and 3 shared points, score 3 / 6 = 0.5; for i = 1 it
        // gives 22.01 degrees and 8 points, score 8 / 3.01, about 2.66. The second found thus
        // ranks above the first. The 0.01 * i term keeps angles apart when the remainder repeats.
        for (int i = 0; i < n; ++i) v.push_back({20.0 + ((i * 7) % 11) - 5.0 + 0.01 * i, 3 + (i * 5) % 13});
        return v;
    };
    for (int n : {25, 19}) {
        SCOPED_TRACE(n);
        fresh();
        const int ref = photo(0);
        std::vector<int> ids;
        const std::vector<Candidate> cand = candidates(n);
        for (const Candidate &c : cand) ids.push_back(photo(c.degrees));
        // Point k is seen by the reference and by every candidate sharing
        // more than k points; the first point lists them in candidate order.
        const int most = 20;
        // Shared counts run from 3 to 15, so 20 points cover them all, and the last five are seen
        // by the reference alone.
        for (int k = 0; k < most; ++k) {
            std::vector<int> seen{ref};
            for (size_t i = 0; i < cand.size(); ++i)
                if (cand[i].shared > k) seen.push_back(ids[i]);
            point(seen);
        }
        update_vis();
        // Must start zeroed, because cluster_cal_neib frees the old neib pointer first.
        cluster_t c{};
        c.id = ref;
        const int kept = cluster_cal_neib(ctx(), &c);

        std::vector<size_t> order(cand.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Below maximg nothing is sorted or cut, and order keeps the sequence of insertion.
        if (n >= ctx()->featcfg.maximg) {
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return cand[a].shared / (1 + std::fabs(cand[a].degrees - 20)) >
                       cand[b].shared / (1 + std::fabs(cand[b].degrees - 20));
            });
            order.resize(static_cast<size_t>(ctx()->featcfg.maximg - 1));
        }
        ASSERT_EQ(kept, static_cast<int>(order.size()));
        ASSERT_EQ(c.nneib, kept);
        EXPECT_EQ(c.neib_cap, kept);
        for (size_t j = 0; j < order.size(); ++j) {
            EXPECT_EQ(c.neib[j].neib, ids[order[j]]) << j;
            EXPECT_EQ(c.neib[j].xpt, cand[order[j]].shared);
            EXPECT_NEAR(c.neib[j].angle, std::fabs(cand[order[j]].degrees - 20), 1e-6);
        }
        safe_free(c.neib);
    }
}

TEST_F(ClusterRules, TwentyDegreesScoresTheFullCountAndUnorientedPhotosAreNoNeighbours)
{
    const int ref = photo(0), good = photo(20), failed = photo(5), unoriented = photo(8);
    // Only a scale above zero counts as oriented, so both a negative and a zero scale are tried.
    // The points still list these photos.
    vexa_get_pht(ctx(), failed)->scale = -1;
    vexa_get_pht(ctx(), unoriented)->scale = 0;
    for (int k = 0; k < 6; ++k) point({ref, good, failed, unoriented});
    update_vis();
    cluster_t c{};
    c.id = ref;
    ASSERT_EQ(cluster_cal_neib(ctx(), &c), 1);
    EXPECT_EQ(c.neib[0].neib, good);
    EXPECT_EQ(c.neib[0].xpt, 6);
    // The stored angle is the distance from 20 degrees, not the angle itself, so the score is 6 /
    // (1 + 0) = 6.
    EXPECT_NEAR(c.neib[0].angle, 0.0, 1e-9);
    safe_free(c.neib);
}

}  // namespace
}  // namespace varelto::test
