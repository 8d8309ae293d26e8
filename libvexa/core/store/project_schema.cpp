/*
 * Turns a query's whole result into text cells that are converted on request, and builds SQL text
 * with real-number literals. The constructor taking a ReadSource delegates to the plain one and
 * then raises the source's damaged flag, which callers can check once after reading several
 * tables. A cell that is absent or NULL leaves a numeric target untouched, so callers set defaults
 * first, while a text target becomes empty.
 */
#include "core/util/text_encoding.h"
#include "project_schema.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace varelto::schema {

int stored_version(sqlite3 *db, int fallback)
{
    TextTable t(db, "select * from version;");
    if (t.rows() < 1) return fallback;
    int v = 0;
    t.get(1, 0, v);
    return v;
}

TextTable::TextTable(sqlite3 *db, const char *sql)
{
    if (!db) return;
    const int rc = sqlite3_get_table(db, sql, &cells_, &rows_, &cols_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_free_table(cells_);
        cells_ = nullptr;
        rows_ = cols_ = 0;
        // A missing table is the plain SQL error; anything else means the
        // table exists but could not be read.
        failed_ = (rc & 0xFF) != SQLITE_ERROR;
    }
}

TextTable::TextTable(ReadSource &src, const char *sql) : TextTable(src.db, sql)
{
    if (failed_) src.damaged = true;
}

TextTable::~TextTable()
{
    sqlite3_free_table(cells_);
}

const char *TextTable::cell(int r, int c) const
{
    if (!cells_ || r < 1 || r > rows_ || c < 0 || c >= cols_) return nullptr;
    // Entries 0 to cols_ - 1 are the column names, so rows count from 1: with 3 columns, row 1
    // column 2 is entry 5.
    return cells_[static_cast<size_t>(r) * cols_ + c];
}

void TextTable::get(int r, int c, int &out) const
{
    if (const char *s = cell(r, c)) std::sscanf(s, "%d", &out);
}

void TextTable::get(int r, int c, double &out) const
{
    if (const char *s = cell(r, c)) std::sscanf(s, "%lf", &out);
}

void TextTable::get(int r, int c, float &out) const
{
    if (const char *s = cell(r, c)) std::sscanf(s, "%f", &out);
}

void TextTable::get(int r, int c, uint8_t &out) const
{
    int v = out;
    get(r, c, v);
    out = static_cast<uint8_t>(v);
}

void TextTable::get_text(int r, int c, char *out, size_t size) const
{
    if (!out || size == 0) return;
    const char *s = cell(r, c);
    if (!s) {
        out[0] = '\0';
        return;
    }
    copy_utf8_cut(out, size, s);
}

std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The measuring pass uses up args; the writing pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        // The extra byte holds the terminating zero and is cut off afterwards.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

std::string sql_real(const char *fmt, double value)
{
    if (std::isnan(value)) return "NULL";
    // 9e999 exceeds the range of a double, so SQLite reads it as infinity.
    if (std::isinf(value)) return value > 0 ? "9e999" : "-9e999";
    return format(fmt, value);
}

}  // namespace varelto::schema
