// One write of the measurement store: a keyed connection to a data file of
// the project and one transaction over all statements of the call, with
// every value bound. The first failing statement ends the work; nothing of
// the call stays unless finish() commits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/store/geometry_tables.h"
#include "core/store/project_key.h"
#include "core/store/save_generation.h"
#include "core/store/sqlite_db.h"
#include "vexa/records.h"
#include "vexa/store.h"

namespace varelto {

// Values as the object tables keep them: coordinates and fitted parameters
// with twelve decimals, the other measures with six.
inline double d12(double v) { return as_printed(v, 12); }
inline double d6(double v) { return as_printed(v, 6); }

inline bool bind_value(SqliteStmt &st, int index, int v) { return st.bind_int(index, v); }
inline bool bind_value(SqliteStmt &st, int index, double v) { return st.bind_double(index, v); }
inline bool bind_value(SqliteStmt &st, int index, std::string_view v) { return st.bind_text(index, v); }

// Binds the values to the statement's parameters in order and runs it once.
template <class... V>
bool run_row(SqliteStmt &st, const V &...values)
{
    st.reset();
    int index = 0;
    return (bind_value(st, ++index, values) && ...) && st.run();
}

class StoreSession {
public:
    // Opens the data file of `data_kind` (created when missing) and begins
    // the transaction; a file that cannot be opened is reported with a line
    // naming `op`.
    StoreSession(vexa_t *ctx, int data_kind, const char *op)
        : op_(op), path_(data_path(ctx, data_kind)), ctx_(ctx), kind_(data_kind)
    {
        if (open_data_checked(db_, ctx, path_, true, op) != StoreOpen::opened) return;
        opened_ = true;
        tx_ = std::make_unique<SqliteTransaction>(db_.get(), SqliteTransaction::Mode::immediate);
        ok_ = tx_->ok();
    }

    bool ok() const { return ok_; }
    sqlite3 *db() const { return db_.get(); }

    // A fixed statement text (no values).
    void exec(const char *sql) { ok_ = ok_ && db_.exec(sql); }

    // One statement run once with the values bound.
    template <class... V>
    void run(std::string_view sql, const V &...values)
    {
        if (!ok_) return;
        SqliteStmt st(db_.get(), sql);
        ok_ = st.ok() && run_row(st, values...);
    }

    // A statement for many rows; row() runs it with one row's values.
    std::unique_ptr<SqliteStmt> prepare(std::string_view sql)
    {
        auto st = std::make_unique<SqliteStmt>(db_.get(), sql);
        ok_ = ok_ && st->ok();
        return st;
    }
    template <class... V>
    void row(SqliteStmt &st, const V &...values)
    {
        ok_ = ok_ && run_row(st, values...);
    }

    // Marks the call failed (nothing will be committed).
    void fail() { ok_ = false; }

    bool table_exists(const char *table)
    {
        if (!ok_) return false;
        SqliteStmt q(db_.get(), "select 1 from sqlite_master where type='table' and name=?;");
        q.bind_text(1, table);
        if (q.next()) return true;
        ok_ = q.done();
        return false;
    }

    // Commits: 1 when every statement ran, else 0 with a line naming what
    // was not written, and nothing of the call in the file.
    int finish(const char *what)
    {
        // Tie points written inside a save carry its generation, as the
        // track file's writer stamps it: an open after the save was
        // interrupted knows the observations may be of that save.
        if (ok_ && kind_ == VEXA_DAT_TRACK && !stamp_data_unit(db_.get(), ctx_)) ok_ = false;
        if (ok_ && tx_->commit()) return 1;
        if (opened_) report_store_failure(op_, "data file", path_, std::string(what) + " not written: " + db_.error());
        return 0;
    }

private:
    const char *op_;
    std::string path_;
    const vexa_t *ctx_;
    int kind_;
    SqliteDb db_;
    std::unique_ptr<SqliteTransaction> tx_;  // ends before the connection
    bool opened_ = false;
    bool ok_ = false;
};

}  // namespace varelto
