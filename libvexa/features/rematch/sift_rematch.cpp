/*
 * Gives existing points further observations in photos where they project close to a similar
 * feature. A first pass over the photos whose scale is set collects a descriptor for each point
 * from its first observation, then a box of seen points is built for each such photo. A second
 * pass reads the features again, files them in a grid and compares those in the cell of each
 * projected point. Boxes and descriptors are complete before the first observation is added, so
 * they do not depend on what the second pass adds.
 */
#include "feature_loader.h"

#include "vexa/features.h"
#include "vexa/orientation.h"
#include "vexa/records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace varelto {

namespace {

constexpr const char *kMessage = "Rematching feature points...";
constexpr int32_t kGridColumns = 64;
constexpr int32_t kGridRows = 32;
constexpr float kMaxAngle = 0.5236f;  // radians

using Descriptor = std::array<uint8_t, 128>;

// Box of the points a photo sees: min x, max x, min y, max y, min z, max z.
using Box = std::array<double, 6>;

// Angle between two descriptors, as the matcher scales them.
float descriptor_angle(const uint8_t *a, const uint8_t *b)
{
    float sum = 0.0f;
    for (int k = 0; k < 128; ++k) sum += (a[k] / 256.0f) * (b[k] / 256.0f);
    // Descriptor bytes are not negative, so only the upper end needs a clamp to stay inside acos's
    // range. An all-zero descriptor gives acos(0), about 1.571, which is over kMaxAngle and
    // matches nothing.
    return std::acos(std::min(0.24805069f * sum, 1.0f));
}

// The photo's visible points with coordinates, trimmed at two standard
// deviations per axis until a pass drops none; all zero when none is left.
Box photo_box(vexa_t *ctx, const pht_t &photo)
{
    std::vector<std::array<double, 3>> pts;
    for (int32_t k = 0; k < photo.nvis; ++k) {
        const wpt_t *w = vexa_get_wpt(ctx, photo.vis[k]);
        if (w && w->coord) pts.push_back({w->x, w->y, w->z});
    }
    Box box{};
    if (pts.empty()) return box;
    for (;;) {
        std::array<double, 3> mean{}, sd{};
        for (const auto &p : pts)
            for (int a = 0; a < 3; ++a) mean[a] += p[a];
        for (int a = 0; a < 3; ++a) mean[a] /= static_cast<double>(pts.size());
        for (const auto &p : pts)
            for (int a = 0; a < 3; ++a) sd[a] += (p[a] - mean[a]) * (p[a] - mean[a]);
        for (int a = 0; a < 3; ++a) sd[a] = std::sqrt(sd[a] / static_cast<double>(pts.size()));
        const size_t before = pts.size();
        pts.erase(std::remove_if(pts.begin(), pts.end(),
                                 [&](const std::array<double, 3> &p) {
                                     for (int a = 0; a < 3; ++a)
                                         if (std::fabs(p[a] - mean[a]) > 2 * sd[a]) return true;
                                     return false;
                                 }),
                  pts.end());
        // Each pass either drops a point or ends the loop, so it terminates. A single point has a
        // deviation of 0 and is kept.
        if (pts.size() == before || pts.empty()) break;
    }
    if (pts.empty()) return box;
    for (int a = 0; a < 3; ++a) {
        box[2 * a] = box[2 * a + 1] = pts[0][a];
        for (const auto &p : pts) {
            box[2 * a] = std::min(box[2 * a], p[a]);
            box[2 * a + 1] = std::max(box[2 * a + 1], p[a]);
        }
    }
    return box;
}

bool strictly_inside(const Box &b, const wpt_t &w)
{
    // Strict comparisons make the all-zero box, or one built from a single point, hold nothing.
    return w.x > b[0] && w.x < b[1] && w.y > b[2] && w.y < b[3] && w.z > b[4] && w.z < b[5];
}

// The photo's features filed by position into 64 x 32 cells, each a list
// from the last filed feature to the first.
class FeatureGrid {
public:
    // Cell sizes are rounded up to whole pixels: a 4000 x 3000 photo has cells of 63 x 94, so
    // (130, 200) falls in column 2, row 2, cell 2 * 64 + 2 = 130.
    FeatureGrid(const pht_t &photo, const fpt_t *features, int32_t n)
        : cw_(std::ceil(photo.width / double(kGridColumns))), ch_(std::ceil(photo.height / double(kGridRows))),
          head_(kGridColumns * kGridRows, -1), next_(static_cast<size_t>(n), -1)
    {
        for (int32_t k = 0; k < n; ++k) {
            const int32_t c = cell(features[k].u, features[k].v);
            // Pushing at the head is what makes the walk run backwards; rematch_point stops at the
            // first resembling feature, so this order affects the result.
            next_[static_cast<size_t>(k)] = head_[static_cast<size_t>(c)];
            head_[static_cast<size_t>(c)] = k;
        }
    }
    // The cell that holds (u, v), clamped into the grid.
    int32_t cell(double u, double v) const
    {
        const auto index = [](double x, double size, int32_t count) {
            const double i = size > 0 ? std::floor(x / size) : 0.0;
            return static_cast<int32_t>(std::clamp(i, 0.0, double(count - 1)));
        };
        return index(v, ch_, kGridRows) * kGridColumns + index(u, cw_, kGridColumns);
    }
    int32_t first(int32_t cell) const { return head_[static_cast<size_t>(cell)]; }
    int32_t next(int32_t k) const { return next_[static_cast<size_t>(k)]; }

private:
    double cw_, ch_;
    std::vector<int32_t> head_, next_;
};

// Tries to give point w an observation in the photo from the grid.
void rematch_point(vexa_t *ctx, wpt_t &w, const Descriptor &desc, const pht_t &photo, const Box &box,
                   const FeatureGrid &grid, const fpt_t *features, int32_t dx, int32_t dy)
{
    if (w.type != 5 || !w.coord || !strictly_inside(box, w) || vexa_get_xpt(&w, photo.id)) return;
    xpt_t at{};
    at.iphoto = photo.id;
    if (vexa_project(ctx, &w, &at) != 1) return;
    // Only the cell of the projection is walked, not its neighbours.
    for (int32_t k = grid.first(grid.cell(at.u, at.v)); k >= 0; k = grid.next(k)) {
        const fpt_t &f = features[k];
        if (descriptor_angle(f.desc, desc.data()) >= kMaxAngle) continue;
        if (std::fabs(f.u - at.u) < dx && std::fabs(f.v - at.v) < dy) {
            xpt_t x{};
            x.id = f.id;
            x.iphoto = photo.id;
            x.u = f.u;
            x.v = f.v;
            vexa_add_xpt2wpt(&w, &x);
        }
        return;  // the first resembling feature decides
    }
}

// Ties the progress display to a scope, so it ends on each way out of sift_rematch.
class Progress {
public:
    Progress(vexa_t *ctx, int32_t total) : ctx_(ctx) { vexa_begin_prog(ctx, total, kMessage); }
    ~Progress() { vexa_end_prog(ctx_); }
    void step() { vexa_update_prog(ctx_, ++pos_, kMessage); }

private:
    vexa_t *ctx_;
    int32_t pos_ = 0;
};

}  // namespace

void sift_rematch(vexa_t *ctx)
{
    const int32_t n = std::max(ctx->npht, 0);
    const int32_t npts = std::max(ctx->nwpt, 0);
    // Up to n steps for each of the three photo loops and one at the end; skipped photos and
    // cancelling make it fewer.
    Progress progress(ctx, 3 * n + 1);
    vexa_begin_import_fpt(ctx);
    // The boxes read the photos' visibility lists: bring them up to date.
    vexa_update_vis(ctx);

    std::vector<Descriptor> descs(static_cast<size_t>(npts), Descriptor{});
    std::vector<int32_t> oriented;
    for (int32_t i = 0; i < n; ++i)
        if (ctx->pht[i].scale) oriented.push_back(ctx->pht[i].id);
    std::vector<fpt_t> features = feature_buffer(ctx);

    fast_io_t io{};
    fast_io_begin(&io, ctx, 8, 0, load_photo_features, nullptr);
    fast_io_read_add(&io, kReadFeatures, static_cast<int32_t>(oriented.size()), oriented.data());

    // Each point's descriptor: the feature of its first observation.
    for (const int32_t id : oriented) {
        const int32_t got = take_photo_features(&io, id, features);
#pragma omp parallel for schedule(dynamic, 256)
        for (int32_t i = 0; i < npts; ++i) {
            const wpt_t &w = ctx->wpt[i];
            if (w.type != 5 || w.nxpt < 1 || w.xpt[0].iphoto != id) continue;
            // Observation ids count from 1, records from 0. An id outside the loaded records
            // leaves the zero descriptor, so that point finds no match.
            const int64_t at = int64_t(w.xpt[0].id) - 1;
            if (at >= 0 && at < got)
                std::memcpy(descs[static_cast<size_t>(i)].data(), features[static_cast<size_t>(at)].desc, 128);
        }
        progress.step();
    }
    fast_io_read_clear(&io);

    std::vector<Box> boxes(static_cast<size_t>(n), Box{});
    for (int32_t i = 0; i < n; ++i) {
        if (ctx->pht[i].scale) boxes[static_cast<size_t>(i)] = photo_box(ctx, ctx->pht[i]);
        progress.step();
    }

    // The same photos are queued a second time because features holds one photo at a time, and the
    // first pass has overwritten it.
    fast_io_read_add(&io, kReadFeatures, static_cast<int32_t>(oriented.size()), oriented.data());
    for (int32_t i = 0; i < n; ++i) {
        const pht_t &photo = ctx->pht[i];
        if (!photo.scale) continue;
        // Truncated to whole pixels: a width of 6200 gives 12. Below 500 it gives 0, and the
        // strict test in rematch_point then accepts nothing.
        const int32_t dx = static_cast<int32_t>(0.002 * photo.width);
        const int32_t dy = static_cast<int32_t>(0.002 * photo.height);
        const int32_t got = take_photo_features(&io, photo.id, features);
        if (got > 0 && photo.width > 0 && photo.height > 0) {
            const FeatureGrid grid(photo, features.data(), got);
            const Box &box = boxes[static_cast<size_t>(i)];
#pragma omp parallel for schedule(dynamic, 256)
            // Each iteration works on a different point; grid, box and features are only read
            // meanwhile.
            for (int32_t k = 0; k < npts; ++k)
                rematch_point(ctx, ctx->wpt[k], descs[static_cast<size_t>(k)], photo, box, grid, features.data(),
                              dx, dy);
        }
        progress.step();
        // Cancelling leaves only the loop: observations added so far stay, and the closing updates
        // and the export still run.
        if (vexa_prog_cancelled(ctx)) break;
    }

    fast_io_end(&io);
    vexa_end_import_fpt(ctx);
    vexa_update_vis(ctx);
    for (int32_t k = 0; k < ctx->nwpt; ++k) vexa_coord(ctx, &ctx->wpt[k], 0);
    progress.step();
    vexa_export_wpt(ctx);
}

}  // namespace varelto

extern "C" void vexa_sift_rematch(vexa_t *ctx)
{
    // A null context is ignored at the C boundary.
    if (ctx) varelto::sift_rematch(ctx);
}
