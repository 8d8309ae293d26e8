// Readers of the project database: the whole project (vexa_import) and the
// photo and pair tables again into a loaded context. Tables are read by
// column position; which columns exist follows the stored format version.
// Formats 66 to 78 are read, older ones refused, newer ones read like 78.

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "project_key.h"
#include "save_generation.h"
#include "project_schema.h"
#include "core/records/record_array.h"
#include "sqlite_db.h"
#include "open_findings.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using schema::ReadSource;
using schema::TextTable;

constexpr int kOldestReadable = 66;

// Opens the project for reading and checks that the key opens it; a missing,
// empty, locked or undecryptable file fails with a line naming `op`.
bool open_for_reading(SqliteDb &db, const char *path, const char *op)
{
    switch (open_project_checked(db, path, false, op)) {
    case StoreOpen::opened: return true;
    case StoreOpen::missing: {
        // A file of 0 bytes was named incomplete already.
        std::error_code ec;
        if (!path || !std::filesystem::exists(path, ec)) report_store_failure(op, "project", path ? path : "", "no such file");
        return false;
    }
    case StoreOpen::failed: return false;
    }
    return false;
}

void read_exori(const TextTable &t, int r, int first, exori_t &e, int count = 7)
{
    double *v[7] = {&e.xs, &e.ys, &e.zs, &e.phi, &e.omega, &e.kapa, &e.rms};
    for (int i = 0; i < count; ++i) t.get(r, first + i, *v[i]);
}

// Releases the per-photo storage of the records about to be replaced.
void release_photos(vexa_t *ctx)
{
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        safe_free(p.fpt);
        safe_free(p.tpt);
        safe_free(p.vis);
        p.fpt = nullptr;
        p.tpt = nullptr;
        p.vis = nullptr;
        p.fcap = p.tcap = p.nvis = 0;
    }
}

// Table photo into a fresh photo array. `harmo_defaults` starts each record
// with gains 1.0; `counts` reads nf and nt.
bool read_photos(vexa_t *ctx, ReadSource &db, bool harmo_defaults, bool counts, bool keep_when_empty)
{
    TextTable t(db, "select * from photo;");
    // A damaged table is no empty one: the photos held stay.
    if (t.failed()) return false;
    const int n = t.rows();
    // The photo index is sized by the largest id: an id that no project
    // gives marks the table as damaged instead of sizing memory.
    for (int r = 1; r <= n; ++r) {
        int id = 0;
        t.get(r, 0, id);
        if (id <= 0 || !id_index_fits(id, n)) {
            std::fprintf(stderr, "vexa_import: project database is damaged: photo id %d out of range\n", id);
            db.damaged = db.reported = true;
            return false;
        }
    }
    release_photos(ctx);
    if (n > 0 || !keep_when_empty) {
        if (!resize_records(ctx->pht, n)) return false;
    }
    ctx->npht = n;
    ctx->cap_pht = n;
    ctx->pindex_valid = 0;
    for (int r = 1; r <= n; ++r) {
        pht_t &p = ctx->pht[r - 1];
        std::memset(&p, 0, sizeof p);
        if (harmo_defaults) p.a1 = p.a2 = p.a3 = 1.0f;
        t.get(r, 0, p.id);
        t.get_text(r, 1, p.path, sizeof p.path);
        t.get(r, 2, p.width);
        t.get(r, 3, p.height);
        t.get(r, 4, p.icam);
        read_exori(t, r, 5, p.ori);
        t.get(r, 12, p.scale);
        t.get(r, 13, p.thres);
        if (counts) {
            t.get(r, 14, p.nf);
            t.get(r, 15, p.nt);
        }
        ctx->last_pht = std::max(ctx->last_pht, p.id);
    }
    return true;
}

// The photo named in column 0 of row r, or NULL for an unknown id.
pht_t *row_photo(vexa_t *ctx, const TextTable &t, int r)
{
    int id = 0;
    t.get(r, 0, id);
    if (id <= 0 || id > ctx->last_pht) return nullptr;
    return vexa_get_pht(ctx, id);
}

void read_photoext(vexa_t *ctx, ReadSource &db, bool fix_defaults)
{
    TextTable t(db, "select * from photoext;");
    for (int r = 1; r <= t.rows(); ++r) {
        pht_t *p = row_photo(ctx, t, r);
        if (!p) continue;
        t.get(r, 1, p->channels);
        t.get(r, 2, p->type);
        t.get(r, 3, p->fisheye);
        t.get(r, 4, p->k1);
        t.get(r, 5, p->k2);
        t.get(r, 6, p->k3);
        t.get(r, 7, p->k4);
        t.get_text(r, 8, p->b1, sizeof p->b1);
        t.get_text(r, 9, p->b2, sizeof p->b2);
        t.get_text(r, 10, p->b3, sizeof p->b3);
        if (fix_defaults) {
            if (p->channels == 0) p->channels = 3;
            if (p->type == 0) p->type = 1;
        }
    }
}

void read_photoharmo(vexa_t *ctx, ReadSource &db)
{
    TextTable t(db, "select * from photoharmo;");
    for (int r = 1; r <= t.rows(); ++r) {
        pht_t *p = row_photo(ctx, t, r);
        if (!p) continue;
        t.get(r, 1, p->a1);
        t.get(r, 2, p->a2);
        t.get(r, 3, p->a3);
        t.get(r, 4, p->hb1);
        t.get(r, 5, p->hb2);
        t.get(r, 6, p->hb3);
    }
}

// The parameter columns of camera (from 2) or calib (from 1).
void read_cam_params(const TextTable &t, int r, int first, int version, cam_param_t &p)
{
    t.get(r, first, p.width);
    t.get(r, first + 1, p.height);
    double *v[10] = {&p.fx, &p.fy, &p.px, &p.cx, &p.cy, &p.k1, &p.k2, &p.k3, &p.p1, &p.p2};
    for (int i = 0; i < 10; ++i) t.get(r, first + 2 + i, *v[i]);
    if (version >= 75) {
        t.get(r, first + 12, p.k4);
        t.get(r, first + 13, p.type);
    } else {
        p.k4 = 0;
        p.type = 0;
    }
}

bool read_cameras(vexa_t *ctx, ReadSource &db, int version)
{
    TextTable t(db, "select * from camera;");
    const int n = t.rows();
    if (!resize_records(ctx->cam, n)) return false;
    ctx->ncam = n;
    for (int r = 1; r <= n; ++r) {
        cam_t &c = ctx->cam[r - 1];
        std::memset(&c, 0, sizeof c);
        t.get(r, 0, c.id);
        t.get_text(r, 1, c.name, sizeof c.name);
        read_cam_params(t, r, 2, version, c.nominal);
    }
    TextTable cal(db, "select * from calib;");
    for (int r = 1; r <= cal.rows(); ++r) {
        int id = 0;
        cal.get(r, 0, id);
        cam_t *c = nullptr;
        for (int i = 0; i < ctx->ncam && !c; ++i)
            if (ctx->cam[i].id == id) c = &ctx->cam[i];
        if (c) read_cam_params(cal, r, 1, version, c->calib);
    }
    return true;
}

// Cameras named by the photos when the project has no camera rows.
bool cameras_from_photos(vexa_t *ctx)
{
    int n = 0;
    for (int i = 0; i < ctx->npht; ++i) n = std::max(n, ctx->pht[i].icam);
    if (!resize_records(ctx->cam, n)) return false;
    ctx->ncam = n;
    for (int i = 0; i < n; ++i) {
        cam_t &c = ctx->cam[i];
        std::memset(&c, 0, sizeof c);
        c.id = i + 1;
        std::snprintf(c.name, sizeof c.name, "cam%d", i + 1);
        for (int k = 0; k < ctx->npht; ++k) {
            if (ctx->pht[k].icam != c.id) continue;
            c.nominal.width = ctx->pht[k].width;
            c.nominal.height = ctx->pht[k].height;
            break;
        }
    }
    return true;
}

// Pairs through a prepared statement, by running column index. Column gates:
// ntest from 34, the homography from 36, the essential matrix from 76.
// Returns false when the array cannot be allocated.
bool read_pairs(vexa_t *ctx, ReadSource &db, int version, bool gated)
{
    int count = -1;
    {
        SqliteStmt q(db, "select count(*) from photopair;");
        if (q.next()) count = q.column_int(0);
        if (q.failed()) db.damaged = true;
    }
    if (db.damaged) return false;
    if (count < 0) return true; /* no row: the pairs stay as they were */

    // Read aside first, so that a damaged table leaves the pairs held.
    std::vector<pair_t> pairs;
    pairs.reserve(static_cast<size_t>(count));
    SqliteStmt q(db, "select * from photopair;");
    const int cols = sqlite3_column_count(q.get());
    while (static_cast<int>(pairs.size()) < count && q.next()) {
        pair_t &p = pairs.emplace_back();
        std::memset(&p, 0, sizeof p);
        int c = 0;
        auto i32 = [&](int &f) {
            if (c < cols) f = q.column_int(c);
            ++c;
        };
        auto f64 = [&](double &f) {
            if (c < cols) f = q.column_double(c);
            ++c;
        };
        i32(p.left);
        i32(p.right);
        if (!gated || version >= 34) i32(p.ntest);
        i32(p.ncoin);
        i32(p.nfeat);
        i32(p.ncheck);
        i32(p.disp);
        i32(p.overlap);
        for (double *f : {&p.f1, &p.f2, &p.f3, &p.f4, &p.f5, &p.f6, &p.f7, &p.f8, &p.f9}) f64(*f);
        if (!gated || version >= 36)
            for (double *f : {&p.h1, &p.h2, &p.h3, &p.h4, &p.h5, &p.h6, &p.h7, &p.h8, &p.h9}) f64(*f);
        for (double *f : {&p.xs, &p.ys, &p.zs, &p.phi, &p.omega, &p.kapa, &p.rms}) f64(*f);
        if (version >= 76)
            for (double *f : {&p.e1, &p.e2, &p.e3, &p.e4, &p.e5, &p.e6, &p.e7, &p.e8, &p.e9}) f64(*f);
    }
    if (q.failed()) {
        db.damaged = true;
        return false;
    }
    if (!resize_records(ctx->pair, count)) return false;
    ctx->npair = count;
    ctx->cap_pair = count;
    if (count == 0) return true;
    std::memset(ctx->pair, 0, sizeof(pair_t) * static_cast<size_t>(count));
    if (!pairs.empty()) std::memcpy(ctx->pair, pairs.data(), sizeof(pair_t) * pairs.size());
    return true;
}

// True when every table that a partial reader reads can be read (a missing
// table reads as empty); checked before the context changes.
bool tables_readable(ReadSource &db, std::initializer_list<const char *> queries)
{
    for (const char *sql : queries) TextTable t(db, sql);
    return !db.damaged;
}

void report_damaged(ReadSource &db)
{
    if (!db.reported) std::fprintf(stderr, "vexa_import: project database is damaged: %s\n", sql_error(db).c_str());
    db.reported = true;
}

// posdata: from format 40 the raw and project positions; before 40 only the
// raw columns; before 20 the old layout with the position settings.
void read_posdata(vexa_t *ctx, ReadSource &db, int version)
{
    TextTable t(db, "select * from posdata;");
    for (int r = 1; r <= t.rows(); ++r) {
        int id = 0;
        t.get(r, 0, id);
        pht_t *p = vexa_get_pht(ctx, id);
        if (!p) continue;
        if (version >= 20) {
            read_exori(t, r, 1, p->raw, 6);
            if (version >= 40) read_exori(t, r, 7, p->pos, 6);
        } else {
            t.get(r, 1, ctx->poscfg.usepos);
            t.get(r, 2, ctx->poscfg.possys);
            read_exori(t, r, 3, p->pos, 6);
        }
    }
}

void read_sbares(vexa_t *ctx, ReadSource &db, int version)
{
    TextTable t(db, "select * from sbares;");
    if (t.rows() < 1) return;
    vexa_sbares_t &s = ctx->sbares;
    int c = 0;
    t.get(1, c++, s.nw);
    t.get(1, c++, s.nx);
    if (version >= 38) t.get(1, c++, s.np);
    t.get(1, c++, s.npos);
    t.get(1, c++, s.nctrl);
    t.get(1, c++, s.rms);
}

void read_ext_align(vexa_t *ctx, ReadSource &db)
{
    TextTable t(db, "select * from ext_align;");
    if (t.rows() >= 1) read_exori(t, 1, 0, ctx->ext_align);
}

void read_settings(vexa_t *ctx, ReadSource &db, int version)
{
    {
        TextTable t(db, "select * from project;");
        t.get(1, 0, ctx->type);
        t.get(1, 1, ctx->pid);
    }
    {
        TextTable t(db, "select * from elecfg;");
        t.get(1, 0, ctx->elecfg.data_source);
        t.get(1, 1, ctx->elecfg.common_dist);
        t.get(1, 2, ctx->elecfg.feature_dist);
    }
    {
        TextTable t(db, "select * from featcfg;");
        vexa_featcfg_t &f = ctx->featcfg;
        t.get(1, 0, f.peakThreshold);
        int *ints[9] = {&f.nfeat, &f.nmatch, &f.npair, &f.ncpu, &f.gpu, &f.bestgpu, &f.maximg, &f.minimg, &f.level};
        for (int i = 0; i < 9; ++i) t.get(1, 1 + i, *ints[i]);
        t.get(1, 10, f.maxangle);
    }
    {
        TextTable t(db, "select * from sbacfg;");
        vexa_sbacfg_t &s = ctx->sbacfg;
        int *sw[9] = {&s.cx, &s.cy, &s.fx, &s.fy, &s.k1, &s.k2, &s.k3, &s.p1, &s.p2};
        for (int i = 0; i < 9; ++i) t.get(1, i, *sw[i]);
        if (t.rows() >= 1) {
            if (version >= 71) {
                t.get(1, 9, s.ctrl);
                t.get(1, 10, s.gpsh);
                t.get(1, 11, s.gpsv);
                t.get(1, 12, s.imu);
                t.get(1, 13, s.iter);
                if (t.cols() >= 15) t.get(1, 14, s.k4);
            } else {
                // One GPS accuracy for both directions.
                t.get(1, 9, s.ctrl);
                t.get(1, 10, s.gpsh);
                t.get(1, 11, s.imu);
                t.get(1, 12, s.iter);
                s.gpsv = s.gpsh;
            }
        }
    }
    {
        TextTable t(db, "select * from poscfg;");
        vexa_poscfg_t &p = ctx->poscfg;
        t.get(1, 0, p.usepos);
        t.get(1, 1, p.possys);
        t.get(1, 2, p.groundheight);
        t.get(1, 3, p.overlap);
        if (t.cols() > 4) {
            t.get(1, 4, p.camdir);
            t.get(1, 5, p.caminc);
        }
    }
    {
        TextTable t(db, "select * from tincfg;");
        vexa_tincfg_t &c = ctx->tincfg;
        t.get(1, 0, c.depth);
        t.get(1, 1, c.sample);
        t.get(1, 2, c.loddepth);
        t.get(1, 3, c.texsize);
        t.get(1, 4, c.trinum);
    }
    {
        TextTable t(db, "select * from codecfg;");
        vexa_codecfg_t &c = ctx->codecfg;
        t.get(1, 0, c.bitnum);
        t.get(1, 1, c.minarea);
        t.get(1, 2, c.maxrms);
        t.get(1, 3, c.maxrect);
        if (t.rows() >= 1) c.bitnum = std::clamp(c.bitnum, 3, 4);
    }
    read_sbares(ctx, db, version);
    {
        struct Flow {
            const char *sql;
            int *fields[4];
            int n;
        };
        const Flow flows[] = {
            {"select * from dpt_flow;",
             {&ctx->dpt_flow.ndepth, &ctx->dpt_flow.nfusion, &ctx->dpt_flow.nlod, &ctx->dpt_flow.isfinish},
             4},
            {"select * from tin_flow;", {&ctx->tin_flow.ntile, &ctx->tin_flow.isfinish}, 2},
            {"select * from tex_flow;", {&ctx->tex_flow.ntile, &ctx->tex_flow.isfinish}, 2},
            {"select * from dsm_flow;", {&ctx->dsm_flow.ntile, &ctx->dsm_flow.isfinish}, 2},
            {"select * from dem_flow;", {&ctx->dem_flow.ntile, &ctx->dem_flow.isfinish}, 2},
            {"select * from dom_flow;",
             {&ctx->dom_flow.northo, &ctx->dom_flow.nmosaic, &ctx->dom_flow.isfinish},
             3},
        };
        for (const Flow &f : flows) {
            TextTable t(db, f.sql);
            for (int i = 0; i < f.n; ++i) t.get(1, i, *f.fields[i]);
        }
    }
    {
        TextTable t(db, "select * from projcfg;");
        if (t.rows() >= 1) t.get_text(1, 0, ctx->projcfg.args, sizeof ctx->projcfg.args);
        t.get(1, 1, ctx->projcfg.useegm);
        t.get(1, 2, ctx->projcfg.egmdelta);
    }
    read_ext_align(ctx, db);
}

bool read_ctrl_and_scale(vexa_t *ctx, ReadSource &db)
{
    {
        TextTable t(db, "select * from ctrlpoint;");
        if (!resize_records(ctx->ctrl, t.rows())) return false;
        ctx->nctrl = t.rows();
        for (int r = 1; r <= t.rows(); ++r) {
            ctrl_t &c = ctx->ctrl[r - 1];
            std::memset(&c, 0, sizeof c);
            t.get_text(r, 0, c.name, sizeof c.name);
            t.get(r, 1, c.type);
            t.get(r, 2, c.wid);
            t.get(r, 3, c.x);
            t.get(r, 4, c.y);
            t.get(r, 5, c.z);
        }
    }
    TextTable t(db, "select * from scale;");
    if (!resize_records(ctx->scale, t.rows())) return false;
    ctx->nscale = t.rows();
    for (int r = 1; r <= t.rows(); ++r) {
        scale_t &s = ctx->scale[r - 1];
        std::memset(&s, 0, sizeof s);
        t.get(r, 0, s.left);
        t.get(r, 1, s.right);
        t.get(r, 2, s.length);
    }
    return true;
}

// The data files' key, when the project holds one.
void read_data_key(vexa_t *ctx, ReadSource &db)
{
    SqliteStmt q(db, "select key from datakey;");
    if (!q.ok() || !q.next()) {
        if (q.failed()) db.damaged = true;
        return;
    }
    const auto key = q.column_blob(0);
    if (key.size() == sizeof ctx->data_key) std::memcpy(ctx->data_key, key.data(), key.size());
}

// A context that a whole project is read into before it replaces the
// caller's: a copy of the caller's settings with empty record arrays. commit()
// hands the read records and settings over and releases the replaced ones;
// without it everything read is released and the caller's context stays as
// it was.
class ImportScratch {
public:
    explicit ImportScratch(vexa_t *ctx) : ctx_(ctx), tmp_(static_cast<vexa_t *>(std::malloc(sizeof(vexa_t))))
    {
        if (!tmp_) return;
        std::memcpy(static_cast<void *>(tmp_), ctx, sizeof *ctx);
        tmp_->pht = nullptr;
        tmp_->npht = tmp_->cap_pht = tmp_->last_pht = 0;
        tmp_->pindex = nullptr;
        tmp_->pindex_valid = 0;
        tmp_->cam = nullptr;
        tmp_->ncam = 0;
        tmp_->pair = nullptr;
        tmp_->npair = tmp_->cap_pair = 0;
        tmp_->ctrl = nullptr;
        tmp_->nctrl = 0;
        tmp_->scale = nullptr;
        tmp_->nscale = 0;
    }
    ~ImportScratch()
    {
        if (!tmp_) return;
        release(tmp_);
        std::free(tmp_);
    }
    ImportScratch(const ImportScratch &) = delete;
    ImportScratch &operator=(const ImportScratch &) = delete;

    vexa_t *get() const { return tmp_; }

    void commit()
    {
        vexa_t &c = *ctx_;
        const vexa_t &t = *tmp_;
        release(ctx_);
        std::memcpy(c.path, t.path, sizeof c.path);
        c.edition = t.edition;
        c.pathuseid = t.pathuseid;
        c.version = t.version;
        c.type = t.type;
        c.pid = t.pid;
        std::memcpy(c.data_key, t.data_key, sizeof c.data_key);
        c.codecfg = t.codecfg;
        c.featcfg = t.featcfg;
        c.sbacfg = t.sbacfg;
        c.poscfg = t.poscfg;
        c.projcfg = t.projcfg;
        c.tincfg = t.tincfg;
        c.elecfg = t.elecfg;
        c.sbares = t.sbares;
        c.ext_align = t.ext_align;
        c.dpt_flow = t.dpt_flow;
        c.tin_flow = t.tin_flow;
        c.tex_flow = t.tex_flow;
        c.dsm_flow = t.dsm_flow;
        c.dem_flow = t.dem_flow;
        c.dom_flow = t.dom_flow;
        c.pht = t.pht;
        c.npht = t.npht;
        c.cap_pht = t.cap_pht;
        c.last_pht = t.last_pht;
        c.pindex_valid = 0;
        c.cam = t.cam;
        c.ncam = t.ncam;
        c.pair = t.pair;
        c.npair = t.npair;
        c.cap_pair = t.cap_pair;
        c.ctrl = t.ctrl;
        c.nctrl = t.nctrl;
        c.scale = t.scale;
        c.nscale = t.nscale;
        // The records now belong to the caller; the scratch keeps its index.
        tmp_->pht = nullptr;
        tmp_->npht = 0;
        tmp_->cam = nullptr;
        tmp_->pair = nullptr;
        tmp_->ctrl = nullptr;
        tmp_->scale = nullptr;
    }

private:
    // The records that an import replaces (the photo index stays with the
    // caller's context and is rebuilt).
    void release(vexa_t *v)
    {
        release_photos(v);
        safe_free(v->pht);
        safe_free(v->cam);
        safe_free(v->pair);
        safe_free(v->ctrl);
        safe_free(v->scale);
        v->pht = nullptr;
        v->cam = nullptr;
        v->pair = nullptr;
        v->ctrl = nullptr;
        v->scale = nullptr;
        v->npht = v->ncam = v->npair = v->nctrl = v->nscale = 0;
        if (v == tmp_) {
            safe_free(v->pindex);
            v->pindex = nullptr;
        }
    }

    vexa_t *ctx_;
    vexa_t *tmp_;
};

}  // namespace
}  // namespace varelto

extern "C" {

int vexa_import(vexa_t *ctx, const char *path, int /*reserved*/)
{
    if (!ctx || !path) return 0;
    const size_t path_len = strnlen(path, sizeof ctx->path);
    if (path_len >= sizeof ctx->path) {
        std::fprintf(stderr, "vexa_import: project path longer than %zu bytes\n", sizeof ctx->path - 1);
        return 0;
    }
    varelto::SqliteDb db;
    if (!varelto::open_for_reading(db, path, "vexa_import")) return 0;
    varelto::schema::ReadSource h{db.get()};
    // One read transaction: every table comes from the same state of the file.
    varelto::SqliteTransaction snapshot(h);

    // The project is read aside and replaces the context's only when every
    // table was read.
    varelto::ImportScratch aside(ctx);
    vexa_t *tmp = aside.get();
    if (!tmp) {
        std::fprintf(stderr, "vexa_import: no memory to read %s\n", path);
        return 0;
    }
    std::memcpy(tmp->path, path, path_len);
    tmp->path[path_len] = '\0';
    int version = 0;
    {
        varelto::schema::TextTable t(h, "select * from version;");
        if (t.rows() >= 1) {
            t.get(1, 0, version);
            tmp->edition = 1;
            tmp->pathuseid = 0;
            if (t.cols() >= 2) t.get(1, 1, tmp->edition);
            if (t.cols() >= 3) t.get(1, 2, tmp->pathuseid);
        }
    }
    if (h.damaged) {
        varelto::report_damaged(h);
        return 0;
    }
    if (version < varelto::kOldestReadable) {
        // Callers learn where the project is and its layout, nothing else.
        std::memcpy(ctx->path, tmp->path, sizeof ctx->path);
        varelto::forget_open_findings(ctx);
        ctx->edition = tmp->edition;
        ctx->pathuseid = tmp->pathuseid;
        std::fprintf(stderr, "vexa_import: %s: %s\n", path,
                     version == 0 ? "no project (no format version)" : "project format too old");
        return 0;
    }

    bool ok = true;
    varelto::read_settings(tmp, h, version);
    ok = ok && varelto::read_photos(tmp, h, true, true, false);
    if (ok && version >= 68) varelto::read_photoext(tmp, h, true);
    if (ok && version >= 69) varelto::read_photoharmo(tmp, h);
    ok = ok && varelto::read_cameras(tmp, h, version);
    ok = ok && (tmp->ncam != 0 || varelto::cameras_from_photos(tmp));
    ok = ok && varelto::read_pairs(tmp, h, version, false);
    ok = ok && varelto::read_ctrl_and_scale(tmp, h);
    if (ok) varelto::read_posdata(tmp, h, version);
    if (ok) varelto::read_data_key(tmp, h);
    // The record of the last save: a pending one was interrupted.
    varelto::SaveMark mark;
    if (ok) varelto::read_save_mark(db.get(), mark);
    // A table that exists but could not be read must not open as empty: a
    // later save would write the loss into the project.
    if (h.damaged) {
        varelto::report_damaged(h);
        return 0;
    }
    if (!ok) {
        std::fprintf(stderr, "vexa_import: project not read: %s\n", path);
        return 0;
    }
    tmp->version = version;
    aside.commit();
    // What the readers of the previous project could not read is no concern
    // of this one.
    varelto::forget_open_findings(ctx);
    if (mark.pending != 0) {
        varelto::note_interrupted_save(ctx);
        // The reconciliation writes the project: the read ends first. A
        // writer's connection serves the reconciliation's write.
        snapshot.commit();
        varelto::reconcile_interrupted_save(ctx, mark, db.get());
    }
    return version;
}

int vexa_import_pair(vexa_t *ctx)
{
    if (!ctx) return 0;
    varelto::SqliteDb db;
    if (!varelto::open_for_reading(db, ctx->path, "vexa_import_pair")) return 0;
    varelto::SqliteTransaction snapshot(db.get());
    varelto::schema::ReadSource src{db.get()};
    int version = 0;
    {
        varelto::schema::TextTable t(src, "select * from version;");
        t.get(1, 0, version);
    }
    if (!varelto::read_pairs(ctx, src, version, true)) {
        if (src.damaged) varelto::report_damaged(src);
        return 0;
    }
    return ctx->npair;
}

int vexa_import_photo(vexa_t *ctx)
{
    if (!ctx) return 0;
    varelto::SqliteDb db;
    if (!varelto::open_for_reading(db, ctx->path, "vexa_import_photo")) return 0;
    varelto::schema::ReadSource h{db.get()};
    varelto::SqliteTransaction snapshot(h);
    // Every table is checked before the context changes.
    if (!varelto::tables_readable(h, {"select * from version;", "select * from photo;", "select * from photoext;",
                                      "select * from photoharmo;", "select * from sbares;",
                                      "select * from ext_align;", "select * from camera;", "select * from calib;",
                                      "select * from posdata;"})) {
        varelto::report_damaged(h);
        return 0;
    }
    const int version = varelto::schema::stored_version(h, 0);

    if (!varelto::read_photos(ctx, h, false, version >= 31, true)) return 0;
    if (version >= 68) varelto::read_photoext(ctx, h, false);
    if (version >= 69) {
        varelto::read_photoharmo(ctx, h);
    } else {
        for (int i = 0; i < ctx->npht; ++i) {
            pht_t &p = ctx->pht[i];
            p.a1 = p.a2 = p.a3 = 1.0f;
            p.hb1 = p.hb2 = p.hb3 = 0.0f;
        }
    }
    if (version >= 37) varelto::read_sbares(ctx, h, version);
    if (version >= 39) varelto::read_ext_align(ctx, h);
    if (!varelto::read_cameras(ctx, h, version)) return 0;
    varelto::read_posdata(ctx, h, version);
    return 1;
}

}  // extern "C"
