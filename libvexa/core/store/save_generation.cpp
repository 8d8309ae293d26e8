// Saves as generations, and the reconciliation of a project whose last save
// was interrupted (see save_generation.h).

#include "save_generation.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records/record_array.h"
#include "feature_file.h"
#include "match_file.h"
#include "open_findings.h"
#include "project_key.h"
#include "sqlite_db.h"
#include "vexa/store.h"
#include "vexa/util.h"

namespace varelto {
namespace {

// The saves that contexts have open. The context record's layout is shared
// by every library, so the generation is kept beside it, not in it.
struct OpenSave {
    int64_t generation = 0;
    bool inherited = false;  // the project was marked by an earlier save that never finished
    int depth = 1;           // saves begun inside this one join it
    bool marked = false;     // the project holds this save's pending mark
    bool failed = false;     // a unit was not written, or a part of the save gave up
};

std::mutex open_saves_lock;
std::unordered_map<const vexa_t *, OpenSave> open_saves;

bool find_open_save(const vexa_t *ctx, OpenSave &out)
{
    std::lock_guard<std::mutex> hold(open_saves_lock);
    const auto it = open_saves.find(ctx);
    if (it == open_saves.end()) return false;
    out = it->second;
    return true;
}

// Serialises the marking of a project by the first unit of a save.
std::mutex marking_lock;

constexpr const char *kProjectMark = "create table if not exists savegen(gen integer,pending integer);";
constexpr const char *kUnitMark = "create table if not exists savegen(gen integer);";

// Writes the project's record (gen, pending); the caller holds the
// transaction.
bool write_save_mark(sqlite3 *db, const SaveMark &mark)
{
    if (!sql_exec(db, kProjectMark) || !sql_exec(db, "delete from savegen;")) return false;
    SqliteStmt ins(db, "insert into savegen values(?,?);");
    return ins.bind_int64(1, mark.generation) && ins.bind_int64(2, mark.pending) && ins.run();
}

// What a reconciliation changed.
struct Reconciled {
    int feature_counts = 0;
    int match_counts = 0;
    int unmatched = 0;
    int64_t observations = 0;
    int points = 0;
    int64_t other_save = 0;  // observations of photos whose features the interrupted save replaced
    bool track_of_save = false;  // the interrupted save wrote the track file
    int unreadable = 0;  // units whose content could not be read: left as they are
};

// The project's track file, opened for the reconciliation before the
// features are read: whether tie-point observations need checking against
// stored feature ids depends on the save that wrote it. A writer holds its
// transaction from the start, so that what is read and what is removed come
// from one state of the file.
class TrackFile {
public:
    TrackFile(vexa_t *ctx, bool write, Reconciled &r)
    {
        const std::string path = data_path(ctx, VEXA_DAT_TRACK);
        std::error_code ec;
        // No track file, or one created by a save stopped before its first
        // page: no tie points.
        if (path.empty() || !file_exists(path.c_str()) || std::filesystem::file_size(path, ec) == 0) return;
        if (open_data_checked(db_, ctx, path, write, "vexa_import") != StoreOpen::opened) {
            ++r.unreadable;
            failed_ = true;
            return;
        }
        {
            // A file given its first page by a save stopped before its tables.
            SqliteStmt q(db_.get(), "select count(*) from sqlite_master where name='xpoint';");
            if (q.next() && q.column_int(0) == 0) {
                db_.close();
                return;
            }
        }
        tx_ = std::make_unique<SqliteTransaction>(
            db_.get(), write ? SqliteTransaction::Mode::immediate : SqliteTransaction::Mode::deferred);
        if (write && !tx_->ok()) {
            ++r.unreadable;
            failed_ = true;
            db_.close();
            return;
        }
        generation_ = unit_generation(db_.get());
    }
    ~TrackFile() { close(); }
    // Ends the transaction (rolled back when not committed) and the
    // connection: the track file is not held while the project is written.
    void close()
    {
        tx_.reset();  // before the connection closes
        db_.close();
    }
    TrackFile(const TrackFile &) = delete;
    TrackFile &operator=(const TrackFile &) = delete;

    // The file holds tie points to check.
    bool holds_points() const { return db_.get() != nullptr; }
    int64_t generation() const { return generation_; }

    // Removes the observations of feature-matched tie points whose features
    // are no longer stored, and those of photos whose features the
    // interrupted save (`pending`) replaced while the track file is an
    // earlier save's: their feature ids name features that are gone, even
    // where the same id is stored again. Then the points left without any.
    // Photos whose ids were not read (their features and the track file are
    // both of saves recorded before the interrupted one) keep theirs.
    bool reconcile(vexa_t *ctx, const StoredFeatures &features, int64_t pending, bool write, Reconciled &r);

private:
    SqliteDb db_;
    std::unique_ptr<SqliteTransaction> tx_;
    int64_t generation_ = -1;
    bool failed_ = false;
};

bool TrackFile::reconcile(vexa_t *ctx, const StoredFeatures &features, int64_t pending, bool write, Reconciled &r)
{
    if (failed_) return false;
    if (!holds_points()) return true;
    sqlite3 *db = db_.get();
    const std::vector<std::vector<int>> &ids = features.ids;
    const std::vector<char> &known = features.known;
    r.track_of_save = generation_ == pending;
    // Nothing to check when no photo's ids were read.
    if (std::find(features.has_ids.begin(), features.has_ids.end(), 1) == features.has_ids.end()) return true;
    std::unordered_map<int, size_t> photo_at;
    for (int i = 0; i < ctx->npht; ++i) photo_at[ctx->pht[i].id] = static_cast<size_t>(i);
    // Photos whose features are newer than the track file's observations.
    std::vector<char> replaced(known.size(), 0);
    for (size_t i = 0; i < known.size(); ++i) {
        replaced[i] = known[i] && !r.track_of_save && features.generation[i] == pending;
    }

    std::unordered_map<int, int> type_of, left;  // point id -> type, observations kept
    {
        SqliteStmt q(db, "select id,type from wpoint;");
        while (q.next()) type_of[q.column_int(0)] = q.column_int(1);
        if (q.failed()) {
            ++r.unreadable;
            return false;
        }
    }
    std::vector<int64_t> gone;
    {
        SqliteStmt q(db, "select rowid,id,iphoto,iw from xpoint;");
        while (q.next()) {
            const int feature = q.column_int(1), photo = q.column_int(2), point = q.column_int(3);
            const auto t = type_of.find(point);
            const auto at = photo_at.find(photo);
            bool keep = true;
            if (t != type_of.end() && t->second == 5 && at != photo_at.end() && known[at->second] &&
                features.has_ids[at->second]) {
                const std::vector<int> &v = ids[at->second];
                keep = std::binary_search(v.begin(), v.end(), feature);
                if (keep && replaced[at->second]) {
                    keep = false;
                    ++r.other_save;
                }
            }
            if (keep)
                ++left[point];
            else
                gone.push_back(q.column_int64(0));
        }
        if (q.failed()) {
            ++r.unreadable;
            return false;
        }
    }
    if (gone.empty()) return true;
    std::vector<int> empty_points;
    for (const auto &[point, type] : type_of)
        if (type == 5 && left.find(point) == left.end()) empty_points.push_back(point);
    r.observations = static_cast<int64_t>(gone.size());
    r.points = static_cast<int>(empty_points.size());
    if (!write) return false;
    bool ok = true;
    {
        SqliteStmt del(db, "delete from xpoint where rowid=?;");
        for (size_t k = 0; k < gone.size() && ok; ++k) {
            ok = del.bind_int64(1, gone[k]) && del.run();
            del.reset();
        }
    }
    {
        SqliteStmt del(db, "delete from wpoint where id=?;");
        for (size_t k = 0; k < empty_points.size() && ok; ++k) {
            ok = del.bind_int(1, empty_points[k]) && del.run();
            del.reset();
        }
    }
    return ok && tx_->commit();
}

}  // namespace

int64_t open_save_generation(const vexa_t *ctx)
{
    OpenSave s;
    return find_open_save(ctx, s) ? s.generation : 0;
}

bool stamp_data_unit(sqlite3 *db, const vexa_t *ctx)
{
    const int64_t generation = open_save_generation(ctx);
    if (generation == 0) return true;
    // A unit of this save must never stand beside project tables that do
    // not know a save is under way.
    if (!ensure_save_marked(ctx)) return false;
    if (!sql_exec(db, kUnitMark) || !sql_exec(db, "delete from savegen;")) return false;
    SqliteStmt ins(db, "insert into savegen values(?);");
    return ins.bind_int64(1, generation) && ins.run();
}

bool mark_save_pending(sqlite3 *db, const vexa_t *ctx)
{
    const int64_t generation = open_save_generation(ctx);
    SaveMark mark;
    if (!read_save_mark(db, mark)) return false;
    if (generation == 0) {
        // A writer called outside any save is a save of its own, recorded in
        // its own transaction; the mark of an interrupted one stays.
        mark.generation = std::max(mark.generation, mark.pending) + 1;
        if (mark.pending != 0) mark.pending = mark.generation;
        return write_save_mark(db, mark);
    }
    mark.pending = generation;
    return write_save_mark(db, mark);
}

int64_t unit_generation(sqlite3 *db)
{
    SqliteStmt q(db, "select gen from savegen;");
    if (q.next()) return q.column_int64(0);
    return q.failed() ? -1 : 0;
}

bool read_save_mark(sqlite3 *db, SaveMark &mark)
{
    mark = {};
    SqliteStmt q(db, "select gen,pending from savegen;");
    if (q.next()) {
        mark.generation = q.column_int64(0);
        mark.pending = q.column_int64(1);
    }
    return !q.failed();
}

void reconcile_interrupted_save(vexa_t *ctx, const SaveMark &mark, sqlite3 *project)
{
    if (mark.pending == 0 || !ctx) return;
    // A project that cannot be written (a reader without write permission)
    // is reconciled in memory only.
    const bool write = access(ctx->path, W_OK) == 0;
    Reconciled r;

    // Every file is read through one connection: the cost of an open grows
    // with the files, not with the photos and pairs a file holds. Counts come
    // from the stored objects' item counts; feature ids are decoded only
    // where tie-point observations may name features of another save than
    // the one the photo's features are of: where the interrupted save (or an
    // earlier unfinished one) may have written the photo's features or the
    // track file. Units stamped no later than the last recorded save were
    // written by recorded saves (or reconciled since), as a clean open finds
    // them. A save that began over an unfinished one's mark records its own
    // generation as pending too: then no unit is known to be settled.
    // Each file's open derives its own key: the feature and match files'
    // opens run beside the track file's.
    std::optional<DataOpenAhead> features_open, matches_open;
    if (!folder_layout(ctx)) {
        features_open.emplace(ctx, data_path(ctx, VEXA_DAT_FEAT), "vexa_import");
        const std::string matches = data_path(ctx, VEXA_DAT_MAT);
        if (ctx->npair > 0 && !matches.empty()) matches_open.emplace(ctx, matches, "vexa_import");
    }
    TrackFile track(ctx, write, r);
    const int64_t settled = mark.generation < mark.pending ? mark.generation : -1;
    const auto is_settled = [settled](int64_t generation) { return generation >= 0 && generation <= settled; };
    const bool track_settled = is_settled(track.generation());
    StoredFeatures features;
    r.unreadable += read_stored_features(
        ctx, features,
        [&](size_t, int64_t generation) { return track.holds_points() && !(track_settled && is_settled(generation)); },
        "vexa_import", features_open ? &*features_open : nullptr);
    std::vector<int> photos_changed, pairs_changed;
    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        if (!features.known[static_cast<size_t>(i)]) continue;
        const int stored = static_cast<int>(features.counts[static_cast<size_t>(i)]);
        if (p.nf != stored) {
            p.nf = stored;
            photos_changed.push_back(i);
        }
    }
    std::vector<int64_t> match_counts;
    r.unreadable += stored_match_counts(ctx, match_counts, "vexa_import", matches_open ? &*matches_open : nullptr);
    for (int i = 0; i < ctx->npair; ++i) {
        pair_t &p = ctx->pair[i];
        const int64_t stored = match_counts[static_cast<size_t>(i)];
        if (stored < 0) continue;
        if (p.nfeat != stored) {
            if (stored == 0) ++r.unmatched;
            p.nfeat = static_cast<int>(stored);
            pairs_changed.push_back(i);
        }
    }
    r.feature_counts = static_cast<int>(photos_changed.size());
    r.match_counts = static_cast<int>(pairs_changed.size());
    const bool track_done = track.reconcile(ctx, features, mark.pending, write, r);
    track.close();

    // The project's rows follow what is stored; the mark is cleared last,
    // and only when every unit was reconciled: otherwise the next open
    // tries again.
    bool stored = false, mark_cleared = false;
    if (write) {
        // The reader's connection when it writes the project file itself
        // (not a private copy), else one of our own.
        SqliteDb own;
        sqlite3 *db = nullptr;
        if (project && sqlite3_db_readonly(project, "main") == 0) {
            const char *file = sqlite3_db_filename(project, "main");
            std::error_code ec;
            if (file && *file && std::filesystem::equivalent(file, ctx->path, ec) && !ec) db = project;
        }
        if (!db && open_project_checked(own, ctx->path, true, "vexa_import") == StoreOpen::opened) db = own.get();
        if (db) {
            SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
            bool ok = tx.ok();
            {
                SqliteStmt st(db, "update photo set nf=? where id=?;");
                for (size_t k = 0; k < photos_changed.size() && ok; ++k) {
                    const pht_t &p = ctx->pht[photos_changed[k]];
                    ok = st.bind_int(1, p.nf) && st.bind_int(2, p.id) && st.run();
                    st.reset();
                }
            }
            {
                SqliteStmt st(db, "update photopair set nfeat=? where left=? and right=?;");
                for (size_t k = 0; k < pairs_changed.size() && ok; ++k) {
                    const pair_t &p = ctx->pair[pairs_changed[k]];
                    ok = st.bind_int(1, p.nfeat) && st.bind_int(2, p.left) && st.bind_int(3, p.right) && st.run();
                    st.reset();
                }
            }
            mark_cleared = ok && track_done && r.unreadable == 0;
            if (mark_cleared) ok = write_save_mark(db, {std::max(mark.generation, mark.pending), 0});
            stored = ok && tx.commit();
            mark_cleared = mark_cleared && stored;
        }
    }
    char line[2048];
    std::snprintf(line, sizeof line,
                  "the last save of %s was interrupted; reconciled with what is stored: photo feature "
                  "counts: %d, pair match counts: %d (pairs now unmatched: %d), tie-point observations of removed "
                  "features: %lld (of them naming features the interrupted save stored anew: %lld; tie points "
                  "left without any: %d); the track file is %s%s%s",
                  ctx->path, r.feature_counts, r.match_counts, r.unmatched, static_cast<long long>(r.observations),
                  static_cast<long long>(r.other_save), r.points,
                  r.track_of_save ? "the interrupted save's" : "an earlier save's",
                  r.unreadable ? "; units that cannot be read were left as they are" : "",
                  !stored ? "; not stored, the next open reconciles again"
                  : mark_cleared ? ""
                            : "; the mark stays, the next open reconciles again");
    std::fprintf(stderr, "vexa_import: %s\n", line);
    note_reconciliation(ctx, line);
}

// Marks the project pending for the context's save; `save` is the caller's
// copy of the record, updated on success.
bool write_pending_mark(const vexa_t *ctx, OpenSave &save, const char *op)
{
    SqliteDb db;
    if (open_project_checked(db, ctx->path, true, op) != StoreOpen::opened) return false;
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    SaveMark mark;
    if (tx.ok() && read_save_mark(db.get(), mark)) {
        mark.pending = save.generation;
        if (write_save_mark(db.get(), mark) && tx.commit()) {
            save.marked = true;
            return true;
        }
    }
    report_store_failure(op, "project", ctx->path, "not written: " + db.error());
    return false;
}

bool ensure_save_marked(const vexa_t *ctx)
{
    std::lock_guard<std::mutex> marking(marking_lock);
    OpenSave save;
    if (!find_open_save(ctx, save)) return true;
    if (save.marked) return true;
    // A project not written yet holds nothing a unit could contradict; its
    // first tables carry the mark.
    if (!file_exists(ctx->path)) return true;
    if (!write_pending_mark(ctx, save, "vexa_begin_save")) return false;
    std::lock_guard<std::mutex> hold(open_saves_lock);
    const auto it = open_saves.find(ctx);
    if (it != open_saves.end()) it->second.marked = true;
    return true;
}

void note_save_failure(const vexa_t *ctx)
{
    std::lock_guard<std::mutex> hold(open_saves_lock);
    const auto it = open_saves.find(ctx);
    if (it != open_saves.end()) it->second.failed = true;
}

int begin_save(vexa_t *ctx, bool mark_now)
{
    if (!ctx || !ctx->path[0]) {
        std::fprintf(stderr, "vexa_begin_save: the context holds no project\n");
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(open_saves_lock);
        const auto it = open_saves.find(ctx);
        if (it != open_saves.end()) {
            ++it->second.depth;
            return 1;
        }
    }
    OpenSave save;
    if (file_exists(ctx->path)) {
        SqliteDb db;
        if (open_project_checked(db, ctx->path, true, "vexa_begin_save") != StoreOpen::opened) return 0;
        SaveMark mark;
        if (!read_save_mark(db.get(), mark)) {
            report_store_failure("vexa_begin_save", "project", ctx->path, "save record not read: " + db.error());
            return 0;
        }
        db.close();
        save.inherited = mark.pending != 0;
        save.generation = std::max(mark.generation, mark.pending) + 1;
        if (mark_now && !write_pending_mark(ctx, save, "vexa_begin_save")) return 0;
    } else {
        // A new project: its first tables carry the mark.
        save.generation = 1;
    }
    std::lock_guard<std::mutex> hold(open_saves_lock);
    open_saves[ctx] = save;
    return 1;
}

int end_save(vexa_t *ctx, bool completed)
{
    OpenSave save;
    {
        std::lock_guard<std::mutex> hold(open_saves_lock);
        const auto it = ctx ? open_saves.find(ctx) : open_saves.end();
        if (it == open_saves.end()) {
            std::fprintf(stderr, "vexa_end_save: no save is open\n");
            return 0;
        }
        if (!completed) it->second.failed = true;
        if (--it->second.depth > 0) return 1;
        save = it->second;
        open_saves.erase(it);
    }
    // A part that gave up leaves the mark for the next open; a unit that was
    // not written does so too, and says so.
    if (!completed) return 1;
    if (save.failed) {
        std::fprintf(stderr,
                     "vexa_end_save: %s: a unit of the save was not written; the next open reconciles the project\n",
                     ctx->path);
        return 0;
    }
    if (!file_exists(ctx->path)) return 1;
    SqliteDb db;
    if (open_project_checked(db, ctx->path, true, "vexa_end_save") != StoreOpen::opened) return 0;
    SqliteTransaction tx(db.get(), SqliteTransaction::Mode::immediate);
    SaveMark mark;
    bool ok = tx.ok() && read_save_mark(db.get(), mark);
    // A save that wrote nothing leaves the project as it is.
    if (ok && mark.pending != save.generation) return 1;
    // A save that began on a project marked by an unfinished one leaves the
    // mark: units it did not write may still be of that save.
    ok = ok && write_save_mark(db.get(), {save.generation, save.inherited ? save.generation : 0}) && tx.commit();
    if (ok) return 1;
    report_store_failure("vexa_end_save", "project", ctx->path, "not written: " + db.error());
    return 0;
}

namespace {

// The writer sessions (a data kind's kept connection) that began a save of
// their own.
std::mutex session_saves_lock;
std::set<std::pair<const vexa_t *, int>> session_saves;

}  // namespace

void begin_session_save(vexa_t *ctx, int kind)
{
    if (!ctx || !ctx->path[0] || begin_save(ctx, false) != 1) return;
    std::lock_guard<std::mutex> hold(session_saves_lock);
    if (!session_saves.insert({ctx, kind}).second) end_save(ctx, true);  // already in one
}

void end_session_save(vexa_t *ctx, int kind)
{
    {
        std::lock_guard<std::mutex> hold(session_saves_lock);
        if (session_saves.erase({ctx, kind}) == 0) return;
    }
    end_save(ctx, true);
}

void forget_open_saves(const vexa_t *ctx)
{
    {
        std::lock_guard<std::mutex> hold(open_saves_lock);
        open_saves.erase(ctx);
    }
    std::lock_guard<std::mutex> hold(session_saves_lock);
    for (auto it = session_saves.begin(); it != session_saves.end();)
        it = it->first == ctx ? session_saves.erase(it) : std::next(it);
}

SaveScope::SaveScope(vexa_t *ctx, bool mark_now) : ctx_(ctx)
{
    open_ = ctx && ctx->path[0] && begin_save(ctx, mark_now) == 1;
}

SaveScope::~SaveScope()
{
    if (open_) end_save(ctx_, !gave_up_);
}

}  // namespace varelto

extern "C" {

int vexa_begin_save(vexa_t *ctx)
{
    return varelto::begin_save(ctx, true);
}

int vexa_end_save(vexa_t *ctx, int completed)
{
    return varelto::end_save(ctx, completed != 0);
}

}  // extern "C"
