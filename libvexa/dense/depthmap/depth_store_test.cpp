// Depth maps through the depth files: a round trip under the photo ids, the
// refusals, the open flags and the private read connections.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>

#include "dense/depthmap/depth_store.h"
#include "dense/testing/depth_project.h"
#include "vexa/densestore.h"
#include "vexa/store.h"

namespace varelto::mvs::test {
namespace {

// Checks the depth map store against real database files in a temporary project. Maps written
// through an export are read back over the store's own connection, over private read connections
// and over a plain SQLite handle, which pins down both the values and the stored layout. Further
// tests cover refused maps and rows, who may end an import, and the folder layout. The callback
// here adds one to an int for each statement SQLite traces, which lets a test show that a map was
// refused before any SQL ran.
int count_statements(unsigned, void *counter, void *, void *)
{
    ++*static_cast<int *>(counter);
    return 0;
}

TEST(DepthMapStore, MapsRoundTripUnderTheirPhotoIds)
{
    // Images 0, 1 and 2 stand for photos 3, 7 and 12, so an index used as an id would miss its
    // row.
    DepthProject dp(12, {3, 7, 12});
    ASSERT_TRUE(dp.pr.ok);
    DepthStore store(dp.ctx(), &dp.scene);
    std::vector<DepthMap> maps;
    ASSERT_TRUE(store.begin_export(kFinalDepth));
    for (int k = 0; k < 3; ++k) {
        maps.push_back(random_depth_map(k, 37, 23, static_cast<uint32_t>(k + 11)));
        ASSERT_TRUE(write_depth_map(store, maps.back(), kFinalDepth));
    }
    store.end_export(kFinalDepth);

    DepthReadConnections connections;
    ASSERT_TRUE(connections.open(dp.ctx(), kFinalDepth, 2));
    ASSERT_TRUE(store.begin_import(kFinalDepth));
    // A null handle makes the read use the store's own import connection; the second pass uses a
    // private one. Both must give the same maps.
    for (sqlite3 *db : {static_cast<sqlite3 *>(nullptr), connections.pick(1)})
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            DepthMap back;
            // A marker value: the read must leave this field alone.
            back.sparse_count = 9;
            ASSERT_TRUE(read_depth_map(store, k, &back, kFinalDepth, db));
            const DepthMap &m = maps[static_cast<size_t>(k)];
            EXPECT_EQ(back.id, k);
            EXPECT_EQ(back.width, 37);
            EXPECT_EQ(back.height, 23);
            EXPECT_EQ(back.sparse_count, 9);  // not stored
            // The range comes back in float precision, so the expected value is narrowed the same
            // way before comparing.
            EXPECT_EQ(back.min_depth, static_cast<float>(m.min_depth));
            EXPECT_EQ(back.max_depth, static_cast<float>(m.max_depth));
            ASSERT_EQ(back.pixels.size(), m.pixels.size());
            for (size_t i = 0; i < m.pixels.size(); ++i) {
                const DepthPixel &a = m.pixels[i], &b = back.pixels[i];
                // Compares bits, not values: 0.0 and -0.0 would differ here, and a NaN would equal
                // its own copy.
                ASSERT_EQ(std::memcmp(&a.depth, &b.depth, 4), 0);
                ASSERT_EQ(std::memcmp(&a.cost, &b.cost, 4), 0);
                ASSERT_EQ(a.valid, b.valid);
                for (int c = 0; c < 3; ++c) ASSERT_EQ(b.normal[c], static_cast<float>(a.normal[c]));
            }
            EXPECT_TRUE(depth_map_generated(store, k, kFinalDepth));
            // The maps went to the final database alone, so the working one must not claim them.
            EXPECT_FALSE(depth_map_generated(store, k, kWorkingDepth));
            const auto g = load_geometric_depth_map(store, k, kFinalDepth, db);
            ASSERT_TRUE(g);
            EXPECT_EQ(g->depths[100], m.pixels[100].depth);
            EXPECT_EQ(g->valid[100] != 0, m.pixels[100].valid);
        }
    store.end_import(kFinalDepth);

    // Another connection with nothing but the data key finds the rows under
    // the photo ids, the normal as three float planes.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dp.pr.dat_path(VEXA_DAT_FDEPTH).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    // The key has to be set before the first statement touches the encrypted file.
    ASSERT_EQ(sqlite3_key(raw, dp.ctx()->data_key, 128), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "select id,width,height,normal from depth_map order by id;", -1, &q, nullptr),
              SQLITE_OK);
    std::vector<int> ids;
    while (sqlite3_step(q) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int(q, 0));
        // Photo ids rise with the image index, so the rows ordered by id match maps 0, 1 and 2 in
        // turn.
        const DepthMap &m = maps[ids.size() - 1];
        const size_t n = m.pixels.size();
        // Three planes of 4-byte floats: 37 * 23 = 851 pixels make 10212 bytes.
        ASSERT_EQ(static_cast<size_t>(sqlite3_column_bytes(q, 3)), 12 * n);
        const auto *planes = static_cast<const float *>(sqlite3_column_blob(q, 3));
        // A sample of nine pixels, 0 to 776, is enough to catch swapped or interleaved planes.
        for (size_t i = 0; i < n; i += 97)
            for (size_t c = 0; c < 3; ++c) EXPECT_EQ(planes[c * n + i], static_cast<float>(m.pixels[i].normal[c]));
    }
    sqlite3_finalize(q);
    sqlite3_close(raw);
    EXPECT_EQ(ids, (std::vector<int>{3, 7, 12}));
}

TEST(DepthMapStore, RefusalsFlagsAndConnections)
{
    DepthProject dp(12, {3, 7, 12});
    ASSERT_TRUE(dp.pr.ok);
    DepthStore store(dp.ctx(), &dp.scene);

    // An empty map never reaches the store.
    ASSERT_TRUE(store.begin_export(kWorkingDepth));
    int statements = 0;
    // Tracing is set up after begin_export because the connection does not exist before it.
    sqlite3_trace_v2(dp.ctx()->dat_db[VEXA_DAT_DEPTH], SQLITE_TRACE_STMT, count_statements, &statements);
    DepthMap empty = random_depth_map(0, 37, 23, 1);
    empty.width = 0;
    EXPECT_FALSE(write_depth_map(store, empty, kWorkingDepth));
    DepthMap outside = random_depth_map(3, 37, 23, 1);  // no image 3 in the scene
    EXPECT_FALSE(write_depth_map(store, outside, kWorkingDepth));
    EXPECT_EQ(statements, 0);
    // Turned off before the accepted write below, which would otherwise be counted too.
    sqlite3_trace_v2(dp.ctx()->dat_db[VEXA_DAT_DEPTH], 0, nullptr, nullptr);
    // The refusals must leave the export usable. This stores a row for image 0 and none for image
    // 1.
    ASSERT_TRUE(write_depth_map(store, random_depth_map(0, 37, 23, 2), kWorkingDepth));
    store.end_export(kWorkingDepth);

    // A missing row leaves the output as it was.
    ASSERT_TRUE(store.begin_import(kWorkingDepth));
    // Given an id and a size unlike those asked for, so that a partial overwrite would show.
    DepthMap out = random_depth_map(5, 4, 3, 3);
    const DepthMap before = out;
    EXPECT_FALSE(read_depth_map(store, 1, &out, kWorkingDepth));
    EXPECT_EQ(out.id, before.id);
    EXPECT_EQ(out.width, before.width);
    ASSERT_EQ(out.pixels.size(), before.pixels.size());
    EXPECT_EQ(std::memcmp(&out.pixels[0].depth, &before.pixels[0].depth, 4), 0);
    EXPECT_FALSE(load_geometric_depth_map(store, 1, kWorkingDepth));

    // Ending twice ends the store's import once: the second end leaves a
    // connection opened meanwhile alone.
    store.end_import(kWorkingDepth);
    EXPECT_EQ(dp.ctx()->dat_db[VEXA_DAT_DEPTH], nullptr);
    // Opened on the context directly, without the store knowing, so the store's second end must
    // not close it.
    ASSERT_EQ(vexa_begin_import_depth(dp.ctx()), 1);
    store.end_import(kWorkingDepth);
    EXPECT_NE(dp.ctx()->dat_db[VEXA_DAT_DEPTH], nullptr);
    vexa_end_import_depth(dp.ctx());
    {
        DepthImportScope scope(store, kWorkingDepth);
        EXPECT_TRUE(scope.open());
        DepthImportScope inner(store, kWorkingDepth);  // already open: not its to end
    }
    // The inner scope is destroyed first and leaves the import open; the outer one, which opened
    // it, ends it.
    EXPECT_FALSE(store.import_open(kWorkingDepth));
    EXPECT_EQ(dp.ctx()->dat_db[VEXA_DAT_DEPTH], nullptr);

    // Worker indices wrap both ways.
    DepthReadConnections three;
    ASSERT_TRUE(three.open(dp.ctx(), kWorkingDepth, 3));
    ASSERT_EQ(three.size(), 3u);
    // With three connections, -1 wraps to 2 and 4 wraps to 1.
    EXPECT_EQ(three.pick(-1), three.pick(2));
    EXPECT_EQ(three.pick(4), three.pick(1));
    EXPECT_NE(three.pick(1), three.pick(2));
    DepthReadConnections none;
    EXPECT_FALSE(none.open(nullptr, kWorkingDepth, 3));
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.pick(0), nullptr);

    // A crafted row of 20,000 x 10,000 pixels is refused before anything of
    // its size is allocated.
    {
        // Photo 7 is image 1. The inner block closes this writing connection before the import
        // starts. The row claims 200 million pixels, 800 MB for the depths alone, yet holds
        // one-byte blobs.
        auto file = dp.pr.data_file(dp.pr.dat_path(VEXA_DAT_DEPTH), true);
        ASSERT_TRUE(file.exec("insert into depth_map(id,width,height,depth,normal) values(7,20000,10000,x'00',x'00');"));
    }
    ASSERT_TRUE(store.begin_import(kWorkingDepth));
    int w = 0, h = 0;
    // The size query still answers, since it reads the columns without loading pixels.
    ASSERT_TRUE(store.query(1, kWorkingDepth, &w, &h, nullptr, nullptr));
    EXPECT_EQ(w, 20000);
    DepthMap huge;
    EXPECT_FALSE(read_depth_map(store, 1, &huge, kWorkingDepth));
    EXPECT_TRUE(huge.pixels.empty());
    EXPECT_FALSE(load_geometric_depth_map(store, 1, kWorkingDepth));
    // Refused over a private connection as well, one opened before the row was inserted.
    EXPECT_FALSE(load_geometric_depth_map(store, 1, kWorkingDepth, three.pick(0)));
    store.end_import(kWorkingDepth);
}

TEST(DepthMapStore, FolderLayoutOpensNoPrivateConnections)
{
    // The third argument picks the folder layout, which has no single database file to open
    // connections on.
    DepthProject dp(3, {1, 2, 3}, 2);
    ASSERT_TRUE(dp.pr.ok);
    DepthReadConnections list;
    EXPECT_FALSE(list.open(dp.ctx(), kFinalDepth, 2));
    EXPECT_EQ(list.size(), 0u);
    DepthStore store(dp.ctx(), &dp.scene);
    EXPECT_FALSE(store.begin_export(kFinalDepth));
    // A default-made store has no context, so its import cannot open.
    EXPECT_FALSE(DepthStore().begin_import(kFinalDepth));
}

}  // namespace
}  // namespace varelto::mvs::test
