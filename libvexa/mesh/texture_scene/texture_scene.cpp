/*
 * Gathers what is needed to texture one level of one tile: the level's triangles with compact
 * vertex indices, smoothed normals, and the photos that see the mesh. build_texture_scene first
 * collects faces and vertices, then computes normals, then scores each image by projecting sampled
 * vertices and turns the ranked images into views. The scoring relies on the vertices being
 * complete, and the ranking on the vertex map, through which the tile's vertex-to-image rows are
 * limited to this level.
 */
#include "mesh/texture_scene/texture_scene.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "mesh/texture_images/texture_image_cache.h"
#include "vexa/tinstore.h"

namespace varelto::mvs {

void TextureScene::reset() { *this = TextureScene(); }

// The order of the six distances fixes the bits. A corner at min x, max y and min z sets bits 0, 3
// and 4, which is 1 + 8 + 16 = 25. Distances are absolute, so a vertex just outside the box counts
// as well.
int tile_border_flags(const tile_t &t, const vertex_t &v, double eps)
{
    const double d[6] = {std::fabs(v.x - t.minx), std::fabs(v.x - t.maxx), std::fabs(v.y - t.miny),
                         std::fabs(v.y - t.maxy), std::fabs(v.z - t.minz), std::fabs(v.z - t.maxz)};
    int flags = 0;
    for (int k = 0; k < 6; ++k)
        if (d[k] <= eps) flags |= 1 << k;
    return flags;
}

// Counts projections that land inside the frame; nothing here tests whether another face hides the
// vertex. An image with a bad index, no camera or no size scores 0, which rank_texture_views
// drops.
int score_texture_view(const Scene &scene, int image_index, const std::vector<TextureVertex> &vertices)
{
    if (image_index < 0 || image_index >= static_cast<int>(scene.images.size())) return 0;
    const SceneImage &im = scene.images[image_index];
    if (im.camera_index < 0 || im.camera_index >= static_cast<int>(scene.cameras.size())) return 0;
    if (im.width <= 0 || im.height <= 0 || vertices.empty()) return 0;
    const SceneCamera &camera = scene.cameras[im.camera_index];
    const size_t n = vertices.size();
    // Rounds n / 2048 up, so at most 2048 vertices are tried: 5000 vertices give step 3 and 1667
    // samples.
    const size_t step = std::max<size_t>(1, (n + 2047) / 2048);
    int count = 0;
    for (size_t k = 0; k < n; k += step) {
        const double p[3] = {vertices[k].x, vertices[k].y, vertices[k].z};
        double px[2], distance = 0;
        // Written as a negated comparison so that a NaN distance is skipped too.
        if (!project_to_image(camera, im, p, px, &distance) || !(distance > 0)) continue;
        if (px[0] >= 0 && px[0] < im.width && px[1] >= 0 && px[1] < im.height) ++count;
    }
    return count;
}

std::vector<int> rank_texture_views(const std::vector<int> &scores, const std::set<int> &provenance,
                                    size_t face_count)
{
    std::vector<std::pair<int, int>> kept;  // score, image index
    for (size_t i = 0; i < scores.size(); ++i) {
        int score = scores[i];
        if (score < 1) continue;
        if (provenance.count(static_cast<int>(i))) {
            if (score > INT_MAX - 1000000) continue;  // would overflow
            // Scores from score_texture_view do not exceed 2048, so this bonus puts each
            // provenance image ahead of the others, while its own score still orders it among its
            // kind.
            score += 1000000;
        }
        kept.emplace_back(score, static_cast<int>(i));
    }
    if (face_count > 250000 && kept.size() > 256) {
        // Entries were added by image index, so the stable sort leaves equal scores in that order.
        // The result is then in score order, whereas the uncapped path keeps image order.
        std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        kept.resize(256);
    }
    std::vector<int> out;
    out.reserve(kept.size());
    for (const auto &k : kept) out.push_back(k.second);
    return out;
}

namespace {

double length(const std::array<double, 3> &v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void normalise(std::array<double, 3> &v)
{
    const double l = length(v);
    // A vector too short to have a direction is left as it is, which avoids dividing by zero.
    if (l > 1e-18)
        for (double &c : v) c /= l;
}

// The face normals are smoothed: each one is the sum of its three vertex normals, turned to the
// side of the face's own cross product. The cross products are summed unnormalised, and their
// length is twice the face area, so large faces weigh more at a shared vertex.
void compute_normals(TextureScene &s)
{
    std::vector<std::array<double, 3>> vertex_normals(s.vertices.size(), {0, 0, 0});
    std::vector<std::array<double, 3>> cross(s.faces.size());
    for (size_t f = 0; f < s.faces.size(); ++f) {
        const TextureVertex &a = s.vertices[s.faces[f].a], &b = s.vertices[s.faces[f].b], &c = s.vertices[s.faces[f].c];
        const double u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, w[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        cross[f] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
        for (int k : {s.faces[f].a, s.faces[f].b, s.faces[f].c})
            for (int i = 0; i < 3; ++i) vertex_normals[k][i] += cross[f][i];
    }
    for (auto &n : vertex_normals) normalise(n);
    s.face_normals.resize(s.faces.size());
    for (size_t f = 0; f < s.faces.size(); ++f) {
        std::array<double, 3> n{0, 0, 0};
        for (int k : {s.faces[f].a, s.faces[f].b, s.faces[f].c})
            for (int i = 0; i < 3; ++i) n[i] += vertex_normals[k][i];
        if (length(n) > 1e-18) {
            if (n[0] * cross[f][0] + n[1] * cross[f][1] + n[2] * cross[f][2] < 0)
                for (double &c : n) c = -c;
        } else {
            // The vertex normals cancelled out, so the face's own direction is used; for a face
            // without area this stays zero.
            n = cross[f];
        }
        normalise(n);
        s.face_normals[f] = n;
    }
}

}  // namespace

bool build_texture_scene(vexa_t *ctx, int tile_index, int level, TextureScene &s)
{
    s.reset();
    if (!ctx || !ctx->tile || tile_index < 0 || tile_index >= ctx->ntile) return false;
    const tile_t &t = ctx->tile[tile_index];
    if (!t.vertex || !t.tri || t.nvertex <= 0 || t.ntri <= 0) return false;
    s.owner = ctx;
    s.tile = tile_index;
    s.level = std::max(level, 0);
    s.origin = {t.minx, t.miny, t.minz};
    s.extent = {t.maxx - t.minx, t.maxy - t.miny, t.maxz - t.minz};
    // TIN ids start at 1, hence one extra slot; slot 0 stays -1.
    s.vertex_map.assign(static_cast<size_t>(t.nvertex) + 1, -1);
    const double largest = std::max({s.extent[0], s.extent[1], s.extent[2]});
    // The tolerance follows the tile's size, 1e-7 for a 10 m tile, with a fixed floor for a tile
    // of almost no extent.
    const double eps = largest > 1e-9 ? 1e-8 * largest : 1e-9;

    s.faces.reserve(static_cast<size_t>(t.ntri));
    s.vertices.reserve(static_cast<size_t>(t.nvertex));
    for (int32_t k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        if (r.level != s.level) continue;
        int idx[3];
        bool valid = true;
        const int32_t ids[3] = {r.va, r.vb, r.vc};
        for (int c = 0; c < 3 && valid; ++c) {
            const int32_t id = ids[c];
            if (id < 1 || id > t.nvertex) {
                valid = false;
                break;
            }
            // A vertex enters the scene at its first use and later faces reuse its index. Vertices
            // added before a triangle turns out to be bad stay in the scene without that face.
            if (s.vertex_map[id] < 0) {
                const vertex_t &v = t.vertex[id - 1];
                TextureVertex tv;
                tv.x = v.x, tv.y = v.y, tv.z = v.z;
                tv.rx = v.x - t.minx, tv.ry = v.y - t.miny, tv.rz = v.z - t.minz;
                tv.tin_id = id;
                tv.border_flags = tile_border_flags(t, v, eps);
                s.vertex_map[id] = static_cast<int>(s.vertices.size());
                s.vertices.push_back(tv);
            }
            idx[c] = s.vertex_map[id];
        }
        if (!valid || idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) continue;
        s.faces.push_back(TextureFace{idx[0], idx[1], idx[2], r.id, r.level});
    }
    if (s.faces.empty()) return false;
    compute_normals(s);

    Scene mv;
    build_scene_with_points(mv, ctx);
    std::set<int> provenance;
    // Rows of vertices that this level does not use are ignored, so an image is favoured just for
    // geometry being textured here. A tile without the table skips the loop.
    for (int32_t k = 0; t.vertex_view && k < t.nvertex_view; ++k) {
        const vexa_vertex_view_t &row = t.vertex_view[k];
        if (row.vertex_id > 0 && row.vertex_id < static_cast<int32_t>(s.vertex_map.size()) &&
            s.vertex_map[row.vertex_id] >= 0 && row.image_index >= 0)
            provenance.insert(row.image_index);
    }
    std::vector<int> scores(mv.images.size());
    for (size_t i = 0; i < mv.images.size(); ++i) scores[i] = score_texture_view(mv, static_cast<int>(i), s.vertices);
    for (int i : rank_texture_views(scores, provenance, s.faces.size())) {
        const SceneImage &im = mv.images[i];
        TextureView v;
        v.image_index = i;
        v.photo_id = im.photo_id;
        v.width = im.width;
        v.height = im.height;
        if (im.camera_index >= 0 && im.camera_index < static_cast<int>(mv.cameras.size()))
            make_view_camera(v.camera, mv.cameras[im.camera_index], im);
        s.views.push_back(v);
    }
    // On failure here the faces and normals remain filled; an early failure leaves the scene
    // reset.
    return !s.views.empty();
}

}  // namespace varelto::mvs
