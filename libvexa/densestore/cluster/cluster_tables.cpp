// The clusters in the project database: table cluster (one row per cluster)
// and table cluster_neib (one row per neighbour), replaced whole.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "densestore/cluster/cluster_array.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "densestore/grid/tile_grid.h"
#include "vexa/densestore.h"

namespace varelto::densestore {
namespace {

// Moves the context's clusters to and from the project database. Writing drops and rebuilds both
// tables inside one transaction, so a failed insert leaves the earlier rows in place. Reading
// first gathers the rows in vectors, skipping those whose photo the context does not know, and
// only then builds engine-allocated arrays and exchanges them for the context's. Values are bound
// and read by position, so table layouts, inserts and selects must change together.
constexpr const char *kCreateCluster =
    "create table if not exists cluster(id integer primary key,mind,maxd,minx,miny,minz,maxx,maxy,maxz);";
constexpr const char *kCreateNeib = "create table if not exists cluster_neib(id,neib,xpt,angle);";

void report(const char *op, const char *what, sqlite3 *db)
{
    std::fprintf(stderr, "%s: %s: %s\n", op, what, sql_error(db).c_str());
    std::fflush(stderr);
}

bool write_tables(const char *path, const cluster_t *clusters, int32_t n)
{
    constexpr const char *op = "vexa_export_cluster";
    SqliteDb db;
    if (!open_project_db(db, path, true)) {
        std::fprintf(stderr, "%s: project database not opened\n", op);
        std::fflush(stderr);
        return false;
    }
    // Immediate mode takes the write lock at the start, so a competing writer shows up here and
    // not halfway through the inserts.
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    if (!tx.ok()) {
        report(op, "transaction not started", db.get());
        return false;
    }
    // Dropping the tables, instead of emptying them, also replaces one with another column layout;
    // the inserts below name no columns and need exactly nine and four.
    if (!db.exec("drop table if exists cluster;") || !db.exec(kCreateCluster) ||
        !db.exec("drop table if exists cluster_neib;") || !db.exec(kCreateNeib)) {
        report(op, "tables not replaced", db.get());
        return false;
    }
    SqliteStmt row(db.get(), "insert into cluster values(?,?,?,?,?,?,?,?,?);");
    SqliteStmt neib(db.get(), "insert into cluster_neib values(?,?,?,?);");
    if (!row.ok() || !neib.ok()) {
        report(op, "statements not prepared", db.get());
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        const cluster_t &c = clusters[i];
        row.reset();
        // Same order as the columns after id in kCreateCluster: v[0] goes to parameter 2 and v[7]
        // to parameter 9.
        const double v[8] = {c.mind, c.maxd, c.minx, c.miny, c.minz, c.maxx, c.maxy, c.maxz};
        bool ok = row.bind_int(1, c.id);
        for (int k = 0; k < 8 && ok; ++k) ok = row.bind_double(k + 2, v[k]);
        if (!ok || !row.run()) {
            report(op, ("cluster " + std::to_string(c.id) + " not written").c_str(), db.get());
            return false;
        }
        // A cluster with a null neighbour array writes no neighbour rows, whatever its count says.
        for (int32_t j = 0; j < c.nneib && c.neib; ++j) {
            neib.reset();
            if (!neib.bind_int(1, c.id) || !neib.bind_int(2, c.neib[j].neib) || !neib.bind_int(3, c.neib[j].xpt) ||
                !neib.bind_double(4, c.neib[j].angle) || !neib.run()) {
                report(op, ("neighbour of cluster " + std::to_string(c.id) + " not written").c_str(), db.get());
                return false;
            }
        }
    }
    if (!tx.commit()) {
        report(op, "not committed", db.get());
        return false;
    }
    return true;
}

// One cluster while it is being read. The vector owns the neighbours; head.neib and its counts
// stay zero until vexa_import_cluster copies them into engine memory.
struct LoadedCluster {
    cluster_t head{};
    std::vector<cluster_neib_t> neib;
};

// Reads both tables; false when the database or a table cannot be read.
bool read_tables(vexa_t *ctx, std::vector<LoadedCluster> &out)
{
    constexpr const char *op = "vexa_import_cluster";
    SqliteDb db;
    if (!open_project_db(db, ctx->path, false)) return false;
    SqliteStmt q(db.get(), "select id,mind,maxd,minx,miny,minz,maxx,maxy,maxz from cluster;");
    while (q.next()) {
        LoadedCluster c;
        c.head.id = cell_int(q, 0);
        double *v[8] = {&c.head.mind, &c.head.maxd, &c.head.minx, &c.head.miny,
                        &c.head.minz, &c.head.maxx, &c.head.maxy, &c.head.maxz};
        for (int k = 0; k < 8; ++k) *v[k] = cell_double(q, k + 1);
        // A cluster whose photo has been deleted since the export is dropped here, and its
        // neighbour rows are then not queried, because the second loop walks only out.
        if (vexa_get_pht(ctx, c.head.id)) out.push_back(std::move(c));
    }
    // The loop also ends when the query could not run. A read error fails the import, while a
    // missing table leaves out empty, so the import succeeds with zero clusters.
    if (!q.done()) {
        if (q.failed()) {
            report(op, "table cluster unreadable", db.get());
            return false;
        }
        return true;  // no table: no clusters
    }
    SqliteStmt nq(db.get(), "select neib,xpt,angle from cluster_neib where id=?;");
    for (LoadedCluster &c : out) {
        nq.reset();
        if (!nq.bind_int(1, c.head.id)) return false;
        while (nq.next()) {
            const cluster_neib_t n{cell_int(nq, 0), cell_int(nq, 1), cell_double(nq, 2)};
            if (vexa_get_pht(ctx, n.neib)) c.neib.push_back(n);
        }
        if (!nq.done() && nq.failed()) {
            report(op, "table cluster_neib unreadable", db.get());
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

int32_t vexa_export_cluster(vexa_t *ctx)
{
    // A null array is accepted with a count of zero; that export leaves two empty tables.
    if (!ctx || ctx->ncluster < 0 || (ctx->ncluster > 0 && !ctx->cluster)) return 0;
    return write_tables(ctx->path, ctx->cluster, ctx->ncluster) ? 1 : 0;
}

int32_t vexa_import_cluster(vexa_t *ctx)
{
    if (!ctx) return 0;
    std::vector<LoadedCluster> loaded;
    if (!read_tables(ctx, loaded)) return 0;
    cluster_t *clusters = nullptr;
    if (!loaded.empty()) {
        clusters = static_cast<cluster_t *>(safe_calloc(loaded.size(), sizeof(cluster_t)));
        if (!clusters) return 0;
    }
    for (size_t i = 0; i < loaded.size(); ++i) {
        cluster_t &c = clusters[i];
        c = loaded[i].head;
        const auto &nb = loaded[i].neib;
        if (nb.empty()) continue;
        c.neib = static_cast<cluster_neib_t *>(safe_malloc(nb.size() * sizeof(cluster_neib_t)));
        if (!c.neib) {
            // Only the first i clusters own neighbour arrays at this point; the allocation for
            // cluster i has just failed.
            release_clusters(clusters, static_cast<int32_t>(i));
            return 0;
        }
        std::memcpy(c.neib, nb.data(), nb.size() * sizeof(cluster_neib_t));
        c.nneib = c.neib_cap = static_cast<int32_t>(nb.size());
    }
    // Nothing after this line can fail, so the old clusters are given up only once the new ones
    // are complete. Pointers into the old array end here.
    release_clusters(ctx->cluster, ctx->ncluster);
    ctx->cluster = clusters;
    ctx->ncluster = static_cast<int32_t>(loaded.size());
    return 1;
}

}  // extern "C"
