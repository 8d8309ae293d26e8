/*
 * Opens the project store's SQLite databases with the right key. Project databases take a
 * process-wide key that is settled on first use and kept in a global under one lock; data files
 * take the context's own 128-byte key. Both opens close the handle first and again when keying
 * fails, so a failed call leaves nothing open. The remaining functions make, detect and try out
 * data keys.
 */
#include "project_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace varelto {
namespace {

// The key of every project database written so far. It is a compatibility
// value, not a secret: every copy of the program holds it. Projects that need
// confidentiality set their own key through the setting.
constexpr const char kDefaultProjectKey[] = "vR3l!qva#P2x7mKe";
// sizeof counts the terminating NUL, so 16 characters give 17.
static_assert(sizeof kDefaultProjectKey == 17, "the project key has 16 characters");

std::mutex g_key_lock;
std::string g_key;       // empty: not yet decided
bool g_key_set = false;  // set by the call, which wins over the environment

}  // namespace

std::string project_key()
{
    std::lock_guard<std::mutex> guard(g_key_lock);
    if (g_key.empty()) {
        const char *env = g_key_set ? nullptr : std::getenv("VARELTO_PROJECT_KEY");
        // An unset or empty variable gives the default. The result is cached, so a later change of
        // the environment has no effect; only vexa_set_project_key replaces it.
        g_key = env && *env ? env : kDefaultProjectKey;
    }
    return g_key;
}

bool open_project_db(SqliteDb &db, const char *path, bool write)
{
    db.close();
    if (!path || !*path) return false;
    const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (!db.open(path, flags)) return false;
    const std::string key = project_key();
    if (!db.key(key.data(), static_cast<int>(key.size()))) {
        db.close();
        return false;
    }
    return true;
}

std::string data_path(vexa_t *ctx, int kind)
{
    char buf[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx, kind, buf);
    return buf;
}

bool open_data_file(SqliteDb &db, const vexa_t *ctx, const char *path, bool write)
{
    db.close();
    if (!ctx || !path || !*path) return false;
    const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (!db.open(path, flags)) return false;
    // The key is binary and may contain zero bytes, so its length is the whole array, not a string
    // length.
    if (!db.key(ctx->data_key, static_cast<int>(sizeof ctx->data_key))) {
        db.close();
        return false;
    }
    return true;
}

bool data_file_key_ok(const vexa_t *ctx, const char *path)
{
    if (!ctx || !path || !*path) return false;
    std::error_code ec;
    // A missing file passes, but when the lookup itself fails, ec is set and the answer is false.
    if (!std::filesystem::exists(path, ec)) return !ec;
    SqliteDb db;
    // Keying alone does not read the file; the count forces a read, which fails under a wrong key.
    return open_data_file(db, ctx, path, false) && db.exec("select count(*) from sqlite_master;");
}

bool generate_data_key(char out[128])
{
    size_t filled = 0;
    while (filled < 128) {
        // getrandom may deliver fewer bytes than asked: after 100 of 128, the next round asks for
        // 28 at out + 100.
        const ssize_t n = getrandom(out + filled, 128 - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

bool data_key_unset(const vexa_t *ctx)
{
    for (char c : ctx->data_key)
        if (c != 0) return false;
    return true;
}

}  // namespace varelto

extern "C" void vexa_set_project_key(const char *key)
{
    std::lock_guard<std::mutex> guard(varelto::g_key_lock);
    varelto::g_key_set = true;
    varelto::g_key = key && *key ? key : varelto::kDefaultProjectKey;
}
