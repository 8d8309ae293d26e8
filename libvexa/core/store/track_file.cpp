// The track data file: the sparse model, every tie point (table wpoint) with
// its image observations (table xpoint), written and read whole.

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "geometry_tables.h"
#include "project_key.h"
#include "save_generation.h"
#include "core/records/record_array.h"
#include "runtime/jobs/progress_phase.h"
#include "sqlite_db.h"
#include "open_findings.h"
#include "vexa/store.h"

namespace varelto {
namespace {

constexpr const char *kWpoint = kWpointCreate;
constexpr const char *kXpoint = kTrackXpoint;

// Hands a run of observations of one point over to that point.
void hand_over(vexa_t *ctx, std::vector<xpt_t> &run, int iw)
{
    if (!run.empty() && iw > 0 && iw <= ctx->last_wpt) {
        if (wpt_t *w = vexa_get_wpt(ctx, iw)) vexa_add_xpts2wpt(w, static_cast<int>(run.size()), run.data());
    }
    run.clear();
}

}  // namespace
}  // namespace varelto

extern "C" {

int vexa_export_wpt(vexa_t *ctx)
{
    if (!ctx) return 0;
    // Outside a save, the track file is a save of its own.
    varelto::SaveScope own_save(ctx);
    const std::string path = varelto::data_path(ctx, VEXA_DAT_TRACK);
    varelto::SqliteDb db;
    if (varelto::open_data_checked(db, ctx, path, true, "vexa_export_wpt") != varelto::StoreOpen::opened) {
        varelto::note_save_failure(ctx);
        return 0;
    }

    // The whole model is written in one transaction; room for its pages
    // keeps them from spilling to the file before the commit.
    db.exec("PRAGMA cache_size=-65536;");

    const int n = ctx->nwpt;
    const int d = n <= 100 ? 1 : n / 100;
    varelto::ProgressPhase progress(ctx, 2 * n / d, "Saving sparse point...");

    // Dropping, creating and filling both tables is one transaction: a
    // failure leaves the previous model in the file.
    varelto::SqliteTransaction tx(db.get(), varelto::SqliteTransaction::Mode::immediate);
    bool ok = tx.ok() && db.exec("drop table if exists wpoint;") && db.exec("drop table if exists xpoint;") &&
              db.exec(varelto::kWpoint);
    if (ok) {
        varelto::SqliteStmt ins(db.get(), "insert into wpoint values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
        ok = ins.ok();
        for (int j = 0; j < n && ok; ++j) {
            const wpt_t &w = ctx->wpt[j];
            ok = ins.bind_int(1, w.id) && ins.bind_int(2, w.type) && ins.bind_int(3, w.code);
            const double v[10] = {w.x, w.y, w.z, w.m, w.mx, w.my, w.mz, w.vx, w.vy, w.vz};
            for (int k = 0; k < 10 && ok; ++k) ok = ins.bind_double(4 + k, v[k]);
            ok = ok && ins.bind_int(14, w.coord) && ins.bind_int(15, w.red) && ins.bind_int(16, w.green) &&
                 ins.bind_int(17, w.blue) && ins.run();
            ins.reset();
            if (j % d == 0) vexa_step_prog(ctx, nullptr);
        }
    }
    ok = ok && db.exec(varelto::kXpoint);
    if (ok) {
        varelto::SqliteStmt ins(db.get(), "insert into xpoint values(?,?,?,?,?,?,?,?,?);");
        ok = ins.ok();
        for (int j = 0; j < n && ok; ++j) {
            const wpt_t &w = ctx->wpt[j];
            for (int k = 0; k < w.nxpt && ok; ++k) {
                const xpt_t &x = w.xpt[k];
                // The owning point's id, whatever the observation says.
                ok = ins.bind_int(1, x.id) && ins.bind_int(2, x.code) && ins.bind_int(3, x.iphoto) &&
                     ins.bind_int(4, w.id) && ins.bind_double(5, x.u) && ins.bind_double(6, x.v) &&
                     ins.bind_double(7, x.u1) && ins.bind_double(8, x.v1) && ins.bind_int(9, x.sfm_state) &&
                     ins.run();
                ins.reset();
            }
            if (j % d == 0) vexa_step_prog(ctx, nullptr);
        }
    }
    ok = ok && varelto::stamp_data_unit(db.get(), ctx);
    if (ok && tx.commit()) return 1;
    // A full disk, a lock or a damaged file: the previous model stays.
    varelto::note_save_failure(ctx);
    varelto::report_store_failure("vexa_export_wpt", "data file", path, "not written: " + db.error());
    return 0;
}

int vexa_import_wpt(vexa_t *ctx)
{
    if (!ctx) return 0;
    const std::string path = varelto::data_path(ctx, VEXA_DAT_TRACK);
    varelto::SqliteDb db;
    // A file that the key does not open, cut to 0 bytes or locked fails here
    // with a line, before anything of the context is touched. No file: no
    // model to read.
    if (varelto::open_data_checked(db, ctx, path, false, "vexa_import_wpt") != varelto::StoreOpen::opened) return 0;
    // One read transaction: the counts and the rows come from the same state.
    varelto::SqliteTransaction snapshot(db.get());
    auto fail = [&](const std::string &why) {
        varelto::report_store_failure("vexa_import_wpt", "data file", path, why);
        varelto::note_unread_file(ctx, path, why);
        return 0;
    };

    // The whole model is read aside first: a damaged table fails the import
    // and leaves the model in memory as it was.
    int64_t n = -1;  // -1: no wpoint table
    {
        varelto::SqliteStmt q(db.get(), "select count(*) from wpoint;");
        if (q.next())
            n = q.column_int64(0);
        else if (q.failed())
            return fail("cannot be read: " + db.error());
    }
    if (n > INT32_MAX) return fail("damaged: too many tie points");
    auto release_model = [ctx] {
        for (int i = 0; i < ctx->nwpt; ++i) {
            safe_free(ctx->wpt[i].xpt);
            ctx->wpt[i].xpt = nullptr;
            ctx->wpt[i].nxpt = ctx->wpt[i].xcap = 0;
        }
        ctx->nwpt = 0;
        if (ctx->wpt && ctx->cap_wpt > 0) std::memset(ctx->wpt, 0, sizeof(wpt_t) * static_cast<size_t>(ctx->cap_wpt));
        ctx->windex_valid = 0;
    };
    if (n <= 0) {
        // No points: the capacity stays unless the file counted 0.
        release_model();
        if (n == 0) ctx->cap_wpt = 0;
        varelto::note_read_file(ctx, path);
        return 1;
    }
    int64_t m = 0;
    {
        varelto::SqliteStmt q(db.get(), "select count(*) from xpoint;");
        if (q.next())
            m = q.column_int64(0);
        else if (q.failed())
            return fail("cannot be read: " + db.error());
    }
    const int64_t e = n + m;
    const int64_t d = e > 100 ? e / 100 : 1;
    varelto::ProgressPhase progress(ctx, static_cast<int>(e / d), "Loading sparse point...");

    std::vector<wpt_t> points;
    points.reserve(static_cast<size_t>(n));
    {
        varelto::SqliteStmt q(db.get(), "select * from wpoint;");
        // Rows beyond the counted ones are never read.
        while (static_cast<int64_t>(points.size()) < n && q.next()) {
            if (const std::string bad = q.not_int32({{0, "id"}}); !bad.empty())
                return fail("damaged: a tie point has the " + bad);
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
            points.push_back(w);
            if (static_cast<int64_t>(points.size()) % d == 0) vexa_step_prog(ctx, nullptr);
        }
        if (q.failed()) return fail("cannot be read: " + db.error());
    }
    // The tie-point index is sized by the largest id: ids that no model
    // gives mark the file as damaged instead of sizing memory.
    for (const wpt_t &w : points)
        if (w.id <= 0 || !varelto::id_index_fits(w.id, static_cast<int64_t>(points.size())))
            return fail("damaged: tie-point id " + std::to_string(w.id) + " out of range");
    std::vector<xpt_t> observations;
    observations.reserve(static_cast<size_t>(std::max<int64_t>(m, 0)));
    {
        varelto::SqliteStmt q(db.get(), "select * from xpoint;");
        const bool has_state = sqlite3_column_count(q.get()) > 8;
        int64_t rows = 0;
        while (q.next()) {
            if (const std::string bad = q.not_int32({{0, "feature id"}, {2, "photo id"}, {3, "point id"}});
                !bad.empty())
                return fail("damaged: an observation of a tie point has the " + bad);
            xpt_t x{};
            x.id = q.column_int(0);
            x.code = q.column_int(1);
            x.iphoto = q.column_int(2);
            x.iw = q.column_int(3);
            x.u = q.column_double(4);
            x.v = q.column_double(5);
            x.u1 = q.column_double(6);
            x.v1 = q.column_double(7);
            x.sfm_state = has_state ? q.column_int(8) : 0;
            observations.push_back(x);
            if (++rows % d == 0) vexa_step_prog(ctx, nullptr);
        }
        if (q.failed()) return fail("cannot be read: " + db.error());
    }

    // Everything was read: the file's model replaces the context's.
    wpt_t *array = nullptr;
    if (!varelto::resize_records(array, n)) return fail("no memory for the model");
    release_model();
    safe_free(ctx->wpt);
    ctx->wpt = array;
    ctx->cap_wpt = static_cast<int32_t>(n);
    std::memset(ctx->wpt, 0, sizeof(wpt_t) * static_cast<size_t>(n));
    std::memcpy(ctx->wpt, points.data(), sizeof(wpt_t) * points.size());
    ctx->nwpt = static_cast<int32_t>(points.size());
    ctx->last_wpt = 0;
    for (const wpt_t &w : points) ctx->last_wpt = std::max(ctx->last_wpt, w.id);
    ctx->windex_valid = 0;
    vexa_build_windex(ctx);

    // Consecutive observations of one point form a run, handed over whole.
    std::vector<xpt_t> run;
    run.reserve(2);
    int run_iw = 0;
    for (const xpt_t &x : observations) {
        if (x.iw != run_iw) {
            varelto::hand_over(ctx, run, run_iw);
            run_iw = x.iw;
        }
        run.push_back(x);
    }
    varelto::hand_over(ctx, run, run_iw);
    vexa_update_vis(ctx);
    varelto::note_read_file(ctx, path);
    return 1;
}

}  // extern "C"
