// A project on disk for the tests of the data files and row updates: a
// context with photos, written with vexa_export into a scratch folder, and
// small helpers to look into its files with the right keys.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "project_key.h"
#include "sqlite_db.h"
#include "store_fixture.h"
#include "test_support.h"
#include "vexa.h"

namespace varelto::test {

class Project {
public:
    // `edition` 1: single files; 2: folder layout.
    explicit Project(int edition, int photos = 3)
    {
        ctx->edition = edition;
        for (int i = 0; i < photos; ++i) ctx.add_photo(("/img/p" + std::to_string(i + 1) + ".jpg").c_str());
        path = dir.file("site.qva");
        ok = vexa_export(ctx.get(), path.c_str()) == 1;
    }

    std::string dat_path(int kind)
    {
        char buf[VEXA_DAT_PATH_MAX];
        vexa_get_dat_path(ctx.get(), kind, buf);
        return buf;
    }

    // A keyed connection to a data file (created when `write`).
    SqliteDb data_file(const std::string &file, bool write = false)
    {
        SqliteDb db;
        open_data_file(db, ctx.get(), file.c_str(), write);
        return db;
    }

    SqliteDb project_db()
    {
        SqliteDb db;
        open_project_db(db, path.c_str(), true);
        return db;
    }

    ScratchDir dir;
    Context ctx;
    std::string path;
    bool ok = false;
};

// The first column of the first row as an integer (or `fallback`).
inline int64_t query_int(sqlite3 *db, const std::string &sql, int64_t fallback = -1)
{
    SqliteStmt q(db, sql);
    return q.next() ? q.column_int64(0) : fallback;
}

inline double query_double(sqlite3 *db, const std::string &sql)
{
    SqliteStmt q(db, sql);
    return q.next() ? q.column_double(0) : -1.0;
}

// `n` matches whose every field differs from row to row.
inline std::vector<match_t> make_matches(int n)
{
    std::vector<match_t> m(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        m[i].left = i;
        m[i].right = 3 * i + 1;
        m[i].u1 = i * 0.25 + 1.0 / 3.0;
        m[i].v1 = -i * 1e-7;
        m[i].u2 = 1e6 + i;
        m[i].v2 = i * 3.141592653589793;
        m[i].red = static_cast<int8_t>(i * 7);
        m[i].green = static_cast<int8_t>(200);
        m[i].blue = static_cast<int8_t>(255 - i % 256);
    }
    return m;
}

}  // namespace varelto::test
