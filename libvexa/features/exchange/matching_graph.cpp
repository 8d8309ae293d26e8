// The matching-graph file: every matched pair with its fundamental matrix
// and its matches as feature positions, written from and read into the pair
// list and the match store.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <new>
#include <string>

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
constexpr int kReportedInvalid = 20;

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

// One block of the file: the header's two names, the rest of the header
// line, and the match lines that begin with two integers.
struct GraphBlock {
    std::string left, right, rest;
    std::vector<std::pair<int64_t, int64_t>> matches;
};

bool empty_line(const std::string &line) { return line.empty() || line == "\r"; }

// Blocks until the end of the file or a header without two names.
std::vector<GraphBlock> read_blocks(std::istream &in)
{
    std::vector<GraphBlock> blocks;
    std::string line;
    bool more = static_cast<bool>(std::getline(in, line));
    while (more) {
        while (more && empty_line(line)) more = static_cast<bool>(std::getline(in, line));
        if (!more) break;
        TextFields header{line};
        GraphBlock b;
        b.left = std::string(header.word());
        b.right = std::string(header.word());
        if (b.right.empty()) break;
        b.rest = std::string(header.rest);
        while ((more = static_cast<bool>(std::getline(in, line))) && !empty_line(line)) {
            TextFields fields{line};
            int64_t i = 0, j = 0;
            if (fields.integer(i) && fields.integer(j)) b.matches.emplace_back(i, j);
        }
        blocks.push_back(std::move(b));
    }
    return blocks;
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
        int32_t count = 0;
    };
    const Features &of(int32_t id)
    {
        auto [it, fresh] = loaded_.try_emplace(id);
        if (fresh) {
            int capacity = 0;
            it->second.count = std::max(vexa_import_fpt_ext(ctx_, id, &capacity, &it->second.array), 0);
        }
        return it->second;
    }

private:
    vexa_t *ctx_;
    std::map<int32_t, Features> loaded_;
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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: %s cannot be opened\n", op, path);
        return;
    }
    const std::vector<GraphBlock> blocks = read_blocks(in);
    in.close();

    // The stores first: when they cannot be opened the project stays as it is.
    StoreSessions stores(ctx);
    if (!(stores.matches = vexa_begin_export_match(ctx) == 1) || !(stores.features = vexa_begin_import_fpt(ctx) == 1)) {
        std::fprintf(stderr, "%s: the match or feature store cannot be opened\n", op);
        return;
    }
    vexa_clear_pair(ctx);
    vexa_reserve_pair(ctx, static_cast<int32_t>(blocks.size()));
    if (ctx->cap_pair < static_cast<int64_t>(blocks.size())) {
        std::fprintf(stderr, "%s: no memory for %zu pairs\n", op, blocks.size());
        return;
    }

    {
        PhotoFeatureSet features(ctx);
        ProgressPhase phase(ctx, static_cast<int>(blocks.size()), "Importing matching graph...");
        long long invalid = 0;
        std::vector<mpt_t> records;
        for (const GraphBlock &b : blocks) {
            const pht_t *lp = photo_by_suffix(ctx, b.left), *rp = photo_by_suffix(ctx, b.right);
            if (!lp || !rp) {
                std::fprintf(stderr, "matching graph: image not found: %s %s\n", b.left.c_str(), b.right.c_str());
                continue;
            }
            if (lp == rp) {
                std::fprintf(stderr, "matching graph: a pair needs two images: %s %s\n", b.left.c_str(), b.right.c_str());
                continue;
            }
            pair_t pair{};
            pair.left = lp->id;
            pair.right = rp->id;
            if (verified) {
                TextFields rest{b.rest};
                const auto f = fundamental(pair);
                for (int k = 0; k < 9 && rest.number(*f[k]); ++k) {
                }
            }
            const PhotoFeatureSet::Features &lf = features.of(lp->id);
            const PhotoFeatureSet::Features &rf = features.of(rp->id);
            records.clear();
            for (const auto &[i, j] : b.matches) {
                if (i < 0 || i >= lf.count || j < 0 || j >= rf.count) {
                    if (invalid++ < kReportedInvalid)
                        std::fprintf(stderr, "matching graph: invalid feature indices %lld/%d %lld/%d for %s %s\n",
                                     static_cast<long long>(i), lf.count, static_cast<long long>(j), rf.count,
                                     b.left.c_str(), b.right.c_str());
                    continue;
                }
                mpt_t m = sift_make_match(lf.array[i], rf.array[j]);
                m.left = static_cast<int32_t>(i) + 1;
                m.right = static_cast<int32_t>(j) + 1;
                records.push_back(m);
            }
            if (!verified) matching_graph_verify_pair(ctx, pair, records);
            pair.nfeat = static_cast<int32_t>(records.size());
            if (!vexa_export_match(ctx, pair.left, pair.right, pair.nfeat, records.data())) {
                std::fprintf(stderr, "%s: matches of %s %s not stored\n", op, b.left.c_str(), b.right.c_str());
                pair.nfeat = 0;
            }
            ctx->pair[ctx->npair++] = pair;  // room for every block was reserved
            phase.step();
        }
        if (!vexa_export_pair(ctx)) std::fprintf(stderr, "%s: the pair table could not be rewritten\n", op);
        if (invalid > 0) std::fprintf(stderr, "matching graph: skipped %lld invalid feature-index pairs\n", invalid);
    }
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
