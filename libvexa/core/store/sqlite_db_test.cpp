/*
 * Exercises the SQLite wrapper classes against real databases, in memory or in a scratch
 * directory: binding and reading values, error reporting, rollback by scope, and keyed files.
 * Inner blocks matter throughout, because the destructors at their closing brace end a statement,
 * transaction or connection before the following checks look at the result. The keyed case writes
 * a file through one connection, then reopens it read-only with different keys and finally
 * inspects its raw bytes.
 */
#include "sqlite_db.h"

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteStmt;
using varelto::SqliteTransaction;

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// A 128-byte data key; byte 0 is zero so that a key cut at the first zero
// byte would be empty.
std::array<unsigned char, 128> raw_data_key(unsigned char salt)
{
    std::array<unsigned char, 128> key{};
    // The cast keeps the low 8 bits: with salt 1, index 7 gives 260, stored as 4. Keys with
    // different salts differ in each byte except byte 0, which is overwritten below.
    for (int i = 0; i < 128; ++i) key[i] = static_cast<unsigned char>(i * 37 + salt);
    key[0] = 0;
    return key;
}

// Whether a keyed connection can read the file's table t.
bool can_read(const std::string &path, const void *key, int key_size)
{
    SqliteDb db;
    if (!db.open(path.c_str(), SQLITE_OPEN_READONLY)) return false;
    if (key != nullptr && !db.key(key, key_size)) return false;
    SqliteStmt q(db.get(), "select count(*) from t;");
    // The query is the real test of the key, since it has to read pages of the file. The count
    // must be exactly 1, so a caller has to store a single row in t.
    return q.next() && q.column_int(0) == 1;
}

TEST(SqliteDb, BindsEveryTypeAndReadsItBack)
{
    varelto::test::ScratchDir dir;
    SqliteDb db;
    ASSERT_TRUE(db.open(dir.file("a.db").c_str(), kReadWrite)) << db.error();
    ASSERT_TRUE(db.exec("create table v(i,l,d,t,b,n);"));

    // Text that would break or change a statement built by formatting.
    const std::string text = "it's'); drop table v; --\xC3\xA9";
    // Zeros at the start and in the middle would expose a length taken from a terminator instead
    // of from the size argument.
    const unsigned char blob[] = {0, 1, 2, 0, 255};
    {
        SqliteStmt ins(db.get(), "insert into v values(?,?,?,?,?,?);");
        ASSERT_TRUE(ins.ok());
        EXPECT_TRUE(ins.bind_int(1, -7));
        // 2 to the power 40 does not fit in 32 bits, so a narrowing bind or read would show up.
        EXPECT_TRUE(ins.bind_int64(2, INT64_C(1) << 40));
        EXPECT_TRUE(ins.bind_double(3, 0.1));
        EXPECT_TRUE(ins.bind_text(4, text));
        EXPECT_TRUE(ins.bind_blob(5, blob, sizeof blob));
        EXPECT_TRUE(ins.bind_null(6));
        EXPECT_TRUE(ins.run());
        EXPECT_EQ(varelto::sql_changes(db.get()), 1);
        // Reset clears the bindings: a second run inserts NULLs.
        ins.reset();
        // sqlite3_reset alone keeps bound values; without the clearing, this run would store -7
        // and the rest again and the second row's null checks would fail.
        EXPECT_TRUE(ins.run());
    }
    SqliteStmt q(db.get(), "select i,l,d,t,b,n,typeof(b) from v order by rowid;");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.column_int(0), -7);
    EXPECT_EQ(q.column_int64(1), INT64_C(1) << 40);
    EXPECT_EQ(q.column_double(2), 0.1);
    EXPECT_EQ(q.column_text(3), text);
    const auto b = q.column_blob(4);
    ASSERT_EQ(b.size(), sizeof blob);
    EXPECT_EQ(std::memcmp(b.data(), blob, sizeof blob), 0);
    EXPECT_TRUE(q.column_is_null(5));
    EXPECT_EQ(q.column_text(6), "blob");
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.column_is_null(0));
    EXPECT_TRUE(q.column_text(3).empty());
    EXPECT_TRUE(q.column_blob(4).empty());
    EXPECT_FALSE(q.next());
    // next() returns false both at the end of the rows and on an error; done() tells the two
    // apart.
    EXPECT_TRUE(q.done());
}

TEST(SqliteDb, EmptyBlobIsNotNull)
{
    SqliteDb db;
    ASSERT_TRUE(db.open(":memory:", kReadWrite));
    // Supplies a non-null address for a zero-length blob. SQLite binds NULL for a null pointer
    // whatever the length, as the second parameter shows.
    const char nothing = 0;
    SqliteStmt q(db.get(), "select typeof(?),typeof(?),length(?);");
    q.bind_blob(1, &nothing, 0);
    q.bind_blob(2, nullptr, 0);
    q.bind_blob(3, &nothing, 0);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.column_text(0), "blob");
    EXPECT_EQ(q.column_text(1), "null");
    EXPECT_EQ(q.column_int(2), 0);
}

TEST(SqliteDb, ReportsErrors)
{
    varelto::test::ScratchDir dir;
    SqliteDb db;
    EXPECT_FALSE(db.open(dir.file("missing.db").c_str(), SQLITE_OPEN_READONLY));
    EXPECT_FALSE(db);
    EXPECT_FALSE(db.error().empty());

    // The same object is opened again after its failed open.
    ASSERT_TRUE(db.open(":memory:", kReadWrite));
    SqliteStmt bad(db.get(), "select * from nowhere;");
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(db.error().find("nowhere"), std::string::npos) << db.error();
    EXPECT_FALSE(bad.next());
    EXPECT_FALSE(bad.done());
    EXPECT_FALSE(db.exec("create table x(a); create table x(a);"));
    EXPECT_FALSE(varelto::sql_exec(nullptr, "select 1;"));
    SqliteStmt none(nullptr, "select 1;");
    EXPECT_FALSE(none.ok());
}

TEST(SqliteDb, TransactionRollsBackUnlessCommitted)
{
    SqliteDb db;
    ASSERT_TRUE(db.open(":memory:", kReadWrite));
    ASSERT_TRUE(db.exec("create table t(a);"));
    const auto rows = [&] {
        SqliteStmt q(db.get(), "select count(*) from t;");
        // -1 keeps a failed query from passing as an empty table.
        return q.next() ? q.column_int(0) : -1;
    };
    {
        SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db.exec("insert into t values(1);"));
        // A second BEGIN inside the open transaction fails.
        SqliteTransaction nested(db.get());
        EXPECT_FALSE(nested.ok());
    }
    EXPECT_EQ(rows(), 0);
    // Autocommit being on again shows that no transaction was left open.
    EXPECT_TRUE(sqlite3_get_autocommit(db.get()));
    {
        SqliteTransaction tx(db.get());
        ASSERT_TRUE(db.exec("insert into t values(1);"));
        EXPECT_TRUE(tx.commit());
        EXPECT_FALSE(tx.commit());
    }
    EXPECT_EQ(rows(), 1);
}

TEST(SqliteDb, KeyedFileNeedsItsKey)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("data.qvb");
    const auto key = raw_data_key(1);
    {
        SqliteDb db;
        ASSERT_TRUE(db.open(path.c_str(), kReadWrite));
        // The key has to be set before the first statement touches the file.
        ASSERT_TRUE(db.key(key.data(), 128));
        ASSERT_TRUE(db.exec("create table t(a); insert into t values('secret-marker');"));
    }
    EXPECT_TRUE(can_read(path, key.data(), 128));
    EXPECT_FALSE(can_read(path, nullptr, 0));
    EXPECT_FALSE(can_read(path, raw_data_key(2).data(), 128));
    // The same bytes up to the first zero byte, different after it.
    auto near = key;
    // Flips the lowest bit of the last byte, 92 to 93, so only a comparison over the full 128
    // bytes notices.
    near[127] ^= 1;
    EXPECT_FALSE(can_read(path, near.data(), 128));

    // Neither the plain header nor the stored text is in the file.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 16u);
    // The explicit length 16 includes the header's terminating zero byte.
    EXPECT_NE(bytes.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    EXPECT_EQ(bytes.find("secret-marker"), std::string::npos);
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
}

}  // namespace
