// Colour samples along the face two textured tiles share: the TIN edges on
// the lower tile's face are walked in texture space, each point is matched to
// the upper tile's edge through it, and both textures are read there (edge
// samples) and at a few distances inward from the seam (broad samples).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "seamless.h"
#include "vexa/cameras.h"
#include "vexa/records.h"

namespace varelto::mvs {
namespace {

// Any non-zero state from the progress layer counts as a cancel request; the sampling loops poll
// it at each edge and each point.
bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

const double *coord(const vertex_t &v, double out[3])
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
    return out;
}

// Returns the 1-based vertex id, so callers subtract 1 before indexing the vertex array. A slot
// other than 0 or 1 yields the third corner.
int vertex_id(const tri_t &t, int slot)
{
    return slot == 0 ? t.va : slot == 1 ? t.vb : t.vc;
}

int textri_vertex(const vexa_textri_t &t, int slot)
{
    return slot == 0 ? t.va : slot == 1 ? t.vb : t.vc;
}

int textri_coord(const vexa_textri_t &t, int slot)
{
    return slot == 0 ? t.ta : slot == 1 ? t.tb : t.tc;
}

// The slot of vertex `id` in the textured triangle, or -1.
int slot_of(const vexa_textri_t &t, int id)
{
    for (int s = 0; s < 3; ++s)
        if (textri_vertex(t, s) == id) return s;
    return -1;
}

// Materials are numbered from 1 while the images are indexed from 0, so material 1 reads
// images[0]. Material 0, a number past either count, and an image that was not decoded all give
// nullptr, which callers treat as no colour here.
const texseam_image_t *image_of(const tile_t &t, const vexa_textri_t &r, const std::vector<texseam_image_t> &images)
{
    if (r.material < 1 || r.material > t.nmat || r.material > static_cast<int>(images.size())) return nullptr;
    const texseam_image_t &img = images[static_cast<size_t>(r.material - 1)];
    return img.usable() ? &img : nullptr;
}

// Must pass before corners_px or any other read of t.tex, because the 1-based coordinate ids are
// used there without a further check.
bool coords_valid(const tile_t &t, const vexa_textri_t &r)
{
    for (int s = 0; s < 3; ++s) {
        const int id = textri_coord(r, s);
        if (id < 1 || id > t.ntex) return false;
    }
    return true;
}

// The textured triangle's corners in pixels of its image (x0, y0, ... y2).
void corners_px(const tile_t &t, const vexa_textri_t &r, const texseam_image_t &img, float out[6])
{
    // Coordinates are scaled without flipping, so v = 0 falls on the first image row. The results
    // stay fractional and are not clamped to the image.
    for (int s = 0; s < 3; ++s) {
        const vexa_tex_t &c = t.tex[textri_coord(r, s) - 1];
        out[2 * s] = static_cast<float>(c.u * img.width);
        out[2 * s + 1] = static_cast<float>(c.v * img.height);
    }
}

// The weighted 3 x 3 mean around (x, y) over the pixels inside the image
// whose channels add up to more than 15; false when none qualifies.
bool mean_3x3(const texseam_image_t &img, int x, int y, double out[3])
{
    // Indexed by how many of dx and dy are zero: a diagonal neighbour gets 0.0625, a side
    // neighbour 0.125 and the centre 0.5. The full set adds up to 1.25, so the mean depends on the
    // division by wsum.
    static const double kWeight[3] = {0.0625, 0.125, 0.5};
    double sum[3] = {0, 0, 0}, wsum = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int px = x + dx, py = y + dy;
            // Neighbours outside the image are dropped, not repeated. At pixel (0, 0) only the
            // centre, two sides and one diagonal remain, with a total weight of 0.8125 if all are
            // bright enough.
            if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
            const uint8_t *p = &img.rgb[(static_cast<size_t>(py) * img.width + px) * 3];
            // A pixel of (5, 5, 5) adds up to 15 and is skipped, while (5, 5, 6) counts.
            // Near-black pixels therefore do not darken the mean of their neighbours.
            if (int(p[0]) + p[1] + p[2] <= 15) continue;
            const double w = kWeight[(dx == 0) + (dy == 0)];
            for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
            wsum += w;
        }
    if (wsum <= 0) return false;
    for (int c = 0; c < 3; ++c) out[c] = sum[c] / wsum;
    return true;
}

// Both ends are inclusive and one channel outside 5..250 rejects the whole colour, so nearly black
// or saturated readings do not become samples.
bool in_range(const double c[3])
{
    for (int k = 0; k < 3; ++k)
        if (c[k] < 5.0 || c[k] > 250.0) return false;
    return true;
}

// Serves both colours and 3D points; for colours it is the amount added to a boundary's sum_sq.
double squared_step(const double a[3], const double b[3])
{
    double s = 0;
    for (int c = 0; c < 3; ++c) s += (a[c] - b[c]) * (a[c] - b[c]);
    return s;
}

double distance(const double a[3], const double b[3])
{
    return std::sqrt(squared_step(a, b));
}

// A side of a sampled edge: the textured twin with its image and corners.
struct Side {
    // Index into the tile's textured triangles, which need not equal the TIN triangle's index.
    int textri = -1;
    const texseam_image_t *image = nullptr;
    // Ordered by the textured triangle's own slots. The TIN triangle may list the same vertices in
    // another order, so reach a corner through slot_of and not through a TIN slot.
    float tri[6] = {};
};

// Finds and checks the textured twin of TIN triangle `tri` for the edge
// (start, end): both vertices among its corners, its coordinates and
// material valid.
bool side_of(const tile_t &t, const std::vector<texseam_key_t> &keys, const std::vector<texseam_image_t> &images,
             int tri, int start, int end, Side &side)
{
    side.textri = texseam_find_textri(keys, t.tri[tri]);
    // The keys hold only level-0 triangles with a positive material, so a TIN triangle without
    // such a twin ends here.
    if (side.textri < 0) return false;
    const vexa_textri_t &r = t.textri[side.textri];
    if (slot_of(r, start) < 0 || slot_of(r, end) < 0 || !coords_valid(t, r)) return false;
    side.image = image_of(t, r, images);
    if (!side.image) return false;
    corners_px(t, r, *side.image, side.tri);
    return true;
}

// Interpolates in texture space, with param 0 at start and 1 at end. Both vertices must be corners
// of r, as side_of has checked, since a slot of -1 would index before the array.
void point_px(const Side &side, const vexa_textri_t &r, int start, int end, double param, float out[2])
{
    const int s = slot_of(r, start), e = slot_of(r, end);
    out[0] = static_cast<float>(side.tri[2 * s] + param * (side.tri[2 * e] - side.tri[2 * s]));
    out[1] = static_cast<float>(side.tri[2 * s + 1] + param * (side.tri[2 * e + 1] - side.tri[2 * s + 1]));
}

void fill_pair(texseam_sample_t &s, const tile_t &ta, const tile_t &tb, const Side &a, const Side &b)
{
    s.material_a = ta.textri[a.textri].material - 1;
    s.material_b = tb.textri[b.textri].material - 1;
    std::copy(a.tri, a.tri + 6, s.tri_a);
    std::copy(b.tri, b.tri + 6, s.tri_b);
}

}  // namespace

// Faces 0, 1 and 2 are the maximum x, y and z sides of the tile's box, and 4, 5 and 6 the minimum
// ones: face 5 gives axis 1 and the value miny. Faces 3 and 7 have no axis and return an empty
// list.
std::vector<texseam_edge_t> texseam_face_edges(const tile_t &t, int face, int level)
{
    std::vector<texseam_edge_t> edges;
    const int axis = face & 3;
    if (axis > 2 || !t.tri || !t.vertex) return edges;
    const double lo[3] = {t.minx, t.miny, t.minz}, hi[3] = {t.maxx, t.maxy, t.maxz};
    const double value = face < 4 ? hi[axis] : lo[axis];
    for (int i = 0; i < t.ntri; ++i) {
        const tri_t &r = t.tri[i];
        if (r.level != level) continue;
        int on[3], n = 0;
        bool valid = true;
        for (int s = 0; s < 3; ++s) {
            const int id = vertex_id(r, s);
            // One bad id drops the whole triangle, so every edge returned has three vertices that
            // can be looked up.
            if (id < 1 || id > t.nvertex) {
                valid = false;
                break;
            }
            double p[3];
            coord(t.vertex[id - 1], p);
            if (std::fabs(p[axis] - value) <= 1e-6) on[n++] = s;
        }
        // Touching the face with a single vertex gives no edge. Otherwise the triangle contributes
        // one edge, between the first two slots found on the face.
        if (!valid || n < 2) continue;
        texseam_edge_t e;
        e.triangle = i;
        e.first_slot = on[0];
        e.second_slot = on[1];
        double p0[3], p1[3];
        coord(t.vertex[vertex_id(r, on[0]) - 1], p0);
        coord(t.vertex[vertex_id(r, on[1]) - 1], p1);
        // The box lets texseam_sample_boundary discard most non-matching edges by comparisons
        // alone, before it computes distances.
        for (int a = 0; a < 3; ++a) {
            e.box_min[a] = std::min(p0[a], p1[a]);
            e.box_max[a] = std::max(p0[a], p1[a]);
        }
        edges.push_back(e);
    }
    // Highest triangle index first, as the edges are met in the walk.
    std::reverse(edges.begin(), edges.end());
    return edges;
}

// Sorting the three ids makes the key independent of winding and starting corner: (7, 3, 5) and
// (5, 7, 3) both become (3, 5, 7). The list is then ordered for the binary search in
// texseam_find_textri.
std::vector<texseam_key_t> texseam_textri_keys(const tile_t &t)
{
    std::vector<texseam_key_t> keys;
    for (int i = 0; t.textri && i < t.ntextri; ++i) {
        const vexa_textri_t &r = t.textri[i];
        if (r.level != 0 || r.material <= 0) continue;
        texseam_key_t k;
        k.ids[0] = r.va;
        k.ids[1] = r.vb;
        k.ids[2] = r.vc;
        std::sort(k.ids, k.ids + 3);
        k.textri = i;
        keys.push_back(k);
    }
    // Stability keeps triangles with equal ids in index order, so the lookup returns the lowest
    // index among duplicates.
    std::stable_sort(keys.begin(), keys.end(), [](const texseam_key_t &a, const texseam_key_t &b) {
        return std::lexicographical_compare(a.ids, a.ids + 3, b.ids, b.ids + 3);
    });
    return keys;
}

// Needs keys in the order texseam_textri_keys leaves them. The TIN triangle's ids are sorted the
// same way before the search; -1 means that no key has exactly these ids.
int texseam_find_textri(const std::vector<texseam_key_t> &keys, const tri_t &tri)
{
    int ids[3] = {tri.va, tri.vb, tri.vc};
    std::sort(ids, ids + 3);
    auto it = std::lower_bound(keys.begin(), keys.end(), ids, [](const texseam_key_t &k, const int *v) {
        return std::lexicographical_compare(k.ids, k.ids + 3, v, v + 3);
    });
    // lower_bound gives the first key not less than ids, which may belong to another triangle, so
    // equality still has to be tested.
    if (it == keys.end() || !std::equal(ids, ids + 3, it->ids)) return -1;
    return it->textri;
}

// Reads the colour at param along the edge from vertex start to vertex end. It fails when the
// triangle, its coordinates or its image cannot be used, or when the 3 x 3 neighbourhood holds no
// bright enough pixel.
bool texseam_edge_color(const tile_t &t, int textri, int start, int end, const std::vector<texseam_image_t> &images,
                        double param, double out[3])
{
    if (textri < 0 || textri >= t.ntextri) return false;
    const vexa_textri_t &r = t.textri[textri];
    const int s = slot_of(r, start), e = slot_of(r, end);
    if (s < 0 || e < 0 || !coords_valid(t, r)) return false;
    const texseam_image_t *img = image_of(t, r, images);
    if (!img) return false;
    const vexa_tex_t &cs = t.tex[textri_coord(r, s) - 1], &ce = t.tex[textri_coord(r, e) - 1];
    const double fx = std::floor((cs.u + param * (ce.u - cs.u)) * img->width);
    const double fy = std::floor((cs.v + param * (ce.v - cs.v)) * img->height);
    // Has to come before the conversion to int, which is undefined for NaN; an infinite position
    // is refused here as well.
    if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
    // A coordinate of exactly 1 lands one past the last pixel: with a width of 512 it gives 512,
    // which is clamped to 511.
    const int x = static_cast<int>(std::clamp(fx, 0.0, double(img->width - 1)));
    const int y = static_cast<int>(std::clamp(fy, 0.0, double(img->height - 1)));
    return mean_3x3(*img, x, y, out);
}

// Moves from the edge point straight towards the opposite corner by at most dist pixels and reads
// the colour there. The outputs are written only on success.
bool texseam_inward_color(const tile_t &t, int textri, int start, int end, const std::vector<texseam_image_t> &images,
                          double param, double dist, double out[3], float point[2], double *fraction)
{
    if (textri < 0 || textri >= t.ntextri) return false;
    const vexa_textri_t &r = t.textri[textri];
    const int s = slot_of(r, start), e = slot_of(r, end);
    if (s < 0 || e < 0 || s == e || !coords_valid(t, r)) return false;
    const texseam_image_t *img = image_of(t, r, images);
    if (!img) return false;
    // The slots add up to 3, so edge slots 0 and 2 leave slot 1. This holds only for two different
    // slots, hence the s == e test above.
    const int o = 3 - s - e;
    const vexa_tex_t &cs = t.tex[textri_coord(r, s) - 1], &ce = t.tex[textri_coord(r, e) - 1],
                     &co = t.tex[textri_coord(r, o) - 1];
    const double ex = (cs.u + param * (ce.u - cs.u)) * img->width, ey = (cs.v + param * (ce.v - cs.v)) * img->height;
    const double tx = co.u * img->width, ty = co.v * img->height;
    const double len = std::hypot(tx - ex, ty - ey);
    // Written as a negation so that a NaN length is refused too; it also keeps the divisions by
    // len away from zero.
    if (!(len >= 1)) return false;
    // The cap keeps the point in the part of the triangle near the seam. With len = 40 the limit
    // is 14 pixels, so requests for 24 and 40 both read the same point.
    const double step = std::min(dist, 0.35 * len);
    if (step < 1) return false;
    const double px = ex + step / len * (tx - ex), py = ey + step / len * (ty - ey);
    const double fx = std::floor(px), fy = std::floor(py);
    // Unlike the edge colour, a point outside the image is rejected and not clamped, so the colour
    // belongs to the returned position.
    if (!(fx >= 0 && fy >= 0 && fx < img->width && fy < img->height)) return false;
    if (!mean_3x3(*img, static_cast<int>(fx), static_cast<int>(fy), out)) return false;
    point[0] = static_cast<float>(px);
    point[1] = static_cast<float>(py);
    *fraction = step / len;
    return true;
}

// Appends a sample holding only tiles and colours; the caller fills in the rest through
// samples.back(). Weight and broad_flag keep their edge-sample defaults unless changed.
bool texseam_push_sample(std::vector<texseam_sample_t> &samples, int tile_a, int tile_b, const double a[3],
                         const double b[3])
{
    try {
        if (samples.capacity() == 0) samples.reserve(4096);
        texseam_sample_t s;
        s.tile_a = tile_a;
        s.tile_b = tile_b;
        for (int c = 0; c < 3; ++c) {
            s.color_a[c] = static_cast<float>(a[c]);
            s.color_b[c] = static_cast<float>(b[c]);
        }
        samples.push_back(s);
    } catch (const std::bad_alloc &) {
        // A failed push_back leaves the vector as it was, so the earlier samples remain usable.
        return false;
    }
    return true;
}

int texseam_sample_boundary(vexa_t *ctx, int ia, int ib, int axis, const std::vector<texseam_image_t> &images_a,
                            const std::vector<texseam_image_t> &images_b, std::vector<texseam_sample_t> &samples,
                            texseam_boundary_t &boundary)
{
    const tile_t &A = ctx->tile[ia], &B = ctx->tile[ib];
    // One hundredth of the resolution, but at least 1e-6; it is used both to widen the edge boxes
    // and to limit the gap.
    const double tol = std::max(1e-6, 0.01 * ctx->res);
    const std::vector<texseam_key_t> keys_a = texseam_textri_keys(A), keys_b = texseam_textri_keys(B);
    // A tile without usable textured triangles is not an error: the pair just adds no samples.
    if (keys_a.empty() || keys_b.empty()) return 1;
    // A is the lower tile, so its maximum face on the axis meets B's minimum face, which is
    // numbered axis + 4.
    const std::vector<texseam_edge_t> edges_a = texseam_face_edges(A, axis, 0);
    const std::vector<texseam_edge_t> edges_b = texseam_face_edges(B, axis + 4, 0);
    if (edges_a.empty() || edges_b.empty()) return 1;

    for (const texseam_edge_t &ea : edges_a) {
        if (cancelled(ctx)) break;
        if (ea.triangle >= A.ntri || ea.triangle >= A.ntextri) continue;
        const tri_t &ta = A.tri[ea.triangle];
        const int S = vertex_id(ta, ea.first_slot), U = vertex_id(ta, ea.second_slot);
        Side side_a;
        if (!side_of(A, keys_a, images_a, ea.triangle, S, U, side_a)) continue;
        const vexa_textri_t &ra = A.textri[side_a.textri];
        const int ss = slot_of(ra, S), su = slot_of(ra, U);
        const double px_len =
            std::hypot(side_a.tri[2 * su] - side_a.tri[2 * ss], side_a.tri[2 * su + 1] - side_a.tri[2 * ss + 1]);
        // About one step per texture pixel of A's edge, between 1 and 256: a length of 37.2 gives
        // 38 steps and 39 points. The lower limit also keeps j / n from dividing by zero.
        const int n = static_cast<int>(std::clamp(std::ceil(std::isfinite(px_len) ? px_len : 1.0), 1.0, 256.0));
        double ps[3], pu[3];
        coord(A.vertex[S - 1], ps);
        coord(A.vertex[U - 1], pu);

        for (int j = 0; j <= n; ++j) {
            // This leaves only the current edge; the check at the top of the outer loop ends the
            // walk. Samples taken so far are kept and the result is still 1.
            if (cancelled(ctx)) break;
            const double t = double(j) / n;
            const double P[3] = {ps[0] + t * (pu[0] - ps[0]), ps[1] + t * (pu[1] - ps[1]), ps[2] + t * (pu[2] - ps[2])};
            double ca[3];
            if (!texseam_edge_color(A, side_a.textri, S, U, images_a, t, ca)) continue;

            // B's edge through P: the smallest gap, ties to the lower triangle.
            const texseam_edge_t *best = nullptr;
            double best_gap = 0, best_s = 0;
            for (const texseam_edge_t &eb : edges_b) {
                bool inside = true;
                for (int a = 0; a < 3 && inside; ++a)
                    inside = P[a] >= eb.box_min[a] - tol && P[a] <= eb.box_max[a] + tol;
                if (!inside) continue;
                const tri_t &tb = B.tri[eb.triangle];
                double v0[3], v1[3];
                coord(B.vertex[vertex_id(tb, eb.first_slot) - 1], v0);
                coord(B.vertex[vertex_id(tb, eb.second_slot) - 1], v1);
                const double L = distance(v0, v1);
                if (!(L > 1e-12)) continue;
                const double d0 = distance(P, v0), d1 = distance(P, v1);
                // Zero when P lies on the segment, and growing as P leaves it. The growth is slow
                // sideways: 0.1 beside the middle of an edge of length 10 gives d0 + d1 = 10.002,
                // a gap of 0.002.
                const double gap = std::fabs(d0 + d1 - L);
                if (!(gap < tol)) continue;
                // Gaps within 1e-12 count as equal and the lower triangle index wins, so the
                // choice among such ties does not rest on rounding noise.
                if (!best || gap < best_gap - 1e-12 ||
                    (std::fabs(gap - best_gap) <= 1e-12 && eb.triangle < best->triangle)) {
                    best = &eb;
                    best_gap = gap;
                    // Position along B's own edge, measured from its first slot. The two edges may
                    // run in opposite directions or differ in length, so s is generally not t.
                    // Within the tolerance it can slightly exceed 1.
                    best_s = d0 / L;
                }
            }
            if (!best) continue;
            const tri_t &tb = B.tri[best->triangle];
            const int V0 = vertex_id(tb, best->first_slot), V1 = vertex_id(tb, best->second_slot);
            double v0[3], v1[3];
            coord(B.vertex[V0 - 1], v0);
            coord(B.vertex[V1 - 1], v1);
            const double s = best_s;
            // P carried onto B's edge; the inward positions on B's side start from here.
            const double Q[3] = {v0[0] + s * (v1[0] - v0[0]), v0[1] + s * (v1[1] - v0[1]), v0[2] + s * (v1[2] - v0[2])};
            Side side_b;
            if (!side_of(B, keys_b, images_b, best->triangle, V0, V1, side_b)) continue;
            double cb[3];
            if (!texseam_edge_color(B, side_b.textri, V0, V1, images_b, s, cb)) continue;

            if (!in_range(ca) || !in_range(cb)) continue;
            if (!texseam_push_sample(samples, ia, ib, ca, cb)) return 0;
            {
                // This reference is confined to the block because the next push may reallocate the
                // vector and leave it dangling.
                texseam_sample_t &smp = samples.back();
                fill_pair(smp, A, B, side_a, side_b);
                point_px(side_a, ra, S, U, t, smp.pixel_a);
                point_px(side_b, B.textri[side_b.textri], V0, V1, s, smp.pixel_b);
                // Both sides of an edge sample share the position P, so each tile's correction is
                // evaluated at the same point in space.
                std::copy(P, P + 3, smp.pos_a);
                std::copy(P, P + 3, smp.pos_b);
            }
            boundary.samples += 1;
            boundary.sum_sq += squared_step(ca, cb);

            // Inward samples are taken at both ends and at every eighth point: with n = 20 these
            // are j = 0, 8, 16 and 20.
            if (!(j == 0 || j == n || j % 8 == 0)) continue;
            const int WA = vertex_id(ta, 3 - ea.first_slot - ea.second_slot);
            const int WB = vertex_id(tb, 3 - best->first_slot - best->second_slot);
            // Distances in pixels, each measured in its own side's image. A distance is used only
            // if both sides give a colour in range.
            for (const double D : {4.0, 12.0, 24.0, 40.0}) {
                double ba[3], bb[3], fa = 0, fb = 0;
                float pa[2], pb[2];
                if (!texseam_inward_color(A, side_a.textri, S, U, images_a, t, D, ba, pa, &fa) ||
                    !texseam_inward_color(B, side_b.textri, V0, V1, images_b, s, D, bb, pb, &fb) || !in_range(ba) ||
                    !in_range(bb))
                    continue;
                if (!texseam_push_sample(samples, ia, ib, ba, bb)) return 0;
                auto valid = [](const tile_t &t, int id) { return id >= 1 && id <= t.nvertex; };
                if (!valid(A, S) || !valid(A, U) || !valid(A, WA) || !valid(B, V0) || !valid(B, V1) || !valid(B, WB)) {
                    // Removed before the boundary's counters are raised, so they keep matching the
                    // samples that were added.
                    samples.pop_back();
                    continue;
                }
                texseam_sample_t &smp = samples.back();
                fill_pair(smp, A, B, side_a, side_b);
                std::copy(pa, pa + 2, smp.pixel_a);
                std::copy(pb, pb + 2, smp.pixel_b);
                double wa[3], wb[3];
                coord(A.vertex[WA - 1], wa);
                coord(B.vertex[WB - 1], wb);
                for (int a = 0; a < 3; ++a) {
                    // Texture mapping is linear over a triangle, so the fraction travelled towards
                    // the opposite corner in pixels is also the fraction in space. With fa = 0.1
                    // the point lies a tenth of the way from P to WA.
                    smp.pos_a[a] = P[a] + fa * (wa[a] - P[a]);
                    smp.pos_b[a] = Q[a] + fb * (wb[a] - Q[a]);
                }
                smp.weight = 0.35f;
                smp.broad_flag = 1;
                // Broad samples are counted in both totals, so the number of edge samples is
                // samples - broad.
                boundary.samples += 1;
                boundary.broad += 1;
                boundary.sum_sq += squared_step(ba, bb);
            }
        }
    }
    return 1;
}

// Copies the decoded pixels into out and frees the decoder's buffer on each path. On a false
// return out is an empty image, so usable() fails.
bool texseam_decode_rgb8(const uint8_t *bytes, int length, int kind, texseam_image_t &out, bool *other_format)
{
    out = texseam_image_t{};
    if (other_format) *other_format = false;
    int w = 0, h = 0, channels = 0, sample_bytes = 0;
    uint8_t *px = nullptr;
    if (vexa_load_tex_format(bytes, length, kind, &w, &h, &channels, &sample_bytes, &px) != 1 || !px) {
        std::free(px);
        return false;
    }
    // A decode that succeeds with another layout sets other_format, whereas a failed decode leaves
    // it false; this lets the caller tell the two apart.
    const bool rgb8 = channels == 3 && sample_bytes == 1 && w > 0 && h > 0;
    if (rgb8) {
        try {
            // Widening to size_t before multiplying keeps the byte count of a large image from
            // overflowing int.
            out.rgb.assign(px, px + static_cast<size_t>(w) * h * 3);
            out.width = w;
            out.height = h;
        } catch (const std::bad_alloc &) {
            out = texseam_image_t{};
            std::free(px);
            return false;
        }
    } else if (other_format) {
        *other_format = true;
    }
    std::free(px);
    return rgb8;
}

// The twin lookup compares textured-triangle vertex ids directly with TIN ids, which has meaning
// only if both vertex lists agree entry by entry.
bool texseam_texture_matches_tin(const tile_t &t)
{
    if (t.ntextri <= 0) return true;
    if (t.ntexvert != t.nvertex || !t.texvert || !t.vertex) return false;
    for (int i = 0; i < t.nvertex; ++i) {
        const vertex_t &a = t.texvert[i], &b = t.vertex[i];
        // The negated comparison makes a NaN coordinate count as a mismatch.
        if (!(std::hypot(a.x - b.x, a.y - b.y, a.z - b.z) <= 1e-6)) return false;
    }
    return true;
}

}  // namespace varelto::mvs
