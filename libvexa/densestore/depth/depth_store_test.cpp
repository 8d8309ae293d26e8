// Depth maps: every block-small photo at level 2 through a write bracket and
// back (also through a separate keyed connection), the stored-size test,
// failures that keep the previous row, the folder layout and parallel
// readers on private connections.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "core/testing/project_test_util.h"
#include "densestore/testing/densestore_fixture.h"
#include "vexa/store.h"
#include "vexa/densestore.h"

namespace varelto::test {
namespace {

// Drives the depth-map store through its C interface and compares what comes back with generated
// maps. Map builds repeatable arrays from a seed and lends them out as a blob of raw pointers,
// while DepthStore sets up a project with photos and keeps their ids. Rows are written inside a
// begin/end export bracket and read inside an import bracket or on a connection the test opens
// itself. Several tests change the level, the key or the held connection in the context between
// calls, so the order of their steps matters. FolderDepthStore runs on edition 2, where the
// bracket call is refused and a view is written without one.
struct Map {
    int w = 0, h = 0;
    std::vector<float> depth, normal, cost;
    std::vector<uint8_t> valid;
    // The arrays are drawn from one generator in a fixed order, so the same size and seed give the
    // same map again and different seeds give different contents.
    Map(int width, int height, uint32_t seed) : w(width), h(height)
    {
        const size_t n = static_cast<size_t>(w) * h;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.f, 50.f);
        depth.resize(n);
        normal.resize(3 * n);
        cost.resize(n);
        valid.resize(n);
        for (auto &v : depth) v = u(rng);
        // Draws lie between 0 and 50, so 25 becomes 0 and the components spread over about -0.5 to
        // 0.5, which brings negative values into the round trip.
        for (auto &v : normal) v = u(rng) / 50 - 0.5f;
        for (auto &v : cost) v = u(rng);
        // Keeps the low byte of the draw, so the values run over 0 to 255 and a store that reduced
        // them to 0 and 1 would fail the comparison.
        for (auto &v : valid) v = static_cast<uint8_t>(rng());
    }
    // The blob points into this map's vectors, so the map has to outlive it and must not be
    // resized meanwhile. The range 1.5 to 40.25 is fixed, not taken from the data; both numbers
    // are exact as floats and can be compared with EXPECT_EQ.
    vexa_depth_blob_t blob(bool with_optional = true)
    {
        return vexa_depth_blob_t{w,           h,
                                 1.5f,        40.25f,
                                 depth.data(), normal.data(),
                                 with_optional ? cost.data() : nullptr,
                                 with_optional ? valid.data() : nullptr};
    }
};

// The photos of block-small (or three stand-ins of its size) in a project.
class DepthStore : public testing::Test {
protected:
    explicit DepthStore(int edition = 1) : pr(edition, 0)
    {
        if (small_block()) {
            for (const auto &im : small_block()->images) add_photo(im.name, 1000, 750);
        } else {
            for (int i = 0; i < 3; ++i) add_photo("p" + std::to_string(i) + ".jpg", 1000, 750);
        }
    }
    void add_photo(const std::string &name, int w, int h)
    {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/img/%s", name.c_str());
        p.width = w;
        p.height = h;
        ids.push_back(vexa_insert_pht(ctx(), &p));
    }
    vexa_t *ctx() { return pr.ctx.get(); }
    Project pr;
    // Ids in order of insertion; the tests pair ids[i] with maps[i].
    std::vector<int> ids;
};

TEST_F(DepthStore, EveryPhotoAtLevelTwoRoundTrips)
{
    ASSERT_TRUE(pr.ok);
    ctx()->featcfg.level = 2;
    std::vector<Map> maps;
    // 1000 x 750 at level 2 is 1000 >> 2 = 250 by 750 >> 2 = 187, with the half row dropped. Each
    // photo gets its own seed, so swapped rows would show up.
    for (size_t i = 0; i < ids.size(); ++i) maps.emplace_back(250, 187, static_cast<uint32_t>(i + 1));
    ASSERT_EQ(vexa_begin_export_fdepth(ctx()), 1);
    ASSERT_EQ(vexa_begin_export_fdepth(ctx()), 1);  // held: the same bracket
    ASSERT_EQ(vexa_begin_import_fdepth(ctx()), 1);  // reads join the bracket's connection
    vexa_end_import_fdepth(ctx());                   // which stays for the bracket's end
    ASSERT_NE(ctx()->dat_db[VEXA_DAT_FDEPTH], nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
        auto blob = maps[i].blob();
        ASSERT_EQ(vexa_export_fdepth_blob(ctx(), ids[i], &blob), 1);
    }
    vexa_end_export_fdepth(ctx());
    // One end call closes the bracket although begin ran twice: brackets are not counted.
    EXPECT_EQ(ctx()->dat_db[VEXA_DAT_FDEPTH], nullptr);

    ASSERT_EQ(vexa_begin_import_fdepth(ctx()), 1);
    for (size_t i = 0; i < ids.size(); ++i) {
        int w = 0, h = 0;
        float lo = 0, hi = 0;
        // The third argument is 1 for maps written with the fdepth calls and 0 for those written
        // with the depth calls.
        ASSERT_EQ(vexa_query_depth_blob(ctx(), ids[i], 1, &w, &h, &lo, &hi), 1);
        EXPECT_EQ(w, 250);
        EXPECT_EQ(h, 187);
        EXPECT_EQ(lo, 1.5f);
        EXPECT_EQ(hi, 40.25f);
        // Filled from another seed, so a read that reports success without writing the buffers
        // fails the comparisons below.
        Map back(250, 187, 999);
        ASSERT_EQ(vexa_read_depth_blob(ctx(), ids[i], 1, back.depth.data(), back.normal.data(), back.cost.data(),
                                       back.valid.data(), 250, 187),
                  1);
        // Compares bit patterns at four bytes per float, which is stricter than comparing values:
        // 0 and -0 would differ.
        EXPECT_EQ(std::memcmp(back.depth.data(), maps[i].depth.data(), 4 * back.depth.size()), 0);
        EXPECT_EQ(std::memcmp(back.normal.data(), maps[i].normal.data(), 4 * back.normal.size()), 0);
        EXPECT_EQ(back.cost, maps[i].cost);
        EXPECT_EQ(back.valid, maps[i].valid);
        EXPECT_EQ(vexa_fdepth_generated(ctx(), ids[i]), 1);
        EXPECT_EQ(vexa_depth_generated(ctx(), ids[i]), 0);  // the working file holds nothing
    }
    // A dense image of the wrong size is not imported.
    dense_image_t img{};
    img.width = 250;
    img.height = 188;
    EXPECT_EQ(vexa_import_fdepth(ctx(), ids[0], &img), 0);
    vexa_end_import_fdepth(ctx());

    // A separate connection with nothing but the data key reads the same bytes.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(pr.dat_path(VEXA_DAT_FDEPTH).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_key(raw, ctx()->data_key, 128), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "select id,depth,normal,cost,valid from depth_map order by id;", -1, &q, nullptr),
              SQLITE_OK);
    size_t rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        // Turns the row's id back into its index. An unknown id yields ids.size(), which the next
        // check stops before maps is indexed.
        const size_t i = static_cast<size_t>(std::find(ids.begin(), ids.end(), sqlite3_column_int(q, 0)) - ids.begin());
        ASSERT_LT(i, ids.size());
        const Map &m = maps[i];
        // 4 * 250 * 187 = 187000 bytes, so the column holds the bare floats without a header or
        // compression.
        ASSERT_EQ(sqlite3_column_bytes(q, 1), 4 * 250 * 187);
        EXPECT_EQ(std::memcmp(sqlite3_column_blob(q, 1), m.depth.data(), 4 * m.depth.size()), 0);
        EXPECT_EQ(std::memcmp(sqlite3_column_blob(q, 2), m.normal.data(), 4 * m.normal.size()), 0);
        EXPECT_EQ(std::memcmp(sqlite3_column_blob(q, 3), m.cost.data(), 4 * m.cost.size()), 0);
        EXPECT_EQ(std::memcmp(sqlite3_column_blob(q, 4), m.valid.data(), m.valid.size()), 0);
        ++rows;
    }
    sqlite3_finalize(q);
    sqlite3_close(raw);
    // The loop also ends on a read error, so the count proves that one row per photo was really
    // seen.
    EXPECT_EQ(rows, ids.size());

    // Only the size of the photo at the dense level counts as generated.
    Map other(250, 188, 7);
    auto blob = other.blob();
    ASSERT_EQ(vexa_begin_export_fdepth(ctx()), 1);
    ASSERT_EQ(vexa_export_fdepth_blob(ctx(), ids[1], &blob), 1);
    vexa_end_export_fdepth(ctx());
    EXPECT_EQ(vexa_fdepth_generated(ctx(), ids[1]), 0);
    EXPECT_EQ(vexa_fdepth_generated(ctx(), 9999), 0);
}

// Covers what a write refuses, what a read does with absent columns, and how a failed insert
// leaves the row. The maps are 20 x 10 although the photos are 1000 x 750, so writing does not
// depend on the photo's size.
TEST_F(DepthStore, RowRulesAndRefusals)
{
    ASSERT_TRUE(pr.ok);
    const int id = ids[0];
    Map first(20, 10, 1), second(20, 10, 2);
    auto a = first.blob(), b = second.blob(false);
    EXPECT_EQ(vexa_export_depth_blob(ctx(), id, &a), 0);  // no bracket held
    ASSERT_EQ(vexa_begin_export_depth(ctx()), 1);
    ASSERT_EQ(vexa_export_depth_blob(ctx(), id, &a), 1);
    ASSERT_EQ(vexa_export_depth_blob(ctx(), id, &b), 1);  // replaces, without cost and valid
    // Each refusal starts from the valid blob and breaks one field. The reads further down still
    // find the second map, so the refused calls left its row alone.
    vexa_depth_blob_t bad = a;
    bad.width = 0;
    EXPECT_EQ(vexa_export_depth_blob(ctx(), id, &bad), 0);
    bad = a;
    bad.normal = nullptr;
    EXPECT_EQ(vexa_export_depth_blob(ctx(), id, &bad), 0);
    EXPECT_EQ(vexa_export_depth_blob(ctx(), id, nullptr), 0);
    vexa_end_export_depth(ctx());

    sqlite3 *db = vexa_open_depth_read_connection(ctx(), 0);
    ASSERT_NE(db, nullptr);
    Map back(20, 10, 3);
    // Copied before the read, as the reference for buffers that must keep their contents.
    const Map untouched = back;
    ASSERT_EQ(vexa_read_depth_blob_db(ctx(), id, 0, back.depth.data(), back.normal.data(), back.cost.data(),
                                      back.valid.data(), 20, 10, db),
              1);
    EXPECT_EQ(back.depth, second.depth);
    EXPECT_EQ(back.cost, untouched.cost);  // no stored cost: the caller's buffer stays
    EXPECT_EQ(back.valid, untouched.valid);
    // Prefilled with 9, so the zeros expected below must come from the call. The geometric read
    // clears valid when the row has none, unlike the plain read above, which leaves the buffer as
    // it was.
    std::vector<uint8_t> valid(200, 9);
    ASSERT_EQ(vexa_read_geometric_depth_blob_db(ctx(), id, 0, back.depth.data(), valid.data(), 20, 10, db), 1);
    EXPECT_EQ(valid, std::vector<uint8_t>(200, 0));
    EXPECT_EQ(vexa_read_depth_blob_db(ctx(), id, 0, back.depth.data(), back.normal.data(), nullptr, nullptr, 20, 11,
                                      db),
              0);  // another size
    // The buffers hold 200 entries, so the size has to be compared with the stored row before
    // anything is filled in.
    EXPECT_EQ(vexa_read_geometric_depth_blob_db(ctx(), id, 0, back.depth.data(), valid.data(), 20000, 10000, db), 0);
    EXPECT_EQ(vexa_read_depth_blob_db(ctx(), 4242, 0, back.depth.data(), back.normal.data(), nullptr, nullptr, 20, 10,
                                      db),
              0);
    dense_image_t img{};
    img.width = 20;
    img.height = 10;
    std::vector<float> d(200), n(600);
    img.depth = d.data();
    img.normal = n.data();
    // With a connection passed in, the context may be null; with neither of them the call below
    // returns 0.
    ASSERT_EQ(vexa_import_depth_db(nullptr, id, &img, db), 1);
    EXPECT_EQ(d, second.depth);
    EXPECT_EQ(vexa_import_fdepth_db(nullptr, id, &img, nullptr), 0);
    vexa_close_depth_read_connection(db);
    vexa_close_depth_read_connection(nullptr);

    // Outside a bracket a failing insert keeps the view's previous row.
    ASSERT_EQ(vexa_begin_export_depth(ctx()), 1);
    vexa_end_export_depth(ctx());
    {
        auto file = pr.data_file(pr.dat_path(VEXA_DAT_DEPTH), true);
        // Lets a well-formed blob fail inside the database: a map of width 13 passes the argument
        // checks and is then aborted by the trigger.
        ASSERT_TRUE(file.exec("create trigger refuse before insert on depth_map when new.width=13 begin select "
                              "raise(abort,'refused'); end;"));
        // Planted by direct SQL, since the export call refuses a width of 0.
        ASSERT_TRUE(file.exec("insert into depth_map(id,width,height) values(777,0,5);"));
    }
    ASSERT_EQ(vexa_begin_import_depth(ctx()), 1);
    // Sets the import bracket's connection aside and puts a writable one in its slot, so the
    // export finds a connection without a write bracket having been opened.
    sqlite3 *held = ctx()->dat_db[VEXA_DAT_DEPTH];
    ctx()->dat_db[VEXA_DAT_DEPTH] = nullptr;
    SqliteDb rw;
    ASSERT_TRUE(open_data_file(rw, ctx(), pr.dat_path(VEXA_DAT_DEPTH).c_str(), true));
    ctx()->dat_db[VEXA_DAT_DEPTH] = rw.get();
    Map odd(13, 10, 5);
    auto c = odd.blob();
    EXPECT_EQ(vexa_export_depth_blob(ctx(), id, &c), 0);
    int w = 0, h = 0;
    // The width is still 20, from the second map, and not 13. The range pointers may be null,
    // while a null width pointer makes the query return 0 below.
    EXPECT_EQ(vexa_query_depth_blob(ctx(), id, 0, &w, &h, nullptr, nullptr), 1);
    EXPECT_EQ(w, 20);
    EXPECT_EQ(vexa_query_depth_blob(ctx(), 777, 0, &w, &h, nullptr, nullptr), 0);  // width 0
    EXPECT_EQ(vexa_query_depth_blob(ctx(), id, 0, nullptr, &h, nullptr, nullptr), 0);
    // The bracket must get its own connection back before it ends; otherwise the end call would
    // act on the one that rw still holds.
    ctx()->dat_db[VEXA_DAT_DEPTH] = held;
    vexa_end_import_depth(ctx());
}

// The stored-size test uses the level the maps are made at: the dense
// level clamped to 0 .. 5.
TEST_F(DepthStore, GeneratedAtTheClampedLevel)
{
    ASSERT_TRUE(pr.ok);
    // Level -3 is treated as 0 and needs 1000 x 750; levels 7 and 40 are treated as 5 and need
    // 1000 >> 5 = 31 by 750 >> 5 = 23.
    const struct {
        int level, stored_at;
    } cases[] = {{-3, 0}, {0, 0}, {3, 3}, {5, 5}, {7, 5}, {40, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        Map m(1000 >> c.stored_at, 750 >> c.stored_at, 1);
        auto blob = m.blob(false);
        ASSERT_EQ(vexa_begin_export_fdepth(ctx()), 1);
        ASSERT_EQ(vexa_export_fdepth_blob(ctx(), ids[0], &blob), 1);
        vexa_end_export_fdepth(ctx());
        // Set after the write, so the map is stored under the previous round's level and its size
        // comes from the blob alone.
        ctx()->featcfg.level = c.level;
        EXPECT_EQ(vexa_fdepth_generated(ctx(), ids[0]), 1);
    }
}

// Depth files under a key that does not open them: every open fails with a
// line naming the file, and the file stays as it was.
TEST_F(DepthStore, AWrongKeyIsAClearError)
{
    ASSERT_TRUE(pr.ok);
    // At level 0 the expected size is the full 1000 x 750, which the last check of this test
    // relies on.
    ctx()->featcfg.level = 0;
    Map m(1000, 750, 1);
    auto blob = m.blob(false);
    ASSERT_EQ(vexa_begin_export_depth(ctx()), 1);
    ASSERT_EQ(vexa_export_depth_blob(ctx(), ids[0], &blob), 1);
    vexa_end_export_depth(ctx());
    const std::string path = pr.dat_path(VEXA_DAT_DEPTH);
    const auto before = file_bytes(path);
    // Flips one bit of the key; the same operation further down flips it back, after which the map
    // must be found again.
    ctx()->data_key[0] ^= 1;
    testing::internal::CaptureStderr();
    // (Each open under a wrong key costs seconds: one writer, one reader.)
    EXPECT_EQ(vexa_begin_export_depth(ctx()), 0);
    EXPECT_EQ(ctx()->dat_db[VEXA_DAT_DEPTH], nullptr);
    // This query opens the file for reading by itself, which produces the second of the two
    // messages looked for below.
    EXPECT_EQ(vexa_depth_generated(ctx(), ids[0]), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char *op : {"vexa_export_depth: data file ", "vexa_import_depth: data file "})
        EXPECT_NE(err.find(op + path), std::string::npos) << op << "\n" << err;
    ctx()->data_key[0] ^= 1;
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(vexa_depth_generated(ctx(), ids[0]), 1);
}

// Worker threads read on private connections while nothing else writes.
TEST_F(DepthStore, ParallelReadsOnPrivateConnections)
{
    ASSERT_TRUE(pr.ok);
    std::vector<Map> maps;
    ASSERT_EQ(vexa_begin_export_depth(ctx()), 1);
    for (size_t i = 0; i < 8 && i < ids.size(); ++i) {
        maps.emplace_back(64, 48, static_cast<uint32_t>(100 + i));
        auto blob = maps.back().blob();
        ASSERT_EQ(vexa_export_depth_blob(ctx(), ids[i], &blob), 1);
    }
    vexa_end_export_depth(ctx());
    // One counter per thread, so the workers share no variable that they write. Mismatches are
    // counted there and checked on the main thread after the joins.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            sqlite3 *db = vexa_open_depth_read_connection(ctx(), 0);
            for (int round = 0; round < 5; ++round)
                for (size_t i = 0; i < maps.size(); ++i) {
                    int w = 0, h = 0;
                    Map back(64, 48, 0);
                    // The query comes first because its width and height are handed to the read;
                    // if it fails, the read is skipped and the round counts as one failure.
                    if (!vexa_query_depth_blob_db(ctx(), ids[i], 0, &w, &h, nullptr, nullptr, db) ||
                        !vexa_read_depth_blob_db(ctx(), ids[i], 0, back.depth.data(), back.normal.data(), nullptr,
                                                 nullptr, w, h, db) ||
                        back.depth != maps[i].depth)
                        ++failures[static_cast<size_t>(t)];
                }
            vexa_close_depth_read_connection(db);
        });
    // The workers hold references to maps, ids and failures, so they have to finish before the
    // counters are read or the locals go away.
    for (auto &w : workers) w.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

class FolderDepthStore : public DepthStore {
protected:
    FolderDepthStore() : DepthStore(2) {}
};

// Checks that a view is exported and imported without a bracket, and that its file has the full
// set of columns.
TEST_F(FolderDepthStore, OneFilePerViewWithEveryColumn)
{
    ASSERT_TRUE(pr.ok);
    ctx()->featcfg.level = 2;
    EXPECT_EQ(vexa_begin_export_depth(ctx()), 0);
    EXPECT_EQ(vexa_open_depth_read_connection(ctx(), 0), nullptr);
    // Used as a prefix: the id and the extension are appended directly, with no separator added
    // here.
    const std::string folder = pr.dat_path(VEXA_DAT_DEPTH);
    // A missing map is not generated, and asking creates no file.
    EXPECT_EQ(vexa_depth_generated(ctx(), ids[0]), 0);
    EXPECT_FALSE(std::filesystem::exists(folder + std::to_string(ids[0]) + ".qvb"));

    pht_t *p = vexa_get_pht(ctx(), ids[0]);
    p->width = 4000;
    p->height = 2000;  // 1000 x 500 at level 2
    Map m(1000, 500, 3);
    dense_image_t img{};
    img.width = m.w;
    img.height = m.h;
    img.depth = m.depth.data();
    img.normal = m.normal.data();
    ASSERT_EQ(vexa_export_depth(ctx(), 17, &img), 1);
    EXPECT_TRUE(std::filesystem::exists(folder + "17.qvb"));
    auto file = pr.data_file(folder + "17.qvb");
    // The image carries just depth and normal, yet the table must have the four other columns as
    // well.
    SqliteStmt cols(file.get(), "select count(*) from pragma_table_info('depth_map') where name in "
                                "('cost','valid','min_depth','max_depth');");
    ASSERT_TRUE(cols.next());
    EXPECT_EQ(cols.column_int(0), 4);

    ASSERT_EQ(vexa_export_depth(ctx(), ids[0], &img), 1);
    EXPECT_EQ(vexa_depth_generated(ctx(), ids[0]), 1);
    std::vector<float> d(m.depth.size()), n(m.normal.size());
    // Copies the size, then points at fresh arrays. Without that the import would write into m and
    // the comparison would be of m with itself.
    dense_image_t back = img;
    back.depth = d.data();
    back.normal = n.data();
    ASSERT_EQ(vexa_import_depth(ctx(), ids[0], &back), 1);
    EXPECT_EQ(d, m.depth);
    EXPECT_EQ(n, m.normal);
}

}  // namespace
}  // namespace varelto::test
