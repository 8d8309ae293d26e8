// Writers of the project database: the whole project (vexa_export) and one
// group of tables at a time. Every writer runs in one transaction and checks
// every statement: a failure rolls everything back and gives 0, so the file
// keeps its previous, complete content. Numbers are written as the format
// prints them (the stored precisions are part of the format); texts from
// outside (paths, names, the projection text) are bound, never formatted
// into SQL.

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/path_util.h"
#include "data_paths.h"
#include "project_key.h"
#include "project_schema.h"
#include "save_generation.h"
#include "sqlite_db.h"
#include "vexa/store.h"

namespace varelto {
namespace {

using schema::format;
using schema::sql_real;

// Views a fixed-size text field without copying it. N is deduced from the array, so a plain
// pointer does not compile, and strnlen stops at N when a full field has no terminator. The view
// points into the context and must not outlive it.
template <size_t N>
std::string_view field_text(const char (&field)[N])
{
    return {field, strnlen(field, N)};
}

// Ties a create statement to its table name and column count, so that TableWriter::create can tell
// an outdated table from a current one.
struct TableLayout {
    const char *name;
    // Also the search key: create() finds the entry by comparing this text with the statement it
    // is given.
    const char *create;
    int columns;
};

// The counts must agree with the create statements and with the number of values in the inserts. A
// wrong count would make create() drop and remake a good table at each write. photopair, for
// example, has 8 integers, 9 f, 9 h, 7 orientation values and 9 e, which gives 42.
constexpr TableLayout kLayouts[] = {
    {"version", schema::kVersion, 3},     {"project", schema::kProject, 2},       {"photo", schema::kPhoto, 16},
    {"photoext", schema::kPhotoExt, 11},  {"photoharmo", schema::kPhotoHarmo, 7}, {"photopair", schema::kPhotoPair, 42},
    {"ctrlpoint", schema::kCtrlPoint, 6}, {"scale", schema::kScale, 3},           {"camera", schema::kCamera, 16},
    {"calib", schema::kCalib, 15},        {"featcfg", schema::kFeatCfg, 11},      {"codecfg", schema::kCodeCfg, 4},
    {"sbacfg", schema::kSbaCfg, 15},      {"poscfg", schema::kPosCfg, 6},         {"tincfg", schema::kTinCfg, 5},
    {"projcfg", schema::kProjCfg, 3},     {"ext_align", schema::kExtAlign, 7},    {"sbares", schema::kSbaRes, 6},
    {"posdata", schema::kPosData, 13},    {"elecfg", schema::kEleCfg, 3},         {"datakey", schema::kDataKey, 1},
};

// Runs the statements of one writer and remembers whether all succeeded; after
// the first failure nothing more runs.
class TableWriter {
public:
    // Only borrows the connection. The transaction belongs to the caller, who must look at ok()
    // before committing.
    explicit TableWriter(sqlite3 *db) : db_(db) {}

    bool ok() const { return ok_; }
    sqlite3 *db() const { return db_; }
    // Lets steps that run outside this class, such as binds or the choice of the key, fail the
    // same writer. Nothing sets the flag back to true.
    void fail() { ok_ = false; }

    void exec(const std::string &sql)
    {
        if (ok_ && !sql_exec(db_, sql.c_str())) ok_ = false;
    }
    // A missing table is no failure.
    void drop(const char *table) { exec(format("drop table if exists %s;", table)); }

    // Creates a table of the current layout when missing. A table that the
    // writer rewrites whole but whose column count differs from the current
    // layout (a layout older than its version gate admits) is made anew,
    // instead of failing every insert.
    void create(const char *sql)
    {
        if (!ok_) return;
        for (const TableLayout &t : kLayouts) {
            // Entries are matched by the text of the statement, so a statement that is not in
            // kLayouts runs without the column check.
            if (std::strcmp(t.create, sql) != 0) continue;
            int columns = -1;
            {
                // Finished before the drop, which a running statement would block.
                SqliteStmt q(db_, "select count(*) from pragma_table_info(?);");
                if (q.bind_text(1, t.name) && q.next()) columns = q.column_int(0);
            }
            // Without a count the state of the table is unknown, so the writer fails rather than
            // drop or keep it on a guess.
            if (columns < 0) {
                ok_ = false;
                return;
            }
            // A missing table has nothing to drop. A poscfg of an older layout with 4 columns
            // differs from the current 6 and is dropped, and the statement after the loop makes it
            // anew.
            if (columns != 0 && columns != t.columns) drop(t.name);
            break;
        }
        // Also reached when the table exists with the right number of columns, so the create
        // statements have to accept an existing table.
        exec(sql);
    }
    // The emptying statement of the format (two blanks).
    void empty(const char *table) { exec(format("delete from  %s", table)); }

    // A formatted row whose '?' parameters take the given texts.
    void row(const std::string &sql, std::initializer_list<std::string_view> texts = {})
    {
        if (!ok_) return;
        SqliteStmt st(db_, sql);
        // SQLite numbers its parameters from 1; the texts go to the '?' marks in the order of the
        // list.
        int i = 1;
        for (std::string_view t : texts) ok_ = ok_ && st.bind_text(i++, t);
        // st.ok() catches a statement that did not compile, which the loop above cannot notice
        // when there are no texts to bind.
        ok_ = ok_ && st.ok() && st.run();
    }

private:
    sqlite3 *db_;
    bool ok_ = true;
};

// ---- settings rows -----------------------------------------------------------

void version_row(TableWriter &w, const vexa_t *ctx)
{
    // Emptying first keeps the table at one row; the other settings writers follow the same
    // pattern. The version written is the current one and not ctx->version, so a project read as
    // format 70 is stored as 78.
    w.empty("version");
    w.row(format("insert into version values(%d,%d,%d)", schema::kCurrentVersion, ctx->edition, ctx->pathuseid));
}

void project_row(TableWriter &w, const vexa_t *ctx)
{
    w.empty("project");
    w.row(format("insert into project values(%d,%d)", ctx->type, ctx->pid));
}

void featcfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_featcfg_t &f = ctx->featcfg;
    w.empty("featcfg");
    // The strings from sql_real are temporaries that live until the end of the full expression, so
    // their c_str() pointers are still valid while format runs. The threshold keeps 12 decimals,
    // the angle 3.
    w.row(format("insert into featcfg values(%s,%d,%d,%d,%d,%d,%d,%d,%d,%d,%s)",
                 sql_real("%.12f", f.peakThreshold).c_str(), f.nfeat, f.nmatch, f.npair, f.ncpu, f.gpu, f.bestgpu,
                 f.maximg, f.minimg, f.level, sql_real("%.3f", f.maxangle).c_str()));
}

void codecfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_codecfg_t &c = ctx->codecfg;
    w.empty("codecfg");
    w.row(format("insert into codecfg values(%d,%d,%d,%d)", c.bitnum, c.minarea, c.maxrms, c.maxrect));
}

void sbacfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_sbacfg_t &s = ctx->sbacfg;
    w.empty("sbacfg");
    // %f keeps six decimals, so anything below 0.0000005 is stored as zero. k4 comes last, after
    // iter, because the values follow the column order of the table and not the grouping of the
    // flags.
    w.row(format("insert into sbacfg values(%d,%d,%d,%d,%d,%d,%d,%d,%d,%s,%s,%s,%s,%d,%d)", s.cx, s.cy, s.fx, s.fy,
                 s.k1, s.k2, s.k3, s.p1, s.p2, sql_real("%f", s.ctrl).c_str(), sql_real("%f", s.gpsh).c_str(),
                 sql_real("%f", s.gpsv).c_str(), sql_real("%f", s.imu).c_str(), s.iter, s.k4));
}

void poscfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_poscfg_t &p = ctx->poscfg;
    w.empty("poscfg");
    // Three decimals: a ground height of 12.3456 is stored as 12.346.
    w.row(format("insert into poscfg values(%d,%d,%s,%s,%s,%s)", p.usepos, p.possys,
                 sql_real("%.3f", p.groundheight).c_str(), sql_real("%.3f", p.overlap).c_str(),
                 sql_real("%.3f", p.camdir).c_str(), sql_real("%.3f", p.caminc).c_str()));
}

void tincfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_tincfg_t &t = ctx->tincfg;
    w.empty("tincfg");
    w.row(format("insert into tincfg values(%d,%s,%d,%d,%d)", t.depth, sql_real("%f", t.sample).c_str(), t.loddepth,
                 t.texsize, t.trinum));
}

void projcfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_projcfg_t &p = ctx->projcfg;
    w.empty("projcfg");
    // args is text from outside and goes to the '?'; only the numbers are formatted into the
    // statement.
    w.row(format("insert into projcfg values(?,%d,%s)", p.useegm, sql_real("%.3f", p.egmdelta).c_str()),
          {field_text(p.args)});
}

void ext_align_row(TableWriter &w, const vexa_t *ctx)
{
    const exori_t &e = ctx->ext_align;
    w.empty("ext_align");
    std::string sql = "insert into ext_align values(";
    // The array has to follow the column order of ext_align, since the insert names no columns.
    const double v[7] = {e.xs, e.ys, e.zs, e.phi, e.omega, e.kapa, e.rms};
    for (int i = 0; i < 7; ++i) {
        if (i) sql += ',';
        // Twelve decimals keep small values useful: 0.00123456789 is stored without loss, where %f
        // would leave 0.001235.
        sql += sql_real("%.12f", v[i]);
    }
    w.row(sql + ")");
}

void sbares_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_sbares_t &s = ctx->sbares;
    w.empty("sbares");
    // The counts are exact, but rms is rounded to three decimals, so 0.4567 becomes 0.457.
    w.row(format("insert into sbares values(%d,%d,%d,%d,%d,%s)", s.nw, s.nx, s.np, s.npos, s.nctrl,
                 sql_real("%.3f", s.rms).c_str()));
}

void elecfg_row(TableWriter &w, const vexa_t *ctx)
{
    const vexa_elecfg_t &e = ctx->elecfg;
    w.empty("elecfg");
    // Only vexa_export_elecfg calls this; vexa_export leaves the elecfg table as it is.
    w.row(format("insert into elecfg values(%d,%s,%s)", e.data_source, sql_real("%.3f", e.common_dist).c_str(),
                 sql_real("%.3f", e.feature_dist).c_str()));
}

// ---- cameras ---------------------------------------------------------------------

// The parameter columns shared by camera and calib, from width to type.
std::string camera_params(const cam_param_t &p)
{
    // Lengths and centres get 12 fixed decimals, the k and p coefficients 17 significant digits.
    // These can be tiny: 1.5e-13 would print as zero with %.12f, while %.16e gives back the same
    // double. The order is that of the columns, with k4 after p2. With the id these 14 values fill
    // calib, and with id and name they fill camera.
    return format("%d,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%d", p.width, p.height, sql_real("%.12f", p.fx).c_str(),
                  sql_real("%.12f", p.fy).c_str(), sql_real("%.12f", p.px).c_str(), sql_real("%.12f", p.cx).c_str(),
                  sql_real("%.12f", p.cy).c_str(), sql_real("%.16e", p.k1).c_str(), sql_real("%.16e", p.k2).c_str(),
                  sql_real("%.16e", p.k3).c_str(), sql_real("%.16e", p.p1).c_str(), sql_real("%.16e", p.p2).c_str(),
                  sql_real("%.16e", p.k4).c_str(), static_cast<int>(p.type));
}

void camera_rows(TableWriter &w, const vexa_t *ctx)
{
    // Stops at the first failed row, so the remaining cameras are not formatted for nothing.
    for (int i = 0; i < ctx->ncam && w.ok(); ++i) {
        const cam_t &c = ctx->cam[i];
        w.row(format("insert into camera values(%d,?,%s);", c.id, camera_params(c.nominal).c_str()),
              {field_text(c.name)});
        // The calibrated set goes in under the same id as the nominal one, which is what links the
        // two rows; the name is kept in camera only.
        w.row(format("insert into calib values(%d,%s)", c.id, camera_params(c.calib).c_str()));
    }
}

// ---- bound rows ----------------------------------------------------------------

// One prepared insert, stepped once per row; the first row that does not
// complete fails the writer.
class RowInsert {
public:
    // The insert is compiled here, so the table must already exist. A statement that does not
    // compile fails the writer, and loops that test ok() then do not start.
    RowInsert(TableWriter &w, const char *sql) : w_(w), st_(w.db(), sql)
    {
        if (!st_.ok()) w_.fail();
    }
    SqliteStmt &st() { return st_; }
    bool ok() const { return w_.ok(); }
    // Steps the bound row and rewinds; `bound` is the outcome of the binds.
    void finish_row(bool bound)
    {
        // A row with a failed bind is not stepped, because it would store an incomplete record.
        if (!bound || !st_.run()) w_.fail();
        // The reset makes the statement ready for the next row but keeps the old bindings, so each
        // row has to bind all of its parameters again.
        st_.reset();
    }

private:
    TableWriter &w_;
    SqliteStmt st_;
};

// Binds the values to consecutive parameters starting at `first` and stops at the first failure.
// Seven values from 6, for example, take parameters 6 to 12, so the caller goes on with 13.
bool bind_doubles(SqliteStmt &st, int first, std::initializer_list<double> values)
{
    bool ok = true;
    for (double v : values) ok = ok && st.bind_double(first++, v);
    return ok;
}

void photo_rows(TableWriter &w, const vexa_t *ctx)
{
    // After an earlier failure the tables may not be there, so no insert is prepared.
    if (!w.ok()) return;
    {
        // Each of the three inserts has a block of its own, so that its statement is finished
        // before the next one is prepared.
        RowInsert ins(w, "insert into photo values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
        for (int i = 0; i < ctx->npht && ins.ok(); ++i) {
            const pht_t &p = ctx->pht[i];
            SqliteStmt &s = ins.st();
            // The && chain binds from left to right and stops at the first failure; its result
            // tells finish_row whether the row may be stepped.
            ins.finish_row(s.bind_int(1, p.id) && s.bind_text(2, field_text(p.path)) && s.bind_int(3, p.width) &&
                           s.bind_int(4, p.height) && s.bind_int(5, p.icam) &&
                           bind_doubles(s, 6, {p.ori.xs, p.ori.ys, p.ori.zs, p.ori.phi, p.ori.omega, p.ori.kapa,
                                               p.ori.rms}) &&
                           s.bind_int(13, p.scale) && s.bind_int(14, p.thres) && s.bind_int(15, p.nf) &&
                           s.bind_int(16, p.nt));
        }
    }
    {
        RowInsert ins(w, "insert into photoext values(?,?,?,?,?,?,?,?,?,?,?);");
        for (int i = 0; i < ctx->npht && ins.ok(); ++i) {
            const pht_t &p = ctx->pht[i];
            SqliteStmt &s = ins.st();
            // The texts b1 to b3 are stored here as parameters 9 to 11, not to be confused with
            // the numbers hb1 to hb3, which go to photoharmo.
            ins.finish_row(s.bind_int(1, p.id) && s.bind_int(2, p.channels) && s.bind_int(3, p.type) &&
                           s.bind_int(4, p.fisheye) && bind_doubles(s, 5, {p.k1, p.k2, p.k3, p.k4}) &&
                           s.bind_text(9, field_text(p.b1)) && s.bind_text(10, field_text(p.b2)) &&
                           s.bind_text(11, field_text(p.b3)));
        }
    }
    {
        RowInsert ins(w, "insert into photoharmo values(?,?,?,?,?,?,?);");
        for (int i = 0; i < ctx->npht && ins.ok(); ++i) {
            const pht_t &p = ctx->pht[i];
            SqliteStmt &s = ins.st();
            // hb1 to hb3 of the context take the last three columns of photoharmo.
            ins.finish_row(s.bind_int(1, p.id) && bind_doubles(s, 2, {p.a1, p.a2, p.a3, p.hb1, p.hb2, p.hb3}));
        }
    }
}

void pair_rows(TableWriter &w, const vexa_t *ctx)
{
    if (!w.ok()) return;
    std::string sql = "insert into photopair values(";
    // Builds 42 '?' marks, one for each column that kLayouts gives for photopair. Parameters 1 to
    // 8 are integers, 9 to 17 f, 18 to 26 h, 27 to 33 the relative orientation and 34 to 42 e.
    for (int i = 0; i < 42; ++i) sql += i ? ",?" : "?";
    sql += ");";
    RowInsert ins(w, sql.c_str());
    for (int i = 0; i < ctx->npair && ins.ok(); ++i) {
        const pair_t &p = ctx->pair[i];
        SqliteStmt &s = ins.st();
        // The table keeps the essential matrix after the relative orientation.
        ins.finish_row(s.bind_int(1, p.left) && s.bind_int(2, p.right) && s.bind_int(3, p.ntest) &&
                       s.bind_int(4, p.ncoin) && s.bind_int(5, p.nfeat) && s.bind_int(6, p.ncheck) &&
                       s.bind_int(7, p.disp) && s.bind_int(8, p.overlap) &&
                       bind_doubles(s, 9, {p.f1, p.f2, p.f3, p.f4, p.f5, p.f6, p.f7, p.f8, p.f9}) &&
                       bind_doubles(s, 18, {p.h1, p.h2, p.h3, p.h4, p.h5, p.h6, p.h7, p.h8, p.h9}) &&
                       bind_doubles(s, 27, {p.xs, p.ys, p.zs, p.phi, p.omega, p.kapa, p.rms}) &&
                       bind_doubles(s, 34, {p.e1, p.e2, p.e3, p.e4, p.e5, p.e6, p.e7, p.e8, p.e9}));
    }
}

void ctrl_rows(TableWriter &w, const vexa_t *ctx)
{
    if (!w.ok()) return;
    RowInsert ins(w, "insert into ctrlpoint values(?,?,?,?,?,?);");
    for (int i = 0; i < ctx->nctrl && ins.ok(); ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        SqliteStmt &s = ins.st();
        // Unlike the photo tables, this one starts with the name as text instead of an integer id.
        ins.finish_row(s.bind_text(1, field_text(c.name)) && s.bind_int(2, c.type) && s.bind_int(3, c.wid) &&
                       bind_doubles(s, 4, {c.x, c.y, c.z}));
    }
}

void scale_rows(TableWriter &w, const vexa_t *ctx)
{
    if (!w.ok()) return;
    RowInsert ins(w, "insert into scale values(?,?,?);");
    for (int i = 0; i < ctx->nscale && ins.ok(); ++i) {
        const scale_t &c = ctx->scale[i];
        SqliteStmt &s = ins.st();
        // The length is bound as a double and not printed, so it is stored without rounding.
        ins.finish_row(s.bind_int(1, c.left) && s.bind_int(2, c.right) && s.bind_double(3, c.length));
    }
}

void posdata_rows(TableWriter &w, const vexa_t *ctx)
{
    if (!w.ok()) return;
    RowInsert ins(w, "insert into posdata values(?,?,?,?,?,?,?,?,?,?,?,?,?);");
    for (int i = 0; i < ctx->npht && ins.ok(); ++i) {
        const pht_t &p = ctx->pht[i];
        SqliteStmt &s = ins.st();
        // Writes a row for each photo, even if its positions were never set: raw takes parameters
        // 2 to 7 and pos 8 to 13.
        ins.finish_row(s.bind_int(1, p.id) &&
                       bind_doubles(s, 2, {p.raw.xs, p.raw.ys, p.raw.zs, p.raw.phi, p.raw.omega, p.raw.kapa}) &&
                       bind_doubles(s, 8, {p.pos.xs, p.pos.ys, p.pos.zs, p.pos.phi, p.pos.omega, p.pos.kapa}));
    }
}

// The data key that the project keeps: the context's own, else the one the
// file already holds, else the key its data files were written under (see
// new_data_key).
bool choose_data_key(sqlite3 *db, const vexa_t *ctx, const char *path, char key[128])
{
    // A key in the context wins over a different one in the file, because the context's data files
    // are tied to it.
    if (!data_key_unset(ctx)) {
        std::memcpy(key, ctx->data_key, 128);
        return true;
    }
    // A file without a datakey table makes q.ok() false, which is no error here. The statement is
    // finished on return, before data_key_row touches the table it reads.
    SqliteStmt q(db, "select key from datakey;");
    if (q.ok() && q.next()) {
        const auto stored = q.column_blob(0);
        // A stored key of another length is passed over, neither padded nor cut.
        if (stored.size() == 128) {
            std::memcpy(key, stored.data(), 128);
            return true;
        }
    }
    return new_data_key(path, key);
}

void data_key_row(TableWriter &w, const char key[128])
{
    w.create(schema::kDataKey);
    w.empty("datakey");
    // The insert can only be compiled when the table exists, so a failed create ends here.
    if (!w.ok()) return;
    SqliteStmt ins(w.db(), "insert into datakey values(?);");
    // Bound as a blob with its length, since the key may contain zero bytes that would end a text.
    if (!ins.bind_blob(1, key, 128) || !ins.run()) w.fail();
}

// The project folder with thumb and report, and in the folder layout the
// folder of every data kind. Each is made only when missing, one level at a
// time.
void create_project_folders(const vexa_t *ctx, std::string_view path)
{
    const std::string_view name = file_name(path);
    if (name.find('.') == std::string_view::npos) return; /* the folder would be the file itself */
    const std::string base = project_folder_of(path);
    if (base.empty()) return;
    // With an error_code, create_directory reports problems without throwing, and an existing
    // folder is no error. The project is already committed when this runs, so a folder that cannot
    // be made does not turn the export into a failure.
    std::error_code ec;
    // Must come first: create_directory makes one level only, and the folders below need their
    // parent.
    std::filesystem::create_directory(base, ec);
    std::filesystem::create_directory(path_join(base, "thumb"), ec);
    std::filesystem::create_directory(path_join(base, "report"), ec);
    if (ctx->edition == 2)
        for (int kind = VEXA_DAT_FEAT; kind <= VEXA_DAT_CONTOUR; ++kind)
            std::filesystem::create_directory(path_join(base, data_kind_name(kind)), ec);
}

// Opens the context's project for a per-table writer, runs `body` with the
// stored version (0 without a row) in one transaction and commits.
template <class Body>
int run_table_writer(vexa_t *ctx, const char *op, Body body)
{
    if (!ctx) return 0;
    // Declared before the transaction so that it is destroyed after it: an uncommitted transaction
    // is rolled back while the connection is still open.
    SqliteDb db;
    if (open_project_checked(db, ctx->path, true, op) != StoreOpen::opened) return 0;
    // An immediate transaction takes the write lock at once, so no other writer can change the
    // file between reading the version and writing the tables.
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    TableWriter w(db.get());
    // Without a version row the body gets 0 and its gates drop all the tables they guard, which
    // are then created in the current layout.
    if (tx.ok()) body(w, schema::stored_version(db.get(), 0));
    // Part of the same transaction, so the mark and the new rows are stored together or not at
    // all.
    if (w.ok() && !mark_save_pending(db.get(), ctx)) w.fail();
    // commit() comes last in the condition, so it is not reached when the body has failed.
    if (!tx.ok() || !w.ok() || !tx.commit()) {
        note_save_failure(ctx);
        report_store_failure(op, "project", ctx->path, "not written: " + db.error());
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace varelto

using varelto::TableWriter;
namespace schema = varelto::schema;

extern "C" {

int vexa_export(vexa_t *ctx, const char *path)
{
    if (!ctx || !path) return 0;
    // The search stops at the size of the context's field. A path that fills it completely would
    // leave no room for the terminator and is refused, so the longest one accepted is one byte
    // shorter than the field.
    const size_t path_len = strnlen(path, sizeof ctx->path);
    if (path_len == 0 || path_len >= sizeof ctx->path) {
        std::fprintf(stderr, "vexa_export: project path empty or longer than %zu bytes\n", sizeof ctx->path - 1);
        return 0;
    }
    // The data paths are made from the file name: a name they refuse would
    // leave a project whose data cannot be written.
    const std::string_view name = varelto::file_name(std::string_view(path, path_len));
    if (name.size() > varelto::kMaxFileNameBytes) {
        std::fprintf(stderr, "vexa_export: project file name longer than %zu bytes: %s\n",
                     varelto::kMaxFileNameBytes, path);
        return 0;
    }

    varelto::SqliteDb db;
    if (varelto::open_project_checked(db, path, true, "vexa_export") != varelto::StoreOpen::opened) return 0;

    varelto::SqliteTransaction tx(db.get(), varelto::SqliteTransaction::Mode::immediate);
    if (!tx.ok()) {
        std::fprintf(stderr, "vexa_export: project not written: %s\n", db.error().c_str());
        return 0;
    }
    // A file without a version row, such as a new one, counts as current here, so no gate drops
    // anything and create() makes what is missing. The per-table writers start from 0 instead.
    const int v = schema::stored_version(db.get(), schema::kCurrentVersion);
    TableWriter w(db.get());

    // Tables whose layout predates their gate are made anew.
    if (v < 60) w.drop("version");
    w.create(schema::kVersion);
    // Dropped whatever the version is; its single row is rebuilt from the context anyway.
    w.drop("project");
    w.create(schema::kProject);
    // Drops have to come before the creates below, which would otherwise find the old tables. At
    // version 70, for example, both go.
    if (v < 76) {
        w.drop("photo");
        w.drop("photopair");
    }
    if (v < 38) w.drop("sbares");
    w.create(schema::kPhoto);
    w.create(schema::kPhotoExt);
    w.create(schema::kPhotoHarmo);
    w.create(schema::kPhotoPair);
    if (v < 13) w.drop("ctrlpoint");
    if (v < 57) w.drop("featcfg");
    if (v < 44) w.drop("poscfg");
    if (v < 65) w.drop("tincfg");
    if (v < 76) {
        w.drop("sbacfg");
        w.drop("camera");
        w.drop("calib");
    }
    // create() also compares column counts, so a table that passes its version gate with an older
    // layout is still replaced.
    for (const char *create : {schema::kCtrlPoint, schema::kScale, schema::kCamera, schema::kCalib, schema::kFeatCfg,
                               schema::kCodeCfg, schema::kSbaCfg, schema::kPosCfg, schema::kTinCfg, schema::kProjCfg,
                               schema::kExtAlign, schema::kSbaRes})
        w.create(create);

    varelto::version_row(w, ctx);
    varelto::project_row(w, ctx);
    varelto::featcfg_row(w, ctx);
    varelto::codecfg_row(w, ctx);
    varelto::sbacfg_row(w, ctx);
    varelto::tincfg_row(w, ctx);
    varelto::poscfg_row(w, ctx);
    varelto::projcfg_row(w, ctx);
    varelto::ext_align_row(w, ctx);
    varelto::sbares_row(w, ctx);

    // Emptied before the inserts, or rows of the previous save would remain or clash with the new
    // ids. posdata and elecfg are not in the list: they have their own writers and keep their
    // content.
    for (const char *table : {"photo", "photoext", "photoharmo", "photopair", "ctrlpoint", "scale", "camera", "calib"})
        w.empty(table);
    varelto::camera_rows(w, ctx);
    varelto::photo_rows(w, ctx);
    varelto::pair_rows(w, ctx);
    varelto::ctrl_rows(w, ctx);
    varelto::scale_rows(w, ctx);

    // Filled only if choose_data_key succeeds. Its later uses depend on w.ok(), so an unset buffer
    // is never stored or copied.
    char key[128];
    if (w.ok() && !varelto::choose_data_key(db.get(), ctx, path, key)) w.fail();
    if (w.ok()) varelto::data_key_row(w, key);
    // Set before the commit so that it belongs to the same transaction as the data.
    if (w.ok() && !varelto::mark_save_pending(db.get(), ctx)) w.fail();

    if (!w.ok() || !tx.commit()) {
        varelto::note_save_failure(ctx);
        std::fprintf(stderr, "vexa_export: project not written: %s\n", db.error().c_str());
        return 0;
    }
    db.close();

    // The context changes only now that the commit has succeeded; a failed export leaves its path
    // and key as they were.
    std::memcpy(ctx->data_key, key, sizeof ctx->data_key);
    // A caller may save again with ctx->path itself as the argument. Copying the field onto itself
    // with memcpy would be undefined, and there is nothing to copy.
    if (ctx->path != path) {
        std::memcpy(ctx->path, path, path_len);
        ctx->path[path_len] = '\0';
    }
    varelto::create_project_folders(ctx, std::string_view(path, path_len));
    return 1;
}

int vexa_export_para(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_para", [ctx](TableWriter &w, int v) {
        if (v < 20) w.drop("project");
        if (v < 57) w.drop("featcfg");
        // The gate is 75 here and 76 in vexa_export. A table of format 75 passes it with 14
        // columns, but create() expects 15 and makes it anew, so the insert fits in both writers.
        if (v < 75) w.drop("sbacfg");
        if (v < 44) w.drop("poscfg");
        if (v < 65) w.drop("tincfg");
        for (const char *create : {schema::kProject, schema::kFeatCfg, schema::kCodeCfg, schema::kSbaCfg,
                                   schema::kPosCfg, schema::kProjCfg, schema::kTinCfg})
            w.create(create);
        varelto::project_row(w, ctx);
        varelto::featcfg_row(w, ctx);
        varelto::codecfg_row(w, ctx);
        varelto::sbacfg_row(w, ctx);
        varelto::poscfg_row(w, ctx);
        varelto::tincfg_row(w, ctx);
        varelto::projcfg_row(w, ctx);
    });
}

int vexa_export_photo(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_photo", [ctx](TableWriter &w, int v) {
        // This writer replaces cameras, calibrations and pairs along with the photos. The context
        // must hold all of them when it is called, or their stored rows are lost.
        if (v < 76) w.drop("photopair");
        if (v < 24) w.drop("photo");
        if (v < 76) {
            w.drop("camera");
            w.drop("calib");
        }
        for (const char *create : {schema::kPhoto, schema::kPhotoExt, schema::kPhotoHarmo, schema::kPhotoPair,
                                   schema::kCamera, schema::kCalib})
            w.create(create);
        // Needed for the tables that passed their gates, as these still contain the rows of the
        // last save.
        for (const char *table : {"photo", "photoext", "photoharmo", "photopair", "calib", "camera"}) w.empty(table);
        varelto::camera_rows(w, ctx);
        varelto::photo_rows(w, ctx);
        varelto::pair_rows(w, ctx);
    });
}

int vexa_export_pair(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_pair", [ctx](TableWriter &w, int) {
        // Dropped at any version, so this writer needs neither a gate nor a separate emptying
        // step.
        w.drop("photopair");
        w.create(schema::kPhotoPair);
        varelto::pair_rows(w, ctx);
        if (ctx->edition != 2 || !w.ok()) return;
        // The folder layout keeps each photo's feature count in the project.
        varelto::RowInsert upd(w, "update photo set nf=? where id=?");
        // Only nf changes and the rest of each photo row stays. A photo id without a row in the
        // file updates nothing and still counts as success.
        for (int i = 0; i < ctx->npht && upd.ok(); ++i)
            upd.finish_row(upd.st().bind_int(1, ctx->pht[i].nf) && upd.st().bind_int(2, ctx->pht[i].id));
    });
}

int vexa_export_pos(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_pos", [ctx](TableWriter &w, int v) {
        // posdata is not handled by vexa_export, so this gate is the only place where an old table
        // of it is replaced.
        if (v < 40) w.drop("posdata");
        w.create(schema::kPosData);
        w.empty("posdata");
        varelto::posdata_rows(w, ctx);
    });
}

int vexa_export_sba(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_sba", [ctx](TableWriter &w, int v) {
        // Only sbares has a gate. Neither table is emptied here because the two row writers do
        // that themselves.
        if (v < 38) w.drop("sbares");
        w.create(schema::kSbaRes);
        w.create(schema::kExtAlign);
        varelto::sbares_row(w, ctx);
        varelto::ext_align_row(w, ctx);
    });
}

int vexa_export_ctrl(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_ctrl", [ctx](TableWriter &w, int v) {
        // Old tables are dropped before create(), and the emptying then clears those that were
        // kept, so removed points disappear from the file.
        if (v < 13) w.drop("ctrlpoint");
        w.create(schema::kCtrlPoint);
        w.empty("ctrlpoint");
        varelto::ctrl_rows(w, ctx);
    });
}

int vexa_export_scale(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_scale", [ctx](TableWriter &w, int) {
        // No version gate: a table of a different width is recognised by its column count in
        // create().
        w.create(schema::kScale);
        w.empty("scale");
        varelto::scale_rows(w, ctx);
    });
}

int vexa_export_elecfg(vexa_t *ctx)
{
    return varelto::run_table_writer(ctx, "vexa_export_elecfg", [ctx](TableWriter &w, int) {
        w.create(schema::kEleCfg);
        varelto::elecfg_row(w, ctx);
    });
}

int vexa_export_version(vexa_t *ctx)
{
    // Tells a file that was stamped from one that was already current, since both cases return 1.
    bool stamped = false;
    const int ok = varelto::run_table_writer(ctx, "vexa_export_version", [ctx, &stamped](TableWriter &w, int v) {
        // Also leaves a project of a newer format alone: a stored 79 is not set back to 78. A file
        // without a version row arrives here as 0 and is stamped.
        if (v >= schema::kCurrentVersion) return;
        w.drop("version");
        w.create(schema::kVersion);
        w.row(varelto::schema::format("insert into version values(%d,%d,%d)", schema::kCurrentVersion, ctx->edition,
                                      ctx->pathuseid));
        stamped = true;
    });
    // Done only after the commit, so the context never claims a version that the file did not get.
    if (ok && stamped) ctx->version = schema::kCurrentVersion;
    return ok;
}

}  // extern "C"
