// The raw-SQLite peer of the store benchmarks: the same bytes written as
// plain numbered blobs of a table raw_chunk(id, data) and read back in order,
// on the store's own keyed connection.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/store/sqlite_db.h"

namespace varelto::test {

// Replaces the table's rows by the chunks of `data`, sizes in bytes, in one
// transaction.
inline void raw_chunk_insert(sqlite3 *db, const unsigned char *data, const std::vector<int64_t> &sizes)
{
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    sql_exec(db, "delete from raw_chunk;");
    SqliteStmt ins(db, "insert into raw_chunk(id,data) values(?,?);");
    size_t at = 0;
    for (size_t c = 0; c < sizes.size(); ++c) {
        ins.reset();
        ins.bind_int(1, static_cast<int>(c));
        ins.bind_blob(2, data + at, sizes[c]);
        ins.run();
        at += static_cast<size_t>(sizes[c]);
    }
    tx.commit();
}

// Reads the rows back in order into `out` (sized by the caller); false when
// they do not fill it exactly.
inline bool raw_chunk_select(sqlite3 *db, std::vector<unsigned char> &out)
{
    SqliteStmt q(db, "select data from raw_chunk order by id;");
    size_t at = 0;
    while (q.next()) {
        const auto blob = q.column_blob(0);
        if (at + blob.size() > out.size()) return false;
        std::memcpy(out.data() + at, blob.data(), blob.size());
        at += blob.size();
    }
    return at == out.size();
}

}  // namespace varelto::test
