// One photo's orthophoto over the DSM or DEM: footprint, height grid,
// visibility sweep from the nadir, nearest-neighbour back-projection and the
// crop to the content; beside it the ray intersections, a simple painter and
// the tie-point spline warp.

#include "ortho/single_ortho/single_ortho.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace varelto::dem {

// The result points into the camera record that vexa_get_cam returns, so the caller must not free
// it. It is null when the photo or its camera is missing.
const cam_param_t *photo_camera(vexa_t *ctx, const pht_t *photo)
{
    if (!photo) return nullptr;
    const cam_t *cam = vexa_get_cam(ctx, photo->icam);
    return cam ? &cam->calib : nullptr;
}

void focal_lengths(const cam_param_t &cam, double &fx, double &fy)
{
    fx = cam.fx;
    fy = cam.fy;
    // One missing focal length replaces both by the mean of the image sides: a 4000 x 3000 camera
    // gets 3500 for fx and fy, even if one of them was set.
    if (fx == 0.0 || fy == 0.0) fx = fy = (cam.width + cam.height) / 2.0;
}

namespace {

// The ray of pixel (u, v) in the product frame (not normalised).
void pixel_ray(const cam_param_t &cam, const single_dom_t &s, double u, double v, double r[3])
{
    // The pixel goes through the inner orientation, is divided by the focal lengths and gets z =
    // -1, since the camera looks along its negative z axis. The rotation then turns it into the
    // product frame. A result with r[2] > 0 points upwards and can't meet the ground below, which
    // is why the callers reject it.
    xpt_t in{}, out{};
    in.u = u;
    in.v = v;
    inner_orientation(&cam, &in, &out, 0);
    double fx, fy;
    focal_lengths(cam, fx, fy);
    const double c[3] = {out.u / fx, out.v / fy, -1.0};
    for (int i = 0; i < 3; ++i) r[i] = s.rotation[3 * i] * c[0] + s.rotation[3 * i + 1] * c[1] + s.rotation[3 * i + 2] * c[2];
}

// A cell of the current ring of the visibility sweep, in grid coordinates, with the slope that a
// cell further out on the same line of sight must stay below to be seen.
struct RingEntry {
    int col, row;
    double horizon;
};

// Copies the rectangle (x0, y0, w, h) of an image of `width` pixels of
// `pixel` bytes to the start of its buffer.
void crop_in_place(uint8_t *data, int width, int pixel, int x0, int y0, int w, int h)
{
    // Rows must be moved from the first to the last: since w <= width, a row's destination ends no
    // later than the next row's source begins, so no row is overwritten before it is read. Within
    // a row the two ranges may overlap, hence memmove.
    for (int y = 0; y < h; ++y)
        std::memmove(data + static_cast<size_t>(y) * w * pixel,
                     data + (static_cast<size_t>(y + y0) * width + x0) * pixel, static_cast<size_t>(w) * pixel);
}

}  // namespace
}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

// Intersects a pixel's ray with the height model by iteration. `point` is both input and output:
// it brings the pixel in its first two values and returns the plane height, the model height
// there, X and Y. The result is 1 even if the ray leaves the model or 50 rounds don't settle it;
// the last position reached is then returned.
int proj2dem(const cam_param_t *cam, const dsm_t *elev, double h0, double step, const single_dom_t *s, double point[4])
{
    if (!cam || !elev || !s || !point) return 0;
    double r[3];
    pixel_ray(*cam, *s, point[0], point[1], r);
    if (r[2] > 0) return 0;
    const double len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    for (double &x : r) x /= len;
    // The height tolerance that corresponds to a horizontal shift of one `step` along the ray: at
    // 45 degrees and a step of 0.5 it is 0.5. For an exactly vertical ray the division gives
    // infinity, so the first round on the model ends the loop, which is right because X and Y
    // don't depend on the height.
    const double q = step * std::fabs(r[2]) / std::sqrt(r[0] * r[0] + r[1] * r[1]);
    const double xc = s->centre[0], yc = s->centre[1], zc = s->centre[2];
    double h = h0, z = h0, X = xc, Y = yc;
    for (int it = 0; it < 50; ++it) {
        const double t = (h - zc) / r[2];
        X = xc + r[0] * t;
        Y = yc + r[1] * t;
        if (get_dem_height(elev, X, Y, &z) < 0) break;
        if (std::fabs(h - z) < q) break;
        // Going halfway instead of jumping to z damps the swing on steep ground. On level ground
        // 40 above h0 the gap runs 40, 20, 10 and so on, and is below 0.5 after seven halvings.
        h = (h + z) / 2;
    }
    point[0] = h;
    point[1] = z;
    point[2] = X;
    point[3] = Y;
    return 1;
}

int proj2height(const cam_param_t *cam, const single_dom_t *s, double h, const double pixel[2], double out[3])
{
    if (!cam || !s || !pixel || !out) return 0;
    double r[3];
    pixel_ray(*cam, *s, pixel[0], pixel[1], r);
    if (r[2] > 0) return 0;
    // The ray needs no normalising here, because a longer ray gives a proportionally smaller t and
    // the same ground point.
    const double t = (h - s->centre[2]) / r[2];
    out[0] = s->centre[0] + t * r[0];
    out[1] = s->centre[1] + t * r[1];
    out[2] = h;
    return 1;
}

// Marks with 255 the mask pixels seen from the camera, walking outwards from the nadir cell (a, b)
// in square rings. Each cell is compared with the horizon carried by its partner one ring further
// in, so the rings must be handled in order. The function only ever writes 255, so the mask must
// not hold that value beforehand. (ox, oy) is the mask position of grid cell (0, 0).
void single_dom_visibility(const array3d_t *grid, Mat *mask, int a, int b, int ox, int oy, double zc, double cell)
{
    const int gw = grid->width, gh = grid->height;
    const int p = a - ox, q = b - oy;
    auto mark = [&](int j, int i) {
        const int x = j + ox, y = i + oy;
        if (x >= 0 && y >= 0 && x < mask->width && y < mask->height) mask->data[static_cast<size_t>(y) * mask->width + x] = 255;
    };
    // The nadir cell and its eight neighbours count as seen without a test. They also start the
    // sweep with an unlimited horizon, so whatever cell follows them in ring 2 is accepted.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) mark(p + dx, q + dy);
    const double inf = std::numeric_limits<double>::max();
    std::vector<RingEntry> prev, next;
    // A ring clipped to the grid has at most gw cells on each horizontal side and gh on each
    // vertical one, so this capacity is enough and the pushes don't reallocate.
    prev.reserve(2 * static_cast<size_t>(gw + gh) + 8);
    next.reserve(prev.capacity());
    const int first[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
    for (const auto &d : first) prev.push_back({p + d[0], q + d[1], inf});
    auto inside = [&](int j, int i) { return j >= 0 && i >= 0 && j < gw && i < gh; };
    for (int n = 2;; ++n) {
        next.clear();
        size_t from = 0;
        // Finds the cell (pc, pr) in the previous ring. Both rings are stored in the same order
        // around the nadir, so the search resumes at the last hit and normally needs only a few
        // steps instead of a scan of the whole ring.
        auto partner = [&](int pc, int pr) -> const RingEntry & {
            const size_t m = prev.size();
            const size_t start = from;
            for (size_t k = 0; k < m; ++k) {
                const size_t at = (start + k) % m;
                if (prev[at].col == pc && prev[at].row == pr) {
                    from = at;
                    return prev[at];
                }
            }
            return prev[start % m];
        };
        auto visit = [&](int j, int i, int L, int pc, int pr) {
            if (!inside(j, i)) return;
            const RingEntry &par = partner(pc, pr);
            const double h = grid3d_get(grid, i, j, 0);
            // Drop from the camera to the cell divided by the horizontal distance, so flatter
            // lines of sight give smaller values. A cell is seen when its value is below the
            // horizon of its line.
            const double t = (zc - h) / (cell * std::sqrt(double(L) * L + double(n) * n));
            double horizon = par.horizon;
            // With the camera at 100, a cell size of 1 and a 50 high block at distance 20, t is
            // 2.5 and the horizon 2.525. Ground at distance 30 has t = 3.33 and is hidden; at
            // distance 40 it has 2.5 and is seen again. The factor 1.01 keeps cells of nearly
            // equal slope visible.
            if (t < par.horizon) {
                mark(j, i);
                horizon = 1.01 * t;
            } else if (n < 16) {
                // Cells in the rings nearest the nadir are marked even when the test fails, but
                // they pass on the inherited horizon, so the test further out is not loosened.
                mark(j, i);
            }
            next.push_back({j, i, horizon});
        };
        // Scales the position along the side to the next smaller ring and rounds it: in ring 4, L
        // = 3 gives 2.25 and so 2. This picks the cell nearest to the line towards the nadir.
        auto shrink = [n](int L) { return static_cast<int>(std::floor(double(L) * (n - 1) / n + 0.5)); };
        // The four sides run in the order of `first`, which partner() relies on for its short
        // search. Each range leaves out one end, so a corner is visited once: in ring 2 the top
        // side stops at L = 1 and the right side begins with the corner.
        if (q - n >= 0)
            for (int L = -n; L <= n - 1; ++L) visit(p + L, q - n, L, p + shrink(L), q - (n - 1));
        if (p + n < gw)
            for (int L = -n; L <= n - 1; ++L) visit(p + n, q + L, L, p + (n - 1), q + shrink(L));
        if (q + n < gh)
            for (int L = n; L >= -n + 1; --L) visit(p + L, q + n, L, p + shrink(L), q + (n - 1));
        if (p - n >= 0)
            for (int L = n; L >= -n + 1; --L) visit(p - n, q + L, L, p - (n - 1), q + shrink(L));
        // The nadir lies inside the grid, so once a ring has no cell in it, no larger ring can
        // have one.
        if (next.empty()) break;
        prev.swap(next);
    }
    // Grow the visible area by one pixel (off the border).
    const int w = mask->width, h = mask->height;
    // Growth reads from a copy: in the mask itself, freshly grown pixels would spread further, and
    // the rows worked on in parallel would read what others are writing.
    std::vector<uint8_t> before(mask->data, mask->data + static_cast<size_t>(w) * h);
#pragma omp parallel for schedule(static)
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            if (before[static_cast<size_t>(y) * w + x]) continue;
            bool near = false;
            for (int dy = -1; dy <= 1 && !near; ++dy)
                for (int dx = -1; dx <= 1 && !near; ++dx) near = before[static_cast<size_t>(y + dy) * w + x + dx] == 255;
            if (near) mask->data[static_cast<size_t>(y) * w + x] = 255;
        }
}

}  // extern "C"

namespace varelto::dem {

// Works out which model tiles a photo can need, before any heights are loaded. `rect` receives the
// first and last tile column, then the first and last tile row. False means that the photo can't
// be used or that its footprint misses the model.
bool single_dom_window(vexa_t *ctx, const dom_t *dom, const dsm_t *elev, const single_dom_t *s, const Mat *photo,
                       int rect[4])
{
    if (!ctx || !dom || !elev || !s || !photo || !elev->tiles || !(dom->cell > 0)) return false;
    const pht_t *ph = vexa_get_pht(ctx, s->id);
    const cam_param_t *cam = photo_camera(ctx, ph);
    if (!cam) return false;
    const int W = ph->width, H = ph->height;
    if (cam->width != W || cam->height != H) {
        std::fprintf(stderr, "photo %d skipped: its camera is calibrated for %d x %d pixels, the photo has %d x %d\n",
                     s->id, cam->width, cam->height, W, H);
        return false;
    }
    if (photo->width != W || photo->height != H || !photo->data) return false;
    double fx, fy;
    focal_lengths(*cam, fx, fy);
    const int D = static_cast<int>(std::sqrt(double(W) * W + double(H) * H));
    const double g = elev->cell;
    const double xc = s->centre[0], yc = s->centre[1], zc = s->centre[2];
    const double hmin = elev->minh;

    double r[3];
    pixel_ray(*cam, *s, W / 2, H / 2, r);
    if (r[2] > 0) return false;
    // Footprint guess on the level plane at the lowest height.
    const double tc = (hmin - zc) / r[2];
    const double F = xc + r[0] * tc, K = yc + r[1] * tc;
    // The photo's whole diagonal on the ground, used as a radius and so about twice the reach of a
    // vertical photo: 100 above the ground with a focal length of 3500 and a diagonal of 5000
    // pixels it is about 143.
    const double rho = std::fabs(zc - hmin) * 2 / (fx + fy) * D;
    const double ext = DEM_TILE_SIZE * g;
    // The box is stretched to the nadir because the visibility sweep starts there and needs the
    // heights in between.
    double bx0 = std::min(F - rho, xc), bx1 = std::max(F + rho, xc);
    double by0 = std::min(K - rho, yc), by1 = std::max(K + rho, yc);
    bx0 = std::max(bx0, elev->x0);
    by0 = std::max(by0, elev->y0);
    bx1 = std::min(bx1, elev->x0 + elev->nx * ext);
    by1 = std::min(by1, elev->y0 + elev->ny * ext);
    rect[0] = std::max(static_cast<int>(std::floor((bx0 - elev->x0) / ext)), 0);
    // A box that ends exactly on the model's far edge would give the index nx, one past the last
    // tile, so it is capped.
    rect[1] = std::min(static_cast<int>(std::floor((bx1 - elev->x0) / ext)), elev->nx - 1);
    rect[2] = std::max(static_cast<int>(std::floor((by0 - elev->y0) / ext)), 0);
    rect[3] = std::min(static_cast<int>(std::floor((by1 - elev->y0) / ext)), elev->ny - 1);
    // A footprint beside the model leaves an inverted range after the clamping, for example first
    // column 1 and last column 0.
    return rect[1] >= rect[0] && rect[3] >= rect[2];
}

// Computes the ortho from heights that are already in memory: the tiles of single_dom_window's
// `rect` must have been imported. It fills in size, corner, cell and sample format of `s`, and
// leaves pixels and mask cropped to the content.
int single_dom_loaded(vexa_t *ctx, const dom_t *dom, const dsm_t *elev, single_dom_t *s, const Mat *photo, Mat *ortho,
                      Mat *mask)
{
    if (!ctx || !dom || !elev || !s || !photo || !ortho || !mask || !elev->tiles || !(dom->cell > 0)) return 0;
    const pht_t *ph = vexa_get_pht(ctx, s->id);
    const cam_param_t *cam = photo_camera(ctx, ph);
    if (!cam) return 0;
    const int W = ph->width, H = ph->height;
    if (cam->width != W || cam->height != H || photo->width != W || photo->height != H || !photo->data) return 0;
    double fx, fy;
    focal_lengths(*cam, fx, fy);
    const int D = static_cast<int>(std::sqrt(double(W) * W + double(H) * H));
    const double c = dom->cell, g = elev->cell;
    const double xc = s->centre[0], yc = s->centre[1], zc = s->centre[2];
    const double hmin = elev->minh;

    // Footprint: the four corners and the centre on the model.
    const double px[5][2] = {{0, 0}, {double(W - 1), 0}, {double(W - 1), double(H - 1)}, {0, double(H - 1)}, {double(W / 2), double(H / 2)}};
    double xmin = DBL_MAX, xmax = -DBL_MAX, ymin = DBL_MAX, ymax = -DBL_MAX;
    for (const auto &pp : px) {
        double pt[4] = {pp[0], pp[1], 0, 0};
        if (!proj2dem(cam, elev, hmin, g, s, pt)) return 0;
        xmin = std::min(xmin, pt[2]);
        xmax = std::max(xmax, pt[2]);
        ymin = std::min(ymin, pt[3]);
        ymax = std::max(ymax, pt[3]);
    }
    const double nxd = std::ceil((xmax - xmin) / c), nyd = std::ceil((ymax - ymin) / c);
    // Written as negated comparisons so that NaN is refused as well. The check also has to come
    // before the casts to int, which are undefined for values out of range.
    if (!(nxd <= 2.0 * D) || !(nyd <= 2.0 * D)) return 0;
    const int nx = static_cast<int>(nxd), ny = static_cast<int>(nyd);
    const int channels = photo->channels, depth = photo->depth;
    if (int64_t{nx} * ny * channels * depth > std::numeric_limits<int32_t>::max()) {
        std::fprintf(stderr, "photo %d skipped: its ortho of %d x %d pixels would exceed 2 GiB\n", s->id, nx, ny);
        return 0;
    }
    s->cell = c;
    s->channels = channels;
    s->type = depth;
    s->nx = nx;
    s->ny = ny;
    // The corner is put on a multiple of the cell size, so orthos of the same cell size share one
    // pixel raster: 1003.7 with a cell of 0.5 becomes 1003.5.
    s->x0 = std::trunc(xmin / c) * c;
    s->y0 = std::trunc(ymin / c) * c;

    // Height grid: the ortho's cells and, where the nadir lies outside,
    // the cells up to it.
    const int a = static_cast<int>(std::floor((xc - s->x0) / c)), b = static_cast<int>(std::floor((yc - s->y0) / c));
    const int ox = std::min(a, 0), oy = std::min(b, 0);
    // With nx = 100, a nadir column of -5 gives ox = -5 and 105 columns, and a nadir column of 120
    // gives ox = 0 and 121 columns. The nadir is thus always a cell of the grid, as the sweep
    // requires.
    const int gw = a < 0 ? nx - a : (a >= nx ? a + 1 : nx);
    const int gh = b < 0 ? ny - b : (b >= ny ? b + 1 : ny);
    if (gw < 3 || gh < 3) return 0;
    array3d_t grid{};
    if (array3d_resize_int(&grid, gw, gh, 1) != 0) return 0;
    // Pixel (k, j) covers the cell with lower-left corner (x0 + k c, y0 + j c):
    // its height and its ground point are taken at the cell's centre.
#pragma omp parallel for schedule(static)
    for (int i = 0; i < gh; ++i)
        for (int j = 0; j < gw; ++j) {
            double h = DEM_NO_DATA;
            if (get_dem_height(elev, s->x0 + (j + ox + 0.5) * c, s->y0 + (i + oy + 0.5) * c, &h) < 0) h = DEM_NO_DATA;
            const float f = static_cast<float>(h);
            // The grid holds ints, so the float's bit pattern is stored, not a rounded height.
            int bits;
            std::memcpy(&bits, &f, sizeof bits);
            array3d_set_int(&grid, i, j, 0, bits);
        }
    if (!MatReset(ortho, nx, ny, channels, depth) || !MatReset(mask, nx, ny, 1, 1)) {
        std::free(grid.data);
        return 0;
    }
    // Only for this model type is ground hidden behind higher cells. Otherwise all pixels start as
    // candidates, and the loop below drops those without a height or outside the photo.
    if (elev->type == 9)
        single_dom_visibility(&grid, mask, a, b, ox, oy, zc, c);
    else
        std::memset(mask->data, 255, static_cast<size_t>(nx) * ny);

    const double *R = s->rotation;
    const int hw = cam->width / 2, hh = cam->height / 2;
    const size_t pixel = static_cast<size_t>(channels) * depth;
#pragma omp parallel for schedule(static)
    for (int j = 0; j < ny; ++j)
        for (int k = 0; k < nx; ++k) {
            uint8_t &m = mask->data[static_cast<size_t>(j) * nx + k];
            if (m != 255) continue;
            // Mask pixel (k, j) is grid cell (k - ox, j - oy), because the grid may begin further
            // out at the nadir.
            const double h = grid3d_get(&grid, j - oy, k - ox, 0);
            if (h <= DEM_NO_DATA) {
                m = 0;
                continue;
            }
            const double d[3] = {s->x0 + (k + 0.5) * c - xc, s->y0 + (j + 0.5) * c - yc, h - zc};
            // Multiplies by the transposed rotation, the inverse of the step in pixel_ray, and so
            // takes the ground point into the camera frame. There a positive z lies behind the
            // camera.
            const double e[3] = {R[0] * d[0] + R[3] * d[1] + R[6] * d[2], R[1] * d[0] + R[4] * d[1] + R[7] * d[2],
                                 R[2] * d[0] + R[5] * d[1] + R[8] * d[2]};
            if (e[2] > 0) {
                m = 0;
                continue;
            }
            // cx and cy are offsets from the image centre, and v is flipped because image rows run
            // downwards. With fx = 3500, cx = 0 and a width of 4000, e = (10, 0, -100) lands at u
            // = 2350.
            const double u = cam->cx - fx * e[0] / e[2] + hw;
            const double v = hh - (cam->cy - fy * e[1] / e[2]);
            // The margin keeps the rounded row and column inside the photo, and the negated form
            // also drops the NaN or infinity that e[2] = 0 produces.
            if (!(u > 5 && u < W - 5 && v > 5 && v < H - 5)) {
                m = 0;
                continue;
            }
            const int col = static_cast<int>(std::floor(u + 0.5)), row = static_cast<int>(std::floor(v + 0.5));
            std::memcpy(ortho->data + (static_cast<size_t>(j) * nx + k) * pixel,
                        photo->data + (static_cast<size_t>(row) * W + col) * pixel, pixel);
        }
    std::free(grid.data);

    // Crop to the content.
    int c0 = nx, c1 = -1, r0 = ny, r1 = -1;
    for (int j = 0; j < ny; ++j)
        for (int k = 0; k < nx; ++k)
            if (mask->data[static_cast<size_t>(j) * nx + k]) {
                c0 = std::min(c0, k);
                c1 = std::max(c1, k);
                r0 = std::min(r0, j);
                r1 = std::max(r1, j);
            }
    // Without a single valid pixel the crop is skipped: the ortho keeps its full size with an
    // empty mask, and the result is still 1.
    if (c1 >= 0) {
        const int w = c1 - c0 + 1, h = r1 - r0 + 1;
        crop_in_place(ortho->data, nx, static_cast<int>(pixel), c0, r0, w, h);
        crop_in_place(mask->data, nx, 1, c0, r0, w, h);
        s->nx = w;
        s->ny = h;
        // The corner moves by whole cells and so stays on the common raster: 12 dropped columns of
        // 0.5 shift it by 6.
        s->x0 += c0 * c;
        s->y0 += r0 * c;
        ortho->width = mask->width = w;
        ortho->height = mask->height = h;
        ortho->size = static_cast<int32_t>(int64_t{w} * h * static_cast<int64_t>(pixel));
        mask->size = w * h;
    }
    return 1;
}

}  // namespace varelto::dem

extern "C" {

int single_dom(vexa_t *ctx, dom_t *dom, dsm_t *elev, single_dom_t *s, const double *, Mat *photo, Mat *ortho, Mat *mask)
{
    int rect[4];
    if (!ortho || !mask || !varelto::dem::single_dom_window(ctx, dom, elev, s, photo, rect)) return 0;
    // The window has to be known before this import, and the import has to be done before
    // single_dom_loaded reads heights.
    dsm_import_rect(ctx, elev, rect);
    return varelto::dem::single_dom_loaded(ctx, dom, elev, s, photo, ortho, mask);
}

// Copies into the mosaic the ortho pixels whose label is `id`, with (ox, oy) as the ortho's corner
// there. Both images must have three 8-bit channels, and `labels` must be as large as the mosaic.
int dom_map_process(Mat *mosaic, const int32_t *labels, const Mat *ortho, int ox, int oy, int id)
{
    if (!mosaic || !labels || !ortho || !mosaic->data || !ortho->data) return 1;
    for (int y = 0; y < ortho->height; ++y)
        for (int x = 0; x < ortho->width; ++x) {
            const int mx = ox + x, my = oy + y;
            if (mx < 0 || my < 0 || mx >= mosaic->width || my >= mosaic->height) continue;
            const size_t at = static_cast<size_t>(my) * mosaic->width + mx;
            if (labels[at] != id) continue;
            uint8_t *dst = mosaic->data + at * 3;
            // Black counts as not yet painted, so the first ortho to put a colour here keeps the
            // pixel.
            if (dst[0] || dst[1] || dst[2]) continue;
            std::memcpy(dst, ortho->data + (static_cast<size_t>(y) * ortho->width + x) * 3, 3);
        }
    return 1;
}

// Warps a photo to the ground with a spline through its tie points, without a height model. Size,
// corner and cell of `s` must be set by the caller; its pixel and mask buffers are replaced, so
// they must be null or come from malloc.
int single_dom_tps(vexa_t *ctx, int id, int wb, int hb, const uint8_t *rgb, single_dom_t *s)
{
    if (!ctx || !s || !rgb || s->nx < 1 || s->ny < 1) return 0;
    const pht_t *ph = vexa_get_pht(ctx, id);
    if (!ph || ph->width <= 0 || ph->height <= 0) return 0;
    const double wp = ph->width, hp = ph->height;
    gdal_tps_t *tps = gdal_tps_create(2);
    if (!tps) return 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &p = ctx->wpt[i];
        // Only points with coordinates and measurements in at least three photos serve as control
        // points.
        if (!p.coord || p.nxpt <= 2 || !p.xpt) continue;
        for (int k = 0; k < p.nxpt; ++k) {
            if (p.xpt[k].iphoto != id) continue;
            // Photo positions are stored as fractions of the photo's size, so u = 1000 in a width
            // of 4000 becomes 0.25. The evaluation below has to use the same scale and the same
            // ground origin.
            const double v[2] = {p.xpt[k].u / wp, p.xpt[k].v / hp};
            gdal_tps_add_point(tps, p.x - s->x0, p.y - s->y0, v);
            break;
        }
    }
    if (!gdal_tps_solve(tps)) {
        gdal_tps_free(tps);
        return 0;
    }
    const size_t n = static_cast<size_t>(s->nx) * s->ny;
    std::free(s->data);
    std::free(s->mask);
    s->data = static_cast<uint8_t *>(std::calloc(n * 3, 1));
    s->mask = static_cast<uint8_t *>(std::calloc(n, 1));
    if (!s->data || !s->mask) {
        std::free(s->data);
        std::free(s->mask);
        // Cleared so that a later release of `s` doesn't free the blocks twice.
        s->data = s->mask = nullptr;
        gdal_tps_free(tps);
        return 0;
    }
    // The spline maps ground offsets from the corner: evaluate it there.
    for (int i = 0; i < s->ny; ++i)
        for (int j = 0; j < s->nx; ++j) {
            double f[2];
            gdal_tps_get_point(tps, j * s->cell, i * s->cell, f);
            const double u = wp * f[0], v = hp * f[1];
            // The upper limits leave room for the neighbours x + 1 and y + 1 that the
            // interpolation reads. Pixels outside keep the zeros from calloc in both buffers.
            if (!(u > 0 && u < wb - 1 && v > 0 && v < hb - 1)) continue;
            const int x = static_cast<int>(u), y = static_cast<int>(v);
            const double fu = u - x, fv = v - y;
            const size_t at = static_cast<size_t>(i) * s->nx + j;
            for (int ch = 0; ch < 3; ++ch) {
                auto px = [&](int xx, int yy) { return double(rgb[(static_cast<size_t>(yy) * wb + xx) * 3 + ch]); };
                // Each of the four weighted terms is cut to an integer by itself, so the sum can
                // fall slightly short: four samples of 101 at fu = fv = 0.5 give 4 * 25 = 100.
                const int sum = static_cast<int>((1 - fu) * (1 - fv) * px(x, y)) + static_cast<int>(fu * (1 - fv) * px(x + 1, y)) +
                                static_cast<int>((1 - fu) * fv * px(x, y + 1)) + static_cast<int>(fu * fv * px(x + 1, y + 1));
                s->data[at * 3 + ch] = static_cast<uint8_t>(std::min(sum, 255));
            }
            s->mask[at] = 255;
        }
    gdal_tps_free(tps);
    return 1;
}

}  // extern "C"
