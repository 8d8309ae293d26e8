// The engine's SQLite layer: small owners of a connection, a prepared
// statement and a transaction, on the cipher-enabled SQLite.
//
// Every value that comes from outside is bound to a statement parameter;
// nothing is formatted into SQL text. None of these types throws: failures are
// reported through bool results and the connection's error text.
#pragma once

#include <cstdint>
#include <span>
#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

#include <sqlite3.h>

namespace varelto {

// Runs a script of one or more statements. False on a NULL connection or when
// any statement fails.
bool sql_exec(sqlite3 *db, const char *script);

// The connection's last error text ("" for a NULL connection).
std::string sql_error(sqlite3 *db);

// True when the connection's last call failed for a reason other than a
// missing table or column: a damaged or undecryptable file, a lock held by
// another connection, an I/O error, no memory. Readers use it to tell "no
// data" from "data that cannot be read".
bool sql_read_failed(sqlite3 *db);

// Rows changed by the connection's last insert, update or delete.
int64_t sql_changes(sqlite3 *db);

// An owned connection, closed on destruction.
class SqliteDb {
public:
    SqliteDb() = default;
    explicit SqliteDb(sqlite3 *adopted) : db_(adopted) {}
    ~SqliteDb() { close(); }
    SqliteDb(SqliteDb &&other) noexcept : db_(other.release()) {}
    SqliteDb &operator=(SqliteDb &&other) noexcept;
    SqliteDb(const SqliteDb &) = delete;
    SqliteDb &operator=(const SqliteDb &) = delete;

    // Opens `path` (UTF-8) with SQLITE_OPEN_* flags through the default
    // file-system layer, closing any connection held before. On failure
    // nothing is held and the reason is in error().
    bool open(const char *path, int flags);

    // Applies the cipher key (raw bytes; zero bytes are part of the key). A
    // wrong key is only noticed by the first statement that reads the file.
    // In-memory databases cannot be keyed.
    bool key(const void *bytes, int size);

    bool exec(const char *script) { return sql_exec(db_, script); }
    // The connection's last error text, or why the last open failed.
    std::string error() const { return db_ ? sql_error(db_) : error_; }

    void close();
    // Gives up ownership without closing.
    sqlite3 *release();
    sqlite3 *get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3 *db_ = nullptr;
    std::string error_;  // why the last open failed, as no handle is left to ask
};

// A prepared statement, finalized on destruction. Parameter indices start at
// 1 and column indices at 0, as in SQLite.
class SqliteStmt {
public:
    SqliteStmt(sqlite3 *db, std::string_view sql);
    ~SqliteStmt();
    SqliteStmt(const SqliteStmt &) = delete;
    SqliteStmt &operator=(const SqliteStmt &) = delete;

    // False when the statement failed to prepare (then every call fails).
    bool ok() const { return stmt_ != nullptr; }

    bool bind_int(int index, int value);
    bool bind_int64(int index, int64_t value);
    bool bind_double(int index, double value);
    // Text is copied into the statement.
    bool bind_text(int index, std::string_view value);
    // The bytes are NOT copied: they must stay valid until the statement is
    // stepped to its end, reset or destroyed. A NULL pointer binds SQL NULL;
    // a non-NULL pointer with size 0 binds an empty blob.
    bool bind_blob(int index, const void *data, int64_t size);
    bool bind_null(int index);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Steps to the next row; false at the end or on an error (see done()).
    bool next();
    // Steps a statement that returns no rows; true when it ran to its end.
    bool run() { return step() == SQLITE_DONE; }
    // True once the last step reached the end without an error.
    bool done() const { return last_ == SQLITE_DONE; }
    // True when the statement failed for a reason other than naming a table
    // or column that does not exist: a damaged or undecryptable file, an I/O
    // error, no memory. Readers treat a missing table as empty but must not
    // read a damaged one as empty.
    bool failed() const;
    // Rewinds for another run and clears the bindings.
    void reset();

    int column_type(int col) const;
    bool column_is_null(int col) const { return column_type(col) == SQLITE_NULL; }
    int column_int(int col) const;
    int64_t column_int64(int col) const;
    double column_double(int col) const;
    // The text, or an empty view for NULL. Valid until the next step or reset.
    std::string_view column_text(int col) const;
    // The bytes of a blob. Valid until the next step or reset.
    std::span<const unsigned char> column_blob(int col) const;
    // The first of the named columns whose value is no 32-bit integer (text,
    // a real, NULL, a value out of range), as "<name> <stored value>"; empty
    // when each holds one. Readers take such an id as damage: read as 0 or
    // cut to 32 bits it would name another record, and a save would store it.
    std::string not_int32(std::initializer_list<std::pair<int, const char *>> columns) const;

    sqlite3_stmt *get() const { return stmt_; }

private:
    sqlite3_stmt *stmt_ = nullptr;
    int prepare_rc_ = SQLITE_OK;
    int last_ = SQLITE_OK;
};

// A transaction that rolls back unless committed.
class SqliteTransaction {
public:
    enum class Mode { deferred, immediate };

    // Runs "BEGIN;" or "BEGIN IMMEDIATE;".
    explicit SqliteTransaction(sqlite3 *db, Mode mode = Mode::deferred);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;

    // False when BEGIN failed.
    bool ok() const { return active_; }
    // Runs "COMMIT;"; when that fails the transaction stays open and is rolled
    // back by rollback() or the destructor.
    bool commit();
    bool rollback();

private:
    sqlite3 *db_;
    bool active_ = false;
};

}  // namespace varelto
