// The geometry data file written and read whole: the measurement objects
// (point objects, lines, curves, polylines, surfaces, stockpiles) and the
// measured ground points with their image observations. The measurement
// subsystem edits single objects in the same tables; these two operations
// replace the whole file from the context and the context from the file.
//
// Object tables store doubles rounded to six decimals; ground points and
// observations keep full precision.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/util/text_encoding.h"
#include "geometry_tables.h"
#include "project_key.h"
#include "project_schema.h"
#include "core/records/record_array.h"
#include "sqlite_db.h"
#include "open_findings.h"
#include "vexa/store.h"

namespace varelto {
namespace {

// The six object kinds and which parts of geo_t each stores.
enum class Shape { point, line, pline, surface, pile };

struct ObjectKind {
    const char *table;     // main table; side tables are table + "_pts" etc.
    Shape shape;
    const char *loading;   // progress message of the reader (none for point objects)
    int32_t vexa_t::*count;
    geo_t *vexa_t::*array;
    int32_t vexa_t::*capacity;
    int32_t vexa_t::*last;
};

// Writing order of the file and reading order of the reader.
const ObjectKind kKinds[] = {
    {"wobject", Shape::point, nullptr, &vexa_t::npoint, &vexa_t::point, &vexa_t::cap_point, &vexa_t::last_point},
    {"wline", Shape::line, "Loading line...", &vexa_t::nline, &vexa_t::line, &vexa_t::cap_line, &vexa_t::last_line},
    {"wcurve", Shape::line, "Loading curve...", &vexa_t::ncurve, &vexa_t::curve, &vexa_t::cap_curve,
     &vexa_t::last_curve},
    {"wpline", Shape::pline, "Loading poly line...", &vexa_t::npline, &vexa_t::pline, &vexa_t::cap_pline,
     &vexa_t::last_pline},
    {"wsurface", Shape::surface, "Loading surface...", &vexa_t::nsurface, &vexa_t::surface, &vexa_t::cap_surface,
     &vexa_t::last_surface},
    {"wpile", Shape::pile, "Loading pile...", &vexa_t::npile, &vexa_t::pile, &vexa_t::cap_pile, &vexa_t::last_pile},
};

// The columns of each kind's main table, as the writer makes them.
int main_columns(Shape shape)
{
    switch (shape) {
    case Shape::point: return 3;
    case Shape::line: return 10;
    case Shape::pline: return 3;
    case Shape::surface: return 12;
    case Shape::pile: return 14;
    }
    return 0;
}

// A value as the object tables keep it: printed with six decimals.
double six_decimals(double v)
{
    return as_printed(v, 6);
}

std::string_view name_of(const geo_t &g)
{
    return {g.name, strnlen(g.name, sizeof g.name)};
}

// ---------------------------------------------------------------- writer --

// Inserts of one table with one prepared statement; the first failure sticks.
class Inserter {
public:
    Inserter(sqlite3 *db, const std::string &table, int columns) : st_(db, statement(table, columns)) {}
    bool ok() const { return ok_ && st_.ok(); }
    // Binds the row's values in order and runs it.
    template <class... V>
    void row(const V &...values)
    {
        if (!ok()) return;
        int index = 1;
        (bind(index++, values), ...);
        ok_ = ok_ && st_.run();
        st_.reset();
    }

private:
    static std::string statement(const std::string &table, int columns)
    {
        std::string sql = "insert into " + table + " values(";
        for (int i = 0; i < columns; ++i) sql += i ? ",?" : "?";
        return sql + ");";
    }
    void bind(int index, int v) { ok_ = ok_ && st_.bind_int(index, v); }
    void bind(int index, double v) { ok_ = ok_ && st_.bind_double(index, six_decimals(v)); }
    void bind(int index, std::string_view v) { ok_ = ok_ && st_.bind_text(index, v); }

    SqliteStmt st_;
    bool ok_ = true;
};

bool write_points_of(sqlite3 *db, const std::string &table, const geo_t &g)
{
    if (g.npt <= 0 || !g.pts) return true;
    Inserter ins(db, table + "_pts", 2);
    for (int k = 0; k < g.npt; ++k) ins.row(g.id, g.pts[k]);
    return ins.ok();
}

bool write_tris_of(sqlite3 *db, const std::string &table, const geo_t &g)
{
    if (g.ntri <= 0 || !g.tris) return true;
    Inserter ins(db, table + "_tris", 4);
    for (int k = 0; k < g.ntri; ++k) ins.row(g.id, g.tris[3 * k], g.tris[3 * k + 1], g.tris[3 * k + 2]);
    return ins.ok();
}

bool write_kind(sqlite3 *db, const vexa_t *ctx, const ObjectKind &kind)
{
    const std::string t = kind.table;
    const int n = ctx->*kind.count;
    const geo_t *array = ctx->*kind.array;
    if (n <= 0 || !array) return true;
    const int columns = main_columns(kind.shape);
    Inserter main(db, t, columns);
    Inserter names(db, t + "_name", 2);
    std::unique_ptr<Inserter> exs, params;
    if (kind.shape == Shape::pile) {
        exs = std::make_unique<Inserter>(db, t + "_exs", 4);
        params = std::make_unique<Inserter>(db, t + "_param", 13);
    }
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        const geo_t &g = array[i];
        switch (kind.shape) {
        case Shape::point: main.row(g.id, g.npt, g.rms); break;
        case Shape::line:
            main.row(g.id, g.npt, g.param1, g.param2, g.param3, g.param4, g.param5, g.param6, g.rms, g.length);
            break;
        case Shape::pline: main.row(g.id, g.npt, g.length); break;
        case Shape::surface:
            main.row(g.id, g.npt, g.ntri, g.param1, g.param2, g.param3, g.param4, g.param5, g.param6, g.rms,
                     g.length, g.area);
            break;
        case Shape::pile:
            main.row(g.id, g.npt, g.nex, g.ntri, g.param1, g.param2, g.param3, g.param4, g.param5, g.param6, g.rms,
                     g.length, g.area, g.volume);
            break;
        }
        if (kind.shape != Shape::point) ok = write_points_of(db, t, g);
        if (kind.shape == Shape::pile) {
            for (int k = 0; k < g.nex && g.exs; ++k) exs->row(g.id, g.exs[3 * k], g.exs[3 * k + 1], g.exs[3 * k + 2]);
            ok = ok && exs->ok();
        }
        if (kind.shape == Shape::surface || kind.shape == Shape::pile) ok = ok && write_tris_of(db, t, g);
        if (kind.shape == Shape::pile) {
            params->row(g.id, g.type, g.pparam1, g.pparam2, g.pparam3, g.pparam4, g.pparam5, g.pparam6, g.pparam7,
                        g.pparam8, g.pparam9, g.fill, g.exca);
            ok = ok && params->ok();
        }
        // Bound as text: a quote inside the name is stored as it stands.
        names.row(g.id, name_of(g));
        ok = ok && main.ok() && names.ok();
    }
    return ok;
}

bool write_ground_points(sqlite3 *db, const vexa_t *ctx)
{
    if (ctx->ngpt <= 0 || !ctx->gpt) return true;
    SqliteStmt pt(db, "insert into wpoint values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
    bool ok = pt.ok();
    for (int j = 0; j < ctx->ngpt && ok; ++j) {
        const wpt_t &w = ctx->gpt[j];
        ok = pt.bind_int(1, w.id) && pt.bind_int(2, w.type) && pt.bind_int(3, w.code);
        const double v[10] = {w.x, w.y, w.z, w.m, w.mx, w.my, w.mz, w.vx, w.vy, w.vz};
        for (int k = 0; k < 10 && ok; ++k) ok = pt.bind_double(4 + k, v[k]);
        ok = ok && pt.bind_int(14, w.coord) && pt.bind_int(15, w.red) && pt.bind_int(16, w.green) &&
             pt.bind_int(17, w.blue) && pt.run();
        pt.reset();
    }
    SqliteStmt obs(db, "insert into xpoint values(?,?,?,?,?,?,?,?);");
    ok = ok && obs.ok();
    for (int j = 0; j < ctx->ngpt && ok; ++j) {
        const wpt_t &w = ctx->gpt[j];
        for (int k = 0; k < w.nxpt && w.xpt && ok; ++k) {
            const xpt_t &x = w.xpt[k];
            // The owning point's id, whatever the observation says.
            ok = obs.bind_int(1, x.id) && obs.bind_int(2, x.code) && obs.bind_int(3, x.iphoto) &&
                 obs.bind_int(4, w.id) && obs.bind_double(5, x.u) && obs.bind_double(6, x.v) &&
                 obs.bind_double(7, x.u1) && obs.bind_double(8, x.v1) && obs.run();
            obs.reset();
        }
    }
    return ok;
}

// ---------------------------------------------------------------- reader --

// Objects of one kind read so far; owns their blocks until handed over.
class GeoList {
public:
    GeoList() = default;
    ~GeoList()
    {
        for (geo_t &g : items_) release(g);
    }
    GeoList(const GeoList &) = delete;
    GeoList &operator=(const GeoList &) = delete;

    std::vector<geo_t> &items() { return items_; }

    // Moves the objects into a guarded-heap array of exactly their count.
    bool hand_over(geo_t *&array, int32_t &count, int32_t &capacity, int32_t &last)
    {
        geo_t *out = nullptr;
        if (!resize_records(out, static_cast<int64_t>(items_.size()))) return false;
        if (!items_.empty()) std::memcpy(out, items_.data(), sizeof(geo_t) * items_.size());
        array = out;
        count = capacity = static_cast<int32_t>(items_.size());
        last = 0;
        for (const geo_t &g : items_) last = std::max(last, g.id);
        items_.clear();
        return true;
    }

    static void release(geo_t &g)
    {
        safe_free(g.pts);
        safe_free(g.exs);
        safe_free(g.tris);
        g.pts = nullptr;
        g.exs = nullptr;
        g.tris = nullptr;
    }

private:
    std::vector<geo_t> items_;
};

// Ground points read so far; owns their observations until handed over.
class PointList {
public:
    ~PointList()
    {
        for (wpt_t &w : items) safe_free(w.xpt);
    }
    std::vector<wpt_t> items;
};


// A zero-filled guarded-heap block of `n` values.
template <class T>
bool zero_block(T *&block, int64_t n)
{
    block = nullptr;
    if (n <= 0) return true;
    block = static_cast<T *>(safe_calloc(static_cast<uint64_t>(n), sizeof(T)));
    return block != nullptr;
}

// Copies a stored name into the record's field, cut to fit (never inside a
// UTF-8 character); the id in decimal when there is none.
void read_name(SqliteStmt &q, geo_t &g)
{
    q.reset();
    q.bind_int(1, g.id);
    if (!q.next() || sqlite3_column_count(q.get()) < 2 || q.column_is_null(1)) {
        std::snprintf(g.name, sizeof g.name, "%d", g.id);
        return;
    }
    copy_utf8_cut(g.name, sizeof g.name, q.column_text(1));
}

// Fills the first `n` entries of each row's `width` columns (from column 1)
// from the side table's rows of the object, in stored order.
template <class T>
void read_side(SqliteStmt &q, int id, T *block, int rows, int width)
{
    if (!block || rows <= 0) return;
    q.reset();
    q.bind_int(1, id);
    const int cols = sqlite3_column_count(q.get());
    for (int r = 0; r < rows && q.next(); ++r)
        for (int c = 0; c < width && c + 1 < cols; ++c) {
            if constexpr (std::is_same_v<T, int>)
                block[r * width + c] = q.column_int(c + 1);
            else
                block[r * width + c] = q.column_double(c + 1);
        }
}

// The number of rows an object holds in a side table; -1 when it cannot be
// read.
int64_t side_rows(SqliteStmt &q, int id)
{
    q.reset();
    q.bind_int(1, id);
    return q.next() ? q.column_int64(0) : -1;
}

// Reads one kind's objects; false with the reason in `why` on a failed read
// or allocation, or a count that the object's rows do not hold.
bool read_kind(vexa_t *ctx, sqlite3 *db, const ObjectKind &kind, GeoList &list, std::string &why)
{
    // SQLite's error is taken at once: finishing the statements clears it.
    const auto failed = [&] {
        why = "cannot be read: " + sql_error(db);
        return false;
    };
    const std::string t = kind.table;
    int64_t total = 0;
    {
        SqliteStmt q(db, "select count(*) from " + t + ";");
        if (q.next())
            total = q.column_int64(0);
        else if (q.failed())
            return failed(); /* a damaged table is no empty one */
    }
    if (total <= 0) return true;
    const bool report = kind.loading != nullptr;
    if (report) vexa_begin_prog(ctx, static_cast<int>(std::min<int64_t>(total, INT_MAX)), kind.loading);
    struct EndProgress {
        vexa_t *ctx;
        bool on;
        ~EndProgress()
        {
            if (on) vexa_end_prog(ctx);
        }
    } end{ctx, report};

    SqliteStmt rows(db, "select * from " + t + ";");
    SqliteStmt names(db, "select * from " + t + "_name where id=?");
    const bool has_pts = kind.shape != Shape::point;
    const bool has_tris = kind.shape == Shape::surface || kind.shape == Shape::pile;
    const bool is_pile = kind.shape == Shape::pile;
    std::unique_ptr<SqliteStmt> pts, tris, exs, param;
    if (has_pts) pts = std::make_unique<SqliteStmt>(db, "select * from " + t + "_pts where id=?");
    if (has_tris) tris = std::make_unique<SqliteStmt>(db, "select * from " + t + "_tris where id=?");
    std::unique_ptr<SqliteStmt> npts, ntris, nexs;
    if (has_pts) npts = std::make_unique<SqliteStmt>(db, "select count(*) from " + t + "_pts where id=?");
    if (has_tris) ntris = std::make_unique<SqliteStmt>(db, "select count(*) from " + t + "_tris where id=?");
    if (is_pile) {
        exs = std::make_unique<SqliteStmt>(db, "select * from " + t + "_exs where id=?");
        param = std::make_unique<SqliteStmt>(db, "select * from " + t + "_param where id=?");
        nexs = std::make_unique<SqliteStmt>(db, "select count(*) from " + t + "_exs where id=?");
    }
    // A stored count must be the number of the object's rows: a count the
    // rows do not hold is damage, and must not size memory.
    const auto held = [&](SqliteStmt &count, int id, int n, const char *what) {
        if (n <= 0) return true;
        const int64_t rows_held = side_rows(count, id);
        if (rows_held < 0 && count.failed()) return failed();
        if (rows_held == n) return true;
        why = "damaged: object " + std::to_string(id) + " of " + t + " counts " + std::to_string(n) + " " + what +
              ", the file holds " + std::to_string(std::max<int64_t>(rows_held, 0));
        return false;
    };
    const int cols = sqlite3_column_count(rows.get());
    if (!rows.ok()) return failed();
    // Columns a newer writer added are passed over; missing ones are damage.
    if (cols < main_columns(kind.shape)) {
        why = "damaged: table " + t + " has " + std::to_string(cols) + " columns, not " +
              std::to_string(main_columns(kind.shape));
        return false;
    }
    auto real = [&](int c) { return rows.column_double(c); };
    // Ids and counts are stored as integers in range: anything else (text,
    // a real, a negative count) is damage, never read as some other number.
    std::string bad;
    auto integer = [&](int c, int64_t low, int64_t high, const char *what) {
        const int64_t v = rows.column_int64(c);
        if (bad.empty() && (rows.column_type(c) != SQLITE_INTEGER || v < low || v > high))
            bad = std::string(what) + " " + std::string(rows.column_text(c));
        return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
    };
    // Counts that could not be allocated as triples are refused as well.
    constexpr int64_t kMaxCount = INT32_MAX / 3;

    // Rows beyond the counted ones (another writer meanwhile) are not read.
    while (static_cast<int64_t>(list.items().size()) < total && rows.next()) {
        geo_t g{};
        g.id = integer(0, 1, INT32_MAX, "id");
        g.npt = integer(1, 0, kMaxCount, "point count");
        switch (kind.shape) {
        case Shape::point: g.rms = real(2); break;
        case Shape::line:
            g.param1 = real(2), g.param2 = real(3), g.param3 = real(4);
            g.param4 = real(5), g.param5 = real(6), g.param6 = real(7);
            g.rms = real(8), g.length = real(9);
            break;
        case Shape::pline: g.length = real(2); break;
        case Shape::surface:
            g.ntri = integer(2, 0, kMaxCount, "triangle count");
            g.param1 = real(3), g.param2 = real(4), g.param3 = real(5);
            g.param4 = real(6), g.param5 = real(7), g.param6 = real(8);
            g.rms = real(9), g.length = real(10), g.area = real(11);
            break;
        case Shape::pile:
            g.nex = integer(2, 0, kMaxCount, "vertex count");
            g.ntri = integer(3, 0, kMaxCount, "triangle count");
            g.param1 = real(4), g.param2 = real(5), g.param3 = real(6);
            g.param4 = real(7), g.param5 = real(8), g.param6 = real(9);
            g.rms = real(10), g.length = real(11), g.area = real(12), g.volume = real(13);
            break;
        }
        if (!bad.empty()) {
            why = "damaged: an object of " + t + " has the " + bad;
            return false;
        }
        read_name(names, g);
        if (names.failed()) return failed();
        // From here the record owns blocks: keep it in the list at once.
        list.items().push_back(g);
        geo_t &r = list.items().back();
        if (is_pile && param->ok()) {
            param->reset();
            param->bind_int(1, r.id);
            if (param->next()) {
                const int pc = sqlite3_column_count(param->get());
                auto pr = [&](int c) { return c < pc ? param->column_double(c) : 0.0; };
                r.type = pc > 1 ? param->column_int(1) : 0;
                double *pp[11] = {&r.pparam1, &r.pparam2, &r.pparam3, &r.pparam4, &r.pparam5, &r.pparam6,
                                  &r.pparam7, &r.pparam8, &r.pparam9, &r.fill,    &r.exca};
                for (int k = 0; k < 11; ++k) *pp[k] = pr(k + 2);
            }
            if (param->failed()) return failed();
        }
        if (has_pts) {
            if (!held(*npts, r.id, r.npt, "points")) return false;
            if (!zero_block(r.pts, r.npt)) return failed();
            read_side(*pts, r.id, r.pts, r.npt, 1);
            if (pts->failed()) return failed();
        }
        if (is_pile) {
            if (!held(*nexs, r.id, r.nex, "vertices")) return false;
            if (!zero_block(r.exs, 3 * static_cast<int64_t>(r.nex))) return failed();
            read_side(*exs, r.id, r.exs, r.nex, 3);
            if (exs->failed()) return failed();
        }
        if (has_tris) {
            if (!held(*ntris, r.id, r.ntri, "triangles")) return false;
            if (!zero_block(r.tris, 3 * static_cast<int64_t>(r.ntri))) return failed();
            read_side(*tris, r.id, r.tris, r.ntri, 3);
            if (tris->failed()) return failed();
        }
        if (report) vexa_step_prog(ctx, nullptr);
    }
    return rows.failed() ? failed() : true;
}

bool read_ground_points(vexa_t *ctx, sqlite3 *db, PointList &list, std::string &why)
{
    const auto failed = [&](const std::string &reason) {
        why = reason;
        return false;
    };
    int64_t total = 0;
    {
        SqliteStmt q(db, "select count(*) from wpoint;");
        if (q.next())
            total = q.column_int64(0);
        else if (q.failed())
            return failed("cannot be read: " + sql_error(db));
    }
    if (total <= 0) return true;
    if (total > INT32_MAX) return failed("damaged: too many ground points");
    vexa_begin_prog(ctx, static_cast<int>(total), "Loading points...");
    std::unordered_map<int, size_t> position;
    {
        SqliteStmt q(db, "select * from wpoint;");
        if (sqlite3_column_count(q.get()) < 17) {
            const std::string reason = q.ok() ? "damaged: the ground point table lacks columns" : "cannot be read: " + sql_error(db);
            vexa_end_prog(ctx);
            return failed(reason);
        }
        list.items.reserve(static_cast<size_t>(total));
        while (static_cast<int64_t>(list.items.size()) < total && q.next()) {
            if (const std::string bad = q.not_int32({{0, "id"}}); !bad.empty()) {
                vexa_end_prog(ctx);
                return failed("damaged: a ground point has the " + bad);
            }
            wpt_t w{};
            w.id = q.column_int(0);
            w.type = q.column_int(1);
            w.code = q.column_int(2);
            double *v[10] = {&w.x, &w.y, &w.z, &w.m, &w.mx, &w.my, &w.mz, &w.vx, &w.vy, &w.vz};
            for (int k = 0; k < 10; ++k) *v[k] = q.column_double(3 + k);
            w.coord = q.column_int(13);
            w.red = static_cast<uint8_t>(q.column_int(14));
            w.green = static_cast<uint8_t>(q.column_int(15));
            w.blue = static_cast<uint8_t>(q.column_int(16));
            position.emplace(w.id, list.items.size());
            list.items.push_back(w);
            vexa_step_prog(ctx, nullptr);
        }
        if (q.failed()) {
            const std::string reason = "cannot be read: " + sql_error(db);
            vexa_end_prog(ctx);
            return failed(reason);
        }
    }
    vexa_end_prog(ctx);
    // The image observations measured on the ground points.
    SqliteStmt q(db, "select id,code,iphoto,iw,u,v,u1,v1 from xpoint;");
    while (q.next()) {
        if (const std::string bad = q.not_int32({{0, "feature id"}, {2, "photo id"}, {3, "point id"}});
            !bad.empty())
            return failed("damaged: an observation of a ground point has the " + bad);
        xpt_t x{};
        x.id = q.column_int(0);
        x.code = q.column_int(1);
        x.iphoto = q.column_int(2);
        x.iw = q.column_int(3);
        x.u = q.column_double(4);
        x.v = q.column_double(5);
        x.u1 = q.column_double(6);
        x.v1 = q.column_double(7);
        const auto it = position.find(x.iw);
        if (it == position.end()) continue;
        wpt_t &w = list.items[it->second];
        if (!grow_twice_plus_one(w.xpt, w.nxpt, w.xcap)) return failed("no memory for the observations");
        w.xpt[w.nxpt++] = x;
    }
    return q.failed() ? failed("cannot be read: " + sql_error(db)) : true;
}

void release_context_geometry(vexa_t *ctx)
{
    for (const ObjectKind &kind : kKinds) {
        geo_t *&array = ctx->*kind.array;
        for (int i = 0; i < ctx->*kind.count && array; ++i) GeoList::release(array[i]);
        safe_free(array);
        array = nullptr;
        ctx->*kind.count = 0;
        ctx->*kind.capacity = 0;
        ctx->*kind.last = 0;
    }
    for (int i = 0; i < ctx->ngpt && ctx->gpt; ++i) safe_free(ctx->gpt[i].xpt);
    safe_free(ctx->gpt);
    ctx->gpt = nullptr;
    ctx->ngpt = 0;
    ctx->cap_gpt = 0;
    ctx->last_gpt = 0;
}

}  // namespace
}  // namespace varelto

extern "C" {

int vexa_export_geo(vexa_t *ctx)
{
    if (!ctx) return 0;
    const std::string path = varelto::data_path(ctx, VEXA_DAT_GEO);
    varelto::SqliteDb db;
    if (varelto::open_data_checked(db, ctx, path, true, "vexa_export_geo") != varelto::StoreOpen::opened) return 0;

    // Dropping, creating and filling every table is one transaction: a
    // failure leaves the previous measurements in the file.
    varelto::SqliteTransaction tx(db.get(), varelto::SqliteTransaction::Mode::immediate);
    bool ok = tx.ok();
    for (const char *table : varelto::kGeometryTables)
        ok = ok && db.exec(varelto::schema::format("drop table if exists %s;", table).c_str());
    for (const char *create : varelto::kGeometryCreate) ok = ok && db.exec(create);
    for (const varelto::ObjectKind &kind : varelto::kKinds) ok = ok && varelto::write_kind(db.get(), ctx, kind);
    ok = ok && varelto::write_ground_points(db.get(), ctx);
    if (ok && tx.commit()) return 1;
    varelto::report_store_failure("vexa_export_geo", "data file", path, "not written: " + db.error());
    return 0;
}

int vexa_import_geo(vexa_t *ctx)
{
    if (!ctx) return 0;
    const std::string path = varelto::data_path(ctx, VEXA_DAT_GEO);
    varelto::SqliteDb db;
    // A file that the key does not open, cut to 0 bytes or locked fails
    // here with a line.
    if (varelto::open_data_checked(db, ctx, path, false, "vexa_import_geo") != varelto::StoreOpen::opened) return 0;
    // One read transaction: counts and rows come from the same state.
    varelto::SqliteTransaction snapshot(db.get());
    auto fail = [&](const std::string &why) {
        varelto::report_store_failure("vexa_import_geo", "data file", path, why);
        varelto::note_unread_file(ctx, path, why);
        return 0;
    };

    // Everything is read aside first; the context changes only when the whole
    // file was read.
    varelto::GeoList lists[std::size(varelto::kKinds)];
    varelto::PointList points;
    std::string why;
    for (size_t k = 0; k < std::size(varelto::kKinds); ++k)
        if (!varelto::read_kind(ctx, db.get(), varelto::kKinds[k], lists[k], why)) return fail(why);
    if (!varelto::read_ground_points(ctx, db.get(), points, why)) return fail(why);

    // Allocate every array before anything is released.
    geo_t *arrays[std::size(varelto::kKinds)] = {};
    wpt_t *gpt = nullptr;
    bool ok = varelto::resize_records(gpt, static_cast<int64_t>(points.items.size()));
    std::vector<int32_t> counts(std::size(varelto::kKinds)), caps(counts.size()), lasts(counts.size());
    for (size_t k = 0; k < std::size(varelto::kKinds) && ok; ++k)
        ok = lists[k].hand_over(arrays[k], counts[k], caps[k], lasts[k]);
    if (!ok) {
        for (size_t k = 0; k < std::size(varelto::kKinds); ++k) {
            for (int i = 0; i < counts[k] && arrays[k]; ++i) varelto::GeoList::release(arrays[k][i]);
            safe_free(arrays[k]);
        }
        safe_free(gpt);
        return 0;
    }

    varelto::release_context_geometry(ctx);
    for (size_t k = 0; k < std::size(varelto::kKinds); ++k) {
        const varelto::ObjectKind &kind = varelto::kKinds[k];
        ctx->*kind.array = arrays[k];
        ctx->*kind.count = counts[k];
        ctx->*kind.capacity = caps[k];
        ctx->*kind.last = lasts[k];
    }
    if (!points.items.empty()) std::memcpy(gpt, points.items.data(), sizeof(wpt_t) * points.items.size());
    ctx->gpt = gpt;
    ctx->ngpt = ctx->cap_gpt = static_cast<int32_t>(points.items.size());
    ctx->last_gpt = 0;
    for (const wpt_t &w : points.items) ctx->last_gpt = std::max(ctx->last_gpt, w.id);
    points.items.clear();
    varelto::note_read_file(ctx, path);
    return 1;
}

}  // extern "C"
