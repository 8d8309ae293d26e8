/*
 * Checks the connection pool against a keyed database that the fixture writes afresh for each
 * test, with a single row holding 42. Tests take connections, give them back and free the pool,
 * and between these steps they look straight into its count, marks and closing flag. A connection
 * still out when the free begins keeps it waiting, so each test releases what it took. Where
 * threads take part, atomic flags and short sleeps show who had to wait for whom. The busy timeout
 * is shared by the whole process, so the test that changes it restores it.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite_db.h"
#include "test_support.h"
#include "vexa.h"

namespace {

using varelto::SqliteDb;
using varelto::SqliteStmt;

class DbPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Repeating this for each test is harmless: the allocation lock is set up once per
        // process.
        safe_memory_init();
        // Byte 97 is 97 * 29 + 3 = 2816 = 11 * 256, which wraps to zero, so a key copied as a C
        // string would be cut there.
        for (int i = 0; i < 128; ++i) key_[i] = static_cast<char>(i * 29 + 3);
        path_ = dir_.file("dense.qvb");
        SqliteDb db;
        ASSERT_TRUE(db.open(path_.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        // The key goes in before the table is created, so that the file is written under it.
        ASSERT_TRUE(db.key(key_.data(), 128));
        ASSERT_TRUE(db.exec("create table t(a); insert into t values(42);"));
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result; callers check for
    // NULL themselves.
    vexa_db_pool_t *make_pool()
    {
        vexa_db_pool_t *pool = nullptr;
        EXPECT_EQ(vexa_init_db_pool(&pool, path_.c_str(), key_.data(), SQLITE_OPEN_READONLY), 1);
        return pool;
    }

    // Whether the connection reads the keyed file.
    static bool reads(sqlite3 *db)
    {
        // SQLite can open a file without reading it, so a wrong key or another connection's lock
        // may only show in a query.
        SqliteStmt q(db, "select a from t;");
        return q.next() && q.column_int(0) == 42;
    }

    // Sums the 0 or 1 marks without taking the lock, so call it only while no other thread uses
    // the pool.
    static int in_use(vexa_db_pool_t *pool)
    {
        int n = 0;
        for (int i = 0; i < pool->count; ++i) n += pool->used[i];
        return n;
    }

    varelto::test::ScratchDir dir_;
    std::string path_;
    std::array<char, 128> key_{};
};

// A reader meeting a writer's lock waits for it (the busy timeout) instead
// of failing at once; with the setting at 0 it fails at once.
TEST_F(DbPool, ReadersWaitForAWritersLock)
{
    const int saved = vexa_db_pool_busy_timeout();
    // Holds only while nothing earlier in the process has changed the setting.
    EXPECT_EQ(saved, 5000);
    struct Case {
        int timeout_ms;
        bool reads;
    };
    for (const Case c : {Case{30000, true}, Case{0, false}}) {
        SCOPED_TRACE(c.timeout_ms);
        // Must precede make_pool, because a connection takes the timeout at the moment it is
        // opened.
        vexa_set_db_pool_busy_timeout(c.timeout_ms);
        vexa_db_pool_t *pool = make_pool();
        ASSERT_NE(pool, nullptr);
        SqliteDb writer;
        ASSERT_TRUE(writer.open(path_.c_str(), SQLITE_OPEN_READWRITE));
        ASSERT_TRUE(writer.key(key_.data(), 128));
        // The exclusive transaction shuts the reader out until the commit. The update writes 42
        // again, so reads() finds its value afterwards.
        ASSERT_TRUE(writer.exec("begin exclusive; update t set a = 42;"));
        std::atomic<bool> committed{false};
        std::atomic<bool> reader_done{false};
        // Nothing between here and the join may return early: destroying a thread that is still
        // joinable ends the program.
        std::thread commit([&] {
            // The writer lets go only once the reader had time to meet its lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Set before the commit, since the reader may finish as soon as the lock is gone and
            // the flag is checked after that.
            committed = true;
            if (c.reads) {
                EXPECT_FALSE(reader_done.load());
            }
            EXPECT_TRUE(writer.exec("commit;"));
        });
        sqlite3 *db = vexa_get_db(pool);
        const bool ok = reads(db);
        reader_done = true;
        commit.join();
        EXPECT_EQ(ok, c.reads);
        if (c.reads) {
            EXPECT_TRUE(committed.load());
        }
        vexa_release_db(pool, db);
        vexa_free_db_pool(&pool);
    }
    // Negative settings are stored as 0.
    vexa_set_db_pool_busy_timeout(-5);
    EXPECT_EQ(vexa_db_pool_busy_timeout(), 0);
    vexa_set_db_pool_busy_timeout(saved);
}

TEST_F(DbPool, OpensEightKeyedConnectionsAndGrowsByOne)
{
    vexa_db_pool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->count, 8);
    EXPECT_EQ(pool->closing, 0);

    std::vector<sqlite3 *> out;
    for (int i = 0; i < 9; ++i) {
        sqlite3 *db = vexa_get_db(pool);
        ASSERT_NE(db, nullptr);
        EXPECT_TRUE(reads(db)) << "connection " << i;
        out.push_back(db);
    }
    EXPECT_EQ(std::set<sqlite3 *>(out.begin(), out.end()).size(), 9u);
    EXPECT_EQ(pool->count, 9);

    // The released connection is the next one handed out.
    vexa_release_db(pool, out[3]);
    // Slot 3 is the only unmarked one, so the search stops there and the pool does not grow.
    EXPECT_EQ(vexa_get_db(pool), out[3]);
    EXPECT_EQ(pool->count, 9);

    // Releasing twice, a foreign connection or NULL changes nothing else.
    vexa_release_db(pool, out[5]);
    vexa_release_db(pool, out[5]);
    SqliteDb foreign;
    ASSERT_TRUE(foreign.open(":memory:", SQLITE_OPEN_READWRITE));
    vexa_release_db(pool, foreign.get());
    vexa_release_db(pool, nullptr);
    vexa_release_db(nullptr, out[0]);
    // Nine were out and only out[5] came back, which leaves 8; the call with a null pool did not
    // release out[0].
    EXPECT_EQ(in_use(pool), 8);

    for (sqlite3 *db : out) vexa_release_db(pool, db);
    EXPECT_EQ(in_use(pool), 0);
    vexa_free_db_pool(&pool);
    EXPECT_EQ(pool, nullptr);
}

TEST_F(DbPool, RefusedSetUpStoresNothing)
{
    // A non-null address that is never followed, so that even a NULL written by a refused call
    // would show.
    auto *const sentinel = reinterpret_cast<vexa_db_pool_t *>(0x10);
    vexa_db_pool_t *pool = sentinel;
    EXPECT_EQ(vexa_init_db_pool(&pool, dir_.file("missing.qvb").c_str(), key_.data(), SQLITE_OPEN_READONLY), 0);
    EXPECT_EQ(pool, sentinel);
    const std::string long_path = dir_.path().string() + "/" + std::string(1100, 'a');
    // The create flag is given so that a missing file cannot be the reason for the refusal.
    EXPECT_EQ(vexa_init_db_pool(&pool, long_path.c_str(), key_.data(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), 0);
    EXPECT_EQ(pool, sentinel);
    EXPECT_EQ(vexa_init_db_pool(&pool, nullptr, key_.data(), SQLITE_OPEN_READONLY), 0);
    EXPECT_EQ(vexa_init_db_pool(&pool, path_.c_str(), nullptr, SQLITE_OPEN_READONLY), 0);
    EXPECT_EQ(vexa_init_db_pool(nullptr, path_.c_str(), key_.data(), SQLITE_OPEN_READONLY), 0);
    EXPECT_EQ(pool, sentinel);

    EXPECT_EQ(vexa_get_db(nullptr), nullptr);
    // The literal pins the value of VEXA_THREAD_EINVAL, which both lock calls return for a null
    // pool.
    EXPECT_EQ(vexa_lock_db(nullptr), 22);
    EXPECT_EQ(vexa_unlock_db(nullptr), 22);
    vexa_free_db_pool(nullptr);
    vexa_db_pool_t *none = nullptr;
    vexa_free_db_pool(&none);
}

TEST_F(DbPool, LockIsTheRecursivePoolLock)
{
    vexa_db_pool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(vexa_lock_db(pool), 0);
    // The holder may still get and release under its own lock.
    sqlite3 *db = vexa_get_db(pool);
    EXPECT_NE(db, nullptr);
    vexa_release_db(pool, db);
    std::atomic<bool> got{false};
    std::thread other([&] {
        sqlite3 *d = vexa_get_db(pool);
        got = true;
        vexa_release_db(pool, d);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // If the other thread starts late this still passes; it then merely proves less.
    EXPECT_FALSE(got.load());
    // Has to come before the join, or both threads would wait for each other.
    EXPECT_EQ(vexa_unlock_db(pool), 0);
    other.join();
    EXPECT_TRUE(got.load());
    vexa_free_db_pool(&pool);
}

// A growth whose open fails returns NULL and leaves no slot behind: nothing
// stays marked, so freeing does not wait for it, and a later get can grow.
TEST_F(DbPool, FailedGrowthLeavesNoSlot)
{
    vexa_db_pool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    std::vector<sqlite3 *> out;
    // Takes all eight, so that the next get has to open a connection.
    for (int i = 0; i < 8; ++i) out.push_back(vexa_get_db(pool));

    const std::string moved = dir_.file("moved.qvb");
    std::filesystem::rename(path_, moved);
    EXPECT_EQ(vexa_get_db(pool), nullptr);
    // The count stayed at 8, so this second try again asks for slot 8 + 1 = 9, not a tenth.
    EXPECT_EQ(vexa_get_db(pool), nullptr);
    EXPECT_EQ(pool->count, 8);
    EXPECT_EQ(in_use(pool), 8);

    std::filesystem::rename(moved, path_);
    sqlite3 *ninth = vexa_get_db(pool);
    ASSERT_NE(ninth, nullptr);
    EXPECT_TRUE(reads(ninth));
    EXPECT_EQ(pool->count, 9);
    out.push_back(ninth);
    for (sqlite3 *db : out) vexa_release_db(pool, db);
    vexa_free_db_pool(&pool);
    EXPECT_EQ(pool, nullptr);
}

// Eight threads get and release 1,000 times each; every connection is
// claimed by at most one thread at a time.
TEST_F(DbPool, NeverHandsOneConnectionToTwoThreads)
{
    vexa_db_pool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    // Filled before the threads start and only searched afterwards, so the lookups need no lock;
    // the counters are atomic.
    std::map<sqlite3 *, std::atomic<int>> holders;
    for (int i = 0; i < pool->count; ++i) holders[pool->dbs[i]] = 0;

    std::atomic<int> doubles{0}, failures{0}, strangers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                sqlite3 *db = vexa_get_db(pool);
                if (db == nullptr) {
                    ++failures;
                    continue;
                }
                const auto it = holders.find(db);
                if (it == holders.end()) {
                    // Eight users never need a ninth connection.
                    ++strangers;
                    vexa_release_db(pool, db);
                    continue;
                }
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread holds this connection too.
                if (it->second.fetch_add(1) != 0) ++doubles;
                // Each thread queries on 1000 / 50 = 20 of its rounds, shifted by its number:
                // thread 0 at 0, 50 and so on, thread 3 at 47, 97 and so on.
                if ((i + t) % 50 == 0 && !reads(db)) ++failures;
                std::this_thread::yield();
                // Counted down before the release, because afterwards another thread may already
                // own the connection and would be reported as a double.
                it->second.fetch_sub(1);
                vexa_release_db(pool, db);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(doubles.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(strangers.load(), 0);
    EXPECT_EQ(pool->count, 8);
    EXPECT_EQ(in_use(pool), 0);
    vexa_free_db_pool(&pool);
}

TEST_F(DbPool, FreeWaitsForTheLastRelease)
{
    vexa_db_pool_t *pool = make_pool();
    ASSERT_NE(pool, nullptr);
    vexa_db_pool_t *view = pool;  // the record, still valid until the free ends
    sqlite3 *held = vexa_get_db(pool);
    ASSERT_NE(held, nullptr);

    std::atomic<bool> freed{false};
    // The free sets `pool` to NULL as it ends, so this thread goes through `view` until the join.
    std::thread freer([&] {
        vexa_free_db_pool(&pool);
        freed = true;
    });
    // Wait until the free has begun, then check that it does not finish and
    // that the closing pool hands nothing out.
    for (int i = 0; i < 500; ++i) {
        // The free sets the flag under this lock, so it is read under it as well. After 500 tries
        // the loop gives up instead of hanging.
        vexa_lock_db(view);
        const bool closing = view->closing != 0;
        vexa_unlock_db(view);
        if (closing) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Seven connections are idle, so only the closing flag can explain the NULL.
    EXPECT_EQ(vexa_get_db(view), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(freed.load());
    // The held connection still works while the free waits.
    EXPECT_TRUE(reads(held));

    // Lets the free finish, so `view` must not be used after this.
    vexa_release_db(view, held);
    freer.join();
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(pool, nullptr);
}

}  // namespace
