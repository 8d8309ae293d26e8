/*
 * Checks the packed-object calls of vexa/store.h against keyed database files in scratch
 * directories. An object goes through begin, which hands out a generation number, then chunk
 * writes under that generation, then finish, which makes it visible to the info and single-object
 * calls. The write_object helper runs this sequence in one transaction, and read_stream copies the
 * joined chunks into a vector. Other tests leave that order or alter stored rows, and check which
 * calls refuse and what their output arguments hold afterwards. Buffers handed out by the readers
 * belong to the caller, who releases them with std::free.
 */
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite_db.h"
#include "test_support.h"
#include "vexa/store.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteStmt;
using varelto::SqliteTransaction;

constexpr int kItemBytes = 151;  // one feature record
constexpr int kChunkItems = 65536;
constexpr int kStream = 7;

// Builds a repeatable key. The salt is added to each byte modulo 256, so keys of two different
// salts differ in all 128 positions.
std::array<char, 128> data_key(char salt)
{
    std::array<char, 128> key{};
    for (int i = 0; i < 128; ++i) key[i] = static_cast<char>(i * 13 + salt);
    return key;
}

// Uses EXPECT because the ASSERT macros need a function returning void; after a failure the caller
// still gets the database object. Setting the key is expected to succeed even when it is the wrong
// one for the file: the mismatch shows only when something is read, as the end of
// LargeObjectRoundTripsThroughKeyedFile checks.
SqliteDb open_keyed(const std::string &path, const std::array<char, 128> &key)
{
    SqliteDb db;
    EXPECT_TRUE(db.open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) << db.error();
    EXPECT_TRUE(db.key(key.data(), 128));
    return db;
}

// The same seed gives the same bytes in each run, so a failure can be repeated.
std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = static_cast<unsigned char>(gen());
    return v;
}

// Writes one object the way the engine's writers do: in a transaction of its
// own, stream `kStream` cut into chunks of `chunk_items` items.
int64_t write_object(sqlite3 *db, const char *domain, int key0, const std::vector<unsigned char> &items,
                     int chunk_items = kChunkItems, int format = 3)
{
    // The division drops an incomplete trailing item, so callers pass a whole multiple of
    // kItemBytes.
    const int64_t n = static_cast<int64_t>(items.size()) / kItemBytes;
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    int64_t gen = 0;
    if (!tx.ok() || !vexa_packed_begin_object(db, domain, key0, 0, 0, 0, format, n, &gen)) return 0;
    int chunk = 0;
    // The last chunk takes what is left. With 300 items and chunk_items 200 this writes chunk 0
    // (begin 0, count 200) and chunk 1 (begin 200, count 100). With no items the loop does not
    // run, and the object has no chunks.
    for (int64_t begin = 0; begin < n; begin += chunk_items, ++chunk) {
        const int count = static_cast<int>(std::min<int64_t>(chunk_items, n - begin));
        if (!vexa_packed_write_chunk(db, domain, key0, 0, 0, 0, gen, kStream, chunk, begin, count,
                                     items.data() + begin * kItemBytes, count * kItemBytes))
            return 0;
    }
    // 0 can stand for failure because generations start at 1. Finish comes before the commit, so
    // the chunks and the finished mark are committed together.
    if (!vexa_packed_finish_object(db, domain, key0, 0, 0, 0, gen) || !tx.commit()) return 0;
    return gen;
}

// The stream read back, or an empty vector with `ok` false.
std::vector<unsigned char> read_stream(sqlite3 *db, const char *domain, int key0, int64_t gen, bool &ok,
                                       int64_t *items = nullptr)
{
    // Starts from values that no successful or cleared call leaves behind, so the checks below can
    // tell an output that was reset from one that was never touched. The pointer is a marker and
    // must not be dereferenced or freed.
    void *data = reinterpret_cast<void *>(0x1);
    int64_t bytes = -1, count = -1;
    ok = vexa_packed_read_stream(db, domain, key0, 0, 0, 0, gen, kStream, &data, &bytes, &count) == 1;
    if (!ok) {
        // Outs are cleared on failure.
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(count, 0);
        return {};
    }
    // Copies the bytes so that the library's buffer can be released here and callers have nothing
    // to free.
    std::vector<unsigned char> out(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + bytes);
    std::free(data);
    if (items) *items = count;
    return out;
}

// Returns the first column of the first row. -1 means that the query gave no row, which keeps a
// failed query apart from a count of 0.
int64_t count_rows(sqlite3 *db, const char *sql)
{
    SqliteStmt q(db, sql);
    return q.next() ? q.column_int64(0) : -1;
}

TEST(PackedStore, Checksum)
{
    struct Case {
        const char *text;
        uint64_t expected;
    } cases[] = {
        {"", 0x14650FB0739D0383ull},
        {"abc", 0xE16801510DB89EFDull},
    };
    for (const auto &c : cases) EXPECT_EQ(vexa_packed_checksum(c.text, std::strlen(c.text)), c.expected) << c.text;
    // Bytes count as unsigned values.
    const unsigned char high[] = {0xFF};
    // Works the single step out by hand: start value, xor with the byte, then multiply modulo
    // 2^64. A signed char would widen 0xFF to 64 one bits and flip the upper 56 bits as well,
    // giving another result.
    EXPECT_EQ(vexa_packed_checksum(high, 1), (0x14650FB0739D0383ull ^ 0xFFu) * 0x100000001B3ull);
}

// A feature-sized object of 65,537 items in two chunks of a keyed file,
// written, closed, reopened and read back.
TEST(PackedStore, LargeObjectRoundTripsThroughKeyedFile)
{
    // Declared before the databases in this test, so it is destroyed after them.
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("feat.qvb");
    const auto key = data_key(5);
    const auto items = random_bytes(size_t{65537} * kItemBytes, 1);
    {
        // The inner scope ends this connection before the file is opened again, so the checks
        // below read what reached the file and not the state of the writing connection.
        SqliteDb db = open_keyed(path, key);
        ASSERT_EQ(write_object(db.get(), "feature", 42, items), 1);
    }
    SqliteDb db = open_keyed(path, key);
    int format = 0;
    int64_t gen = 0, n = 0;
    ASSERT_EQ(vexa_packed_object_info(db.get(), "feature", 42, 0, 0, 0, &format, &gen, &n), 1);
    EXPECT_EQ(format, 3);
    EXPECT_EQ(gen, 1);
    EXPECT_EQ(n, 65537);
    // 65,537 items at 65,536 per chunk leave one item for a second row.
    EXPECT_EQ(count_rows(db.get(), "select count(*) from packed_chunk;"), 2);

    bool ok = false;
    int64_t read_items = 0;
    const auto back = read_stream(db.get(), "feature", 42, gen, ok, &read_items);
    ASSERT_TRUE(ok);
    EXPECT_EQ(read_items, 65537);
    EXPECT_TRUE(back == items);

    // The second chunk alone.
    void *data = nullptr;
    int raw = 0, count = 0;
    int64_t begin = 0;
    // Chunk index 1 holds the last item alone: it begins at item 65,536 and has 151 bytes.
    ASSERT_EQ(vexa_packed_read_chunk(db.get(), "feature", 42, 0, 0, 0, gen, kStream, 1, &data, &raw, &begin, &count), 1);
    EXPECT_EQ(raw, kItemBytes);
    EXPECT_EQ(begin, 65536);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::memcmp(data, items.data() + size_t{65536} * kItemBytes, kItemBytes), 0);
    std::free(data);

    // Two chunks: the single-chunk reader must not pass chunk 0 off as the object.
    format = -1;
    // Marker values again: the refused call has to reset all four outputs, the format included.
    // The info call behaves differently and leaves its outputs alone on failure, see
    // GenerationRules.
    data = reinterpret_cast<void *>(0x1);
    int64_t bytes = -1;
    n = -1;
    EXPECT_EQ(vexa_packed_read_single_object(db.get(), "feature", 42, 0, 0, 0, kStream, &format, &data, &bytes, &n), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(format, 0);

    // Another key cannot read the object at all.
    SqliteDb other = open_keyed(path, data_key(6));
    // Opening with the other key raises no error in open_keyed; the object is simply not found.
    EXPECT_EQ(vexa_packed_object_info(other.get(), "feature", 42, 0, 0, 0, nullptr, nullptr, nullptr), 0);
}

TEST(PackedStore, SingleChunkObject)
{
    varelto::test::ScratchDir db_dir;
    SqliteDb db = open_keyed(db_dir.file("data.qvb"), data_key(1));
    // 100 items are far below the default chunk size, so write_object stores them as one chunk of
    // 15,100 bytes.
    const auto items = random_bytes(size_t{100} * kItemBytes, 2);
    ASSERT_EQ(write_object(db.get(), "match", 7, items), 1);
    int format = 0;
    void *data = nullptr;
    int64_t bytes = 0, n = 0;
    ASSERT_EQ(vexa_packed_read_single_object(db.get(), "match", 7, 0, 0, 0, kStream, &format, &data, &bytes, &n), 1);
    EXPECT_EQ(format, 3);
    EXPECT_EQ(n, 100);
    // An ASSERT, because the memcmp below reads items.size() bytes from the buffer and must not
    // run on a shorter one.
    ASSERT_EQ(bytes, static_cast<int64_t>(items.size()));
    EXPECT_EQ(std::memcmp(data, items.data(), items.size()), 0);
    std::free(data);
    // The format version is optional; another stream has no chunk 0.
    ASSERT_EQ(vexa_packed_read_single_object(db.get(), "match", 7, 0, 0, 0, kStream, nullptr, &data, &bytes, &n), 1);
    std::free(data);
    // The object exists and is finished, but its chunk was written under stream 7, so asking for
    // stream 8 fails. The call before has already had its buffer freed, and this one hands out
    // nothing to free.
    EXPECT_EQ(vexa_packed_read_single_object(db.get(), "match", 7, 0, 0, 0, 8, nullptr, &data, &bytes, &n), 0);
}

// Chunks changed inside the file (through the cipher-enabled SQLite with the
// right key) must make every reader fail, never hand out altered data.
TEST(PackedStore, TamperedChunkFailsToRead)
{
    // Each case damages one row of object 1. The objects have 300 items cut at 200, so chunk 0
    // holds 30,200 bytes and chunk 1 holds 15,100; "length says less" thus claims 15,099. The
    // value 3,000,000,000 does not fit the int in which the chunk reader returns its size (at most
    // 2,147,483,647).
    struct Case {
        const char *what;
        int chunk;
        const char *sql;  // nullptr: flip one byte of the chunk's data
    } cases[] = {
        {"flipped byte in chunk 0", 0, nullptr},
        {"flipped byte in chunk 1", 1, nullptr},
        {"checksum changed", 0, "update packed_chunk set checksum=checksum+1 where key0=1 and chunk_index=0;"},
        {"length says less", 1, "update packed_chunk set raw_bytes=raw_bytes-1 where key0=1 and chunk_index=1;"},
        {"negative length", 0, "update packed_chunk set raw_bytes=-1 where key0=1 and chunk_index=0;"},
        {"length beyond the cap", 0, "update packed_chunk set raw_bytes=3000000000 where key0=1 and chunk_index=0;"},
        {"blob shortened", 0,
         "update packed_chunk set data=substr(data,1,length(data)-1) where key0=1 and chunk_index=0;"},
    };
    const auto key = data_key(9);
    const auto items = random_bytes(size_t{300} * kItemBytes, 3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so damage from one case cannot carry over to the next.
        varelto::test::ScratchDir dir;
        const std::string path = dir.file("mat.qvb");
        {
            // Written and closed before the damage is done, so that the change is made to stored
            // rows through a second connection.
            SqliteDb db = open_keyed(path, key);
            ASSERT_EQ(write_object(db.get(), "match", 1, items, 200), 1);
            // A neighbour object that must stay readable.
            ASSERT_EQ(write_object(db.get(), "match", 2, items, 200), 1);
        }
        {
            SqliteDb db = open_keyed(path, key);
            if (c.sql != nullptr) {
                ASSERT_TRUE(db.exec(c.sql)) << db.error();
            } else {
                // The blob is copied out because the memory behind a column is valid only while
                // its statement stays on that row. The inner scope also ends the select before the
                // update of the same row starts.
                std::vector<unsigned char> blob;
                {
                    SqliteStmt q(db.get(), "select data from packed_chunk where key0=1 and chunk_index=?;");
                    q.bind_int(1, c.chunk);
                    ASSERT_TRUE(q.next());
                    blob.assign(q.column_blob(0).begin(), q.column_blob(0).end());
                }
                // Flips one bit in the middle of the blob. Its length stays as it was, so a check
                // of sizes alone would not notice the change.
                blob[blob.size() / 2] ^= 0x10;
                SqliteStmt upd(db.get(), "update packed_chunk set data=? where key0=1 and chunk_index=?;");
                upd.bind_blob(1, blob.data(), static_cast<int64_t>(blob.size()));
                upd.bind_int(2, c.chunk);
                ASSERT_TRUE(upd.run());
                // Proves that the update hit exactly one row; otherwise the read below would be
                // testing an undamaged chunk.
                ASSERT_EQ(varelto::sql_changes(db.get()), 1);
            }
        }
        // A third connection does the reading, so the damaged row comes from the file.
        SqliteDb db = open_keyed(path, key);
        // One bad chunk fails the whole stream, also when it is chunk 1 and chunk 0 before it is
        // intact.
        bool ok = true;
        read_stream(db.get(), "match", 1, 1, ok);
        EXPECT_FALSE(ok);
        void *data = reinterpret_cast<void *>(0x1);
        int raw = -1, count = -1;
        int64_t begin = -1;
        // Reads the damaged chunk directly by its index. The failure has to clear all four
        // outputs, so neither altered bytes nor a doubtful length reach the caller.
        EXPECT_EQ(vexa_packed_read_chunk(db.get(), "match", 1, 0, 0, 0, 1, kStream, c.chunk, &data, &raw, &begin, &count), 0);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(raw, 0);
        EXPECT_EQ(begin, 0);
        EXPECT_EQ(count, 0);
        // Object 2 has the same content and the same chunk indexes and differs only in key0, so
        // this shows that the damage stays confined to one object.
        const auto other = read_stream(db.get(), "match", 2, 1, ok);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(other == items);
    }
}

TEST(PackedStore, GenerationRules)
{
    varelto::test::ScratchDir db_dir;
    SqliteDb db = open_keyed(db_dir.file("data.qvb"), data_key(2));
    sqlite3 *h = db.get();
    // The two payloads differ in length, so the byte count of the last read in this test tells
    // which generation it came from: 3 for the first, 2 for the second.
    const unsigned char a[] = {1, 2, 3};
    const unsigned char b[] = {4, 5};
    int64_t gen = 0;

    // A new object starts at 1; beginning again gives 2 though 1 never finished.
    ASSERT_EQ(vexa_packed_begin_object(h, "tin", 1, 2, 3, 4, 1, 1, &gen), 1);
    EXPECT_EQ(gen, 1);
    ASSERT_EQ(vexa_packed_write_chunk(h, "tin", 1, 2, 3, 4, 1, 0, 0, 0, 1, a, 3), 1);
    EXPECT_EQ(vexa_packed_object_info(h, "tin", 1, 2, 3, 4, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(vexa_packed_begin_object(h, "tin", 1, 2, 3, 4, 1, 1, &gen), 1);
    EXPECT_EQ(gen, 2);
    ASSERT_EQ(vexa_packed_write_chunk(h, "tin", 1, 2, 3, 4, 2, 0, 0, 0, 1, b, 2), 1);
    // Another object (differs only in the last key) with chunks of generation 1.
    ASSERT_EQ(vexa_packed_begin_object(h, "tin", 1, 2, 3, 5, 1, 1, &gen), 1);
    // gen now holds the 1 of this second object, which is why the calls for the first object below
    // pass their generations as literals.
    ASSERT_EQ(vexa_packed_write_chunk(h, "tin", 1, 2, 3, 5, 1, 0, 0, 0, 1, a, 3), 1);

    // Finishing a generation that is not the stored one fails and deletes nothing.
    EXPECT_EQ(vexa_packed_finish_object(h, "tin", 1, 2, 3, 4, 1), 0);
    // Generation 1 is an older one that still has a chunk; generation 3 was never begun. The
    // stored one is 2, so both are refused.
    EXPECT_EQ(vexa_packed_finish_object(h, "tin", 1, 2, 3, 4, 3), 0);
    // The three rows are generations 1 and 2 of the first object and generation 1 of the second.
    EXPECT_EQ(count_rows(h, "select count(*) from packed_chunk;"), 3);
    EXPECT_EQ(vexa_packed_object_info(h, "tin", 1, 2, 3, 4, nullptr, nullptr, nullptr), 0);

    // A good finish removes that object's other generations only.
    ASSERT_EQ(vexa_packed_finish_object(h, "tin", 1, 2, 3, 4, 2), 1);
    EXPECT_EQ(count_rows(h, "select count(*) from packed_chunk where key3=4 and generation=1;"), 0);
    EXPECT_EQ(count_rows(h, "select count(*) from packed_chunk where key3=4 and generation=2;"), 1);
    // The second object's chunk also has generation 1, so a cleanup that went by the number
    // without the full key would have removed it.
    EXPECT_EQ(count_rows(h, "select count(*) from packed_chunk where key3=5;"), 1);
    int64_t info_gen = 0, n = 0;
    int format = 0;
    ASSERT_EQ(vexa_packed_object_info(h, "tin", 1, 2, 3, 4, &format, &info_gen, &n), 1);
    EXPECT_EQ(info_gen, 2);
    EXPECT_EQ(n, 1);

    // Outs of a failed info stay as they were.
    format = 77;
    // This object was begun and has its chunk but was never finished, so the call reports nothing.
    EXPECT_EQ(vexa_packed_object_info(h, "tin", 1, 2, 3, 5, &format, nullptr, nullptr), 0);
    EXPECT_EQ(format, 77);

    // A new write hides the finished generation until it is finished itself.
    ASSERT_EQ(vexa_packed_begin_object(h, "tin", 1, 2, 3, 4, 1, 1, &gen), 1);
    // Counting goes on from the stored 2; finishing an object does not start its numbers again.
    EXPECT_EQ(gen, 3);
    EXPECT_EQ(vexa_packed_object_info(h, "tin", 1, 2, 3, 4, nullptr, nullptr, nullptr), 0);
    void *data = nullptr;
    int64_t bytes = 0, items = 0;
    EXPECT_EQ(vexa_packed_read_single_object(h, "tin", 1, 2, 3, 4, 0, nullptr, &data, &bytes, &items), 0);
    // The chunks of generation 2 are still there for readers that hold it.
    ASSERT_EQ(vexa_packed_read_stream(h, "tin", 1, 2, 3, 4, 2, 0, &data, &bytes, &items), 1);
    // Two bytes are the payload b, written under generation 2. Reading a stream by an explicit
    // generation works while the info call still reports the object as missing.
    EXPECT_EQ(bytes, 2);
    std::free(data);
}

TEST(PackedStore, StreamReadsChunksInIndexOrder)
{
    varelto::test::ScratchDir db_dir;
    SqliteDb db = open_keyed(db_dir.file("data.qvb"), data_key(3));
    sqlite3 *h = db.get();
    int64_t gen = 0;
    // Declares 5 items of one byte each: chunk 0 covers items 0 to 2 and chunk 2 covers items 3
    // and 4.
    ASSERT_EQ(vexa_packed_begin_object(h, "dense_point", 0, 0, 0, 0, 1, 5, &gen), 1);
    // Written out of order, with a gap in the numbering.
    ASSERT_EQ(vexa_packed_write_chunk(h, "dense_point", 0, 0, 0, 0, gen, 1, 2, 3, 2, "DE", 2), 1);
    ASSERT_EQ(vexa_packed_write_chunk(h, "dense_point", 0, 0, 0, 0, gen, 1, 0, 0, 3, "ABC", 3), 1);
    // Another stream of the same generation is not part of it.
    ASSERT_EQ(vexa_packed_write_chunk(h, "dense_point", 0, 0, 0, 0, gen, 2, 1, 0, 1, "x", 1), 1);
    // The same chunk key twice is refused.
    EXPECT_EQ(vexa_packed_write_chunk(h, "dense_point", 0, 0, 0, 0, gen, 1, 2, 3, 2, "ZZ", 2), 0);
    // The refused duplicate does not spoil the generation, which can still be finished.
    ASSERT_EQ(vexa_packed_finish_object(h, "dense_point", 0, 0, 0, 0, gen), 1);

    void *data = nullptr;
    int64_t bytes = 0, items = 0;
    ASSERT_EQ(vexa_packed_read_stream(h, "dense_point", 0, 0, 0, 0, gen, 1, &data, &bytes, &items), 1);
    // The length comes from the call, since the buffer need not end in a zero byte. "ABC" of chunk
    // 0 comes before "DE" of chunk 2 although it was written later, the missing index 1 is no
    // error, and neither "ZZ" nor "x" appears.
    EXPECT_EQ(std::string(static_cast<char *>(data), bytes), "ABCDE");
    EXPECT_EQ(items, 5);
    std::free(data);

    // A stream without chunks reads as empty.
    ASSERT_EQ(vexa_packed_read_stream(h, "dense_point", 0, 0, 0, 0, gen, 9, &data, &bytes, &items), 1);
    EXPECT_NE(data, nullptr);
    // An empty stream still hands out a buffer, so success always comes with a pointer to free,
    // and callers must go by the byte count, not by the pointer.
    EXPECT_EQ(bytes, 0);
    std::free(data);
}

TEST(PackedStore, EmptyChunksAndRefusedArguments)
{
    varelto::test::ScratchDir db_dir;
    SqliteDb db = open_keyed(db_dir.file("data.qvb"), data_key(4));
    sqlite3 *h = db.get();
    int64_t gen = 0;
    ASSERT_EQ(vexa_packed_begin_object(h, "texture", 0, 0, 0, 0, 1, 0, &gen), 1);
    // Only its address matters for the empty chunk: it gives a pointer that is not null to go with
    // size 0.
    const char byte = 'x';

    // Size 0 with a pointer stores an empty blob; without one the row is refused.
    ASSERT_EQ(vexa_packed_write_chunk(h, "texture", 0, 0, 0, 0, gen, 0, 0, 0, 0, &byte, 0), 1);
    // Each refused write uses a chunk index of its own (1, 2, 3), so none can fail merely as a
    // duplicate of chunk 0. They cover a null pointer with size 0, a null pointer with size 5, and
    // a negative size.
    EXPECT_EQ(vexa_packed_write_chunk(h, "texture", 0, 0, 0, 0, gen, 0, 1, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(vexa_packed_write_chunk(h, "texture", 0, 0, 0, 0, gen, 0, 2, 0, 0, nullptr, 5), 0);
    EXPECT_EQ(vexa_packed_write_chunk(h, "texture", 0, 0, 0, 0, gen, 0, 3, 0, 0, &byte, -1), 0);
    EXPECT_EQ(count_rows(h, "select count(*) from packed_chunk;"), 1);
    ASSERT_EQ(vexa_packed_finish_object(h, "texture", 0, 0, 0, 0, gen), 1);

    void *data = nullptr;
    int raw = -1, count = -1;
    int64_t begin = -1;
    // An empty chunk is a success with 0 bytes, unlike a missing chunk, which fails.
    ASSERT_EQ(vexa_packed_read_chunk(h, "texture", 0, 0, 0, 0, gen, 0, 0, &data, &raw, &begin, &count), 1);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(raw, 0);
    std::free(data);
    int64_t bytes = -1, items = -1;
    ASSERT_EQ(vexa_packed_read_single_object(h, "texture", 0, 0, 0, 0, 0, nullptr, &data, &bytes, &items), 1);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(bytes, 0);
    std::free(data);

    // Missing connection, domain or required outs.
    EXPECT_EQ(vexa_packed_ensure_schema(nullptr), 0);
    EXPECT_EQ(vexa_packed_begin_object(nullptr, "t", 0, 0, 0, 0, 1, 0, &gen), 0);
    EXPECT_EQ(vexa_packed_begin_object(h, nullptr, 0, 0, 0, 0, 1, 0, &gen), 0);
    EXPECT_EQ(vexa_packed_begin_object(h, "t", 0, 0, 0, 0, 1, 0, nullptr), 0);
    EXPECT_EQ(vexa_packed_write_chunk(nullptr, "t", 0, 0, 0, 0, 1, 0, 0, 0, 1, &byte, 1), 0);
    EXPECT_EQ(vexa_packed_finish_object(h, nullptr, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(vexa_packed_object_info(nullptr, "t", 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_packed_read_chunk(h, "texture", 0, 0, 0, 0, gen, 0, 0, &data, nullptr, &begin, &count), 0);
    // data still held the address freed above, so null here shows that the output is cleared even
    // when the call is refused for a missing argument.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(vexa_packed_read_stream(h, "texture", 0, 0, 0, 0, gen, 0, &data, nullptr, &items), 0);
    EXPECT_EQ(vexa_packed_read_single_object(h, "texture", 0, 0, 0, 0, 0, nullptr, nullptr, &bytes, &items), 0);

    // Readers on a file without the tables fail cleanly.
    varelto::test::ScratchDir empty_dir;
    // Opened and keyed, but nothing has begun an object in it, so the packed tables do not exist
    // yet.
    SqliteDb empty = open_keyed(empty_dir.file("data.qvb"), data_key(4));
    EXPECT_EQ(vexa_packed_object_info(empty.get(), "t", 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(vexa_packed_read_stream(empty.get(), "t", 0, 0, 0, 0, 1, 0, &data, &bytes, &items), 0);
    EXPECT_EQ(vexa_packed_finish_object(empty.get(), "t", 0, 0, 0, 0, 1), 0);
}

TEST(PackedStore, DomainIsBoundNotFormatted)
{
    varelto::test::ScratchDir db_dir;
    SqliteDb db = open_keyed(db_dir.file("data.qvb"), data_key(5));
    // Put into SQL text between quotes, this name would read as domain='x' or '1'='1', a condition
    // that is true for each row. Bound as a value it is only an odd name.
    const char *domain = "x' or '1'='1";
    const auto items = random_bytes(size_t{3} * kItemBytes, 4);
    // A second object with the same key0 under an ordinary domain, so that a condition matching
    // too much would have another row to find.
    ASSERT_EQ(write_object(db.get(), "feature", 1, items), 1);
    ASSERT_EQ(write_object(db.get(), domain, 1, items), 1);
    // Inside an SQL literal a quote is written twice, so this looks for the exact name and finds
    // one of the two objects.
    EXPECT_EQ(count_rows(db.get(), "select count(*) from packed_object where domain='x'' or ''1''=''1';"), 1);
    bool ok = false;
    EXPECT_TRUE(read_stream(db.get(), domain, 1, 1, ok) == items);
    EXPECT_TRUE(ok);
    // "x" is the part of the name before its first quote. No object was stored under it, so a name
    // cut off there would show up here.
    EXPECT_EQ(vexa_packed_object_info(db.get(), "x", 1, 0, 0, 0, nullptr, nullptr, nullptr), 0);
}

}  // namespace
