/*
 * Fills a reference view's depth map with first depths and normals from the sparse points that
 * view observes. init_depth_from_sparse drives the steps: it clears the map, collects seeds and,
 * if there are enough and the options allow it, triangulates their map positions and rasterizes
 * the triangles, intersecting each covered pixel's ray with the triangle's plane in space. Without
 * triangles, it stamps each seed as a square block. Triangles refer to seeds by index, so the list
 * must keep its order between triangulation and rasterizing.
 */
#include "dense/patchmatch/sparse_seeds.h"

#include <algorithm>
#include <cmath>

#include "dense/depthmap/map_pixels.h"
#include "dense/patchmatch/hypothesis_cost.h"
#include "dense/scene/projection.h"
#include "densestore/triangulation/triangle_output.h"
#include "vexa/tinstore.h"

#include <triangle.h>  // after the engine's headers: it defines `vertex` and `triangle` as types

namespace varelto::mvs {
namespace {

// image_to_map puts whole numbers at pixel centres, and the added 0.5 moves them to pixel corners
// so that floor gives the pixel. At a quarter-size map, u = 1.5 gives 0 and then 0.5, the centre
// of pixel 0.
void seed_position(const DepthMap &map, const SceneImage &image, double u, double v, double out[2])
{
    // From the map's top-left corner: pixel x spans [x, x + 1).
    out[0] = image_to_map(u, map.width, image.width) + 0.5;
    out[1] = image_to_map(v, map.height, image.height) + 0.5;
}

}  // namespace

void camera_facing_normal(const SceneImage &image, const double point[3], double normal[3])
{
    const double d[3] = {image.xs - point[0], image.ys - point[1], image.zs - point[2]};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A point at the projection centre has no direction, so a fixed unit vector stands in for a
    // division by zero.
    if (len <= 1e-12) {
        normal[0] = normal[1] = 0;
        normal[2] = -1;
        return;
    }
    for (int k = 0; k < 3; ++k) normal[k] = d[k] / len;
}

bool collect_sparse_seeds(const Scene &scene, const ReferenceView &view, const DepthMap &map,
                          std::vector<DepthSeed> *seeds, double *mean_depth)
{
    if (!seeds || !scene_image_usable(scene, view.image_index)) return false;
    const SceneImage &image = scene.images[view.image_index];
    ViewCamera camera;
    make_view_camera(camera, scene.cameras[image.camera_index], image);
    double sum = 0;
    int count = 0;
    for (const SparsePoint &sp : scene.points) {
        // Stops at the first match, so a point with several observations in this view still gives
        // one seed.
        const bool seen = std::any_of(sp.observations.begin(), sp.observations.end(),
                                      [&](const SparseObservation &o) { return o.image_index == view.image_index; });
        if (!seen) continue;
        const double X[3] = {sp.x, sp.y, sp.z};
        double uv[2], distance;
        if (!camera.project(X, uv, &distance)) continue;
        if (uv[0] < 0 || uv[1] < 0 || uv[0] >= image.width || uv[1] >= image.height) continue;
        DepthSeed s;
        seed_position(map, image, uv[0], uv[1], s.position);
        s.depth = float(distance);
        std::copy(X, X + 3, s.point);
        camera_facing_normal(image, X, s.normal);
        seeds->push_back(s);
        sum += distance;
        ++count;
    }
    // Written even when the result is false. With no seeds it is the middle of the map's depth
    // range: 2 to 10 gives 6.
    if (mean_depth) *mean_depth = count >= 1 ? sum / count : (map.min_depth + map.max_depth) / 2;
    // Tests the whole list, which is not cleared on entry, so earlier entries count as well.
    return seeds->size() > 2;
}

void add_corner_seeds(std::vector<DepthSeed> *seeds, const DepthMap &map, double mean_depth, const Scene &scene,
                      const ReferenceView &view)
{
    if (!seeds || !scene_image_usable(scene, view.image_index)) return;
    const SceneImage &image = scene.images[view.image_index];
    ViewCamera camera;
    make_view_camera(camera, scene.cameras[image.camera_index], image);
    // Corners are the centres of the outermost pixels, hence size minus one.
    const double W = image.width - 1, H = image.height - 1;
    const double corners[4][2] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
    for (const auto &c : corners) {
        DepthSeed s;
        // A corner that cannot be back-projected is left out, so fewer than four seeds may be
        // added. Their normals keep the default until the caller sets them.
        if (!camera.backproject(c, mean_depth, s.point)) continue;
        seed_position(map, image, c[0], c[1], s.position);
        s.depth = float(mean_depth);
        s.corner = true;
        seeds->push_back(s);
    }
}

bool triangulate_seeds(const std::vector<DepthSeed> &seeds, std::vector<SeedTriangle> *triangles)
{
    if (!triangles || seeds.size() <= 2) return false;
    std::vector<double> points;
    try {
        points.reserve(2 * seeds.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (const DepthSeed &s : seeds) {
        points.push_back(s.position[0]);
        points.push_back(s.position[1]);
    }
    // Zeroed so that unused inputs are absent and Triangle allocates the output arrays itself.
    triangulateio in{}, out{};
    in.numberofpoints = int(seeds.size());
    in.pointlist = points.data();
    // The z switch numbers points from zero, so triangle corners index seeds directly; Q keeps the
    // library quiet.
    vexa_trianglulate("Qzn", &in, &out, nullptr);
    const size_t before = triangles->size();
    for (int t = 0; out.trianglelist && t < out.numberoftriangles; ++t) {
        const int *c = out.trianglelist + 3 * size_t(t);
        // Triangle may add points of its own; only the seeds' are usable.
        if (std::any_of(c, c + 3, [&](int k) { return k < 0 || k >= int(seeds.size()); })) continue;
        triangles->push_back({c[0], c[1], c[2]});
    }
    free_triangle_output(out);
    // Compared with the earlier size because the list may already hold triangles.
    return triangles->size() > before;
}

bool intersect_seed_triangle(const Scene &scene, const ReferenceView &view, const double pixel[2],
                             const DepthSeed &a, const DepthSeed &b, const DepthSeed &c, float *depth,
                             double normal[3])
{
    if (!scene_image_usable(scene, view.image_index)) return false;
    const double ab[3] = {b.point[0] - a.point[0], b.point[1] - a.point[1], b.point[2] - a.point[2]};
    const double ac[3] = {c.point[0] - a.point[0], c.point[1] - a.point[1], c.point[2] - a.point[2]};
    double n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Coincident or collinear points span no plane; a fixed normal through a is used instead.
    if (len <= 1e-12) {
        n[0] = n[1] = 0;
        n[2] = 1;
    } else {
        for (double &v : n) v /= len;
    }
    const SceneImage &image = scene.images[view.image_index];
    ViewCamera camera;
    make_view_camera(camera, scene.cameras[image.camera_index], image);
    double origin[3], direction[3], hit[3];
    if (!camera.ray(pixel, origin, direction)) return false;
    double v[3] = {a.point[0] - origin[0], a.point[1] - origin[1], a.point[2] - origin[2]};
    const double lv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (lv <= 1e-12) v[0] = v[1] = 0, v[2] = 1;
    else for (double &x : v) x /= lv;
    // v runs from the camera to the plane, so a positive product means the normal points away from
    // the camera and must be flipped.
    if (v[0] * n[0] + v[1] * n[1] + v[2] * n[2] > 0)
        for (double &x : n) x = -x;
    if (!intersect_ray_plane(origin, direction, a.point, n, hit)) return false;
    // Depth is the straight distance from the ray origin to the hit, not the distance along the
    // camera axis.
    const float d = float(std::sqrt((hit[0] - origin[0]) * (hit[0] - origin[0]) +
                                    (hit[1] - origin[1]) * (hit[1] - origin[1]) +
                                    (hit[2] - origin[2]) * (hit[2] - origin[2])));
    // Also refuses NaN. The outputs are optional and are written only on success.
    if (!(d > 0)) return false;
    if (depth) *depth = d;
    if (normal) std::copy(n, n + 3, normal);
    return true;
}

void rasterize_seed_triangles(const Scene &scene, const ReferenceView &view, const std::vector<DepthSeed> &seeds,
                              const std::vector<SeedTriangle> &triangles, DepthMap *map)
{
    if (!map || !scene_image_usable(scene, view.image_index)) return;
    const SceneImage &image = scene.images[view.image_index];
    const int w = map->width, h = map->height;
    for (const SeedTriangle &t : triangles) {
        // Indices are used unchecked; triangulate_seeds keeps only those within the seed list.
        const DepthSeed &A = seeds[t[0]], &B = seeds[t[1]], &C = seeds[t[2]];
        const double xa = A.position[0], ya = A.position[1], xb = B.position[0], yb = B.position[1];
        const double xc = C.position[0], yc = C.position[1];
        // The bounding box is clipped to the map. For a triangle wholly outside, the ranges come
        // out empty or no pixel passes the coverage test.
        const int x0 = std::max(int(std::floor(std::min({xa, xb, xc}))), 0);
        const int x1 = std::min(int(std::ceil(std::max({xa, xb, xc}))), w - 1);
        const int y0 = std::max(int(std::floor(std::min({ya, yb, yc}))), 0);
        const int y1 = std::min(int(std::ceil(std::max({ya, yb, yc}))), h - 1);
        const double den = (xa - xc) * (yb - yc) + (ya - yc) * (xc - xb);
        // den is twice the signed area. Either winding works, as the weights are divided by it,
        // but a sliver without area would divide by about zero.
        if (std::fabs(den) < 1e-14) continue;
        for (int Y = y0; Y <= y1; ++Y)
            for (int X = x0; X <= x1; ++X) {
                const double px = X + 0.5, py = Y + 0.5;
                // Barycentric weights of the pixel centre. For A (0, 0), B (4, 0), C (0, 4) and
                // pixel (1, 0), den is 16, la = 8 / 16 = 0.5, lb = 6 / 16 = 0.375 and the third
                // weight is 0.125, so the pixel is covered.
                const double la = ((yb - yc) * (px - xc) + (py - yc) * (xc - xb)) / den;
                const double lb = ((px - xc) * (yc - ya) + (xa - xc) * (py - yc)) / den;
                // The small slack lets centres on a shared edge belong to both triangles, so
                // rounding leaves no gaps between them.
                if (la < -1e-6 || lb < -1e-6 || 1 - la - lb < -1e-6) continue;
                const double pixel[2] = {map_to_image(X, w, image.width), map_to_image(Y, h, image.height)};
                float depth;
                double n[3];
                if (!intersect_seed_triangle(scene, view, pixel, A, B, C, &depth, n)) continue;
                DepthPixel &p = map->at(X, Y);
                // The nearer plane wins; at equal depth the earlier triangle stays.
                if (p.valid && !(depth < p.depth)) continue;
                p.depth = depth;
                p.normal = {n[0], n[1], n[2]};
                p.valid = true;
            }
    }
}

void init_depth_from_sparse(const Scene &scene, const ReferenceView &view, DepthMap *map,
                            const DepthOptions &options)
{
    if (!map) return;
    // Cleared before any early return, so too few seeds leave a map without old depths.
    for (DepthPixel &p : map->pixels) p = DepthPixel{};
    std::vector<DepthSeed> seeds;
    double mean_depth = 0;
    if (!collect_sparse_seeds(scene, view, *map, &seeds, &mean_depth)) return;
    const SceneImage &image = scene.images[view.image_index];
    // Counted before corners are added, so they cannot help to reach the minimum; at least three
    // seeds are needed whatever the option says.
    const bool triangulate = !options.init_splat_only && int(seeds.size()) >= std::max(options.init_min_seeds, 3);
    if (triangulate && options.init_corner_seeds) {
        const size_t first = seeds.size();
        add_corner_seeds(&seeds, *map, mean_depth, scene, view);
        // Only the new corners lack a normal; collected seeds already have theirs.
        for (size_t k = first; k < seeds.size(); ++k) camera_facing_normal(image, seeds[k].point, seeds[k].normal);
    }
    if (triangulate) {
        std::vector<SeedTriangle> triangles;
        if (triangulate_seeds(seeds, &triangles)) {
            rasterize_seed_triangles(scene, view, seeds, triangles, map);
            return;
        }
    }
    // Also reached when triangulation found nothing, in which case any corner seeds added above
    // are stamped too.
    for (DepthSeed &s : seeds) {
        camera_facing_normal(image, s.point, s.normal);
        const int cx = int(std::floor(s.position[0])), cy = int(std::floor(s.position[1]));
        // Four pixels each way, clipped to the map: a seed at x = 2.7 has cx = 2 and covers
        // columns 0 to 6.
        for (int r = std::max(cy - 4, 0); r <= std::min(cy + 4, map->height - 1); ++r)
            for (int c = std::max(cx - 4, 0); c <= std::min(cx + 4, map->width - 1); ++c) {
                DepthPixel &p = map->at(c, r);
                // Overlapping blocks are not compared by depth; the later seed overwrites the
                // earlier.
                p.depth = s.depth;
                p.normal = {s.normal[0], s.normal[1], s.normal[2]};
                p.valid = true;
            }
    }
}

}  // namespace varelto::mvs
