// The match data file in both layouts, and the clearing of derived tie
// points with the rewrite of control points, scale bars, pairs and tracks.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/testing/project_fixture.h"
#include "vexa/store.h"

namespace {

using varelto::test::make_matches;
using varelto::test::Project;
using varelto::test::query_int;

// Compares with == and no tolerance, because storing must not change a coordinate. Going field by
// field also keeps padding bytes out of the result.
bool same_match(const match_t &a, const match_t &b)
{
    return a.left == b.left && a.right == b.right && a.u1 == b.u1 && a.v1 == b.v1 && a.u2 == b.u2 && a.v2 == b.v2 &&
           a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// The parameters are the edition (1 single file, 2 folder layout) and the number of matches.
class MatchRoundTrip : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(MatchRoundTrip, PackedObjectReadsBackExactly)
{
    const auto [edition, n] = GetParam();
    Project pr(edition);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(1, 2);
    const std::vector<match_t> in = make_matches(n);
    const double F[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const double H[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

    // Returns 1 in both layouts, but only the single file leaves a connection in dat_db for the
    // exports that follow.
    ASSERT_EQ(vexa_begin_export_match(ctx), 1);
    if (edition == 2) {
        EXPECT_EQ(ctx->dat_db[VEXA_DAT_MAT], nullptr);  // each pair opens its own file
        ASSERT_EQ(vexa_export_match_pair(ctx, 1, 2, n, in.data(), F, H), 1);
    } else {
        ASSERT_EQ(vexa_export_match(ctx, 1, 2, n, in.data()), 1);
    }
    vexa_end_export_match(ctx);

    // Through the kept connection (single file) and through an own one.
    match_t *out = nullptr;
    int cap = 0;
    // The folder layout has no shared file to open, so 0 is expected here and the import below
    // still succeeds through the pair's file.
    ASSERT_EQ(vexa_begin_import_match(ctx), edition == 1 ? 1 : 0);
    EXPECT_EQ(vexa_import_match(ctx, 0, &out, &cap), n);
    vexa_end_import_match(ctx);
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_MAT], nullptr);
    EXPECT_GE(cap, n);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(same_match(in[i], out[i])) << "match " << i;
    // Wipes the whole capacity so that the second read cannot pass on values left by the first.
    // With no matches the array may still be null.
    if (out) std::memset(out, 0, sizeof(match_t) * static_cast<size_t>(cap));
    EXPECT_EQ(vexa_import_match_ext(ctx, 0, &out, &cap), n);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(same_match(in[i], out[i])) << "match " << i;
    safe_free(out);

    if (edition == 2) {
        // With n = 0 an import result of 0 would look the same as a refusal, so the tables are
        // checked directly. h1 must be 9, the first value of H; F starts with 1, so swapped
        // matrices would show.
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_MAT) + "1_2.qvb");
        EXPECT_EQ(query_int(db.get(), "select nfeat from num_1_2;"), n);
        EXPECT_EQ(query_int(db.get(), "select count(*) from pair_1_2;"), n);
        EXPECT_EQ(varelto::test::query_double(db.get(), "select h1 from homo_1_2;"), 9.0);
    }
}

// Six cases. 65537 is one more than the 65536 matches that fill a chunk, so the last match needs a
// second chunk.
INSTANTIATE_TEST_SUITE_P(BothLayouts, MatchRoundTrip,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Values(0, 1, 65537)));

TEST(MatchFile, ColourIsStoredSignedAndReadBackFromRows)
{
    Project pr(2);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(2, 3);
    std::vector<match_t> in = make_matches(3);
    // 200 does not fit a signed byte and becomes 200 - 256 = -56, which is what the row must hold.
    in[1].red = static_cast<int8_t>(200);
    const double F[9] = {}, H[9] = {};
    ASSERT_EQ(vexa_export_match_pair(ctx, 2, 3, 3, in.data(), F, H), 1);

    const std::string file = pr.dat_path(VEXA_DAT_MAT) + "2_3.qvb";
    {
        // The block ends the use of this connection before the import opens the same file. Row ids
        // start at 1, so rowid 2 is in[1].
        auto db = pr.data_file(file, true);
        EXPECT_EQ(query_int(db.get(), "select red from pair_2_3 where rowid=2;"), -56);
        // Without the packed object the rows are read.
        ASSERT_TRUE(db.exec("delete from packed_chunk; delete from packed_object;"));
    }
    match_t *out = nullptr;
    int cap = 0;
    ASSERT_EQ(vexa_import_match(ctx, 0, &out, &cap), 3);
    EXPECT_EQ(static_cast<uint8_t>(out[1].red), 200);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_match(in[i], out[i])) << "match " << i;
    safe_free(out);
}

TEST(MatchFile, RefusesBadArgumentsAndMissingConnections)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(1, 2);
    match_t *out = nullptr;
    int cap = 0;
    // The second argument is a position in ctx->pair, not an id: with one pair, -1 and 1 are both
    // out of range. Each refusal returns 0 and leaves `out` null, as checked below.
    EXPECT_EQ(vexa_import_match(ctx, -1, &out, &cap), 0);
    EXPECT_EQ(vexa_import_match(ctx, 1, &out, &cap), 0);
    EXPECT_EQ(vexa_import_match(ctx, 0, nullptr, &cap), 0);
    EXPECT_EQ(vexa_import_match(ctx, 0, &out, &cap), 0);  // single file without a kept connection
    const match_t m{};
    // The single file can be written only between the begin and end calls, so this export is
    // refused.
    EXPECT_EQ(vexa_export_match(ctx, 1, 2, 1, &m), 0);
    const double F[9] = {}, H[9] = {};
    EXPECT_EQ(vexa_export_match_pair(ctx, 1, 2, 1, &m, F, H), 0);  // folder layout only
    EXPECT_EQ(out, nullptr);

    // A second export replaces the pair's matches; the first stays readable
    // until then.
    ASSERT_EQ(vexa_begin_export_match(ctx), 1);
    // Different sizes tell the outcomes apart: 2 means replaced, 7 would mean appended and 5 that
    // the second export was lost.
    const auto a = make_matches(5), b = make_matches(2);
    ASSERT_EQ(vexa_export_match(ctx, 1, 2, 5, a.data()), 1);
    ASSERT_EQ(vexa_export_match(ctx, 1, 2, 2, b.data()), 1);
    vexa_end_export_match(ctx);
    EXPECT_EQ(vexa_import_match_ext(ctx, 0, &out, &cap), 2);
    safe_free(out);
}

TEST(MatchFile, RowsBeyondTheCountAreNotWrittenPastTheArray)
{
    Project pr(2);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    pr.ctx.add_pair(1, 3);
    {
        // An older pair file: rows only, with a short row among them.
        auto db = pr.data_file(pr.dat_path(VEXA_DAT_MAT) + "1_3.qvb", true);
        // The columns have no declared type, so -1 and 300 are stored as given. There is neither a
        // count table nor a packed object, so the import has to take the number of matches from
        // the rows.
        ASSERT_TRUE(db.exec("create table pair_1_3(left,right,u1,v1,u2,v2,red,green,blue);"
                            "insert into pair_1_3 values(1,2,3,4,5,6,-1,300,7);"
                            "insert into pair_1_3 values(8,9,10,11,12,13,14,15,16);"));
    }
    match_t *out = nullptr;
    int cap = 0;
    ASSERT_EQ(vexa_import_match(ctx, 0, &out, &cap), 2);
    EXPECT_EQ(cap, 2);
    // Colours keep their low eight bits: -1 reads as 255 and 300 as 300 - 256 = 44.
    EXPECT_EQ(static_cast<uint8_t>(out[0].red), 255);
    EXPECT_EQ(static_cast<uint8_t>(out[0].green), 300 & 0xFF);
    EXPECT_EQ(out[1].v2, 13.0);
    safe_free(out);
}

// --- clearing ------------------------------------------------------------

std::vector<int> ids_of(const vexa_t *ctx)
{
    std::vector<int> ids;
    for (int i = 0; i < ctx->nwpt; ++i) ids.push_back(ctx->wpt[i].id);
    return ids;
}

TEST(ClearSiftMatch, RenumbersPointsControlPointsAndScaleBarsAndRewritesFiles)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    // The points get ids 1 to 6. Type 5 is the derived kind that is dropped, so ids 2, 4 and 6
    // survive and become 1, 2 and 3.
    for (int type : {5, 3, 5, 0, 5, 4}) pr.ctx.add_point({1, 2}, type);
    ASSERT_GE(vexa_insert_ctrl(ctx, 2, "GCP-2", 2, 10, 20, 30), 0);
    vexa_insert_scale(ctx, 2, 6, 12.5);
    vexa_insert_scale(ctx, 4, 3, 1.0);  // one end names a dropped point
    pr.ctx.add_pair(1, 2);
    ASSERT_EQ(vexa_export_pair(ctx), 1);

    // The second argument decides about the pairs: 1 removes them too, while 0 keeps them, as the
    // next test shows.
    ASSERT_EQ(vexa_clear_sift_match(ctx, 1), 1);
    EXPECT_EQ(ids_of(ctx), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ctx->wpt[0].type, 3);
    EXPECT_EQ(ctx->wpt[2].type, 4);
    EXPECT_EQ(ctx->last_wpt, 3);
    EXPECT_EQ(ctx->cap_wpt, 3);
    // Every reference follows the renumbering: the control point goes from 2 to 1, and the first
    // scale bar from 2 and 6 to 1 and 3.
    EXPECT_EQ(ctx->ctrl[0].wid, 1);
    EXPECT_EQ(ctx->scale[0].left, 1);
    EXPECT_EQ(ctx->scale[0].right, 3);
    // Old id 4 is now 2, while id 3 was dropped and becomes 0. The bar itself stays in the list
    // with one end unset.
    EXPECT_EQ(ctx->scale[1].left, 2);
    EXPECT_EQ(ctx->scale[1].right, 0);
    // Each image observation carries the id of its point in `iw`, which has to change along with
    // the point.
    for (int i = 0; i < ctx->nwpt; ++i)
        for (int j = 0; j < ctx->wpt[i].nxpt; ++j) EXPECT_EQ(ctx->wpt[i].xpt[j].iw, ctx->wpt[i].id);
    // The id index must be rebuilt as well: id 3 finds the third element, and the former id 4 no
    // longer finds anything.
    EXPECT_EQ(vexa_get_wpt(ctx, 3), &ctx->wpt[2]);
    EXPECT_EQ(vexa_get_wpt(ctx, 4), nullptr);
    // The photo's count of visible points drops from 6 to 3.
    EXPECT_EQ(ctx->pht[0].nvis, 3);
    EXPECT_EQ(ctx->npair, 0);
    EXPECT_EQ(ctx->pair, nullptr);

    // The files say the same.
    varelto::test::Context back;
    // Reads into a fresh context, so these values can come only from the files and not from the
    // memory changed above.
    ASSERT_GT(vexa_import(back.get(), pr.path.c_str(), 0), 0);
    EXPECT_EQ(back->npair, 0);
    ASSERT_EQ(back->nctrl, 1);
    EXPECT_EQ(back->ctrl[0].wid, 1);
    ASSERT_EQ(back->nscale, 2);
    EXPECT_EQ(back->scale[0].left, 1);
    EXPECT_EQ(back->scale[0].right, 3);
    ASSERT_EQ(vexa_import_wpt(back.get()), 1);
    EXPECT_EQ(ids_of(back.get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(back->wpt[1].type, 0);
}

TEST(ClearSiftMatch, WithoutGapsOnlyRebuildsTheIndexAndRewritesTheTrack)
{
    Project pr(1);
    ASSERT_TRUE(pr.ok);
    vexa_t *ctx = pr.ctx.get();
    // No point has type 5, so the ids stay 1 to 3 and the control point keeps naming point 2.
    for (int type : {3, 4, 4}) pr.ctx.add_point({1}, type);
    ASSERT_GE(vexa_insert_ctrl(ctx, 2, "A", 2, 0, 0, 0), 0);
    pr.ctx.add_pair(1, 2);
    ASSERT_EQ(vexa_clear_sift_match(ctx, 0), 1);
    EXPECT_EQ(ids_of(ctx), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ctx->ctrl[0].wid, 2);
    EXPECT_EQ(ctx->npair, 1);
    EXPECT_TRUE(ctx->windex_valid);
    // The track file is written even though no point was dropped.
    EXPECT_TRUE(std::filesystem::exists(pr.dat_path(VEXA_DAT_TRACK)));
    auto db = pr.data_file(pr.dat_path(VEXA_DAT_TRACK));
    EXPECT_EQ(query_int(db.get(), "select count(*) from wpoint;"), 3);

    // A project that cannot be written reports the failure.
    std::strcpy(ctx->path, "");
    EXPECT_EQ(vexa_clear_sift_match(ctx, 0), 0);
}

TEST(ClearMatches, UncodedAndTargetPoints)
{
    varelto::test::Context ctx;
    ctx.add_photo();
    for (int type : {0, 1, 3}) ctx.add_point({1}, type);
    // Built by hand so that the check below can tell whether a call with nothing to remove leaves
    // the index valid.
    vexa_build_windex(ctx.get());
    // The same address afterwards shows that the array was not reallocated.
    wpt_t *const before = ctx->wpt;
    vexa_clear_uncode_match(ctx.get());  // no point of type 2: nothing changes
    EXPECT_EQ(ctx->wpt, before);
    EXPECT_EQ(ctx->nwpt, 3);
    EXPECT_EQ(ctx->cap_wpt, 3);
    EXPECT_TRUE(ctx->windex_valid);

    ctx.add_point({1}, 2);
    ctx.add_point({1}, 5);
    vexa_clear_uncode_match(ctx.get());
    // Only id 4, the point of type 2, goes. The gap stays, so last_wpt is 5 with four points left,
    // unlike vexa_clear_sift_match, which closes gaps.
    EXPECT_EQ(ids_of(ctx.get()), (std::vector<int>{1, 2, 3, 5}));
    EXPECT_EQ(ctx->last_wpt, 5);  // no renumbering
    EXPECT_EQ(ctx->pht[0].nvis, 4);

    tpt_t t{};
    t.id = 1;
    vexa_insert_tpt(ctx.get(), 1, &t);
    vexa_clear_tpt(ctx.get());
    // Types 0 and 1 count as target points, so ids 1 and 2 go while types 3 and 5 stay. The
    // photo's own target list is released too.
    EXPECT_EQ(ids_of(ctx.get()), (std::vector<int>{3, 5}));
    EXPECT_EQ(ctx->pht[0].tpt, nullptr);
    EXPECT_EQ(ctx->pht[0].nt, 0);

    // When every point is dropped, the array must end as null with last_wpt back at 0, not as an
    // empty allocation.
    varelto::test::Context flat;
    flat.add_photo();
    for (int i = 0; i < 4; ++i) flat.add_point({1}, 0);
    vexa_clear_tpt(flat.get());
    EXPECT_EQ(flat->nwpt, 0);
    EXPECT_EQ(flat->wpt, nullptr);
    EXPECT_EQ(flat->last_wpt, 0);
    EXPECT_EQ(flat->pht[0].nvis, 0);
}

}  // namespace
