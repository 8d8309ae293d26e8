/*
 * Wraps SQLite's C handles in owning objects and turns most result codes into bools. SqliteDb owns
 * the connection, while statements and transactions borrow its raw pointer, so a transaction
 * object must end before its connection closes. A statement is prepared, bound, stepped and read
 * by column, and needs reset() before it is bound again. The last step's code is kept, so that
 * readers can tell the end of the data from data that could not be read.
 */
#include "sqlite_db.h"

namespace varelto {

bool sql_exec(sqlite3 *db, const char *script)
{
    if (db == nullptr || script == nullptr) return false;
    // Execution stops at the first statement that fails; earlier ones keep their effect unless the
    // script opened a transaction. Result rows are discarded.
    return sqlite3_exec(db, script, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string sql_error(sqlite3 *db)
{
    if (db == nullptr) return {};
    const char *text = sqlite3_errmsg(db);
    return text ? text : "";
}

int64_t sql_changes(sqlite3 *db)
{
    return db ? sqlite3_changes64(db) : 0;
}

// ---------------------------------------------------------------------------

SqliteDb &SqliteDb::operator=(SqliteDb &&other) noexcept
{
    if (this != &other) {
        close();
        db_ = other.release();
        error_ = std::move(other.error_);
    }
    return *this;
}

bool sql_read_failed(sqlite3 *db)
{
    // No connection counts as a failure, so that it is not mistaken for an empty database.
    if (db == nullptr) return true;
    // The low byte is the primary code: an extended code such as SQLITE_IOERR_READ (266) becomes
    // SQLITE_IOERR (10).
    switch (sqlite3_errcode(db) & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ERROR:
    case SQLITE_ROW:
    case SQLITE_DONE: return false;
    default: return true;
    }
}

bool SqliteDb::open(const char *path, int flags)
{
    // Closing comes before the path check, so even a null path leaves no old connection behind.
    close();
    error_.clear();
    if (path == nullptr) {
        error_ = "no path";
        return false;
    }
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands out a handle even when the open fails; it carries the
        // reason and must still be closed.
        error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return false;
    }
    db_ = db;
    return true;
}

bool SqliteDb::key(const void *bytes, int size)
{
    if (db_ == nullptr || bytes == nullptr || size <= 0) return false;
    return sqlite3_key(db_, bytes, size) == SQLITE_OK;
}

void SqliteDb::close()
{
    if (db_ != nullptr) {
        // close_v2 defers the close until statements still alive are
        // finalized, instead of leaving the handle open on SQLITE_BUSY.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

sqlite3 *SqliteDb::release()
{
    sqlite3 *db = db_;
    db_ = nullptr;
    return db;
}

// ---------------------------------------------------------------------------

SqliteStmt::SqliteStmt(sqlite3 *db, std::string_view sql)
{
    if (db == nullptr) {
        // This code makes failed() return true, so a null connection is not read as a missing
        // table.
        prepare_rc_ = SQLITE_MISUSE;
        return;
    }
    // The length is passed because a view need not be terminated. Only the first statement in the
    // text is compiled.
    prepare_rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (prepare_rc_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

bool SqliteStmt::failed() const
{
    // A statement naming a missing table fails to prepare with the plain
    // SQL error; a schema that cannot be read fails with another code.
    if (stmt_ == nullptr) return (prepare_rc_ & 0xFF) != SQLITE_ERROR;
    // Only step() sets last_; a bind that fails shows in its own return value alone. Before the
    // first step and after reset() this is false.
    return last_ != SQLITE_OK && last_ != SQLITE_ROW && last_ != SQLITE_DONE;
}

SqliteStmt::~SqliteStmt()
{
    sqlite3_finalize(stmt_);
}

bool SqliteStmt::bind_int(int index, int value)
{
    return stmt_ && sqlite3_bind_int(stmt_, index, value) == SQLITE_OK;
}

bool SqliteStmt::bind_int64(int index, int64_t value)
{
    return stmt_ && sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool SqliteStmt::bind_double(int index, double value)
{
    return stmt_ && sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
}

bool SqliteStmt::bind_text(int index, std::string_view value)
{
    // A view may have no terminator and may point at nothing when empty.
    return stmt_ && sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

bool SqliteStmt::bind_blob(int index, const void *data, int64_t size)
{
    // A negative size would turn into a huge unsigned length in the cast below.
    if (stmt_ == nullptr || size < 0) return false;
    if (data == nullptr) return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    if (size == 0) return sqlite3_bind_zeroblob(stmt_, index, 0) == SQLITE_OK;
    return sqlite3_bind_blob64(stmt_, index, data, static_cast<sqlite3_uint64>(size), SQLITE_STATIC) == SQLITE_OK;
}

bool SqliteStmt::bind_null(int index)
{
    return stmt_ && sqlite3_bind_null(stmt_, index) == SQLITE_OK;
}

int SqliteStmt::step()
{
    last_ = stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
    return last_;
}

bool SqliteStmt::next()
{
    return step() == SQLITE_ROW;
}

void SqliteStmt::reset()
{
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bindings. Clearing them makes a parameter that is not bound again NULL
    // and drops pointers to blobs the caller may free.
    sqlite3_clear_bindings(stmt_);
    last_ = SQLITE_OK;
}

int SqliteStmt::column_type(int col) const
{
    return stmt_ ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
}

// Larger integers lose their upper bits: 4294967297 comes back as 1. not_int32() detects such
// values.
int SqliteStmt::column_int(int col) const
{
    return stmt_ ? sqlite3_column_int(stmt_, col) : 0;
}

int64_t SqliteStmt::column_int64(int col) const
{
    return stmt_ ? sqlite3_column_int64(stmt_, col) : 0;
}

double SqliteStmt::column_double(int col) const
{
    return stmt_ ? sqlite3_column_double(stmt_, col) : 0.0;
}

std::string_view SqliteStmt::column_text(int col) const
{
    if (stmt_ == nullptr) return {};
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    if (text == nullptr) return {};
    return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::span<const unsigned char> SqliteStmt::column_blob(int col) const
{
    if (stmt_ == nullptr) return {};
    // The pointer first, then the length: asking for the length first could
    // convert the value and move it.
    const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    // NULL and an empty blob both give an empty span; column_is_null() tells them apart.
    if (bytes == nullptr || size <= 0) return {};
    return {bytes, static_cast<size_t>(size)};
}

// With the name "id", a stored 2147483648 is one above INT32_MAX and yields "id 2147483648"; a
// NULL yields the name and a trailing space.
std::string SqliteStmt::not_int32(std::initializer_list<std::pair<int, const char *>> columns) const
{
    for (const auto &[c, name] : columns) {
        const int64_t v = column_int64(c);
        if (column_type(c) != SQLITE_INTEGER || v < INT32_MIN || v > INT32_MAX)
            return std::string(name) + " " + std::string(column_text(c));
    }
    return {};
}

// ---------------------------------------------------------------------------

SqliteTransaction::SqliteTransaction(sqlite3 *db, Mode mode) : db_(db)
{
    // IMMEDIATE takes the write lock now, so a competing writer shows up in ok() and not at a
    // later write. If BEGIN fails, commit() and rollback() do nothing and return false.
    active_ = sql_exec(db_, mode == Mode::immediate ? "BEGIN IMMEDIATE;" : "BEGIN;");
}

SqliteTransaction::~SqliteTransaction()
{
    rollback();
}

bool SqliteTransaction::commit()
{
    if (!active_) return false;
    // active_ stays true on failure, for instance when the database is busy, so commit() can be
    // tried again.
    if (!sql_exec(db_, "COMMIT;")) return false;
    active_ = false;
    return true;
}

bool SqliteTransaction::rollback()
{
    if (!active_) return false;
    // Cleared before the attempt, so the destructor does not roll back a second time.
    active_ = false;
    // A failed statement may already have rolled the transaction back.
    if (sqlite3_get_autocommit(db_)) return true;
    return sql_exec(db_, "ROLLBACK;");
}

}  // namespace varelto
