// Profile products in the geometry data file: definition, line vertices and
// generated samples, in three tables of their own. Each call opens its own
// keyed connection; writes run in one immediate transaction, so that a failed
// save or remove leaves the file as it was.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string>

#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "vexa/coordinates.h"

namespace varelto {
namespace {

using vexa_profile::Product;
using vexa_profile::Sample;
using vexa_profile::Vertex;

constexpr const char *kTables =
    "CREATE TABLE IF NOT EXISTS profile_product(id INTEGER PRIMARY KEY,name TEXT,sources INTEGER,interval "
    "REAL,width REAL,offset REAL,visible INTEGER,stamp TEXT);CREATE TABLE IF NOT EXISTS profile_vertex(profile "
    "INTEGER,seq INTEGER,x REAL,y REAL,z REAL,PRIMARY KEY(profile,seq));CREATE TABLE IF NOT EXISTS "
    "profile_sample(profile INTEGER,seq INTEGER,station REAL,x REAL,y REAL,z REAL,lateral REAL,source "
    "INTEGER,valid INTEGER,PRIMARY KEY(profile,seq));";

constexpr int kKeyBytes = 128;
constexpr int kBusyMillis = 3000;

// Thrown inside this file only, carrying the text handed to the caller.
struct Failure {
    std::string text;
};

[[noreturn]] void fail(sqlite3 *db)
{
    throw Failure{sql_error(db)};
}

// Opens and keys the geometry file through the store's checked open: a
// writer creates a missing file, a reader finds `missing` for a file that is
// not there (or never held data); a key that does not open the file, a lock
// or a damaged header fail with the reason.
StoreOpen open(SqliteDb &db, const std::string &path, const char *key, bool write)
{
    if (path.empty()) throw Failure{"Cannot open geometry database"};
    std::string why;
    const StoreOpen opened =
        open_keyed_checked(db, path.c_str(), write, key, kKeyBytes, nullptr, "geometry file", &why);
    if (opened == StoreOpen::failed) throw Failure{why.empty() ? "Cannot open geometry database" : why};
    if (db) sqlite3_busy_timeout(db.get(), kBusyMillis);
    return opened;
}

void exec(sqlite3 *db, const char *script)
{
    if (!sql_exec(db, script)) fail(db);
}

// A prepared statement that must prepare.
struct Statement : SqliteStmt {
    Statement(sqlite3 *db, const char *sql) : SqliteStmt(db, sql), db_(db)
    {
        if (!ok()) fail(db);
    }
    // Runs a statement that returns no rows, which must complete.
    void must_run()
    {
        if (!run()) fail(db_);
    }
    // Runs the statement once with the values bound in order (texts are
    // copied); every bind and the step must succeed.
    template <class... V>
    void run_with(const V &...values)
    {
        reset();
        int index = 0;
        if (!(bind(++index, values) && ...)) fail(db_);
        must_run();
    }
    bool bind(int index, int32_t v) { return bind_int(index, v); }
    bool bind(int index, int64_t v) { return bind_int64(index, v); }
    bool bind(int index, double v) { return bind_double(index, v); }
    bool bind(int index, const std::string &v) { return bind_text(index, v); }
    // The next row; false at the end, a failure otherwise.
    bool row()
    {
        if (next()) return true;
        if (!done()) fail(db_);
        return false;
    }
    sqlite3 *db_;
};

void delete_rows(sqlite3 *db, int32_t id)
{
    for (const char *sql : {"DELETE FROM profile_sample WHERE profile=?", "DELETE FROM profile_vertex WHERE profile=?",
                            "DELETE FROM profile_product WHERE id=?"}) {
        Statement q(db, sql);
        q.run_with(id);
    }
}

// Ids are stored as 64-bit integers; a product's id must be one a Product
// holds (1 .. 2^31-1). Anything else is damage, never read as another id
// whose rows a later save would replace.
constexpr const char *kBadId =
    "SELECT quote(id) FROM profile_product WHERE typeof(id)<>'integer' OR id<1 OR id>2147483647 LIMIT 1";

void refuse_bad_ids(sqlite3 *db)
{
    Statement q(db, kBadId);
    if (q.row()) throw Failure{"damaged: profile id " + std::string(q.column_text(0)) + " out of range"};
}

std::vector<Product> load(sqlite3 *db)
{
    std::vector<Product> list;
    {
        Statement q(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='profile_product'");
        if (!q.row()) return list;
    }
    refuse_bad_ids(db);
    Statement products(db, "SELECT id,name,sources,interval,width,offset,visible,stamp FROM profile_product ORDER BY id");
    Statement vertices(db, "SELECT x,y,z FROM profile_vertex WHERE profile=? ORDER BY seq");
    Statement samples(db, "SELECT station,x,y,z,lateral,source,valid FROM profile_sample WHERE profile=? ORDER BY seq");
    while (products.row()) {
        Product p;
        p.id = static_cast<int32_t>(products.column_int64(0));
        p.name = std::string(products.column_text(1));
        p.sources = products.column_int(2);
        p.interval = products.column_double(3);
        p.width = products.column_double(4);
        p.offset = products.column_double(5);
        p.visible = products.column_int(6) != 0;
        p.stamp = std::string(products.column_text(7));

        vertices.reset();
        vertices.bind_int(1, p.id);
        while (vertices.row())
            p.vertices.push_back({vertices.column_double(0), vertices.column_double(1), vertices.column_double(2)});

        samples.reset();
        samples.bind_int(1, p.id);
        while (samples.row()) {
            Sample s;
            s.station = samples.column_double(0);
            s.x = samples.column_double(1);
            s.y = samples.column_double(2);
            s.z = samples.column_double(3);
            s.lateral = samples.column_double(4);
            s.source = samples.column_int(5);
            s.valid = samples.column_int(6) != 0;
            p.samples.push_back(s);
        }
        list.push_back(std::move(p));
    }
    return list;
}

int32_t save(sqlite3 *db, const Product &p)
{
    // A line through a non-finite vertex has no length and no samples.
    for (size_t i = 0; i < p.vertices.size(); ++i) {
        const Vertex &v = p.vertices[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            throw Failure{"vertex " + std::to_string(i + 1) + " of the profile is not a finite number"};
    }
    exec(db, kTables);
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    if (!tx.ok()) fail(db);
    refuse_bad_ids(db);

    int32_t id = p.id;
    if (id == 0) {
        // The next id after the highest, in 64 bits; past the range of ids
        // the lowest free one. Never the id of a stored product.
        Statement q(db, "SELECT coalesce(max(id),0)+1 FROM profile_product");
        if (!q.row()) fail(db);
        int64_t next = q.column_int64(0);
        if (next < 1 || next > INT32_MAX) {
            Statement free_id(db, "SELECT min(c) FROM (SELECT 1 AS c UNION ALL SELECT id+1 FROM profile_product "
                                  "WHERE id>=1 AND id<2147483647) WHERE c NOT IN (SELECT id FROM profile_product)");
            if (!free_id.row() || free_id.column_is_null(0)) throw Failure{"no free profile id"};
            next = free_id.column_int64(0);
        }
        id = static_cast<int32_t>(next);
    }
    delete_rows(db, id);

    Statement product(db, "INSERT INTO profile_product VALUES(?,?,?,?,?,?,?,?)");
    product.run_with(id, p.name, p.sources, p.interval, p.width, p.offset, p.visible ? 1 : 0, p.stamp);
    Statement vertex(db, "INSERT INTO profile_vertex VALUES(?,?,?,?,?)");
    for (size_t i = 0; i < p.vertices.size(); ++i) {
        const Vertex &v = p.vertices[i];
        vertex.run_with(id, static_cast<int64_t>(i), v.x, v.y, v.z);
    }
    Statement sample(db, "INSERT INTO profile_sample VALUES(?,?,?,?,?,?,?,?,?)");
    for (size_t i = 0; i < p.samples.size(); ++i) {
        const Sample &s = p.samples[i];
        sample.run_with(id, static_cast<int64_t>(i), s.station, s.x, s.y, s.z, s.lateral, s.source, s.valid ? 1 : 0);
    }
    if (!tx.commit()) fail(db);
    return id;
}

void remove(sqlite3 *db, int32_t id)
{
    exec(db, kTables);
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    if (!tx.ok()) fail(db);
    delete_rows(db, id);
    if (!tx.commit()) fail(db);
}

// Runs one operation on its own connection and turns every failure into the
// error text; the connection is closed on every path.
template <class Op>
bool guarded(const std::string &path, const char *key, bool write, std::string &error, Op &&op)
{
    try {
        SqliteDb db;
        if (open(db, path, key, write) == StoreOpen::opened) op(db.get());
        return true;
    } catch (const Failure &f) {
        error = f.text;
    } catch (const std::bad_alloc &) {
        error = "out of memory";
    } catch (...) {
        error = "unexpected failure";
    }
    return false;
}

}  // namespace
}  // namespace varelto

namespace vexa_profile {

bool Load(const std::string &path, const char *key, std::vector<Product> &out, std::string &error)
{
    // Reading never creates the file: a missing file holds no profiles.
    std::vector<Product> list;
    if (!varelto::guarded(path, key, false, error, [&](sqlite3 *db) { list = varelto::load(db); })) return false;
    out = std::move(list);
    return true;
}

bool Save(const std::string &path, const char *key, Product &product, std::string &error)
{
    int32_t id = 0;
    if (!varelto::guarded(path, key, true, error, [&](sqlite3 *db) { id = varelto::save(db, product); })) return false;
    product.id = id;
    return true;
}

bool Remove(const std::string &path, const char *key, int32_t id, std::string &error)
{
    return varelto::guarded(path, key, true, error, [&](sqlite3 *db) { varelto::remove(db, id); });
}

Statistics Summarize(const Product &product, int32_t source)
{
    Statistics st;
    const std::vector<Vertex> &v = product.vertices;
    for (size_t i = 1; i < v.size(); ++i) st.length += std::hypot(v[i].x - v[i - 1].x, v[i].y - v[i - 1].y);

    double covered = 0;
    const Sample *first = nullptr, *prev = nullptr;
    for (const Sample &s : product.samples) {
        if (s.source != source) continue;
        if (!first) first = &s;
        if (s.valid) {
            if (!st.has_range) {
                st.zmin = st.zmax = s.z;
                st.has_range = true;
            } else {
                st.zmin = std::min(st.zmin, s.z);
                st.zmax = std::max(st.zmax, s.z);
            }
            if (prev && prev->valid) {
                const double ds = s.station - prev->station;
                st.surface_length += std::hypot(ds, s.z - prev->z);
                covered += ds;
            }
        }
        prev = &s;
    }
    st.coverage = st.length > 0 ? covered / st.length : 0;
    if (first && prev && first->valid && prev->valid) {
        st.dz = prev->z - first->z;
        st.has_ends = true;
    }
    return st;
}

}  // namespace vexa_profile
