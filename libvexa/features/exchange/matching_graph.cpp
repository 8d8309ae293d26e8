// The matching-graph file: every matched pair with its fundamental matrix
// and its matches as feature positions, written from and read into the pair
// list and the match store.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/match_file.h"
#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "core/util/path_util.h"
#include "exchange_text.h"
#include "features/matching/pair_matching.h"
#include "runtime/jobs/progress_phase.h"
#include "vexa/geometry.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto {

namespace {

constexpr int32_t kMinInliers = 32;

// The pair's fundamental matrix and homography, element by element.
std::array<double *, 9> fundamental(pair_t &p)
{
    return {&p.f1, &p.f2, &p.f3, &p.f4, &p.f5, &p.f6, &p.f7, &p.f8, &p.f9};
}

std::array<double *, 9> homography(pair_t &p)
{
    return {&p.h1, &p.h2, &p.h3, &p.h4, &p.h5, &p.h6, &p.h7, &p.h8, &p.h9};
}

// Ends the store sessions of an import on every way out.
struct StoreSessions {
    explicit StoreSessions(vexa_t *c) : ctx(c) {}
    ~StoreSessions()
    {
        if (matches) vexa_end_export_match(ctx);
        if (features) vexa_end_import_fpt(ctx);
    }
    vexa_t *ctx;
    bool matches = false, features = false;
};

// One block of the file: the header's two names and its line, the numbers
// after the names, and the match lines with their line numbers.
struct GraphBlock {
    std::string left, right;
    long line = 0;
    std::vector<double> matrix;
    std::vector<std::pair<int64_t, int64_t>> matches;
    std::vector<long> match_lines;
};

// Why a file is refused: the line (0: the file as a whole) and the reason.
struct GraphError {
    long line = 0;
    std::string reason;
    bool set() const { return !reason.empty(); }
};

bool empty_line(std::string_view line) { return line.empty() || line == "\r"; }

bool only_space(TextFields fields) { return fields.word().empty(); }

// Splits the whole file into blocks, checking every line: a header holds two
// names followed by finite numbers (nine when `verified`), a match line
// exactly two integers, and every block ends with an empty line (a file cut
// short ends inside one). False with the first fault in `error`.
bool parse_blocks(const std::string &text, bool verified, std::vector<GraphBlock> &blocks, GraphError &error)
{
    if (text.empty()) {
        error = {0, "is empty"};
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = {static_cast<long>(std::count(text.begin(), text.begin() + static_cast<long>(text.find('\0')), '\n')) + 1,
                 "holds binary data"};
        return false;
    }
    size_t at = 0;
    long number = 0;
    bool in_block = false;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ++number;
        if (end == std::string::npos) {
            error = {number, "is cut short (no line end)"};
            return false;
        }
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (empty_line(line)) {
            in_block = false;
            continue;
        }
        TextFields fields{line};
        if (!in_block) {
            GraphBlock b;
            b.line = number;
            b.left = std::string(fields.word());
            b.right = std::string(fields.word());
            if (b.right.empty()) {
                error = {number, "is no block header (two image names)"};
                return false;
            }
            double value = 0;
            while (fields.number(value)) {
                if (!std::isfinite(value)) {
                    error = {number, "holds a matrix value that is not finite"};
                    return false;
                }
                b.matrix.push_back(value);
            }
            if (!only_space(fields) || b.matrix.size() > 9 || (verified && b.matrix.size() != 9)) {
                error = {number, "has no fundamental matrix of nine numbers after the names"};
                return false;
            }
            blocks.push_back(std::move(b));
            in_block = true;
            continue;
        }
        int64_t i = 0, j = 0;
        if (!fields.integer(i) || !fields.integer(j) || !only_space(fields)) {
            error = {number, "is no match line (two feature indices)"};
            return false;
        }
        blocks.back().matches.emplace_back(i, j);
        blocks.back().match_lines.push_back(number);
    }
    if (in_block) {
        error = {number, "ends inside the block of line " + std::to_string(blocks.back().line) +
                             " without its empty line (cut short)"};
        return false;
    }
    if (blocks.empty()) {
        error = {number, "holds no block"};
        return false;
    }
    return true;
}

// The first photo, in index order, whose path ends with `name`.
pht_t *photo_by_suffix(vexa_t *ctx, const std::string &name)
{
    for (int32_t i = 0; i < ctx->npht; ++i) {
        const std::string_view path(ctx->pht[i].path);
        if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name) return &ctx->pht[i];
    }
    return nullptr;
}

// Every photo's features, read from the store when first needed.
class PhotoFeatureSet {
public:
    explicit PhotoFeatureSet(vexa_t *ctx) : ctx_(ctx) {}
    ~PhotoFeatureSet()
    {
        for (auto &[id, f] : loaded_) safe_free(f.array);
    }
    PhotoFeatureSet(const PhotoFeatureSet &) = delete;
    PhotoFeatureSet &operator=(const PhotoFeatureSet &) = delete;

    struct Features {
        fpt_t *array = nullptr;
        int32_t count = 0;  // -1: the stored features cannot be read
    };
    const Features &of(int32_t id)
    {
        auto [it, fresh] = loaded_.try_emplace(id);
        if (fresh) {
            int capacity = 0;
            it->second.count = vexa_import_fpt_ext(ctx_, id, &capacity, &it->second.array);
        }
        return it->second;
    }

private:
    vexa_t *ctx_;
    std::map<int32_t, Features> loaded_;
};

// A block resolved against the project: its pair and match records.
struct GraphPair {
    pair_t pair{};
    std::vector<mpt_t> matches;
};

// Resolves every block: both names are photos, two different ones, each pair
// listed once, every feature index inside its photo's stored features. False
// with the first fault in `error`.
bool resolve_blocks(vexa_t *ctx, const std::vector<GraphBlock> &blocks, bool verified, PhotoFeatureSet &features,
                    std::vector<GraphPair> &out, GraphError &error)
{
    std::map<std::pair<int32_t, int32_t>, long> listed;
    out.reserve(blocks.size());
    for (const GraphBlock &b : blocks) {
        const std::string names = b.left + " " + b.right;
        const pht_t *lp = photo_by_suffix(ctx, b.left), *rp = photo_by_suffix(ctx, b.right);
        if (!lp || !rp) {
            error = {b.line, "names an image that is not in the project: " + (lp ? b.right : b.left)};
            return false;
        }
        if (lp == rp) {
            error = {b.line, "names the same image twice: " + names};
            return false;
        }
        const auto key = std::minmax(lp->id, rp->id);
        if (const auto [it, fresh] = listed.try_emplace({key.first, key.second}, b.line); !fresh) {
            error = {b.line, "lists the pair " + names + " a second time (first on line " + std::to_string(it->second) + ")"};
            return false;
        }
        const PhotoFeatureSet::Features &lf = features.of(lp->id);
        const PhotoFeatureSet::Features &rf = features.of(rp->id);
        for (const auto *f : {&lf, &rf}) {
            if (f->count < 0) {
                error = {b.line, "cannot be checked: the stored features of " + (f == &lf ? b.left : b.right) +
                                     " cannot be read"};
                return false;
            }
        }
        GraphPair g;
        g.pair.left = lp->id;  // in the file's order until stored
        g.pair.right = rp->id;
        if (verified) {
            const auto f = fundamental(g.pair);
            for (int k = 0; k < 9; ++k) *f[k] = b.matrix[static_cast<size_t>(k)];
        }
        g.matches.reserve(b.matches.size());
        for (size_t k = 0; k < b.matches.size(); ++k) {
            const auto [i, j] = b.matches[k];
            if (i < 0 || i >= lf.count || j < 0 || j >= rf.count) {
                error = {b.match_lines[k], "has feature indices " + std::to_string(i) + "/" + std::to_string(lf.count) +
                                               " " + std::to_string(j) + "/" + std::to_string(rf.count) +
                                               " outside the stored features of " + names};
                return false;
            }
            mpt_t m = sift_make_match(lf.array[i], rf.array[j]);
            m.left = static_cast<int32_t>(i) + 1;
            m.right = static_cast<int32_t>(j) + 1;
            g.matches.push_back(m);
        }
        out.push_back(std::move(g));
    }
    return true;
}

// Stores a block listed as (right, left) the way the pair list holds every
// pair, (smaller id, larger id): the photos exchanged, the fundamental matrix
// transposed (x2' F x1 = 0 read from the other side), the homography
// inverted (0 where it has none), and each match's two sides exchanged.
void store_in_pair_order(GraphPair &g)
{
    pair_t &p = g.pair;
    if (p.left < p.right) return;
    std::swap(p.left, p.right);
    const auto f = fundamental(p);
    std::swap(*f[1], *f[3]);
    std::swap(*f[2], *f[6]);
    std::swap(*f[5], *f[7]);
    const auto h = homography(p);
    double m[9];
    for (int k = 0; k < 9; ++k) m[k] = *h[k];
    const double c0 = m[4] * m[8] - m[5] * m[7], c1 = m[5] * m[6] - m[3] * m[8], c2 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c0 + m[1] * c1 + m[2] * c2;
    const double inv[9] = {c0, m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                           c1, m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                           c2, m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    const bool invertible = std::isfinite(det) && det != 0.0;
    for (int k = 0; k < 9; ++k) *h[k] = invertible ? inv[k] / det : 0.0;
    for (mpt_t &m : g.matches) {
        std::swap(m.left, m.right);
        std::swap(m.u1, m.u2);
        std::swap(m.v1, m.v2);
    }
}

bool read_whole(const char *path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Puts the pair list back as it was before a failed import.
void restore_pairs(vexa_t *ctx, const std::vector<pair_t> &pairs)
{
    vexa_clear_pair(ctx);
    vexa_reserve_pair(ctx, static_cast<int32_t>(pairs.size()));
    if (ctx->cap_pair < static_cast<int64_t>(pairs.size())) return;
    std::copy(pairs.begin(), pairs.end(), ctx->pair);
    ctx->npair = static_cast<int32_t>(pairs.size());
}

// The pair files an import rewrites in the folder layout, where no
// transaction spans them: before its first write each file is copied aside
// (a file that did not exist is noted), and unless the import is kept, every
// file goes back to what it held and the new ones are removed.
class PairFileRollback {
public:
    PairFileRollback() = default;
    PairFileRollback(const PairFileRollback &) = delete;
    PairFileRollback &operator=(const PairFileRollback &) = delete;
    ~PairFileRollback()
    {
        if (!kept_) restore();
        else discard();
    }

    // Before `path` is written. False when its previous content cannot be
    // kept (nothing may be written then).
    bool save(const std::string &path)
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const bool existed = fs::exists(path, ec);
        if (ec) return false;
        Entry e{path, existed ? path + ".before-import" : std::string()};
        if (existed) {
            fs::copy_file(path, e.copy, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                fs::remove(e.copy, ec);
                return false;
            }
        }
        entries_.push_back(std::move(e));
        return true;
    }
    void keep() { kept_ = true; }

private:
    struct Entry {
        std::string path, copy;  // copy empty: the file was new
    };
    void restore()
    {
        namespace fs = std::filesystem;
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            std::error_code ec;
            fs::remove(it->path + "-journal", ec);
            if (it->copy.empty()) {
                fs::remove(it->path, ec);
            } else {
                fs::rename(it->copy, it->path, ec);
                if (ec)
                    std::fprintf(stderr, "pair file %s could not be put back from %s: %s\n", it->path.c_str(),
                                 it->copy.c_str(), ec.message().c_str());
            }
        }
    }
    void discard()
    {
        for (const Entry &e : entries_) {
            std::error_code ec;
            if (!e.copy.empty()) std::filesystem::remove(e.copy, ec);
        }
    }
    std::vector<Entry> entries_;
    bool kept_ = false;
};

void write_name(ExchangeWriter &out, const pht_t &photo)
{
    out.text(file_name_any_separator(photo.path));
    out.text(" ");
}

}  // namespace

int32_t matching_graph_verify_pair(vexa_t *ctx, pair_t &pair, std::vector<mpt_t> &matches)
{
    const int32_t n = static_cast<int32_t>(matches.size());
    const pht_t *lp = vexa_get_pht(ctx, pair.left), *rp = vexa_get_pht(ctx, pair.right);
    if (!lp || !rp) return n;
    const cam_t *lc = vexa_get_cam(ctx, lp->icam), *rc = vexa_get_cam(ctx, rp->icam);
    std::vector<xpt_t> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        left[k].u = matches[k].u1;
        left[k].v = matches[k].v1;
        right[k].u = matches[k].u2;
        right[k].v = matches[k].v2;
        // Without a camera the pixel positions are checked as they are.
        if (lc) inner_orientation(&lc->nominal, &left[k], &left[k], 2);
        if (rc) inner_orientation(&rc->nominal, &right[k], &right[k], 2);
    }
    const double tau = (static_cast<double>(lp->width) + lp->height) * 0.002 / 2.0;
    std::vector<uint8_t> inlier(static_cast<size_t>(n), 0);
    double F[9] = {0};
    const int inliers = getfnpt(n, left.data(), right.data(), 0.65, tau, F, inlier.data());
    for (int k = 0; k < 9; ++k) *fundamental(pair)[k] = F[k];
    if (inliers < kMinInliers) return n;

    std::vector<mpt_t> kept;
    std::vector<xpt_t> kl, kr;
    for (int32_t k = 0; k < n; ++k) {
        if (!inlier[k]) continue;
        kept.push_back(matches[k]);
        kl.push_back(left[k]);
        kr.push_back(right[k]);
    }
    double H[9] = {0};
    gethnpt(static_cast<int>(kept.size()), kl.data(), kr.data(), 0.65, tau, H, nullptr);
    for (int k = 0; k < 9; ++k) *homography(pair)[k] = H[k];
    matches = std::move(kept);
    return static_cast<int32_t>(matches.size());
}

void matching_graph_read(vexa_t *ctx, const char *path, bool verified)
{
    const char *op = verified ? "vexa_import_matching_graph_verified" : "vexa_import_matching_graph";
    const auto refuse = [&](const GraphError &e) {
        if (e.line > 0)
            std::fprintf(stderr, "%s: %s line %ld %s; nothing imported\n", op, path, e.line, e.reason.c_str());
        else
            std::fprintf(stderr, "%s: %s %s; nothing imported\n", op, path, e.reason.c_str());
    };
    // The whole file is read and checked before anything stored changes.
    std::string text;
    if (!read_whole(path, text)) {
        refuse({0, "cannot be read"});
        return;
    }
    std::vector<GraphBlock> blocks;
    GraphError error;
    if (!parse_blocks(text, verified, blocks, error)) {
        refuse(error);
        return;
    }
    text = std::string();

    // The match store is opened for writing (and so created) only once the
    // file has been found sound.
    // (The folder layout opens each photo's feature file as it reads it.)
    StoreSessions stores(ctx);
    if (!(stores.features = vexa_begin_import_fpt(ctx) == 1) && !folder_layout(ctx)) {
        std::fprintf(stderr, "%s: the feature store cannot be opened; nothing imported\n", op);
        return;
    }
    std::vector<GraphPair> pairs;
    {
        PhotoFeatureSet features(ctx);
        if (!resolve_blocks(ctx, blocks, verified, features, pairs, error)) {
            refuse(error);
            return;
        }
    }
    blocks = std::vector<GraphBlock>();
    if (!(stores.matches = vexa_begin_export_match(ctx) == 1)) {
        std::fprintf(stderr, "%s: the match store cannot be opened; nothing imported\n", op);
        return;
    }

    const std::vector<pair_t> previous(ctx->pair, ctx->pair + ctx->npair);
    // In the single-file layout every pair's matches go into one transaction,
    // committed once the pair table holds the new list; in the folder layout
    // each pair's file is rewritten whole.
    sqlite3 *match_db = ctx->dat_db[VEXA_DAT_MAT];
    std::optional<SqliteTransaction> batch;
    if (match_db) {
        batch.emplace(match_db, SqliteTransaction::Mode::immediate);
        if (!batch->ok()) {
            std::fprintf(stderr, "%s: the match store cannot be written: %s; nothing imported\n", op,
                         sql_error(match_db).c_str());
            return;
        }
    }
    // In the folder layout the pair files written before a failure go back
    // to what they held.
    std::optional<PairFileRollback> rollback;
    if (!match_db) rollback.emplace();
    bool written = true;
    {
        ProgressPhase phase(ctx, static_cast<int>(pairs.size()), "Importing matching graph...");
        for (GraphPair &g : pairs) {
            if (!verified) matching_graph_verify_pair(ctx, g.pair, g.matches);
            store_in_pair_order(g);
            g.pair.nfeat = static_cast<int32_t>(g.matches.size());
            if (rollback && !rollback->save(match_file_path(ctx, g.pair.left, g.pair.right))) {
                std::fprintf(stderr, "%s: the previous matches of pair %d_%d cannot be kept aside\n", op,
                             g.pair.left, g.pair.right);
                written = false;
                break;
            }
            if (!vexa_export_match(ctx, g.pair.left, g.pair.right, g.pair.nfeat, g.matches.data())) {
                written = false;
                break;
            }
            phase.step();
        }
    }
    if (written) {
        vexa_clear_pair(ctx);
        vexa_reserve_pair(ctx, static_cast<int32_t>(pairs.size()));
        written = ctx->cap_pair >= static_cast<int64_t>(pairs.size());
        for (size_t k = 0; written && k < pairs.size(); ++k) ctx->pair[ctx->npair++] = pairs[k].pair;
        written = written && vexa_export_pair(ctx);
        if (!written) restore_pairs(ctx, previous);  // the pair table keeps the previous list
    }
    if (written && batch && !batch->commit()) {
        // The pair table already holds the new list: it goes back to the old one.
        written = false;
        restore_pairs(ctx, previous);
        vexa_export_pair(ctx);
    }
    if (written && rollback) rollback->keep();
    if (!written) std::fprintf(stderr, "%s: %s could not be stored; the previous pairs stay\n", op, path);
}

}  // namespace varelto

extern "C" {

void vexa_export_matching_graph(vexa_t *ctx, const char *path)
{
    if (!ctx || !path) return;
    varelto::ExchangeWriter out(path);
    if (!out.ok()) return;
    try {
        vexa_import_pair(ctx);
        vexa_begin_import_match(ctx);
        {
            varelto::ProgressPhase phase(ctx, ctx->npair, "Exporting matching graph...");
            mpt_t *matches = nullptr;
            int capacity = 0;
            for (int32_t pos = 0; pos < ctx->npair; ++pos) {
                pair_t &p = ctx->pair[pos];
                const pht_t *lp = vexa_get_pht(ctx, p.left), *rp = vexa_get_pht(ctx, p.right);
                if (p.nfeat > 0 && lp && rp) {
                    const int n = std::max(vexa_import_match(ctx, pos, &matches, &capacity), 0);
                    varelto::write_name(out, *lp);
                    varelto::write_name(out, *rp);
                    for (int k = 0; k < 9; ++k) {
                        out.fixed(*varelto::fundamental(p)[k], 12);
                        out.text(" ");
                    }
                    out.text("\n");
                    for (int k = 0; k < n; ++k) {
                        out.integer(matches[k].left - 1);
                        out.text(" ");
                        out.integer(matches[k].right - 1);
                        out.text("\n");
                    }
                    out.text("\n");
                }
                phase.step();
            }
            safe_free(matches);
        }
        vexa_end_import_match(ctx);
        if (!out.close()) std::fprintf(stderr, "vexa_export_matching_graph: %s could not be written\n", path);
    } catch (const std::exception &e) {
        vexa_end_import_match(ctx);
        std::fprintf(stderr, "vexa_export_matching_graph: %s\n", e.what());
    }
}

void vexa_import_matching_graph(vexa_t *ctx, const char *path)
{
    if (!ctx || !path) return;
    try {
        varelto::matching_graph_read(ctx, path, false);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa_import_matching_graph: %s\n", e.what());
    }
}

void vexa_import_matching_graph_verified(vexa_t *ctx, const char *path)
{
    if (!ctx || !path) return;
    try {
        varelto::matching_graph_read(ctx, path, true);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa_import_matching_graph_verified: %s\n", e.what());
    }
}

}  // extern "C"
