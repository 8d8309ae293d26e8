// A pool of keyed connections to one data file, so that several threads can
// read it at once. Eight connections are opened up front; when all are out
// the pool grows by one. Freeing waits until every connection is back. Every
// connection waits a while (a setting) for another connection's lock on the
// file, so that a tile read meeting a writer does not fail at once.
//
// The lock guards the arrays, the count, the in-use marks and the closing
// flag. Setting the flag under the lock means a get either finished before
// the free began (and the free waits for its release) or sees the flag and
// gets nothing: no caller can receive a connection that the free closes.

#include <atomic>
#include <cstring>

#include "sqlite_db.h"
#include "vexa.h"

namespace varelto {
namespace {

constexpr int kInitialConnections = 8;
constexpr int kKeyBytes = 128;
constexpr int kWaitMs = 10;

// A reader that meets a writer's lock waits this long instead of failing at once.
std::atomic<int> g_busy_timeout_ms{5000};

// A connection to the pool's file with the pool's key, or NULL.
sqlite3 *open_keyed(const vexa_db_pool_t *pool)
{
    SqliteDb db;
    if (!db.open(pool->path, pool->flags) || !db.key(pool->key, kKeyBytes)) return nullptr;
    sqlite3_busy_timeout(db.get(), g_busy_timeout_ms.load());
    return db.release();
}

bool any_in_use(vexa_db_pool_t *pool)
{
    mutex_lock(&pool->lock);
    bool busy = false;
    for (int i = 0; i < pool->count && !busy; ++i) busy = pool->used[i] != 0;
    mutex_unlock(&pool->lock);
    return busy;
}

void free_blocks(vexa_db_pool_t *pool)
{
    if (pool->dbs != nullptr) {
        for (int i = 0; i < pool->count; ++i) sqlite3_close_v2(pool->dbs[i]);
    }
    safe_free(pool->dbs);
    safe_free(pool->used);
    mutex_destroy(&pool->lock);
    safe_free(pool);
}

}  // namespace
}  // namespace varelto

extern "C" {

void vexa_set_db_pool_busy_timeout(int milliseconds)
{
    varelto::g_busy_timeout_ms = milliseconds > 0 ? milliseconds : 0;
}

int vexa_db_pool_busy_timeout(void) { return varelto::g_busy_timeout_ms.load(); }

int vexa_init_db_pool(vexa_db_pool_t **out, const char *path, const char key[128], int flags)
{
    if (out == nullptr || path == nullptr || key == nullptr) return 0;
    // A path cut to fit the record would open (or create) another file.
    if (std::strlen(path) >= sizeof(vexa_db_pool_t::path)) return 0;

    auto *pool = static_cast<vexa_db_pool_t *>(safe_malloc(sizeof(vexa_db_pool_t)));
    if (pool == nullptr) return 0;
    std::memset(pool, 0, sizeof(*pool));
    if (mutex_init(&pool->lock, nullptr) != 0) {
        safe_free(pool);
        return 0;
    }
    std::memcpy(pool->path, path, std::strlen(path) + 1);
    std::memcpy(pool->key, key, varelto::kKeyBytes);
    pool->flags = flags;
    pool->closing = 0;
    pool->count = varelto::kInitialConnections;
    pool->dbs = static_cast<sqlite3 **>(safe_calloc(pool->count, sizeof(sqlite3 *)));
    pool->used = static_cast<int *>(safe_calloc(pool->count, sizeof(int)));
    bool ok = pool->dbs != nullptr && pool->used != nullptr;
    for (int i = 0; ok && i < pool->count; ++i) {
        pool->dbs[i] = varelto::open_keyed(pool);
        ok = pool->dbs[i] != nullptr;
    }
    if (!ok) {
        varelto::free_blocks(pool);
        return 0;
    }
    *out = pool;
    return 1;
}

sqlite3 *vexa_get_db(vexa_db_pool_t *pool)
{
    if (pool == nullptr) return nullptr;
    mutex_lock(&pool->lock);
    sqlite3 *db = nullptr;
    if (!pool->closing) {
        for (int i = 0; i < pool->count; ++i) {
            if (pool->used[i] == 0) {
                pool->used[i] = 1;
                db = pool->dbs[i];
                break;
            }
        }
        if (db == nullptr) {
            // All out: grow by one. The slot only counts once its connection
            // is open, so a failed growth leaves no empty slot that could be
            // handed out or that the free would wait for.
            const int n = pool->count + 1;
            auto *dbs = static_cast<sqlite3 **>(safe_realloc(pool->dbs, n * sizeof(sqlite3 *)));
            if (dbs != nullptr) pool->dbs = dbs;
            auto *used = dbs ? static_cast<int *>(safe_realloc(pool->used, n * sizeof(int))) : nullptr;
            if (used != nullptr) pool->used = used;
            if (dbs != nullptr && used != nullptr) {
                db = varelto::open_keyed(pool);
                if (db != nullptr) {
                    pool->dbs[n - 1] = db;
                    pool->used[n - 1] = 1;
                    pool->count = n;
                }
            }
        }
    }
    mutex_unlock(&pool->lock);
    return db;
}

void vexa_release_db(vexa_db_pool_t *pool, sqlite3 *db)
{
    if (pool == nullptr || db == nullptr) return;
    mutex_lock(&pool->lock);
    for (int i = 0; i < pool->count; ++i) {
        if (pool->dbs[i] == db) {
            pool->used[i] = 0;
            break;
        }
    }
    mutex_unlock(&pool->lock);
}

int vexa_lock_db(vexa_db_pool_t *pool)
{
    return pool ? mutex_lock(&pool->lock) : VEXA_THREAD_EINVAL;
}

int vexa_unlock_db(vexa_db_pool_t *pool)
{
    return pool ? mutex_unlock(&pool->lock) : VEXA_THREAD_EINVAL;
}

void vexa_free_db_pool(vexa_db_pool_t **pool_ref)
{
    if (pool_ref == nullptr || *pool_ref == nullptr) return;
    vexa_db_pool_t *pool = *pool_ref;

    mutex_lock(&pool->lock);
    pool->closing = 1;
    mutex_unlock(&pool->lock);

    while (varelto::any_in_use(pool)) sleepms(varelto::kWaitMs);
    // A releasing thread may still be leaving the lock it just gave back.
    sleepms(varelto::kWaitMs);

    mutex_lock(&pool->lock);
    for (int i = 0; i < pool->count; ++i) {
        sqlite3_close_v2(pool->dbs[i]);
        pool->dbs[i] = nullptr;
    }
    mutex_unlock(&pool->lock);
    varelto::free_blocks(pool);
    *pool_ref = nullptr;
}

}  // extern "C"
