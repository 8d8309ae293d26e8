/*
 * Hands the photo choices of a tile's first textured level down to its coarser ones. Capturing
 * bins the source faces by centroid in a hashed grid; inheriting probes that grid from seven
 * points of each coarser face and adds up area-weighted votes per view; validating rasters the
 * faces left with several views and edits their lists in place. The calls have to come in that
 * order, since each works on what the one before it filled. Inheriting only reads the source,
 * which is why its threads can share it without locks.
 */
#include "mesh/texture_lod/lod_texture_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace varelto::mvs {

namespace {

using Vec3 = std::array<double, 3>;

constexpr int kCandidateCap = 6;
// Share of the votes at which the leading view is kept alone, which also spares the face the later
// raster check.
constexpr double kDirectShare = 0.72;
// Shells 0 to 4 make a cube of 9 cells a side, so one lookup visits at most 729 cells.
constexpr int kMaxSearchShell = 4;
constexpr size_t kMaxValidationViews = 16;

Vec3 sub(const Vec3 &a, const Vec3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3 &a, const Vec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3 &a, const Vec3 &b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 position(const TextureVertex &v) { return {v.x, v.y, v.z}; }

// The negated test sends a NaN length to zero as well. A zero normal has cosine 0 with everything
// and so never passes the 0.65 limit of the source search.
Vec3 unit_or_zero(const Vec3 &v)
{
    const double length = std::sqrt(dot(v, v));
    if (!(length > 1e-18)) return {0, 0, 0};
    return {v[0] / length, v[1] / length, v[2] / length};
}

std::array<int64_t, 3> cell_of(const LodTextureSource &s, const Vec3 &p)
{
    std::array<int64_t, 3> c{};
    for (int k = 0; k < 3; ++k) {
        // Flooring keeps cells equally wide on both sides of the origin: with cell 0.5 an offset
        // of -0.2 gives -1, where truncation would give 0. The clamp comes before the cast because
        // converting a double beyond the int64 range is undefined.
        const double f = std::floor((p[k] - s.origin[k]) / s.cell);
        // Points far outside the tile land in clamped cells; the search
        // radius keeps them from matching anything.
        c[k] = static_cast<int64_t>(std::clamp(f, -4e15, 4e15));
    }
    return c;
}

// Whether the view sees all three corners inside its image.
bool view_sees_face(const TextureView &view, const TextureScene &scene, const TextureFace &face)
{
    // Only the projections of the corners are tested; whether something hides the face is left to
    // validate_lod_visibility.
    for (int corner : {face.a, face.b, face.c}) {
        const TextureVertex &v = scene.vertices[static_cast<size_t>(corner)];
        const double p[3] = {v.x, v.y, v.z};
        double pixel[2], distance = 0;
        if (!view.camera.project(p, pixel, &distance) || !(distance > 0)) return false;
        // The bounds are half open: at width 640 a pixel at 639.9 passes and one at 640 does not.
        if (!(pixel[0] >= 0 && pixel[0] < view.width && pixel[1] >= 0 && pixel[1] < view.height)) return false;
    }
    return true;
}

// The score is a vote total scaled by source areas, not an image quality, so it can exceed 1 and
// compares only within one face's list.
VisibilityCandidate inherited_candidate(int view, double vote)
{
    VisibilityCandidate c;
    c.view = view;
    c.samples = 1;
    c.covered = 1;
    c.score = vote;
    c.colour_similarity = 1.0;
    return c;
}

struct InheritCounts {
    int direct = 0, ambiguous = 0, unmatched = 0;
};

// Votes of one coarse face, per level view, with the views touched in
// order of first vote.
struct FaceVotes {
    // Holds one slot per view of the level and must be sized before add() is called. Between faces
    // every slot is zero; clear() restores that by visiting only the touched views, so its cost
    // does not grow with the number of views.
    std::vector<double> vote;
    std::vector<int> touched;
    void add(int view, double amount)
    {
        // A nonzero total means the view is already listed, so the linear search runs only while
        // the total is zero.
        if (vote[static_cast<size_t>(view)] == 0 && std::find(touched.begin(), touched.end(), view) == touched.end())
            touched.push_back(view);
        vote[static_cast<size_t>(view)] += amount;
    }
    void clear()
    {
        for (int v : touched) vote[static_cast<size_t>(v)] = 0;
        touched.clear();
    }
};

// Writes only to its own output list and to the caller's scratch votes and counts, so faces can be
// handled in parallel. The list stays empty, and the face counts as neither direct nor ambiguous,
// when no sample matches or no voted view sees all of it.
void inherit_face(const TextureScene &scene, const LodTextureSource &source, const std::vector<int> &view_of_source,
                  size_t f, FaceVotes &votes, std::vector<VisibilityCandidate> &out, InheritCounts &counts)
{
    const TextureFace &face = scene.faces[f];
    const Vec3 p0 = position(scene.vertices[static_cast<size_t>(face.a)]);
    const Vec3 p1 = position(scene.vertices[static_cast<size_t>(face.b)]);
    const Vec3 p2 = position(scene.vertices[static_cast<size_t>(face.c)]);
    auto mid = [](const Vec3 &a, const Vec3 &b) { return Vec3{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; };
    const Vec3 samples[7] = {p0,           p1,           p2,
                             mid(p0, p1),  mid(p1, p2),  mid(p0, p2),
                             {(p0[0] + p1[0] + p2[0]) / 3, (p0[1] + p1[1] + p2[1]) / 3, (p0[2] + p1[2] + p2[2]) / 3}};
    const Vec3 normal = lod_face_normal(scene, f);

    votes.clear();
    for (const Vec3 &sample : samples) {
        const int32_t s = find_lod_source_face(source, sample, normal);
        if (s < 0) {
            // Counts samples, not faces: one face can add up to seven.
            ++counts.unmatched;
            continue;
        }
        const size_t si = static_cast<size_t>(s);
        // The floors on area and quality keep each vote above zero, so a view of a degenerate or
        // zero-scored source face is still recorded.
        const double area = std::max(source.areas[si], 1e-12);
        double qmax = 0;
        // Scores are taken relative to the best of the same source face, so the face's weight
        // comes from its area alone. With area 2 and scores 0.4 and 0.8 the votes are 1 and 2.
        for (const VisibilityCandidate &c : source.candidates[si]) qmax = std::max(qmax, c.score);
        if (!(qmax > 1e-12)) qmax = 1e-12;
        for (const VisibilityCandidate &c : source.candidates[si]) {
            // A view whose photo this level lacks maps to -1 and casts no vote.
            if (c.view < 0 || static_cast<size_t>(c.view) >= view_of_source.size()) continue;
            const int v = view_of_source[static_cast<size_t>(c.view)];
            if (v >= 0) votes.add(v, area * std::max(c.score / qmax, 1e-6));
        }
        // The view the source face was finally labelled with gets the full area once more, on top
        // of its candidate vote. An untextured source face has a negative label and adds nothing
        // here.
        const int label = source.labels[si].view;
        if (label >= 0 && static_cast<size_t>(label) < view_of_source.size()) {
            const int v = view_of_source[static_cast<size_t>(label)];
            if (v >= 0) votes.add(v, area);
        }
    }

    // The voted views that see the whole face, strongest first (equal votes
    // by view index).
    std::vector<std::pair<int, double>> kept;
    double sum = 0;
    std::vector<int> order = votes.touched;
    // Sorting by view first lets the stable sort below settle equal votes by index, so the order
    // in which samples touched the views has no effect.
    std::sort(order.begin(), order.end());
    for (int v : order) {
        if (!view_sees_face(scene.views[static_cast<size_t>(v)], scene, face)) continue;
        kept.emplace_back(v, votes.vote[static_cast<size_t>(v)]);
        // Only views that see the whole face enter the sum, so the share below is measured among
        // usable views.
        sum += kept.back().second;
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (kept.empty()) return;
    size_t keep;
    // Votes 3 and 1 give the leader 0.75 and it stays alone; 7 and 3 give 0.7, so both are kept. A
    // single remaining view has share 1 and is direct.
    if (sum > 0 && kept[0].second >= kDirectShare * sum) {
        keep = 1;
        ++counts.direct;
    } else {
        keep = std::min(kept.size(), static_cast<size_t>(kCandidateCap));
        ++counts.ambiguous;
    }
    for (size_t k = 0; k < keep; ++k) out.push_back(inherited_candidate(kept[k].first, kept[k].second));
}

}  // namespace

LodTextureSource::LodTextureSource()
{
    grid.max_load_factor(1.0f);
    grid.rehash(8);
}

void LodTextureSource::reset()
{
    origin = {0, 0, 0};
    cell = 1.0;
    // Starts at zero because capture raises it to the longest normal found; it stays zero when all
    // source faces are degenerate.
    max_normal_length = 0;
    centroids.clear();
    normals.clear();
    areas.clear();
    labels.clear();
    candidates.clear();
    photo_ids.clear();
    grid.clear();
}

uint64_t lod_cell_key(int64_t ix, int64_t iy, int64_t iz)
{
    constexpr uint64_t mask = (uint64_t{1} << 21) - 1;
    constexpr int64_t offset = int64_t{1} << 20;
    // Index -1 becomes 2^20 - 1, and three fields of 21 bits fill 63 bits of the key. Indices 2^21
    // apart share a key, so a bucket may mix distant cells; the distance test in the search sorts
    // them out.
    auto wrap = [&](int64_t i) { return static_cast<uint64_t>(i + offset) & mask; };
    return (wrap(ix) << 42) | (wrap(iy) << 21) | wrap(iz);
}

Vec3 lod_face_normal(const TextureScene &scene, size_t face)
{
    // A stored normal of zero length gives zero here and does not fall back to the corners.
    if (face < scene.face_normals.size()) return unit_or_zero(scene.face_normals[face]);
    const TextureFace &t = scene.faces[face];
    const Vec3 p0 = position(scene.vertices[static_cast<size_t>(t.a)]);
    const Vec3 p1 = position(scene.vertices[static_cast<size_t>(t.b)]);
    const Vec3 p2 = position(scene.vertices[static_cast<size_t>(t.c)]);
    return unit_or_zero(cross(sub(p1, p0), sub(p2, p0)));
}

bool capture_lod_texture_source(const TextureScene &scene,
                                const std::vector<std::vector<VisibilityCandidate>> &candidates,
                                const std::vector<TextureViewLabel> &labels, LodTextureSource *source)
{
    const size_t n = scene.faces.size();
    // Checked before the reset, so a refused call leaves earlier contents of the source untouched.
    if (!source || candidates.size() != n || labels.size() != n || n == 0) return false;
    LodTextureSource &s = *source;
    s.reset();
    s.origin = scene.origin;
    // The cell also scales the search radius and the cost terms: a largest extent of 32 gives
    // cells of 0.5 and a radius of 2.25. The floor keeps it positive, since cell_of divides by it.
    // Origin and cell must both be set before the loop below bins any face.
    const double largest = std::max({scene.extent[0], scene.extent[1], scene.extent[2]}) / 64;
    s.cell = largest > 1e-9 ? largest : 1e-9;
    for (const TextureView &v : scene.views) s.photo_ids.push_back(v.photo_id);

    s.centroids.resize(n);
    s.normals.resize(n);
    s.areas.resize(n);
    // Labels and candidates are copied, so the caller may change or free its own lists afterwards.
    s.labels = labels;
    s.candidates = candidates;
    for (size_t f = 0; f < n; ++f) {
        const TextureFace &t = scene.faces[f];
        const Vec3 p0 = position(scene.vertices[static_cast<size_t>(t.a)]);
        const Vec3 p1 = position(scene.vertices[static_cast<size_t>(t.b)]);
        const Vec3 p2 = position(scene.vertices[static_cast<size_t>(t.c)]);
        s.centroids[f] = {(p0[0] + p1[0] + p2[0]) / 3, (p0[1] + p1[1] + p2[1]) / 3, (p0[2] + p1[2] + p2[2]) / 3};
        s.normals[f] = lod_face_normal(scene, f);
        s.max_normal_length = std::max(s.max_normal_length, std::sqrt(dot(s.normals[f], s.normals[f])));
        const Vec3 c = cross(sub(p1, p0), sub(p2, p0));
        s.areas[f] = 0.5 * std::sqrt(dot(c, c));
        // A face is filed under the cell of its centroid alone, however many cells it spans.
        // Walking the faces in order leaves each bucket ascending.
        const auto cell = cell_of(s, s.centroids[f]);
        s.grid[lod_cell_key(cell[0], cell[1], cell[2])].push_back(static_cast<int32_t>(f));
    }
    return true;
}

// Searches cubic shells of cells outward from the point's cell, keeping the cheapest face, and
// stops once nothing outside the searched cube could cost less. Cells are pruned by a lower bound
// on cost.
int32_t find_lod_source_face(const LodTextureSource &source, const Vec3 &point, const Vec3 &normal)
{
    if (source.centroids.empty()) return -1;
    const double d = source.cell;
    const auto c = cell_of(source, point);
    const double R2 = 20.25 * d * d;
    const double eps = 1e-10 * d * d;
    // The least the angle term of the cost can be, as a cosine cannot exceed the product of the
    // two lengths. It is about zero for unit normals.
    const double P = 4 * d * d * (1 - std::sqrt(dot(normal, normal)) * source.max_normal_length);
    double largest = d;
    for (int k = 0; k < 3; ++k) largest = std::max({largest, std::fabs(point[k]), std::fabs(source.origin[k])});
    // Allowance for rounding in the coordinates, scaled to the largest one: about 7e-12 for values
    // near 1000. It is taken off the box distances so that they stay lower bounds.
    const double m = std::ldexp(largest, -47);

    double best = std::numeric_limits<double>::infinity();
    int32_t winner = -1;
    // Distance along one axis from the point to a cell, zero when inside: with origin 0 and cell
    // 1, a point at 0.3 is 1.7 from cell 2, less the margin.
    auto gap = [&](int k, int64_t index) {
        const double lo = source.origin[k] + static_cast<double>(index) * d, hi = lo + d;
        const double g = std::max({lo - point[k], point[k] - hi, 0.0}) - m;
        return g > 0 ? g : 0.0;
    };
    auto examine = [&](int64_t ix, int64_t iy, int64_t iz) {
        const double gx = gap(0, ix), gy = gap(1, iy), gz = gap(2, iz);
        const double box2 = gx * gx + gy * gy + gz * gz;
        // The slack keeps cells that could merely equal the best cost, since an equal cost with a
        // lower face index still wins.
        if (box2 > R2 + eps || box2 + P > best + eps) return;
        const auto it = source.grid.find(lod_cell_key(ix, iy, iz));
        if (it == source.grid.end()) return;
        for (int32_t s : it->second) {
            const size_t si = static_cast<size_t>(s);
            const Vec3 &ns = source.normals[si];
            const double cosine = dot(ns, normal);
            if (!(cosine >= 0.65)) continue;
            const Vec3 r = sub(point, source.centroids[si]);
            const double dist2 = dot(r, r);
            if (!(dist2 <= R2)) continue;
            const double plane = std::fabs(dot(r, ns));
            if (!(plane <= 0.8 * d)) continue;
            // Squared distance, with extra cost for lying off the source plane and for turned
            // normals. With d = 1, dist2 = 1, plane = 0.5 and cosine 0.8 it is 1 + 2 + 0.8 = 3.8.
            const double cost = dist2 + 8 * plane * plane + 4 * d * d * (1 - cosine);
            // Ties go to the lower face index, so the winner does not hang on the order in which
            // cells are visited.
            if (cost < best || (cost == best && s < winner)) {
                best = cost;
                winner = s;
            }
        }
    };
    for (int64_t r = 0; r <= kMaxSearchShell; ++r) {
        for (int64_t dz = -r; dz <= r; ++dz)
            for (int64_t dy = -r; dy <= r; ++dy)
                for (int64_t dx = -r; dx <= r; ++dx) {
                    // Keeps only the surface of the cube, as the inner cells were seen in earlier
                    // rounds: r = 1 examines 26 of 27 cells.
                    if (std::max({std::llabs(dx), std::llabs(dy), std::llabs(dz)}) != r) continue;
                    examine(c[0] + dx, c[1] + dy, c[2] + dz);
                }
        // Nearest face of the searched cube: nothing outside it lies closer.
        double g = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 3; ++k) {
            const double lo = source.origin[k] + static_cast<double>(c[k] - r) * d;
            const double hi = source.origin[k] + static_cast<double>(c[k] + r + 1) * d;
            g = std::min({g, point[k] - lo, hi - point[k]});
        }
        g = std::max(g - m, 0.0);
        // An unvisited centroid is at least g away and so costs at least g * g + P. With d = 1 and
        // the point in mid cell, a cost below about 0.25 ends the search after the first cell, and
        // below about 2.25 after the next shell.
        if (winner >= 0 && best + eps < g * g + P) return winner;
    }
    return winner;
}

bool inherit_lod_visibility(const TextureScene &scene, const LodTextureSource &source,
                            std::vector<std::vector<VisibilityCandidate>> *candidates)
{
    if (!candidates || source.face_count() == 0) return false;
    const size_t n = scene.faces.size();
    candidates->assign(n, {});

    // Source view position -> the level's view of the same photo (the first
    // one when two share it), -1 when the level has none.
    std::vector<int> view_of_source(source.photo_ids.size(), -1);
    // Views are paired by photo id because their positions may differ between the two levels.
    for (size_t j = 0; j < source.photo_ids.size(); ++j)
        for (size_t v = 0; v < scene.views.size(); ++v)
            if (scene.views[v].photo_id == source.photo_ids[j]) {
                view_of_source[j] = static_cast<int>(v);
                break;
            }

    InheritCounts total;
    const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel
    {
        // Scratch votes and counts belong to one thread, and each face writes its own preallocated
        // list, so only the merging of the counts needs the critical section.
        FaceVotes votes;
        votes.vote.assign(scene.views.size(), 0);
        InheritCounts mine;
#pragma omp for schedule(static)
        for (int64_t f = 0; f < count; ++f)
            inherit_face(scene, source, view_of_source, static_cast<size_t>(f), votes,
                         (*candidates)[static_cast<size_t>(f)], mine);
#pragma omp critical(lod_inherit_counts)
        {
            total.direct += mine.direct;
            total.ambiguous += mine.ambiguous;
            total.unmatched += mine.unmatched;
        }
    }
    std::fprintf(stderr,
                 "[Tessio texture LOD hybrid] level=%d faces=%zu direct=%d ambiguous=%d unmatched_samples=%d "
                 "candidate_cap=%d\n",
                 scene.level, n, total.direct, total.ambiguous, total.unmatched, kCandidateCap);
    return true;
}

bool validate_lod_visibility(const TextureScene &scene, std::vector<std::vector<VisibilityCandidate>> *candidates,
                             VisibilitySummary *summary)
{
    if (!candidates || candidates->size() != scene.faces.size()) return false;
    std::vector<size_t> ambiguous;
    for (size_t f = 0; f < candidates->size(); ++f)
        if ((*candidates)[f].size() > 1) ambiguous.push_back(f);
    // Nothing to raster is a success. This return and the two early ones below leave the lists as
    // inherited and the summary unwritten.
    if (ambiguous.empty()) return true;

    // The strongest views of the ambiguous faces by summed votes.
    std::vector<std::pair<int, double>> sums;
    for (size_t f : ambiguous)
        for (const VisibilityCandidate &c : (*candidates)[f]) {
            auto it = std::find_if(sums.begin(), sums.end(), [&](const auto &s) { return s.first == c.view; });
            if (it == sums.end())
                sums.emplace_back(c.view, c.score);
            else
                it->second += c.score;
        }
    std::stable_sort(sums.begin(), sums.end(), [](const auto &a, const auto &b) {
        return a.second > b.second || (a.second == b.second && a.first < b.first);
    });
    // A view beyond the limit is not rastered, so its candidates find no hit below and are dropped
    // like unseen ones.
    if (sums.size() > kMaxValidationViews) sums.resize(kMaxValidationViews);
    std::vector<int> kept;
    for (const auto &s : sums)
        if (s.first >= 0 && static_cast<size_t>(s.first) < scene.views.size()) kept.push_back(s.first);
    if (kept.empty()) return true;

    // The copy holds only the kept views, so view indices in the raster's result are positions in
    // kept and have to be translated back.
    TextureScene coarse = scene;
    coarse.views.clear();
    for (int v : kept) coarse.views.push_back(scene.views[static_cast<size_t>(v)]);
    VisibilityOptions options;
    options.use_gpu = 1;
    options.raster_scale = 1;
    // The log line at the end prints this divisor as fixed text, so both have to change together.
    options.raster_divisor = 4;
    options.min_depth = 1e-8;
    options.occluder_tolerance = 1e-5;
    options.min_mask_coverage = 0.8;
    std::vector<std::vector<VisibilityCandidate>> rastered;
    VisibilitySummary run;
    if (!compute_face_visibility(coarse, options, &rastered, &run) || rastered.size() != scene.faces.size())
        return true;

    int validated = 0, fallback = 0, rejected = 0;
    for (size_t f : ambiguous) {
        std::vector<VisibilityCandidate> &list = (*candidates)[f];
        std::vector<VisibilityCandidate> confirmed;
        for (const VisibilityCandidate &c : list) {
            const VisibilityCandidate *hit = nullptr;
            for (const VisibilityCandidate &r : rastered[f])
                if (r.view >= 0 && static_cast<size_t>(r.view) < kept.size() &&
                    kept[static_cast<size_t>(r.view)] == c.view) {
                    hit = &r;
                    break;
                }
            if (!hit) {
                ++rejected;
                continue;
            }
            // The confirmed candidate takes its measurements from the raster, but the level's own
            // view index.
            VisibilityCandidate k = *hit;
            k.view = c.view;
            // Geometric mean of raster score and vote: 0.25 and 4 give 1. The floors keep the
            // result above zero.
            k.score = std::sqrt(std::max(hit->score, 1e-12) * std::max(c.score, 1e-12));
            confirmed.push_back(k);
        }
        if (!confirmed.empty()) {
            // The confirmed views stay in the order of their votes; they are not sorted again by
            // the new score.
            list = std::move(confirmed);
            ++validated;
        } else {
            // When no view is confirmed the first entry stays, so the face keeps a photo. That
            // entry is the strongest only because inherit_face writes its list in descending order
            // of votes.
            list.resize(1);
            ++fallback;
        }
    }
    if (summary) *summary = run;
    std::fprintf(stderr,
                 "[Tessio texture LOD validate] level=%d ambiguous=%d validated=%d fallback=%d cameras=%zu "
                 "rejected_candidates=%d raster_divisor=4\n",
                 scene.level, static_cast<int>(ambiguous.size()), validated, fallback, coarse.views.size(), rejected);
    return true;
}

}  // namespace varelto::mvs
