/*
 * Rasterises a textured mesh into its views and gathers, for each face, the views that show it on
 * enough valid photo pixels, scored by viewing angle, sharpness and agreement with the face's
 * provenance. compute_face_visibility drives the work: workers render a view into a window of
 * winning face ids, on the GPU if that succeeds and otherwise on the CPU, then sum photo colour
 * and gradient over the pixels won. Under a lock, evaluate_view_hit turns these sums into a scored
 * candidate and offer_candidate keeps the strongest. The raster must come first, because sampling
 * finds its sums through face_ids and hit_of_face.
 */
#include "mesh/face_visibility/face_visibility.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "dense/gpu/visibility_raster.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mvs {

// Coarsens the raster as the mesh grows, overriding the caller's values. At exactly 250000 faces
// nothing changes; 300000 forces one raster pixel per photo pixel; 600000 also sets the divisor to
// 2, so a photo 4000 pixels wide gets a raster 2000 wide.
VisibilityOptions effective_visibility_options(VisibilityOptions o, size_t faces)
{
    if (faces > 250000) o.raster_scale = 1;
    if (faces > 500000) o.raster_divisor = 2;
    return o;
}

// Usable views with supports 1 and 5 give class 2, supports 1 and 0 give class 1, and a face
// without a usable view stays at 0.
int provenance_class(const FaceProvenance &p)
{
    int c = 0;
    for (const ProvenanceView &v : p.views)
        if (std::isfinite(v.weight) && v.weight > 0) c = std::max(c, std::min(v.support, 2));
    return c;
}

// Once the list is full, the weakest entry, by score and then by samples, gives way to a strictly
// better newcomer. If the weakest has score 3 and 40 samples, a candidate with score 3 and 41
// samples replaces it and one with 40 does not. Entries are not kept sorted.
void offer_candidate(std::vector<VisibilityCandidate> &list, const VisibilityCandidate &c)
{
    if (list.size() < static_cast<size_t>(kMaxFaceCandidates)) {
        list.push_back(c);
        return;
    }
    size_t worst = 0;
    for (size_t k = 1; k < list.size(); ++k)
        if (list[k].score < list[worst].score ||
            (list[k].score == list[worst].score && list[k].samples < list[worst].samples))
            worst = k;
    if (c.score > list[worst].score || (c.score == list[worst].score && c.samples > list[worst].samples))
        list[worst] = c;
}

// The outputs are written before the final finiteness test, so they may be used only after a true
// result.
bool project_to_raster(const TextureView &view, const TextureVertex &vertex, int scale, double min_depth,
                       double *u, double *v, double *inverse_depth)
{
    const double p[3] = {vertex.x, vertex.y, vertex.z};
    double pixel[2], distance = 0;
    if (!view.camera.project(p, pixel, &distance)) return false;
    const ViewCamera &c = view.camera;
    // Distance along the viewing axis, not along the ray: the offset from the camera centre is
    // projected on the third column of r, and the minus sign makes points in front positive, as
    // the camera looks down its negative z axis.
    const double depth = -((p[0] - c.xs) * c.r[2] + (p[1] - c.ys) * c.r[5] + (p[2] - c.zs) * c.r[8]);
    // Written as a negated comparison so that a NaN depth is refused as well.
    if (!(depth > min_depth)) return false;
    *u = pixel_to_raster(pixel[0], scale);
    *v = pixel_to_raster(pixel[1], scale);
    *inverse_depth = 1 / depth;
    return std::isfinite(*u) && std::isfinite(*v) && std::isfinite(*inverse_depth);
}

namespace {

// A projected face's double signed area and the pixels of its box inside
// the window; false for a degenerate face or one outside the window.
struct FaceBox {
    // The sign follows the winding and is kept, because dividing by it makes the barycentric
    // weights positive inside the face for either winding.
    double area = 0;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};
bool face_box(const ProjectedVertex &a, const ProjectedVertex &b, const ProjectedVertex &c, int left, int top,
              int right, int bottom, FaceBox &box)
{
    box.area = (c.u - a.u) * (b.v - a.v) - (b.u - a.u) * (c.v - a.v);
    // Faces seen edge-on have almost no area and would make the later division by it blow up.
    if (std::fabs(box.area) <= 1e-12) return false;
    const double x0 = std::max<double>(left, std::min({a.u, b.u, c.u}));
    const double x1 = std::min<double>(right, std::max({a.u, b.u, c.u}));
    const double y0 = std::max<double>(top, std::min({a.v, b.v, c.v}));
    const double y1 = std::min<double>(bottom, std::max({a.v, b.v, c.v}));
    if (x0 > x1 || y0 > y1) return false;
    // Rounding outward may take in pixels the face does not cover; the weight test per pixel sorts
    // those out. The limits are whole numbers, so rounding cannot leave the window.
    box.x0 = static_cast<int>(std::floor(x0)), box.x1 = static_cast<int>(std::ceil(x1));
    box.y0 = static_cast<int>(std::floor(y0)), box.y1 = static_cast<int>(std::ceil(y1));
    return true;
}

}  // namespace

// Prepares the GPU's input with the same vertex and box tests as the CPU loop, so both backends
// start from the same faces.
void build_visibility_triangles(const std::vector<TextureFace> &faces, const std::vector<ProjectedVertex> &projected,
                                const std::vector<uint8_t> &ok, int left, int top, int right, int bottom,
                                std::vector<cuda::VisibilityTriangle> &out)
{
    out.clear();
    for (size_t f = 0; f < faces.size(); ++f) {
        const TextureFace &face = faces[f];
        if (!ok[face.a] || !ok[face.b] || !ok[face.c]) continue;
        const ProjectedVertex &a = projected[face.a], &b = projected[face.b], &c = projected[face.c];
        FaceBox box;
        if (!face_box(a, b, c, left, top, right, bottom, box)) continue;
        cuda::VisibilityTriangle t{};
        t.x0 = a.u, t.y0 = a.v, t.inv_depth0 = a.inverse_depth;
        t.x1 = b.u, t.y1 = b.v, t.inv_depth1 = b.inverse_depth;
        t.x2 = c.u, t.y2 = c.v, t.inv_depth2 = c.inverse_depth;
        t.inv_area = 1 / box.area;
        t.x_min = box.x0, t.x_max = box.x1, t.y_min = box.y0, t.y_max = box.y1;
        // Skipped faces leave gaps, so the triangle's position in the list is not its face index
        // and the index must travel with it.
        t.face = static_cast<int32_t>(f);
        out.push_back(t);
    }
}

// Renders inside a window around the projected vertices instead of the full raster. The output is
// cleared first, so each early return leaves no hits and a zero width, which the caller takes as
// nothing to sample.
void rasterize_view_faces(const TextureScene &scene, const TextureView &view, const VisibilityOptions &options,
                          ViewRaster &out)
{
    out.hits.clear();
    out.hit_of_face.clear();
    out.face_ids.clear();
    out.width = out.height = out.left = out.top = 0;
    out.gpu = false;
    const int rs = std::max(options.raster_scale, 1), d = std::max(options.raster_divisor, 1);
    // Rounds up so that a partial last pixel is kept: width 4001 at scale 1 and divisor 2 gives
    // 2001. The 64-bit product avoids overflow.
    const int64_t W = (static_cast<int64_t>(rs) * view.width + d - 1) / d;
    const int64_t H = (static_cast<int64_t>(rs) * view.height + d - 1) / d;
    if (W < 1 || H < 1) return;

    const size_t nv = scene.vertices.size();
    std::vector<ProjectedVertex> projected(nv);
    std::vector<uint8_t> &ok = out.vertex_ok;
    // Vertices that fail to project keep 0 here, and a face with such a corner is dropped whole;
    // faces are not clipped at the near limit.
    ok.assign(nv, 0);
    double min_u = std::numeric_limits<double>::infinity(), max_u = -min_u, min_v = min_u, max_v = -min_u;
    bool any = false;
    for (size_t k = 0; k < nv; ++k) {
        ProjectedVertex &p = projected[k];
        if (!project_to_raster(view, scene.vertices[k], rs, options.min_depth, &p.u, &p.v, &p.inverse_depth))
            continue;
        // The divisor is applied here because project_to_raster knows the scale alone; inverse
        // depth does not depend on raster size.
        p.u /= d;
        p.v /= d;
        ok[k] = 1;
        any = true;
        min_u = std::min(min_u, p.u), max_u = std::max(max_u, p.u);
        min_v = std::min(min_v, p.v), max_v = std::max(max_v, p.v);
    }
    if (!any) return;
    // Clamping before the casts to int keeps far-off projections within range. If the mesh lies
    // wholly to one side, both ends meet at that border and a thin window remains, whose faces
    // face_box then rejects.
    min_u = std::clamp(min_u, 0.0, double(W - 1)), max_u = std::clamp(max_u, 0.0, double(W - 1));
    min_v = std::clamp(min_v, 0.0, double(H - 1)), max_v = std::clamp(max_v, 0.0, double(H - 1));
    if (min_u > max_u || min_v > max_v) return;
    // One pixel of margin on each side, cut at the raster's border.
    const int left = std::max(static_cast<int>(std::floor(min_u)) - 1, 0);
    const int top = std::max(static_cast<int>(std::floor(min_v)) - 1, 0);
    const int right = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(std::ceil(max_u)) + 1, W - 1));
    const int bottom = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(std::ceil(max_v)) + 1, H - 1));
    const int ww = right - left + 1, wh = bottom - top + 1;
    if (ww < 1 || wh < 1) return;
    const size_t pixels = static_cast<size_t>(ww) * wh;
    out.hit_of_face.assign(scene.faces.size(), -1);

    if (options.use_gpu) {
        std::vector<cuda::VisibilityTriangle> triangles;
        build_visibility_triangles(scene.faces, projected, ok, left, top, right, bottom, triangles);
        std::vector<int> ids, counts;
        // The GPU result is taken over only if the call succeeds and both arrays have the expected
        // sizes. Otherwise nothing in the output has been touched yet and the CPU loop below
        // starts from a clean state.
        if (cuda::rasterize_visibility(triangles, static_cast<int>(triangles.size()),
                                       static_cast<int>(scene.faces.size()), ww, wh, left, top, options.min_depth,
                                       options.occluder_tolerance, &ids, &counts) &&
            ids.size() == pixels && counts.size() >= scene.faces.size()) {
            // Hits must exist before the ids are counted, since the next loop finds them through
            // hit_of_face.
            for (size_t f = 0; f < scene.faces.size(); ++f)
                if (counts[f] >= 1) {
                    out.hit_of_face[f] = static_cast<int>(out.hits.size());
                    out.hits.push_back(ViewFaceHit{static_cast<int>(f), 0, counts[f]});
                }
            for (int id : ids)
                if (id >= 0 && id < static_cast<int>(scene.faces.size()) && out.hit_of_face[id] >= 0)
                    ++out.hits[out.hit_of_face[id]].visible;
            out.face_ids = std::move(ids);
            out.width = ww, out.height = wh, out.left = left, out.top = top;
            out.gpu = true;
            return;
        }
    }

    std::vector<float> &depth = out.depth;
    depth.assign(pixels, std::numeric_limits<float>::infinity());
    out.face_ids.assign(pixels, -1);
    for (size_t f = 0; f < scene.faces.size(); ++f) {
        const TextureFace &face = scene.faces[f];
        if (!ok[face.a] || !ok[face.b] || !ok[face.c]) continue;
        const ProjectedVertex &a = projected[face.a], &b = projected[face.b], &c = projected[face.c];
        FaceBox box;
        if (!face_box(a, b, c, left, top, right, bottom, box)) continue;
        const double A = box.area;
        for (int y = box.y0; y <= box.y1; ++y) {
            const double py = y + 0.5;
            for (int x = box.x0; x <= box.x1; ++x) {
                const double px = x + 0.5;
                // Barycentric weights at the pixel centre. For a = (0,0), b = (4,0), c = (0,4) the
                // area is -16, and pixel (1,1), with centre (1.5,1.5), gets 0.25, 0.375 and 0.375.
                // Weights of exactly 0 pass, so a centre on a shared edge counts for both faces.
                const double wa = ((c.v - b.v) * (px - b.u) - (c.u - b.u) * (py - b.v)) / A;
                const double wb = ((a.v - c.v) * (px - c.u) - (a.u - c.u) * (py - c.v)) / A;
                const double wc = 1 - wa - wb;
                if (wa < 0 || wb < 0 || wc < 0) continue;
                if (out.hit_of_face[f] < 0) {
                    out.hit_of_face[f] = static_cast<int>(out.hits.size());
                    out.hits.push_back(ViewFaceHit{static_cast<int>(f)});
                }
                // Counted before the depth test, so covered includes pixels that are hidden behind
                // other faces.
                ++out.hits[out.hit_of_face[f]].covered;
                // Inverse depth, unlike depth, varies linearly across the projected face, so it
                // may be blended with screen-space weights.
                const double inverse = wa * a.inverse_depth + wb * b.inverse_depth + wc * c.inverse_depth;
                if (!(inverse > 0)) continue;
                const float z = static_cast<float>(1 / inverse);
                const size_t at = static_cast<size_t>(y - top) * ww + (x - left);
                // The strict comparison leaves a tie with the face of lower index, which was drawn
                // first.
                if (z < depth[at]) {
                    depth[at] = z;
                    out.face_ids[at] = static_cast<int>(f);
                }
            }
        }
    }
    // Won pixels are counted after the last face is drawn, since a nearer face may still take a
    // pixel from an earlier winner.
    for (int id : out.face_ids)
        if (id >= 0) ++out.hits[out.hit_of_face[id]].visible;
    out.width = ww, out.height = wh, out.left = left, out.top = top;
}

namespace {

// Separates brightness from colour so that the two can be weighted differently. Greys land on cb =
// cr = 128: (100,100,100) becomes (100,128,128).
void to_ycbcr(double r, double g, double b, double &y, double &cb, double &cr)
{
    y = 0.299 * r + 0.587 * g + 0.114 * b;
    cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b;
    cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b;
}

}  // namespace

bool evaluate_view_hit(const TextureScene &scene, int view, const ViewFaceHit &hit, double min_mask_coverage,
                       int face_class, VisibilitySummary &summary, VisibilityCandidate &out)
{
    const int S = hit.visible, f = hit.samples;
    // Compares valid samples with visible pixels, not covered ones, so occlusion does not lower
    // the ratio. At a limit of 0.95, 189 samples of 200 visible pixels fail and 190 pass. Testing
    // S and f first also guards the divisions.
    if (S <= 0 || f <= 0 || static_cast<double>(f) / S < min_mask_coverage) return false;
    out = VisibilityCandidate{};
    out.view = view;
    out.samples = f;
    out.covered = hit.covered;
    out.gradient_sum = hit.gradient_sum;
    const double R = hit.red_sum / f, G = hit.green_sum / f, B = hit.blue_sum / f;
    to_ycbcr(R, G, B, out.y, out.cb, out.cr);

    const TextureFace &face = scene.faces[hit.face];
    // Stays 0, and with it the score, when the face has no normal or the camera sits on its
    // centroid.
    double cosine = 0;
    if (static_cast<size_t>(hit.face) < scene.face_normals.size()) {
        const TextureVertex &a = scene.vertices[face.a], &b = scene.vertices[face.b], &c = scene.vertices[face.c];
        const ViewCamera &cam = scene.views[view].camera;
        const double d[3] = {cam.xs - (a.x + b.x + c.x) / 3, cam.ys - (a.y + b.y + c.y) / 3,
                             cam.zs - (a.z + b.z + c.z) / 3};
        const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (l > 1e-18) {
            const auto &n = scene.face_normals[hit.face];
            cosine = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / l;
            // A face that is edge-on or turned away, or whose cosine is NaN, gets this small floor
            // instead of a zero or negative value, which the squaring below would turn positive.
            if (!(cosine > 0.001)) cosine = 0.001;
        }
    }
    out.base_score = out.score = cosine * cosine * hit.gradient_sum;

    // Without provenance the geometric score stands and no support or colour test applies.
    if (static_cast<size_t>(hit.face) >= scene.face_provenance.size()) return true;
    const FaceProvenance &p = scene.face_provenance[hit.face];
    out.provenance_strength = p.strength;
    // Provenance names views by image index, while the candidate's view is a position in the
    // scene's list; the two must not be mixed up.
    const int image = scene.views[view].image_index;
    double H = 0;
    int L = 0;
    for (const ProvenanceView &pv : p.views)
        if (pv.view == image) {
            H = pv.weight;
            L = pv.support;
            break;
        }
    out.provenance_weight = H;
    out.support = L;
    double yp, cbp, crp;
    to_ycbcr(p.red, p.green, p.blue, yp, cbp, crp);
    // Brightness is forgiven more than colour, since exposure varies between photos: a brightness
    // gap of 64 alone gives exp(-0.1), about 0.90, whereas gaps of 28 in both cb and cr give
    // exp(-1), about 0.37, below the 0.5 limit used further down.
    const double dy = (out.y - yp) / 64, dcb = (out.cb - cbp) / 28, dcr = (out.cr - crp) / 28;
    const double P = std::exp(-0.5 * (0.2 * dy * dy + dcb * dcb + dcr * dcr));
    out.colour_similarity = P;
    // A face that has a view of support 2 or more is denied to views with less, so a view of
    // support 1 is rejected there.
    if (L < face_class) {
        ++summary.rejected;
        return false;
    }
    // Class 2 has passed on support alone. Weaker faces must also match the provenance colour,
    // unless they have no positive strength to compare with.
    if (face_class >= 2 || !(p.strength > 0) || (std::isfinite(P) && P >= 0.5)) {
        if (p.evidence_vertices >= 2 && face_class < 2) ++summary.admitted_candidates;
        // Full colour similarity, weight 1 and support 3 give a factor of 1; similarity 0.5,
        // weight 0.5 and support 1 give 0.675 * 0.667 * 0.675, about 0.30. Support 0 leaves the
        // base score.
        if (L >= 1) out.score = out.base_score * (0.35 + 0.65 * P) * (0.5 + L / 6.0) * (0.35 + 0.65 * H);
        return true;
    }
    ++summary.color_rejected;
    return false;
}

// The summary is optional, and a local one takes its place so that the counting code needs no null
// checks. Candidates are resized to one empty list per face even when the scene is empty and the
// result is false.
bool compute_face_visibility(const TextureScene &scene, const VisibilityOptions &input,
                             std::vector<std::vector<VisibilityCandidate>> *candidates, VisibilitySummary *summary)
{
    if (!candidates) return false;
    candidates->assign(scene.faces.size(), {});
    VisibilitySummary local;
    VisibilitySummary &sum = summary ? *summary : local;
    sum = VisibilitySummary{};
    if (scene.faces.empty() || scene.views.empty()) return false;
    const VisibilityOptions options = effective_visibility_options(input, scene.faces.size());

    // Faces beyond the end of the provenance array keep class 0, which evaluate_view_hit needs to
    // admit them on geometry alone.
    std::vector<int> classes(scene.faces.size(), 0);
    int weak = 0;
    for (size_t f = 0; f < scene.faces.size() && f < scene.face_provenance.size(); ++f) {
        classes[f] = provenance_class(scene.face_provenance[f]);
        if (scene.face_provenance[f].evidence_vertices > 1 && classes[f] < 2) ++weak;
    }

    uint64_t largest_view = 1, largest_raster = 1;
    const uint64_t rs = std::max(options.raster_scale, 1), rd = std::max(options.raster_divisor, 1);
    for (const TextureView &v : scene.views) {
        const uint64_t w = std::max(v.width, 1), h = std::max(v.height, 1);
        largest_view = std::max(largest_view, w * h);
        largest_raster = std::max(largest_raster, std::max<uint64_t>((rs * w + rd - 1) / rd, 1) *
                                                      std::max<uint64_t>((rs * h + rd - 1) / rd, 1));
    }
    // The estimate grows with the mesh and with the largest view and raster, so the worker count
    // fits the most demanding view. Raster sizes round up just as in rasterize_view_faces, and
    // 64-bit sums avoid overflow.
    const uint64_t per_worker = 25 * scene.vertices.size() + 32 * largest_view + 16 * largest_raster +
                                228 * scene.faces.size() + 16777216ull;
    const int workers = parallel_worker_count(per_worker, static_cast<int>(std::min<size_t>(scene.views.size(), INT_MAX)));
    std::fprintf(stderr, "[Tessio texture visibility] faces=%zu views=%zu threads=%d raster_scale=%d divisor=%d\n",
                 scene.faces.size(), scene.views.size(), workers, options.raster_scale, options.raster_divisor);
    std::fflush(stderr);

    std::vector<uint8_t> visible(scene.faces.size(), 0);
    std::mutex critical;
    const int nviews = static_cast<int>(scene.views.size());
    const int rsi = std::max(options.raster_scale, 1), rdi = std::max(options.raster_divisor, 1);

#pragma omp parallel num_threads(workers)
    {
    ViewRaster raster;  // one per worker, its buffers kept from view to view
#pragma omp for schedule(dynamic, 1)
    for (int b = 0; b < nviews; ++b) {
        // An OpenMP loop may not be left with break, so after a cancellation the remaining views
        // are passed over one by one.
        if (texture_cancelled(scene)) continue;
        if (workers == 1 && b % 50 == 0) {
            std::fprintf(stderr, "[Tessio texture visibility] progress view=%d/%d\n", b, nviews);
            std::fflush(stderr);
        }
        const TextureView &view = scene.views[b];
        rasterize_view_faces(scene, view, options, raster);
        TextureImagePtr photo;
        if (!raster.hits.empty() && raster.width > 0 && raster.height > 0)
            photo = get_texture_image(scene, view.photo_id);
        if (photo && photo->image.depth == 1 && photo->channels() >= 3 && photo->width() > 0 &&
            photo->height() > 0) {
            const GradientImage gradient = texture_gradient_image(*photo, true);
            const int pw = photo->width(), ph = photo->height(), ch = photo->channels();
            const uint8_t *px = photo->pixels();
            for (int i = 0; i < raster.height; ++i) {
                // Maps a raster row back to its photo row: at scale 2 and divisor 1, rows 10 and
                // 11 both read photo row 5. The clamp covers a photo smaller than the view's
                // stated size.
                const int y = std::min((rdi * (raster.top + i)) / rsi, ph - 1);
                for (int j = 0; j < raster.width; ++j) {
                    const int id = raster.face_ids[static_cast<size_t>(i) * raster.width + j];
                    if (id < 0 || id >= static_cast<int>(raster.hit_of_face.size()) || raster.hit_of_face[id] < 0)
                        continue;
                    const int x = std::min((rdi * (raster.left + j)) / rsi, pw - 1);
                    const size_t at = static_cast<size_t>(y) * pw + x;
                    // Masked-out pixels add to neither samples nor sums but remain in visible,
                    // which is what lowers the coverage ratio.
                    if (!photo->mask[at]) continue;
                    ViewFaceHit &hit = raster.hits[raster.hit_of_face[id]];
                    ++hit.samples;
                    if (!gradient.empty()) hit.gradient_sum += gradient.at(x, y);
                    const uint8_t *p = px + at * ch;
                    hit.red_sum += p[0], hit.green_sum += p[1], hit.blue_sum += p[2];
                }
            }
        } else {
            // Dropping an unsuitable photo makes the test under the lock skip the view's hits,
            // while the view itself is still counted.
            photo.reset();
        }

        // Protects the shared summary, which evaluate_view_hit also updates, as well as the
        // candidate lists and visible flags. Rendering and sampling stay outside, so workers wait
        // only for the merge. Views arrive in order of completion, which decides the order within
        // a list.
        std::lock_guard<std::mutex> lock(critical);
        ++sum.views;
        if (raster.gpu) ++sum.gpu_views;
        if (!photo) continue;
        for (const ViewFaceHit &hit : raster.hits) {
            VisibilityCandidate c;
            if (!evaluate_view_hit(scene, b, hit, options.min_mask_coverage, classes[hit.face], sum, c)) continue;
            offer_candidate((*candidates)[hit.face], c);
            // Set once a candidate is admitted, even if the full list then turns it away.
            visible[hit.face] = 1;
            sum.admitted_pixels += hit.visible;
            if (c.provenance_strength > 0) {
                if (c.provenance_weight > 0)
                    ++sum.candidates_supported;
                else
                    ++sum.candidates_unsupported;
            }
        }
    }
    }
    // On cancellation the candidate lists may already be partly filled, so a false result means
    // they are incomplete.
    if (texture_cancelled(scene)) return false;

    if (summary) {
        // Flags are 0 or 1, so their sum counts faces with at least one admitted view, however
        // many views admitted them.
        for (uint8_t v : visible) sum.visible_faces += v;
        std::fprintf(stderr, "[Tessio texture visibility backend] gpu_views=%d cpu_views=%d\n", sum.gpu_views,
                     sum.views - sum.gpu_views);
        std::fprintf(stderr, "[Tessio texture weak provenance] faces=%d admitted_candidates=%lld color_rejected=%lld\n",
                     weak, static_cast<long long>(sum.admitted_candidates), static_cast<long long>(sum.color_rejected));
    }
    return true;
}

}  // namespace varelto::mvs
