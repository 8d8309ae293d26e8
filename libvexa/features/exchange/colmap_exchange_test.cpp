// The exchange files of three block-small photos read by COLMAP's text
// importers (Debian's colmap, when it is installed; nothing depends on it):
// its database, read through the engine's SQLite layer, must hold the same
// keypoints, descriptors and matches.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/store/sqlite_db.h"
#include "core/testing/store_fixture.h"
#include "features/matching/pair_matching.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// The redirection discards both output streams of the command, so the status from std::system is
// all that is left to judge it by; the test takes 0 as success.
int run(const std::string &command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// The first half extracts, matches and exports, then lets COLMAP build its database from the text
// files. The second half walks that database and the engine's own stores side by side. COLMAP
// hands out its own image ids, so every lookup goes through the file name instead of assuming that
// photo 1 became image 1.
TEST(ColmapExchange, ColmapsImportersReadTheExportedFiles)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    if (!varelto::test::tool_available("colmap")) GTEST_SKIP() << "colmap is not installed (an optional peer)";
    const auto images = varelto::test::shared_data_dir() / "block-small" / "images";
    const char *names[] = {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"};

    varelto::test::ScratchDir dir;
    varelto::test::Context ctx;
    for (const char *name : names) ASSERT_GT(ctx.add_photo((images / name).string().c_str()), 0);
    ASSERT_EQ(vexa_export(ctx.get(), dir.file("block.qva").c_str()), 1);
    ctx->featcfg.nfeat = 600;
    ASSERT_EQ(vexa_feat_all(ctx.get()), 1);
    truth::Block block;
    std::string error;
    ASSERT_TRUE(truth::load_block(images.parent_path(), block, error)) << error;
    cam_t cam = truth::camera_record(block);
    const int cam_id = vexa_insert_cam_direct(ctx.get(), &cam);
    for (int i = 0; i < 3; ++i) ctx->pht[i].icam = cam_id;
    // Pairs carry photo numbers that count from 1, hence the names[p.left - 1] lookups further
    // down.
    for (auto [l, r] : {std::pair{1, 2}, std::pair{2, 3}}) ASSERT_GE(vexa_insert_pair(ctx.get(), l, r, 0), 0);
    vexa_begin_import_fpt(ctx.get());
    vexa_begin_export_match(ctx.get());
    for (int pos = 0; pos < ctx->npair; ++pos) {
        std::vector<mpt_t> out;
        // Asking for more than 31 matches keeps the later comparison of match sets from passing on
        // empty or tiny ones.
        EXPECT_GT(sift_match_pair(ctx.get(), &ctx->pair[pos], pos, nullptr, -1, out, nullptr, nullptr), 31);
    }
    vexa_end_export_match(ctx.get());
    vexa_end_import_fpt(ctx.get());
    ASSERT_EQ(vexa_export_pair(ctx.get()), 1);

    const std::string folder = dir.file("features"), graph = dir.file("graph.txt"), db = dir.file("colmap.db");
    std::filesystem::create_directory(folder);
    vexa_export_features(ctx.get(), folder.c_str());
    vexa_export_matching_graph(ctx.get(), graph.c_str());
    // COLMAP resolves each listed name below the image path and looks for the same name with .txt
    // added below the import path, so the list holds bare file names.
    std::ofstream(dir.file("list.txt")) << names[0] << "\n" << names[1] << "\n" << names[2] << "\n";
    ASSERT_EQ(run("colmap feature_importer --database_path " + db + " --image_path " + images.string() +
                  " --import_path " + folder + " --image_list_path " + dir.file("list.txt") +
                  " --ImageReader.single_camera 1"),
              0);
    // The raw type puts the listed index pairs into the matches table, which is the table compared
    // below.
    ASSERT_EQ(run("colmap matches_importer --database_path " + db + " --match_list_path " + graph +
                  " --match_type raw --SiftMatching.use_gpu 0"),
              0);

    SqliteDb peer;
    ASSERT_TRUE(peer.open(db.c_str(), SQLITE_OPEN_READONLY)) << peer.error();
    std::map<std::string, int> image_id;
    {
        SqliteStmt q(peer.get(), "select image_id, name from images;");
        while (q.next()) image_id[std::string(q.column_text(1))] = q.column_int(0);
    }
    ASSERT_EQ(image_id.size(), 3u);

    vexa_begin_import_fpt(ctx.get());
    std::map<int, int> photo_of_image;
    for (int i = 0; i < 3; ++i) {
        const int id = image_id.at(names[i]);
        photo_of_image[id] = i;
        fpt_t *f = nullptr;
        // The import call allocates the array and reports its size through both variables; the
        // test owns the result and releases it at the end of the round.
        int capacity = 0;
        const int n = vexa_import_fpt_ext(ctx.get(), ctx->pht[i].id, &capacity, &f);
        ASSERT_GT(n, 100);
        SqliteStmt kp(peer.get(), "select rows, cols, data from keypoints where image_id = ?;");
        kp.bind_int(1, id);
        ASSERT_TRUE(kp.next());
        ASSERT_EQ(kp.column_int(0), n);
        // The column count is read rather than assumed, because COLMAP may store more than x and y
        // per keypoint. It serves as the row stride: with 6 columns keypoint 2 starts at float 12,
        // which is byte 48.
        const int cols = kp.column_int(1);
        const auto xy = kp.column_blob(2);
        // This has to hold before the loop, whose offsets are computed from n and cols without
        // further checks.
        ASSERT_EQ(xy.size(), sizeof(float) * static_cast<size_t>(n) * cols);
        SqliteStmt ds(peer.get(), "select rows, cols, data from descriptors where image_id = ?;");
        ds.bind_int(1, id);
        ASSERT_TRUE(ds.next());
        ASSERT_EQ(ds.column_int(0), n);
        ASSERT_EQ(ds.column_int(1), 128);
        const auto desc = ds.column_blob(2);
        ASSERT_EQ(desc.size(), static_cast<size_t>(n) * 128);
        for (int k = 0; k < n; ++k) {
            float x = 0, y = 0;
            // The blob is a run of bytes with no promise of float alignment, so the values are
            // copied out instead of being read through a cast pointer.
            std::memcpy(&x, xy.data() + sizeof(float) * static_cast<size_t>(k) * cols, sizeof x);
            std::memcpy(&y, xy.data() + sizeof(float) * (static_cast<size_t>(k) * cols + 1), sizeof y);
            // The files carry one decimal, so a coordinate may move by up to 0.05: 10.26 is
            // written as 10.3. Descriptors are whole numbers and have to come back exactly.
            EXPECT_NEAR(x, f[k].u, 0.05) << names[i] << " " << k;
            EXPECT_NEAR(y, f[k].v, 0.05);
            EXPECT_EQ(std::memcmp(desc.data() + static_cast<size_t>(k) * 128, f[k].desc, 128), 0) << k;
        }
        safe_free(f);
    }
    vexa_end_import_fpt(ctx.get());

    // Matches by pair: COLMAP keys a pair by (smaller id, larger id).
    for (int pos = 0; pos < ctx->npair; ++pos) {
        const pair_t &p = ctx->pair[pos];
        int a = image_id.at(names[p.left - 1]), b = image_id.at(names[p.right - 1]);
        // When COLMAP numbered the right photo lower, its two match columns are in the opposite
        // order to ours. The flag outlives the swap of the ids so that each row can be turned
        // back.
        const bool swapped = a > b;
        if (swapped) std::swap(a, b);
        SqliteStmt q(peer.get(), "select rows, cols, data from matches where pair_id = ?;");
        // The factor is COLMAP's own: images 1 and 2 give 2147483647 + 2 = 2147483649. That no
        // longer fits 32 bits, so the product is formed in 64.
        q.bind_int64(1, static_cast<int64_t>(a) * 2147483647 + b);
        ASSERT_TRUE(q.next()) << pos;
        const int rows = q.column_int(0);
        ASSERT_EQ(q.column_int(1), 2);
        const auto data = q.column_blob(2);
        // Sets make the comparison independent of the order in which either side keeps its rows.
        std::set<std::pair<uint32_t, uint32_t>> theirs;
        for (int k = 0; k < rows; ++k) {
            // One row is two 32-bit indices, 8 bytes, counted from 0.
            uint32_t m[2];
            std::memcpy(m, data.data() + 8 * static_cast<size_t>(k), 8);
            theirs.insert(swapped ? std::pair{m[1], m[0]} : std::pair{m[0], m[1]});
        }
        std::vector<mpt_t> ours;
        mpt_t *array = nullptr;
        int capacity = 0;
        vexa_begin_import_match(ctx.get());
        const int n = vexa_import_match(ctx.get(), pos, &array, &capacity);
        vexa_end_import_match(ctx.get());
        std::set<std::pair<uint32_t, uint32_t>> mine;
        // The engine numbers features from 1 and COLMAP from 0, so 1 is taken off both sides
        // before comparing.
        for (int k = 0; k < n; ++k)
            mine.insert({static_cast<uint32_t>(array[k].left - 1), static_cast<uint32_t>(array[k].right - 1)});
        safe_free(array);
        EXPECT_EQ(theirs, mine) << "pair " << p.left << "-" << p.right;
    }
}

}  // namespace
}  // namespace varelto
