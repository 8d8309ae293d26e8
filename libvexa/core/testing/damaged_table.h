// Damages one table of an (encrypted) SQLite file for the tests of the
// readers' failure paths.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/store/sqlite_db.h"

namespace varelto::test {

// Overwrites part of the first page of `table`'s b-tree in the file at path:
// the file still opens and its schema reads, the table does not. open_db()
// returns an open connection to the file (anything with get() giving the
// sqlite3 handle); it is closed again before the file is written.
template <class Open>
void damage_table_page(const std::string &path, const char *table, Open open_db)
{
    long offset = 0;
    {
        auto db = open_db();
        SqliteStmt root(db.get(), "select rootpage from sqlite_master where name=?;");
        SqliteStmt page(db.get(), "pragma page_size;");
        ASSERT_TRUE(root.bind_text(1, table));
        ASSERT_TRUE(root.next());
        ASSERT_TRUE(page.next());
        ASSERT_GT(root.column_int(0), 1);
        offset = static_cast<long>(root.column_int(0) - 1) * page.column_int(0) + 200;
    }
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    const std::string junk(256, '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
}

} // namespace varelto::test
