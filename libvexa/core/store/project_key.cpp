#include "project_key.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/util/path_util.h"
#include "project_schema.h"
#include "open_findings.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// The key of every project database written so far. It is a compatibility
// value, not a secret: every copy of the program holds it. Projects that need
// confidentiality set their own key through the setting.
constexpr const char kDefaultProjectKey[] = "vR3l!qva#P2x7mKe";
static_assert(sizeof kDefaultProjectKey == 17, "the project key has 16 characters");

std::mutex g_key_lock;
std::string g_key;       // empty: not yet decided
bool g_key_set = false;  // set by the call, which wins over the environment

// Serialises the choice of a context's data key.
std::mutex g_data_key_lock;
// Projects known to keep the all-zero data key (their data files predate the
// stored key), so that their writers do not ask the project every time.
std::set<std::string> g_zero_key_projects;

// A reader or writer waits this long for another connection's lock.
constexpr int kBusyMillis = 5000;

// Opens and keys `path`. Readers open read-write (never creating) when they
// may, so that SQLite can roll back a journal left by a crashed writer.
bool open_keyed(SqliteDb &db, const char *path, bool write, const void *key, int size)
{
    db.close();
    if (!path || !*path) return false;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (!write) flags = ::access(path, W_OK) == 0 ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (!db.open(path, flags)) return false;
    if (key && !db.key(key, size)) {  // no key: a plain file
        db.close();
        return false;
    }
    sqlite3_busy_timeout(db.get(), kBusyMillis);
    return true;
}

// Where a private copy of `bytes` goes: memory-backed shared memory when it
// has room to spare (the copy is scratch: the rollback's syncs of a copy on
// disk cost more than the copy itself), else the temporary folder.
std::filesystem::path scratch_folder(uintmax_t bytes)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path memory = "/dev/shm";
    const fs::space_info room = fs::space(memory, ec);
    if (!ec && fs::is_directory(memory, ec) && ::access(memory.c_str(), W_OK | X_OK) == 0 &&
        room.available / 4 > bytes)
        return memory;
    const fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path() : temp;
}

// A reader without write permission cannot roll back the journal that a
// crashed writer left (a "hot" journal). It reads the last committed state
// from a private copy instead: the file and its journal are copied into a
// fresh scratch folder, where SQLite rolls the journal back on the first
// read; the copies are unlinked at once and live as long as the connection.
// False when no copy could be made or read.
bool open_recovered_copy(SqliteDb &db, const char *path, const void *key, int size)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path journal = std::string(path) + "-journal";
    if (!fs::exists(journal, ec)) return false;
    std::error_code file_ec, journal_ec;
    const uintmax_t bytes = fs::file_size(path, file_ec), journal_bytes = fs::file_size(journal, journal_ec);
    const fs::path scratch = scratch_folder(file_ec || journal_ec ? UINTMAX_MAX : bytes + journal_bytes);
    if (scratch.empty()) return false;
    std::string folder = (scratch / "varelto-recovery-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return false;
    const fs::path copy = fs::path(folder) / fs::path(path).filename();
    const fs::path copy_journal = copy.string() + "-journal";
    // The copies take the modes of the originals: they are made writable.
    const auto writable_copy = [&](const fs::path &from, const fs::path &to) {
        return fs::copy_file(from, to, ec) && !ec &&
               (fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec), !ec);
    };
    bool ok = writable_copy(path, copy) && writable_copy(journal, copy_journal) &&
              open_keyed(db, copy.c_str(), true, key, size);
    if (ok) {
        SqliteStmt probe(db.get(), "select count(*) from sqlite_master;");
        ok = probe.next();
    }
    if (!ok) db.close();
    fs::remove_all(folder, ec);  // the open connection keeps its unlinked copy
    return ok;
}

// True when `path` may not be written here and SQLite refuses to read it
// until a journal left beside it is rolled back. Asked through a connection
// without a key: SQLite finds the journal hot before it reads the first page,
// so no key is derived; a file without such a journal answers otherwise.
bool hot_journal_unreadable(const char *path)
{
    std::error_code ec;
    if (::access(path, W_OK) == 0 || std::filesystem::file_size(std::string(path) + "-journal", ec) == 0 || ec)
        return false;
    SqliteDb plain;
    if (!plain.open(path, SQLITE_OPEN_READONLY)) return false;
    const int rc = sqlite3_exec(plain.get(), "select count(*) from sqlite_master;", nullptr, nullptr, nullptr);
    return (rc & 0xFF) == SQLITE_READONLY;
}

// Why the first read of a keyed file failed, in words.
std::string read_failure(sqlite3 *db, int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_NOTADB: return "cannot decrypt (wrong key, or not a database)";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "locked by another writer";
    case SQLITE_CORRUPT: return "file is damaged: " + sql_error(db);
    default: return sql_error(db);
    }
}

// open_recovered_copy, saying on stderr (with `op`) that the last committed
// state is read from a private copy.
bool open_recovered_copy_noted(SqliteDb &db, const char *path, const void *key, int size, const char *op,
                               const char *what)
{
    if (!open_recovered_copy(db, path, key, size)) return false;
    if (op)
        std::fprintf(stderr,
                     "%s: %s %s: an interrupted save awaits crash recovery; reading the last committed "
                     "state from a private copy\n",
                     op, what, path);
    return true;
}

}  // namespace

StoreOpen open_keyed_checked(SqliteDb &db, const char *path, bool write, const void *key, int size, const char *op,
                             const char *what, std::string *reason)
{
    const auto report_store_failure = [reason](const char *o, const char *w, const std::string &p,
                                               const std::string &why) {
        if (reason) *reason = why;
        varelto::report_store_failure(o, w, p, why);
    };
    db.close();
    if (!path || !*path) {
        report_store_failure(op, what, "", "the context holds no project");
        return StoreOpen::failed;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (!exists && !write) return StoreOpen::missing;
    const uintmax_t bytes = exists ? fs::file_size(path, ec) : 0;
    if (exists && !ec && bytes == 0 && !write) {
        // A writer that creates a file gives it its first page at once
        // (below): a file of 0 bytes was created by a save that was stopped
        // before that page, and never held data. It reads as absent (a writer
        // gives it its first page).
        if (op)
            std::fprintf(stderr,
                         "%s: %s %s: empty (0 bytes: created by a save stopped before its first page, or cut off); "
                         "read as absent\n",
                         op, what, path);
        return StoreOpen::missing;
    }
    if (!write && hot_journal_unreadable(path)) {
        // The keyed open below would pay a key derivation only to find that
        // the journal must be rolled back: the private copy pays its own.
        if (open_recovered_copy_noted(db, path, key, size, op, what)) return StoreOpen::opened;
    }
    if (!open_keyed(db, path, write, key, size)) {
        report_store_failure(op, what, path, "cannot open: " + db.error());
        return StoreOpen::failed;
    }
    if (!exists || bytes == 0) {
        // A new file gets its first page at once: a file of 0 bytes is then
        // always a damaged one.
        // Nothing stored is at stake in that first page: it is written
        // without waiting for the disk.
        int synchronous = 2;
        {
            SqliteStmt q(db.get(), "pragma synchronous;");
            if (q.next()) synchronous = q.column_int(0);
        }
        const bool created = db.exec("pragma synchronous=0; pragma user_version=0;");
        db.exec(("pragma synchronous=" + std::to_string(synchronous) + ";").c_str());
        if (created) return StoreOpen::opened;
        // Another writer created the file at the same moment, under its own
        // salt: opened again, the file's first page gives the salt.
        if ((sqlite3_errcode(db.get()) & 0xFF) != SQLITE_NOTADB || fs::file_size(path, ec) == 0 || ec ||
            !open_keyed(db, path, write, key, size)) {
            report_store_failure(op, what, path, "cannot create: " + db.error());
            db.close();
            return StoreOpen::failed;
        }
    }
    int rc = SQLITE_OK;
    {
        SqliteStmt probe(db.get(), "select count(*) from sqlite_master;");
        if (!probe.next()) rc = sqlite3_errcode(db.get());
    }
    if (rc == SQLITE_OK) return StoreOpen::opened;
    if (!write && (rc & 0xFF) == SQLITE_READONLY) {
        // A journal left by an interrupted save, and no permission to roll it
        // back here.
        if (open_recovered_copy_noted(db, path, key, size, op, what)) return StoreOpen::opened;
        report_store_failure(op, what, path, "awaits crash recovery by a user with write access (a save was interrupted)");
        db.close();
        return StoreOpen::failed;
    }
    if ((rc & 0xFF) == SQLITE_NOTADB && op && std::strcmp(what, "project") == 0) {
        // The line that users and their scripts know for a wrong key.
        std::fprintf(stderr, "%s: cannot decrypt SQLite project: %s\n", op, db.error().c_str());
        if (reason) *reason = "cannot decrypt SQLite project: " + db.error();
        db.close();
        return StoreOpen::failed;
    }
    report_store_failure(op, what, path, read_failure(db.get(), rc));
    db.close();
    return StoreOpen::failed;
}

namespace {

// The data files of a project folder: *.qvb in the folder or one level
// below it.
bool folder_holds_data(const std::string &folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    auto is_data = [](const fs::directory_entry &e) {
        std::error_code type_ec;
        return e.is_regular_file(type_ec) && e.path().extension() == ".qvb";
    };
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_data(*it)) return true;
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        std::error_code inner_ec;
        for (fs::directory_iterator in(it->path(), inner_ec); !inner_ec && in != end; in.increment(inner_ec))
            if (is_data(*in)) return true;
    }
    return false;
}

}  // namespace

std::string project_key()
{
    std::lock_guard<std::mutex> guard(g_key_lock);
    if (g_key.empty()) {
        const char *env = g_key_set ? nullptr : std::getenv("VARELTO_PROJECT_KEY");
        g_key = env && *env ? env : kDefaultProjectKey;
    }
    return g_key;
}

bool open_project_db(SqliteDb &db, const char *path, bool write)
{
    const std::string key = project_key();
    return open_keyed(db, path, write, key.data(), static_cast<int>(key.size()));
}

void report_store_failure(const char *op, const char *what, const std::string &path, const std::string &why)
{
    if (op) std::fprintf(stderr, "%s: %s %s: %s\n", op, what, path.c_str(), why.c_str());
}

StoreOpen open_project_checked(SqliteDb &db, const char *path, bool write, const char *op)
{
    const std::string key = project_key();
    return open_keyed_checked(db, path, write, key.data(), static_cast<int>(key.size()), op, "project");
}

StoreOpen open_data_checked(SqliteDb &db, vexa_t *ctx, const std::string &path, bool write, const char *op)
{
    db.close();
    if (!ctx) return StoreOpen::failed;
    if (write && !ensure_data_key(ctx, op)) return StoreOpen::failed;
    char key[sizeof ctx->data_key];
    {
        std::lock_guard<std::mutex> guard(g_data_key_lock);
        std::memcpy(key, ctx->data_key, sizeof key);
    }
    // A file that a reader could not read is not written over until the
    // caller allows it: the save would replace what is lost with nothing.
    std::string why;
    if (write && !may_replace(ctx, path, why)) {
        report_store_failure(op, "data file", path, "not written: " + why);
        return StoreOpen::failed;
    }
    std::error_code ec;
    if (!write && std::filesystem::file_size(path, ec) == 0 && !ec) {
        // Empty: a save stopped before the file's first page made it when
        // the project's last save was interrupted; otherwise it was cut off
        // and what it held is lost.
        if (opened_after_interrupted_save(ctx)) {
            if (op)
                std::fprintf(stderr, "%s: data file %s: empty, created by the interrupted save; read as absent\n", op,
                             path.c_str());
            return StoreOpen::missing;
        }
        why = "empty (0 bytes): cut off, what it held is lost";
        report_store_failure(op, "data file", path, why);
        note_unread_file(ctx, path, why);
        return StoreOpen::failed;
    }
    const StoreOpen opened =
        open_keyed_checked(db, path.c_str(), write, key, static_cast<int>(sizeof key), op, "data file", &why);
    // A lock passes; anything else kept the file from being read.
    if (!write && opened == StoreOpen::failed && why.rfind("locked", 0) != 0) note_unread_file(ctx, path, why);
    return opened;
}

DataOpenAhead::DataOpenAhead(vexa_t *ctx, std::string path, const char *op)
    : ctx_(ctx), path_(std::move(path)), op_(op)
{
    try {
        pending_ = std::async(std::launch::async, [this] { return run(); });
    } catch (const std::system_error &) {
        // No thread to spare: take() opens.
    }
}

DataOpenAhead::~DataOpenAhead()
{
    if (pending_.valid()) pending_.wait();
}

DataOpenAhead::Result DataOpenAhead::run() const
{
    Result r;
    r.state = open_data_checked(r.db, ctx_, path_, false, op_);
    return r;
}

StoreOpen DataOpenAhead::take(SqliteDb &db)
{
    Result r = pending_.valid() ? pending_.get() : run();
    db = std::move(r.db);
    return r.state;
}

bool new_data_key(const std::string &project_path, char out[128])
{
    const std::string_view path(project_path);
    if (folder_holds_data(path_join(parent_folder(path), file_stem(path)))) {
        std::memset(out, 0, 128);
        return true;
    }
    return generate_data_key(out);
}

bool ensure_data_key(vexa_t *ctx, const char *op)
{
    std::lock_guard<std::mutex> guard(g_data_key_lock);
    if (!data_key_unset(ctx)) return true;
    const std::string path(ctx->path, strnlen(ctx->path, sizeof ctx->path));
    if (g_zero_key_projects.count(path)) return true;
    SqliteDb db;
    if (open_project_checked(db, path.c_str(), true, op) != StoreOpen::opened) return false;
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    if (!tx.ok()) {
        report_store_failure(op, "project", path, "cannot store the data key: " + db.error());
        return false;
    }
    char key[128];
    bool stored = false;
    {
        SqliteStmt q(db.get(), "select key from datakey;");
        if (q.next()) {
            const auto blob = q.column_blob(0);
            stored = blob.size() == sizeof key;
            if (stored) std::memcpy(key, blob.data(), sizeof key);
        } else if (q.failed()) {
            report_store_failure(op, "project", path, "cannot read the data key: " + db.error());
            return false;
        }
    }
    if (!stored) {
        if (!new_data_key(path, key)) {
            report_store_failure(op, "project", path, "no random bytes for a data key");
            return false;
        }
        bool ok = sql_exec(db.get(), schema::kDataKey) && sql_exec(db.get(), "delete from datakey;");
        if (ok) {
            SqliteStmt ins(db.get(), "insert into datakey values(?);");
            ok = ins.bind_blob(1, key, sizeof key) && ins.run();
        }
        if (!ok || !tx.commit()) {
            report_store_failure(op, "project", path, "cannot store the data key: " + db.error());
            return false;
        }
    }
    std::memcpy(ctx->data_key, key, sizeof key);
    if (data_key_unset(ctx)) g_zero_key_projects.insert(path);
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
    if (!ctx) return false;
    return open_keyed(db, path, write, ctx->data_key, static_cast<int>(sizeof ctx->data_key));
}

bool data_file_key_ok(const vexa_t *ctx, const char *path)
{
    if (!ctx) return false;
    SqliteDb db;
    // The caller says why it stops.
    return open_keyed_checked(db, path, false, ctx->data_key, static_cast<int>(sizeof ctx->data_key), nullptr,
                        "data file") != StoreOpen::failed;
}

bool generate_data_key(char out[128])
{
    size_t filled = 0;
    while (filled < 128) {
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
