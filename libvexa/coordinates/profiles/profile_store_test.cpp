// The profile store: ids, replacement, round trips through a keyed geometry
// file, failures that leave the file as it was, and the profile statistics.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/sqlite_db.h"
#include "test_support.h"
#include "vexa/coordinates.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteStmt;
using varelto::test::ScratchDir;
using vexa_profile::Product;
using ProfileSample = vexa_profile::Sample;
using vexa_profile::Statistics;

// A data key with zero bytes inside, as generated keys have.
struct Key {
    // The store's calls take a bare pointer with no length and read 128 bytes from it, so this
    // array must stay exactly that long.
    char bytes[128];
    explicit Key(char seed)
    {
        // Every seventh byte is zero, starting with byte 0, so anything that measured the key as a
        // C string would see an empty one. Keys of two seeds differ in all the other bytes.
        for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(i % 7 == 0 ? 0 : seed + i);
    }
};

// The id stays 0, which makes Save pick a new one. The other fields get values that stand apart,
// so a swapped or dropped column shows up in expect_same.
Product make_product(const std::string &name, int nsamples)
{
    Product p;
    p.name = name;
    p.sources = 3;
    p.interval = 0.5;
    p.width = 2.5;
    p.offset = -1.25;
    p.visible = false;
    p.stamp = "dsm:42";
    p.vertices = {{0, 0, 10}, {3, 4, 11}, {3, 10, 12.5}};
    // Sources alternate 1, 2, 1, 2 and every third sample is invalid, beginning with i = 0. Steps
    // such as 0.1 * i have no exact binary form, so the exact comparison later shows that doubles
    // come back unrounded.
    for (int i = 0; i < nsamples; ++i)
        p.samples.push_back({0.5 * i, 1.0 + i, 2.0 - i, 100.0 + 0.25 * i, 0.1 * i, 1 + i % 2, i % 3 != 0});
    return p;
}

// Compares exactly, without a tolerance, since storing must not alter a value. The size checks are
// ASSERTs because the loops index both lists; they leave only this helper, and the calling test
// runs on.
void expect_same(const Product &a, const Product &b)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.sources, b.sources);
    EXPECT_EQ(a.interval, b.interval);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.visible, b.visible);
    EXPECT_EQ(a.stamp, b.stamp);
    ASSERT_EQ(a.vertices.size(), b.vertices.size());
    for (size_t i = 0; i < a.vertices.size(); ++i) {
        EXPECT_EQ(a.vertices[i].x, b.vertices[i].x);
        EXPECT_EQ(a.vertices[i].y, b.vertices[i].y);
        EXPECT_EQ(a.vertices[i].z, b.vertices[i].z);
    }
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const ProfileSample &s = a.samples[i], &t = b.samples[i];
        EXPECT_EQ(s.station, t.station);
        EXPECT_EQ(s.x, t.x);
        EXPECT_EQ(s.y, t.y);
        EXPECT_EQ(s.z, t.z);
        EXPECT_EQ(s.lateral, t.lateral);
        EXPECT_EQ(s.source, t.source);
        EXPECT_EQ(s.valid, t.valid);
    }
}

// Raw content of the file, taken before and after a failing call to show that not one byte
// changed. A file that cannot be opened gives an empty string.
std::string profile_file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens the file keyed, as the engine's own writers of the file would.
SqliteDb keyed(const std::string &path, const Key &key)
{
    // Creates the file when it is missing, which lets a test build a database without profile
    // tables. The checks are EXPECTs because ASSERT cannot be used in a function that returns a
    // value.
    SqliteDb db;
    EXPECT_TRUE(db.open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    EXPECT_TRUE(db.key(key.bytes, 128));
    return db;
}

// Counts through a connection of its own, so it sees what was committed to the file. No row gives
// -1, which no real count equals, so a failed query is not taken for an empty table. The table
// name is pasted into the SQL and must be a plain literal.
int count_rows(const std::string &path, const Key &key, const char *table)
{
    SqliteDb db = keyed(path, key);
    SqliteStmt q(db.get(), std::string("select count(*) from ") + table);
    return q.next() ? q.column_int(0) : -1;
}

class ProfileStore : public ::testing::Test {
protected:
    // Must be declared before path, which is initialised from it.
    ScratchDir dir;
    const std::string path = dir.file("geo.qvb");
    const Key key{'k'};
    // Written by failing calls only: a call that succeeds leaves the earlier text in place, so a
    // message means something only right after a failure.
    std::string error;

    // Takes the product by reference because Save writes the chosen id into it; a later save of
    // the same object then replaces the stored product instead of adding one.
    int save(Product &p)
    {
        EXPECT_TRUE(vexa_profile::Save(path, key.bytes, p, error)) << error;
        return p.id;
    }
    std::vector<Product> load()
    {
        std::vector<Product> out;
        EXPECT_TRUE(vexa_profile::Load(path, key.bytes, out, error)) << error;
        return out;
    }
};

// A new id is the highest stored one plus 1, and nothing remembers removed ids. With 1 and 2
// stored, removing 2 makes the next id 2 again.
TEST_F(ProfileStore, IdsAreGivenOnceAndTheHighestIsReusedAfterRemove)
{
    Product a = make_product("a", 5), b = make_product("b", 0), c = make_product("c", 2);
    EXPECT_EQ(save(a), 1);
    EXPECT_EQ(save(b), 2);
    // Saving again under the same id replaces its rows completely.
    a.name = "a2";
    // Shrinks from 5 samples to 2 and, below, from 3 vertices to 2. Rows left over from the first
    // save would raise the counts checked next.
    a.samples.resize(2);
    a.vertices.pop_back();
    EXPECT_EQ(save(a), 1);
    EXPECT_EQ(count_rows(path, key, "profile_product"), 2);
    EXPECT_EQ(count_rows(path, key, "profile_vertex"), 2 + 3);
    EXPECT_EQ(count_rows(path, key, "profile_sample"), 2 + 0);

    ASSERT_TRUE(vexa_profile::Remove(path, key.bytes, 2, error)) << error;
    EXPECT_EQ(save(c), 2);
    // Deleting no rows is still a completed statement, so removing an unknown id succeeds.
    ASSERT_TRUE(vexa_profile::Remove(path, key.bytes, 99, error)) << "an unknown id: " << error;

    // Load orders by id, so index 0 is a with id 1 and index 1 is c with id 2.
    const std::vector<Product> all = load();
    ASSERT_EQ(all.size(), 2u);
    expect_same(all[0], a);
    expect_same(all[1], c);

    // A product without samples loads with an empty sequence.
    ASSERT_TRUE(vexa_profile::Remove(path, key.bytes, 2, error)) << error;
    // The object still carries id 2 from its first save; 0 makes it a new product again.
    b.id = 0;
    save(b);
    const std::vector<Product> again = load();
    ASSERT_EQ(again.size(), 2u);
    expect_same(again[1], b);
    EXPECT_TRUE(again[1].samples.empty());
}

TEST_F(ProfileStore, NullTextsLoadEmptyAndFilesWithoutProfilesLoadNothing)
{
    // Starts with three entries, so an empty result proves that Load replaced the list and did not
    // merely leave it alone.
    std::vector<Product> out(3);
    // No file: nothing, and no file is left behind.
    ASSERT_TRUE(vexa_profile::Load(path, key.bytes, out, error)) << error;
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        SqliteDb db = keyed(path, key);
        // The file is now a real database, but load finds no profile_product in sqlite_master and
        // returns before it prepares a query on a table that does not exist.
        ASSERT_TRUE(db.exec("create table wpoint(id integer primary key);"));
    }
    out.resize(2);
    ASSERT_TRUE(vexa_profile::Load(path, key.bytes, out, error)) << error;
    EXPECT_TRUE(out.empty()) << "a geometry file without profile tables";

    Product p = make_product("named", 1);
    save(p);
    {
        SqliteDb db = keyed(path, key);
        ASSERT_TRUE(db.exec("update profile_product set name=null, stamp=null;"));
    }
    const std::vector<Product> all = load();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "");
    EXPECT_EQ(all[0].stamp, "");
    EXPECT_EQ(all[0].width, 2.5);
}

TEST_F(ProfileStore, LockedFileAndWrongKeyFailWithSqliteMessageAndChangeNothing)
{
    Product p = make_product("kept", 4);
    save(p);
    const std::vector<Product> before = load();
    const std::string bytes = profile_file_bytes(path);

    {
        // Another connection holds the write lock for longer than the wait.
        SqliteDb other = keyed(path, key);
        // IMMEDIATE takes the write lock at once, without waiting for a first write, so the
        // store's own immediate transaction cannot begin.
        ASSERT_TRUE(other.exec("BEGIN IMMEDIATE;"));
        Product q = make_product("blocked", 2);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(vexa_profile::Save(path, key.bytes, q, error));
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The store waits 3000 ms for a lock; the bound lies slightly below that to allow for
        // timer granularity. The Remove below waits as long again, so this test takes about six
        // seconds.
        EXPECT_GE(waited, 2.9);
        EXPECT_EQ(error, "database is locked");
        EXPECT_EQ(q.id, 0) << "the id is written back only on success";
        EXPECT_FALSE(vexa_profile::Remove(path, key.bytes, 1, error));
        EXPECT_EQ(error, "database is locked");
        ASSERT_TRUE(other.exec("ROLLBACK;"));
    }
    EXPECT_EQ(profile_file_bytes(path), bytes);

    const Key wrong('w');
    Product q = make_product("wrong key", 1);
    EXPECT_FALSE(vexa_profile::Save(path, wrong.bytes, q, error));
    EXPECT_EQ(error, "cannot decrypt (wrong key, or not a database)");
    EXPECT_FALSE(vexa_profile::Remove(path, wrong.bytes, 1, error));
    EXPECT_EQ(error, "cannot decrypt (wrong key, or not a database)");
    // Load fills a list of its own and moves it to the caller only on success; the named entry
    // makes that visible.
    std::vector<Product> out(1);
    out[0].name = "previous";
    EXPECT_FALSE(vexa_profile::Load(path, wrong.bytes, out, error));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "previous") << "a failed load keeps what the caller had";
    EXPECT_EQ(profile_file_bytes(path), bytes);

    const std::vector<Product> after = load();
    ASSERT_EQ(after.size(), before.size());
    expect_same(after[0], before[0]);

    EXPECT_FALSE(vexa_profile::Save("", key.bytes, q, error));
    EXPECT_EQ(error, "Cannot open geometry database");
    // SQLite creates a missing file but not a missing directory.
    EXPECT_FALSE(vexa_profile::Save(dir.file("missing/geo.qvb"), key.bytes, q, error));
    EXPECT_EQ(error, "cannot open: unable to open database file");

    // A damaged first page fails with a reason and is left alone; a file of 0 bytes (created by a
    // save stopped before its first page) holds no profiles and takes a
    // first one.
    {
        // Opening with both in and out keeps the content, where out alone would truncate the file.
        // The write replaces bytes 100 to 299 and leaves the size as it was.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f << std::string(200, '\x5a');
    }
    const std::string damaged = profile_file_bytes(path);
    EXPECT_FALSE(vexa_profile::Load(path, key.bytes, out, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(vexa_profile::Save(path, key.bytes, q, error));
    EXPECT_EQ(profile_file_bytes(path), damaged);
    std::filesystem::resize_file(path, 0);
    ASSERT_TRUE(vexa_profile::Load(path, key.bytes, out, error)) << error;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "a reader writes nothing";
    ASSERT_TRUE(vexa_profile::Save(path, key.bytes, q, error)) << error;
    // The failed saves above left q.id at 0, and with no rows the highest id counts as 0, so the
    // first id is 1.
    EXPECT_EQ(q.id, 1);
}

// A stored id that is not a profile id is damage: it is never read as
// another id, and a new product's save never takes over its rows.
TEST_F(ProfileStore, IdsOutOfRangeAreDamageAndChangeNothing)
{
    // The first value is 2^40 + 1, whose low 32 bits are 1: cut to 32 bits it would pass for a
    // valid id. The second is 2^31, one past the largest id. The last two lie below 1, and 0 would
    // also read as a product not yet saved.
    for (const char *id : {"1099511627777", "2147483648", "0", "-3"}) {
        SCOPED_TRACE(id);
        // Each round starts without a file; in the first round there is nothing to remove, which
        // is no error.
        std::filesystem::remove(path);
        Product stored = make_product("stored", 3);
        save(stored);
        {
            SqliteDb db = keyed(path, key);
            // All three tables get the same id, so the rows still belong together and only the
            // range of the id is wrong.
            const std::string sql = std::string("update profile_product set id=") + id +
                                    "; update profile_vertex set profile=" + id + "; update profile_sample set profile=" +
                                    id + ";";
            ASSERT_TRUE(db.exec(sql.c_str()));
        }
        const std::string bytes = profile_file_bytes(path);
        std::vector<Product> out(1);
        EXPECT_FALSE(vexa_profile::Load(path, key.bytes, out, error));
        EXPECT_NE(error.find("damaged: profile id"), std::string::npos) << error;
        EXPECT_EQ(out.size(), 1u);
        Product fresh = make_product("fresh", 2);
        // The id check runs before a new id is chosen and before any row is deleted, so the
        // refused save has nothing to undo.
        EXPECT_FALSE(vexa_profile::Save(path, key.bytes, fresh, error));
        EXPECT_NE(error.find("damaged: profile id"), std::string::npos) << error;
        EXPECT_EQ(fresh.id, 0);
        EXPECT_EQ(profile_file_bytes(path), bytes);
    }
}

// Save checks the vertices before its first SQL statement. SQLite stores a NaN as NULL, so without
// the check it would not come back as the value given.
TEST_F(ProfileStore, NonFiniteVerticesAreRefused)
{
    Product kept = make_product("kept", 2);
    save(kept);
    const std::string bytes = profile_file_bytes(path);
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        Product p = make_product("bad", 2);
        // Index 1 is reported as vertex 2, since the message counts from one.
        p.vertices[1].y = bad;
        EXPECT_FALSE(vexa_profile::Save(path, key.bytes, p, error)) << bad;
        EXPECT_EQ(error, "vertex 2 of the profile is not a finite number");
        EXPECT_EQ(p.id, 0);
        // This product is already stored, so the unchanged bytes also show that a refused
        // replacement keeps the old rows.
        kept.vertices[0].z = bad;
        EXPECT_FALSE(vexa_profile::Save(path, key.bytes, kept, error)) << bad;
        kept.vertices[0].z = 10;
    }
    EXPECT_EQ(profile_file_bytes(path), bytes);
}

TEST(ProfileSummary, StatisticsFollowTheSamplesOfOneSource)
{
    // A line of length 5 + 6 = 11.
    Product p;
    p.vertices = {{0, 0, 0}, {3, 4, 0}, {3, 10, 0}};
    // Sets only the four fields Summarize reads; position and lateral play no part in the
    // statistics.
    auto sample = [](double station, double z, int source, bool valid) {
        ProfileSample s;
        s.station = station;
        s.z = z;
        s.source = source;
        s.valid = valid;
        return s;
    };
    // The two sources are interleaved on purpose: samples of the other source are skipped and do
    // not break a step. Source 1 has stations 0, 3, 5, 6, 9 and source 2 has 0, 4, 8.
    p.samples = {sample(0, 10, 1, true),  sample(0, 50, 2, true),  sample(3, 14, 1, true),
                 sample(5, 99, 1, false), sample(6, 12, 1, true),  sample(9, 8, 1, true),
                 sample(4, 40, 2, false), sample(8, 44, 2, true)};

    struct Case {
        const char *what;
        int source;
        Statistics expect;
    };
    // Source 1: valid steps 0->3 (5 along (3, 4)) and 6->9 (5 along (3, -4));
    // 3->5 and 5->6 touch the invalid sample.
    const Case cases[] = {
        {"source 1", 1, {11, 10, 6.0 / 11, 8, 14, -2, true, true}},
        {"source 2: first valid, last valid, no valid step", 2, {11, 0, 0, 44, 50, -6, true, true}},
        {"a source no sample has", 3, {11, 0, 0, 0, 0, 0, false, false}},
    };
    for (const Case &k : cases) {
        const Statistics s = vexa_profile::Summarize(p, k.source);
        EXPECT_DOUBLE_EQ(s.length, k.expect.length) << k.what;
        EXPECT_DOUBLE_EQ(s.surface_length, k.expect.surface_length) << k.what;
        EXPECT_DOUBLE_EQ(s.coverage, k.expect.coverage) << k.what;
        EXPECT_EQ(s.zmin, k.expect.zmin) << k.what;
        EXPECT_EQ(s.zmax, k.expect.zmax) << k.what;
        EXPECT_EQ(s.dz, k.expect.dz) << k.what;
        EXPECT_EQ(s.has_range, k.expect.has_range) << k.what;
        EXPECT_EQ(s.has_ends, k.expect.has_ends) << k.what;
    }

    // The first considered sample invalid: no ends, the range from the rest.
    Product q = p;
    // Leaves 14, 12 and 8 as valid heights, and 6->9 as the only step with two valid ends, hence
    // the surface length of 5.
    q.samples[0].valid = false;
    const Statistics s = vexa_profile::Summarize(q, 1);
    EXPECT_FALSE(s.has_ends);
    EXPECT_EQ(s.dz, 0);
    EXPECT_EQ(s.zmin, 8);
    EXPECT_DOUBLE_EQ(s.surface_length, 5);

    // A line of one vertex: length and coverage 0.
    q.vertices.resize(1);
    // The samples still cover 3, but with a length of 0 the coverage is set to 0 instead of
    // dividing by it.
    const Statistics one = vexa_profile::Summarize(q, 1);
    EXPECT_EQ(one.length, 0);
    EXPECT_EQ(one.coverage, 0);
}

}  // namespace
