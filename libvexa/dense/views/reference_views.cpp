// Reference views, their depth ranges and their scored neighbours.
#include "dense/views/reference_views.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace varelto::mvs {

namespace {

// Turns sparse points into reference views: for each image, a depth range and a ranked list of
// neighbour images. build_reference_views makes the cameras once and runs two independent passes
// per image over the points, one collecting distances for depth_range_of, the other accumulating
// per-neighbour scores in neighbor_candidates, which rank_neighbor_views then sorts, filters and
// cuts. An image enters the result only when both passes yield something. The cameras must be
// parallel to scene.images, since both are indexed by the same image number.
constexpr double kPi = 3.14159265358979323846;
constexpr double kOptimalAngle = 0.20943951023931953;  // 12 degrees
// Exponent factors -1 / (2 sigma^2) of a two-sided Gaussian: sigma is 0.38 * 12 = 4.56 degrees
// below the optimum and 0.7 * 12 = 8.4 degrees above it.
const double kSmallAngleFactor = -1.0 / (2.0 * (0.38 * kOptimalAngle) * (0.38 * kOptimalAngle));
const double kLargeAngleFactor = -1.0 / (2.0 * (0.7 * kOptimalAngle) * (0.7 * kOptimalAngle));
constexpr double kFootprintRatioLimit = 1.6;
constexpr double kAngleWeightFloor = 0.1;
constexpr int kCoverageGrid = 16;
constexpr double kCoverageFloor = 0.01;

bool inside(const SceneImage &image, const double pixel[2])
{
    return pixel[0] >= 0 && pixel[1] >= 0 && pixel[0] < image.width && pixel[1] < image.height;
}

// The pointer refers into the point's own observation list, so it holds only while that list is
// unchanged; the callers here just test it for null.
const SparseObservation *first_observation_of(const SparsePoint &point, int image_index)
{
    for (const SparseObservation &o : point.observations)
        if (o.image_index == image_index) return &o;
    return nullptr;
}

// The camera index is used unchecked, so every image passed here must refer to an existing camera.
const SceneCamera &camera_of(const Scene &scene, const SceneImage &image)
{
    return scene.cameras[size_t(image.camera_index)];
}

// Also rejects a camera list whose length differs from the images', which would otherwise be read
// out of step or past its end.
bool valid_index(const Scene &scene, const std::vector<ViewCamera> &cameras, int image_index)
{
    return image_index >= 0 && size_t(image_index) < scene.images.size() && cameras.size() == scene.images.size();
}

// Running sums over the points one neighbour shares with the reference; they become means and a
// score once all points are seen.
struct Accumulator {
    double score = 0, ratio_sum = 0, angle_sum = 0;
    int count = 0;
    std::vector<std::array<double, 2>> pixels;  // in the reference image
};

// Share of a 16 x 16 grid over the image that holds at least one pixel. At width 640, x = 100
// falls in column int(2.5) = 2. Clustered points thus count little, however many they are.
double coverage_of(const std::vector<std::array<double, 2>> &pixels, const SceneImage &image)
{
    if (pixels.empty() || image.width <= 0 || image.height <= 0) return 0;
    bool hit[kCoverageGrid * kCoverageGrid] = {};
    int cells = 0;
    for (const auto &p : pixels) {
        if (!inside(image, p.data())) continue;
        const int col = std::clamp(int(kCoverageGrid * p[0] / image.width), 0, kCoverageGrid - 1);
        const int row = std::clamp(int(kCoverageGrid * p[1] / image.height), 0, kCoverageGrid - 1);
        bool &cell = hit[row * kCoverageGrid + col];
        // Adds one only on the first hit of a cell, so it must come before the cell is marked.
        cells += !cell;
        cell = true;
    }
    return double(cells) / (kCoverageGrid * kCoverageGrid);
}

// Values exactly on a coverage or ratio limit pass. The coverage limit amounts to 13 occupied
// cells, as 12 / 256 = 0.047 fails and 13 / 256 = 0.051 passes.
bool fails_quality(const NeighborView &n)
{
    const double angle = n.mean_angle_deg * kPi / 180.0;
    return n.coverage < 0.05 || n.mean_footprint_ratio < 0.2 || n.mean_footprint_ratio > 3.2 ||
           angle < 3.0 * kPi / 180.0 || angle > 65.0 * kPi / 180.0;
}

}  // namespace

// Example: 24 degrees gives exp(-0.5 * (12 / 8.4)^2) = 0.36, and a ratio of 2 gives (1.6 / 2)^2 =
// 0.64, together 0.23.
double neighbor_point_weight(double angle, double footprint_ratio)
{
    const double k = angle < kOptimalAngle ? kSmallAngleFactor : kLargeAngleFactor;
    const double angle_weight = std::exp((angle - kOptimalAngle) * (angle - kOptimalAngle) * k);
    const double s = footprint_ratio;
    double scale_weight = 1.0;
    if (s > kFootprintRatioLimit)
        scale_weight = (kFootprintRatioLimit / s) * (kFootprintRatioLimit / s);
    else if (s < 1.0)
        scale_weight = s * s;
    // The floor takes over above about 30 degrees and below about 2. It bounds the angle weight
    // alone: a ratio of 0.2 at 12 degrees still yields 0.04.
    return scale_weight * std::max(angle_weight, kAngleWeightFloor);
}

// Takes the list by value because it sorts it. Quantile indices are truncated: 101 distances give
// indices 2 and 98, a single one gives index 0 twice, so 10 becomes 9 to 11.
DepthRange depth_range_of(std::vector<double> distances)
{
    DepthRange range;
    if (distances.empty()) return range;
    std::sort(distances.begin(), distances.end());
    const double d = double(distances.size() - 1);
    range.min_depth = distances[size_t(0.02 * d)] * 0.9;
    range.max_depth = distances[size_t(0.98 * d)] * 1.1;
    // Matters only for negative distances, where the factors reverse the order: -10 alone gives -9
    // and -11.
    if (range.min_depth > range.max_depth) std::swap(range.min_depth, range.max_depth);
    range.count = int(distances.size());
    return range;
}

DepthRange compute_depth_range(const Scene &scene, const std::vector<ViewCamera> &cameras, int image_index)
{
    if (!valid_index(scene, cameras, image_index)) return {};
    const SceneImage &image = scene.images[size_t(image_index)];
    const ViewCamera &camera = cameras[size_t(image_index)];
    std::vector<double> distances;
    for (const SparsePoint &p : scene.points) {
        if (p.observations.size() < 3 || !first_observation_of(p, image_index)) continue;
        const double X[3] = {p.x, p.y, p.z};
        double pixel[2], distance;
        // The pixel and distance are read only after a successful projection, so the order of the
        // tests matters.
        if (camera.project(X, pixel, &distance) && inside(image, pixel)) distances.push_back(distance);
    }
    return depth_range_of(std::move(distances));
}

DepthRange compute_depth_range(const Scene &scene, int image_index)
{
    return compute_depth_range(scene, make_view_cameras(scene), image_index);
}

std::vector<NeighborView> neighbor_candidates(const Scene &scene, const std::vector<ViewCamera> &cameras,
                                              int image_index)
{
    if (!valid_index(scene, cameras, image_index)) return {};
    const int n = int(scene.images.size());
    const SceneImage &ref = scene.images[size_t(image_index)];
    const ViewCamera &ref_camera = cameras[size_t(image_index)];
    // An ordered map, so candidates come out by ascending image index, the order that ranking
    // keeps for full ties.
    std::map<int, Accumulator> accumulators;
    int seen = 0;
    for (const SparsePoint &p : scene.points) {
        if (!first_observation_of(p, image_index)) continue;
        // Counted before the projection test, so a point that projects outside the reference still
        // counts as seen, though it scores for no neighbour.
        if (p.observations.size() >= 2) ++seen;
        const double X[3] = {p.x, p.y, p.z};
        double ref_pixel[2], ref_distance;
        if (!ref_camera.project(X, ref_pixel, &ref_distance) || !inside(ref, ref_pixel)) continue;
        const double ref_footprint = camera_of(scene, ref).pixel_footprint(ref_distance);
        for (const SparseObservation &o : p.observations) {
            const int j = o.image_index;
            if (j == image_index || j < 0 || j >= n) continue;
            const SceneImage &other = scene.images[size_t(j)];
            double pixel[2], distance;
            if (!cameras[size_t(j)].project(X, pixel, &distance) || !inside(other, pixel)) continue;
            const double a[3] = {ref.xs - p.x, ref.ys - p.y, ref.zs - p.z};
            const double b[3] = {other.xs - p.x, other.ys - p.y, other.zs - p.z};
            const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
            const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            // A point at a camera centre has no viewing direction, and the division below would
            // fail.
            if (la <= 1e-12 || lb <= 1e-12) continue;
            const double cosine = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (la * lb);
            // Rounding can push the cosine of nearly parallel rays just past 1, where acos returns
            // NaN and would spoil the sums.
            const double angle = std::acos(std::clamp(cosine, -1.0, 1.0));
            const double footprint = camera_of(scene, other).pixel_footprint(distance);
            const double ratio = ref_footprint / std::max(footprint, 1e-12);
            Accumulator &acc = accumulators[j];
            acc.score += neighbor_point_weight(angle, ratio);
            acc.ratio_sum += ratio;
            acc.angle_sum += angle;
            acc.count += 1;
            acc.pixels.push_back({ref_pixel[0], ref_pixel[1]});
        }
    }
    if (seen <= 3) return {};
    std::vector<NeighborView> out;
    for (const auto &[j, acc] : accumulators) {
        if (acc.count < 3) continue;
        NeighborView v;
        v.image_index = j;
        v.shared_count = acc.count;
        v.mean_angle_deg = acc.angle_sum / acc.count * 180.0 / kPi;
        v.mean_footprint_ratio = acc.ratio_sum / acc.count;
        v.coverage = coverage_of(acc.pixels, ref);
        // The floor applies when fewer than three cells are hit (2 / 256 = 0.008). Example: 40
        // points of weight 1 over a quarter of the grid score 10.
        v.score = acc.score * std::max(v.coverage, kCoverageFloor);
        out.push_back(v);
    }
    return out;
}

std::vector<NeighborView> rank_neighbor_views(std::vector<NeighborView> list, int cap)
{
    // Stable, so candidates equal in both score and shared count keep their incoming order and the
    // result is repeatable.
    std::stable_sort(list.begin(), list.end(), [](const NeighborView &a, const NeighborView &b) {
        if (a.score != b.score) return a.score > b.score;
        return a.shared_count > b.shared_count;
    });
    // Must precede the threshold, which reads the first element.
    if (list.empty()) return list;
    // A best score of 100 sets the threshold at 3; a best of 7 leaves it at 2.
    const double threshold = std::max(2.0, 0.03 * list.front().score);
    list.erase(std::remove_if(list.begin(), list.end(), [&](const NeighborView &v) { return v.score < threshold; }),
               list.end());
    // Without a cap, the length left after the score cut stands in for it.
    const size_t D = cap >= 1 ? size_t(cap) : list.size();
    size_t keep = D * 3 / 4;
    if (keep < 5) keep = 4;
    // Removes every failing view, not just enough to reach `keep`: with cap 32, 25 views of which
    // 10 fail shrink to 15, while 24 views stay unfiltered.
    if (list.size() > keep) list.erase(std::remove_if(list.begin(), list.end(), fails_quality), list.end());
    if (cap >= 1 && list.size() > size_t(cap)) list.resize(size_t(cap));
    return list;
}

std::vector<NeighborView> select_neighbor_views(const Scene &scene, const std::vector<ViewCamera> &cameras,
                                                int image_index, int cap)
{
    return rank_neighbor_views(neighbor_candidates(scene, cameras, image_index), cap);
}

std::vector<NeighborView> select_neighbor_views(const Scene &scene, int image_index, int cap)
{
    return select_neighbor_views(scene, make_view_cameras(scene), image_index, cap);
}

// Old entries are dropped first, so a rebuild never mixes with earlier results.
void build_reference_views(Scene *scene, int neighbor_cap)
{
    if (!scene) return;
    scene->reference_views.clear();
    scene->reference_views.reserve(scene->images.size());
    const std::vector<ViewCamera> cameras = make_view_cameras(*scene);
    for (int i = 0; i < int(scene->images.size()); ++i) {
        const DepthRange range = compute_depth_range(*scene, cameras, i);
        std::vector<NeighborView> neighbors = select_neighbor_views(*scene, cameras, i, neighbor_cap);
        // Skipped images leave no placeholder, so a position in reference_views need not equal the
        // image index; use image_index.
        if (range.count <= 0 || neighbors.empty()) continue;
        ReferenceView view;
        view.image_index = i;
        view.min_depth = range.min_depth;
        view.max_depth = range.max_depth;
        view.sparse_depth_count = range.count;
        view.neighbors = std::move(neighbors);
        scene->reference_views.push_back(std::move(view));
    }
}

// Keeps the earliest entries in image order, not the best scored. The test for count >= 1 comes
// before the cast, which would turn a negative count into a huge one.
void cap_reference_views(Scene *scene, int count)
{
    if (scene && count >= 1 && size_t(count) < scene->reference_views.size())
        scene->reference_views.resize(size_t(count));
}

}  // namespace varelto::mvs
