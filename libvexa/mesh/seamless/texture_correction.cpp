// The accepted correction applied to a tile's stored material images: the
// lattice correction interpolated over every textured triangle, then a
// blending that fades out what is left of the step at the tile border over
// 20 pixels; each image re-encoded in its own format and written back, as the
// tile's packed texture object or, in older projects, by updating the rows of
// its material table inside one transaction.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/store/sqlite_db.h"
#include "densestore/tilefile/tile_file.h"
#include "seamless.h"
#include "vexa/cameras.h"
#include "vexa/records.h"
#include "vexa/store.h"

namespace varelto::mvs {
namespace {

// The width of the fade, used twice: it bounds the search for pixels around a seam point and it is
// the divisor of the gain. The limits 1 and 19 in texseam_blend_seams are chosen to fit inside
// this 20, so a new radius needs them changed as well.
constexpr double kBlendRadius = 20.0;
// Rings of pixels around the textured triangles that take the correction of
// the pixels next to them.
constexpr int kGutterRings = 2;

bool cancelled(vexa_t *ctx)
{
    return vexa_prog_cancelled(ctx) != 0;
}

// The channels are summed as ints, so nothing wraps at 255. (5, 5, 5) gives 15 and counts as dark,
// (6, 5, 5) does not. Dark pixels keep their bytes in the grid correction and in the blending, and
// they are left out of the mean taken at the seam.
bool dark(const uint8_t *p)
{
    return int(p[0]) + p[1] + p[2] <= 15;
}

// A constraint of the blending: one pixel, its distance to the seam point
// it came from, and the offset that point asks for.
struct texseam_pixel_t {
    // Row times width plus column. Several constraints may name the same pixel until
    // texseam_blend_seams merges them into one record.
    int pixel;
    float distance;
    float offset[3];
};

// One constrained pixel of the relaxation.
struct texseam_relax_t {
    // Unique among the records and ascending, because find_record searches them by halving.
    int pixel;
    float distance;
    // Each round reads only current and writes only next, so a pixel never sees a neighbour's
    // value from the round in progress.
    float current[3];
    float next[3];
    // Set for the pixels that hold their value through all rounds: those within 1 pixel of a seam
    // point and those at 19 or beyond.
    uint8_t fixed;
};

// Ascending comparison of two ints (the constraints' pixel indices).
bool texseam_compare_int(int a, int b)
{
    return a < b;
}

// Needs the records sorted by pixel. A null result means that the pixel carries no constraint; the
// pointer refers into the vector and lasts only while that is not resized.
const texseam_relax_t *find_record(const std::vector<texseam_relax_t> &records, int pixel)
{
    auto it = std::lower_bound(records.begin(), records.end(), pixel,
                               [](const texseam_relax_t &r, int p) { return texseam_compare_int(r.pixel, p); });
    return it != records.end() && it->pixel == pixel ? &*it : nullptr;
}

// Adds the correction where the mask is set. Each pixel is written by one thread alone, so the
// rows can run in parallel without locking.
void texseam_apply_grid_rows(int width, int height, uint8_t *pixels, const float *correction, const uint8_t *mask)
{
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            uint8_t *p = pixels + i * 3;
            if (!mask[i] || dark(p)) continue;
            for (int c = 0; c < 3; ++c) p[c] = texseam_round_channel(p[c] + double(correction[i * 3 + c]));
        }
}

// One relaxation round; the largest change over the free records.
double texseam_relax_step(std::vector<texseam_relax_t> &records, int width, int height, bool parallel)
{
    // A signed count, as the parallel loop's index is signed too.
    const long n = static_cast<long>(records.size());
    double largest = 0;
#pragma omp parallel for schedule(static) reduction(max : largest) if (parallel)
    for (long k = 0; k < n; ++k) {
        texseam_relax_t &r = records[static_cast<size_t>(k)];
        if (r.fixed) continue;
        // The pixel index is split again so that the neighbours can be tested against the image
        // edges; without that, the left neighbour of column 0 would be the last pixel of the row
        // above.
        const int x = r.pixel % width, y = r.pixel / width;
        float sum[3] = {0, 0, 0};
        const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
        for (const auto &q : nb) {
            if (q[0] < 0 || q[1] < 0 || q[0] >= width || q[1] >= height) continue;
            const texseam_relax_t *o = find_record(records, q[1] * width + q[0]);
            // A neighbour with no record adds nothing, yet the sum is still divided by four, so it
            // counts as an offset of zero. With two neighbours at 4 and two absent the new value
            // is 2, which pulls the offsets towards zero at the rim of the blended area.
            if (!o) continue;
            for (int c = 0; c < 3; ++c) sum[c] += o->current[c];
        }
        for (int c = 0; c < 3; ++c) {
            r.next[c] = 0.25f * sum[c];
            // Measured against the value before the round, so this has to run before
            // texseam_relax_commit copies next over current.
            largest = std::max(largest, double(std::fabs(r.next[c] - r.current[c])));
        }
    }
    return largest;
}

// Kept apart from texseam_relax_step because every record must have read its neighbours' old
// values before any of them is replaced.
void texseam_relax_commit(std::vector<texseam_relax_t> &records, bool parallel)
{
    const long n = static_cast<long>(records.size());
#pragma omp parallel for schedule(static) if (parallel)
    for (long k = 0; k < n; ++k) {
        texseam_relax_t &r = records[static_cast<size_t>(k)];
        if (!r.fixed) std::copy(r.next, r.next + 3, r.current);
    }
}

// Writes the settled offsets into the image, the fixed records included: those near the seam bring
// their full offset, those at the outer rim bring zero.
void texseam_relax_apply(const std::vector<texseam_relax_t> &records, uint8_t *pixels, bool parallel)
{
    const long n = static_cast<long>(records.size());
#pragma omp parallel for schedule(static) if (parallel)
    for (long k = 0; k < n; ++k) {
        const texseam_relax_t &r = records[static_cast<size_t>(k)];
        uint8_t *p = pixels + static_cast<size_t>(r.pixel) * 3;
        if (dark(p)) continue;
        for (int c = 0; c < 3; ++c) p[c] = texseam_round_channel(p[c] + double(r.current[c]));
    }
}

// Whether c lies in the triangle (x0, y0, x1, y1, x2, y2), either winding.
bool in_triangle(const float *t, double cx, double cy)
{
    double e[3];
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        e[i] = (t[2 * j] - t[2 * i]) * (cy - t[2 * i + 1]) - (t[2 * j + 1] - t[2 * i + 1]) * (cx - t[2 * i]);
    }
    return (e[0] >= -0.001 && e[1] >= -0.001 && e[2] >= -0.001) || (e[0] <= 0.001 && e[1] <= 0.001 && e[2] <= 0.001);
}

// The decoded material, or why there is none to correct.
enum class Decoded { rgb8, other_format, failed };

Decoded decode(const vexa_mat_t &m, int kind, texseam_image_t &img)
{
    bool other = false;
    // The flag separates an image in another format, which the callers skip, from one that cannot
    // be decoded, which makes them give up the tile.
    if (texseam_decode_rgb8(m.image, m.image_size, kind, img, &other)) return Decoded::rgb8;
    return other ? Decoded::other_format : Decoded::failed;
}

// Grid correction, blending and encoding of one decoded image; the encoded
// bytes (malloc'd) or null.
uint8_t *correct_and_encode(vexa_t *ctx, int tile, int material, texseam_image_t &img, int kind, const double *x,
                            const std::vector<texseam_sample_t> &samples, int &length)
{
    length = 0;
    // The grid correction has to come first: the blending compares the pixels with sample colours
    // that already include it. If the blending runs out of memory the image is still encoded, with
    // the grid correction alone.
    if (!texseam_apply_grid(ctx, tile, material, img.width, img.height, img.rgb.data(), x)) return nullptr;
    texseam_blend_seams(ctx, tile, material, img.width, img.height, img.rgb.data(), x, samples);
    uint8_t *out = nullptr;
    length = vexa_save_tex(&out, kind, img.width, img.height, img.rgb.data());
    // The buffer is freed here even when the encoder reports failure, so the caller only ever has
    // to free a non-null result.
    if (length <= 0 || !out) {
        std::free(out);
        length = 0;
        return nullptr;
    }
    return out;
}

// Replaces each material's image in memory and exports the tile's texture once at the end. A
// failure at an earlier material returns before the export, so the stored object is not rewritten
// from a half-finished set.
int write_packed(vexa_t *ctx, int tile, const double *x, const std::vector<texseam_sample_t> &samples)
{
    tile_t &t = ctx->tile[tile];
    for (int k = 0; k < t.nmat; ++k) {
        if (cancelled(ctx)) return 0;
        vexa_mat_t &m = t.mat[k];
        texseam_image_t img;
        const Decoded d = decode(m, m.image_kind, img);
        if (d == Decoded::other_format) continue;  // neither sampled nor rewritten: its bytes stay
        if (d == Decoded::failed) return 0;
        int length = 0;
        uint8_t *bytes = correct_and_encode(ctx, tile, k, img, m.image_kind, x, samples, length);
        if (!bytes) return 0;
        // The encoder's buffer belongs to malloc and free, while m.image is released with
        // safe_free, so the bytes are copied over rather than the pointer handed on. The old image
        // is released only once its replacement exists.
        uint8_t *owned = static_cast<uint8_t *>(safe_malloc(static_cast<uint64_t>(length)));
        if (!owned) {
            std::free(bytes);
            return 0;
        }
        std::copy(bytes, bytes + length, owned);
        std::free(bytes);
        safe_free(m.image);
        m.image = owned;
        m.image_size = length;
    }
    return vexa_export_tex(ctx, tile) == 1 ? 1 : 0;
}

struct LegacyRow {
    int id = 0;
    std::vector<uint8_t> bytes;
};

// Reads all rows into memory before the transaction starts, so no read statement is still open on
// the table while it is updated. The commit is reached only after the last row has passed.
int write_legacy(vexa_t *ctx, sqlite3 *db, int tile, const double *x, const std::vector<texseam_sample_t> &samples)
{
    const tile_t &t = ctx->tile[tile];
    const std::string table = "\"" + densestore::legacy_name("mat_", t) + "\"";
    std::vector<LegacyRow> rows;
    {
        SqliteStmt count(db, "select count(*) from " + table + ";");
        if (!count.next()) {
            // No material table either: the tile holds no texture to correct.
            return count.failed() ? 0 : 1;
        }
        rows.reserve(static_cast<size_t>(std::max<int64_t>(0, count.column_int64(0))));
        SqliteStmt q(db, "select * from " + table + ";");
        while (q.next()) {
            LegacyRow r;
            // Columns 0 and 3 of the "select *" are read by position as the id and the image, so
            // this depends on the table's column order.
            r.id = q.column_int(0);
            const auto blob = q.column_blob(3);
            r.bytes.assign(blob.begin(), blob.end());
            rows.push_back(std::move(r));
        }
        // The loop also ends when a read fails; only a finished query may go on, or a cut-off list
        // of rows would be taken for the whole table.
        if (!q.done()) return 0;
    }
    // Immediate mode takes SQLite's write lock at the start, so a competing writer shows up here
    // and not after images have been encoded.
    SqliteTransaction tx(db, SqliteTransaction::Mode::immediate);
    if (!tx.ok()) return 0;
    // The table name comes from the tile's integer indices; the row id and the
    // image are bound.
    SqliteStmt update(db, "update " + table + " set length=?,data=? where id=?;");
    for (size_t k = 0; k < rows.size(); ++k) {
        if (cancelled(ctx)) return 0;
        const LegacyRow &r = rows[k];
        texseam_image_t img;
        bool other = false;
        if (!texseam_decode_rgb8(r.bytes.data(), static_cast<int>(r.bytes.size()), 0, img, &other)) {
            if (other) continue;  // not 8-bit RGB: the row stays as stored
            return 0;
        }
        int length = 0;
        // The material index is the row's position in the result, counted from 0, and not its id;
        // the id serves only to find the row again for the update.
        uint8_t *bytes = correct_and_encode(ctx, tile, static_cast<int>(k), img, 0, x, samples, length);
        if (!bytes) return 0;
        if (!update.ok()) {
            std::free(bytes);
            return 0;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must precede the binds of each row after the first.
        update.reset();
        const bool bound = update.bind_int(1, length) && update.bind_blob(2, bytes, length) && update.bind_int(3, r.id);
        // A failed bind is turned into an error code so that it takes the same path as a failed
        // step. The image is freed only after the step, which keeps the bound pointer valid while
        // the statement runs.
        const int rc = bound ? update.step() : SQLITE_MISUSE;
        std::free(bytes);
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "texseam: material update failed tile=%d material=%d rc=%d msg=%s\n", tile, r.id, rc,
                         sqlite3_errmsg(db));
            std::fflush(stderr);
            return 0;
        }
    }
    return tx.commit() ? 1 : 0;
}

}  // namespace

// Falls in a straight line: 1 at the seam, 0.5 at 10 pixels, 0.05 at 19, and 0 from 20 onwards.
double texseam_blend_gain(double distance)
{
    return std::max(0.0, 1.0 - distance / kBlendRadius);
}

uint8_t texseam_round_channel(double value)
{
    // Only NaN differs from itself. It has to be caught before the clamp, which would pass it
    // through to a cast with no defined result.
    if (!(value == value)) return 0;
    // Clamping comes before rounding, so the largest input is 255.5 and its floor still fits a
    // byte. Halves go up: 99.5 becomes 100, 300 becomes 255 and -3 becomes 0.
    return static_cast<uint8_t>(std::floor(std::clamp(value, 0.0, 255.0) + 0.5));
}

// Builds a correction per pixel and a mask of the pixels covered, widens both by the gutter rings,
// and only then changes the image. It returns 0, with the pixels untouched, when the two buffers
// cannot be allocated.
int texseam_apply_grid(vexa_t *ctx, int tile, int material, int width, int height, uint8_t *pixels, const double *x)
{
    const tile_t &t = ctx->tile[tile];
    const size_t npx = static_cast<size_t>(width) * height;
    std::vector<float> correction;
    std::vector<uint8_t> mask;
    try {
        correction.assign(npx * 3, 0.0f);
        mask.assign(npx, 0);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (int i = 0; t.textri && i < t.ntextri; ++i) {
        const vexa_textri_t &r = t.textri[i];
        // The triangles count materials from 1 while the parameter counts from 0. Vertex and
        // texture indices start at 1 as well, hence the "- 1" at each look-up.
        if (r.material != material + 1) continue;
        const int vid[3] = {r.va, r.vb, r.vc}, tid[3] = {r.ta, r.tb, r.tc};
        double c[3][3], px[3], py[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            if (vid[k] < 1 || vid[k] > t.nvertex || tid[k] < 1 || tid[k] > t.ntex) {
                ok = false;
                break;
            }
            const vertex_t &v = t.vertex[vid[k] - 1];
            const double pos[3] = {v.x, v.y, v.z};
            texseam_grid_correction(ctx, tile, pos, x, c[k]);
            // Scaled by the full size, so u = 0.5 in an image 512 wide gives 256.0, the border
            // between two pixels; pixel centres lie at column + 0.5.
            px[k] = t.tex[tid[k] - 1].u * width;
            py[k] = t.tex[tid[k] - 1].v * height;
        }
        if (!ok) continue;
        const double det = (px[0] - px[2]) * (py[1] - py[2]) + (px[2] - px[1]) * (py[0] - py[2]);
        // Twice the signed area of the triangle in pixels, used below as a divisor. The test is
        // written negated so that NaN coordinates are rejected together with collapsed triangles.
        if (!(std::fabs(det) >= 1e-12)) continue;
        const double minx = std::min({px[0], px[1], px[2]}), maxx = std::max({px[0], px[1], px[2]});
        const double miny = std::min({py[0], py[1], py[2]}), maxy = std::max({py[0], py[1], py[2]});
        // The box is cut to the image. A triangle wholly to the right of an image 512 wide, say
        // from 600 on, gives x0 = 600 and x1 = 511, so its loop never runs.
        const int x0 = static_cast<int>(std::max(0.0, std::floor(minx)));
        const int x1 = static_cast<int>(std::min(double(width - 1), std::ceil(maxx)));
        const int y0 = static_cast<int>(std::max(0.0, std::floor(miny)));
        const int y1 = static_cast<int>(std::min(double(height - 1), std::ceil(maxy)));
        for (int row = y0; row <= y1; ++row)
            for (int col = x0; col <= x1; ++col) {
                const double cx = col + 0.5, cy = row + 0.5;
                // The weights of the three corners at the pixel centre; dividing by the signed det
                // makes them positive inside for either winding. With corners (0, 0), (4, 0) and
                // (0, 4), det is 16 and the first pixel's centre (0.5, 0.5) gets 0.75, 0.125 and
                // 0.125.
                const double l0 = ((cx - px[2]) * (py[1] - py[2]) + (cy - py[2]) * (px[2] - px[1])) / det;
                const double l1 = ((cx - px[2]) * (py[2] - py[0]) + (cy - py[2]) * (px[0] - px[2])) / det;
                const double l2 = 1 - l0 - l1;
                // The small margin keeps a centre lying on an edge shared by two triangles from
                // being lost to rounding in both.
                if (l0 < -1e-5 || l1 < -1e-5 || l2 < -1e-5) continue;
                const size_t i2 = static_cast<size_t>(row) * width + col;
                for (int k = 0; k < 3; ++k)
                    correction[i2 * 3 + k] = static_cast<float>(l0 * c[0][k] + l1 * c[1][k] + l2 * c[2][k]);
                mask[i2] = 1;
            }
    }
    // The pixels just outside the triangles (the patches' gutters, the seam
    // itself) follow their patch: left uncorrected, they would pull the
    // seam's blending and any filtered look-up back to the old colour.
    for (int ring = 1; ring <= kGutterRings; ++ring) {
        // Newly filled pixels are marked in a copy, so they do not feed their neighbours in the
        // same pass; otherwise one ring would run on to the right and downwards across the image.
        std::vector<uint8_t> next = mask;
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) {
                const size_t i = static_cast<size_t>(row) * width + col;
                if (mask[i]) continue;
                double sum[3] = {0, 0, 0};
                int n = 0;
                const int nb[4][2] = {{col - 1, row}, {col + 1, row}, {col, row - 1}, {col, row + 1}};
                for (const auto &q : nb) {
                    if (q[0] < 0 || q[1] < 0 || q[0] >= width || q[1] >= height) continue;
                    const size_t j = static_cast<size_t>(q[1]) * width + q[0];
                    if (!mask[j]) continue;
                    for (int c = 0; c < 3; ++c) sum[c] += correction[j * 3 + c];
                    ++n;
                }
                if (n == 0) continue;
                // The plain mean of the covered neighbours: corrections of 4 and 8 give 6. Only
                // pixels outside the mask are written and only those inside it are read, so this
                // can be done in place.
                for (int c = 0; c < 3; ++c) correction[i * 3 + c] = static_cast<float>(sum[c] / n);
                next[i] = 1;
            }
        mask.swap(next);
    }
    texseam_apply_grid_rows(width, height, pixels, correction.data(), mask.data());
    return 1;
}

// Turns each seam sample on this material into constraints on nearby pixels, merges them to one
// record per pixel, relaxes the records and adds the result to the image. The pixels must already
// carry the grid correction for the same x.
void texseam_blend_seams(vexa_t *ctx, int tile, int material, int width, int height, uint8_t *pixels, const double *x,
                         const std::vector<texseam_sample_t> &samples)
{
    // Indexed by how many of dx and dy are zero: 0 for a corner, 1 for a side, 2 for the centre. A
    // full patch sums to 1.25; the mean divides by the weights really used, so pixels left out do
    // not darken it.
    static const double kWeight[3] = {0.0625, 0.125, 0.5};
    std::vector<texseam_pixel_t> constraints;
    try {
        constraints.reserve(16384);
        for (const texseam_sample_t &s : samples) {
            if (cancelled(ctx)) return;
            if (s.broad_flag) continue;
            bool side_a;
            if (s.tile_a == tile && s.material_a == material)
                side_a = true;
            else if (s.tile_b == tile && s.material_b == material)
                side_a = false;
            else
                continue;
            if (s.node_a < 0 || s.node_b < 0) continue;
            double ca[3], cb[3], A[3], B[3], h[3];
            texseam_grid_correction(ctx, s.tile_a, s.pos_a, x, ca);
            texseam_grid_correction(ctx, s.tile_b, s.pos_b, x, cb);
            for (int c = 0; c < 3; ++c) {
                A[c] = s.color_a[c] + ca[c];
                B[c] = s.color_b[c] + cb[c];
                // Half of the step that remains after the grid correction, signed for the side
                // being written. With A = 100 and B = 110, side a gets +5 and side b gets -5, so
                // both meet at 105.
                h[c] = side_a ? (B[c] - A[c]) / 2 : (A[c] - B[c]) / 2;
            }
            const float *p = side_a ? s.pixel_a : s.pixel_b;
            const float *tri = side_a ? s.tri_a : s.tri_b;
            if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;

            // Seed: the seam itself pulled to the mean of the two sides.
            const double fx = std::floor(p[0]), fy = std::floor(p[1]);
            // The range is tested before the casts to int. A centre one pixel outside the image is
            // still allowed, since its 3 by 3 patch can reach the border pixels.
            if (fx > -2 && fy > -2 && fx < width + 1 && fy < height + 1) {
                const int sx = static_cast<int>(fx), sy = static_cast<int>(fy);
                double m[3] = {0, 0, 0}, wsum = 0;
                int used[9], nused = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int qx = sx + dx, qy = sy + dy;
                        if (qx < 0 || qy < 0 || qx >= width || qy >= height) continue;
                        const uint8_t *q = pixels + (static_cast<size_t>(qy) * width + qx) * 3;
                        if (dark(q)) continue;
                        const double w = kWeight[(dx == 0) + (dy == 0)];
                        for (int c = 0; c < 3; ++c) m[c] += w * q[c];
                        wsum += w;
                        used[nused++] = qy * width + qx;
                    }
                if (wsum > 0)
                    for (int k = 0; k < nused; ++k) {
                        texseam_pixel_t r{used[k], 0.0f, {}};
                        // One offset for the whole patch, which shifts its mean and keeps its
                        // detail: sides of 100 and 110 over a patch mean of 98 give +7. Distance 0
                        // makes it win over spread constraints that are farther away.
                        for (int c = 0; c < 3; ++c) r.offset[c] = static_cast<float>((A[c] + B[c]) / 2 - m[c] / wsum);
                        constraints.push_back(r);
                    }
            }

            // Spread: the half step over the triangle's pixels within 20 of p.
            const int c0 = static_cast<int>(std::max(0.0, std::floor(p[0] - kBlendRadius)));
            const int c1 = static_cast<int>(std::min(double(width - 1), std::ceil(p[0] + kBlendRadius)));
            const int r0 = static_cast<int>(std::max(0.0, std::floor(p[1] - kBlendRadius)));
            const int r1 = static_cast<int>(std::min(double(height - 1), std::ceil(p[1] + kBlendRadius)));
            for (int row = r0; row <= r1; ++row)
                for (int col = c0; col <= c1; ++col) {
                    const double cx = col + 0.5, cy = row + 0.5;
                    const double d = std::hypot(cx - p[0], cy - p[1]);
                    // The triangle test confines the spread to this side's own triangle; pixels
                    // near p in the image but outside it are left alone.
                    if (d > kBlendRadius || !in_triangle(tri, cx, cy)) continue;
                    texseam_pixel_t r{row * width + col, static_cast<float>(d), {}};
                    for (int c = 0; c < 3; ++c) r.offset[c] = static_cast<float>(h[c]);
                    constraints.push_back(r);
                }
        }
    } catch (const std::bad_alloc &) {
        return;  // the blending of this image is dropped
    }
    if (constraints.empty()) return;

    std::vector<texseam_relax_t> records;
    try {
        // Brings the constraints of a pixel together and gives the records the order find_record
        // needs. Being stable, it keeps the samples' order within a pixel, so the sums come out
        // the same for the same input.
        std::stable_sort(
            constraints.begin(), constraints.end(),
            [](const texseam_pixel_t &a, const texseam_pixel_t &b) { return texseam_compare_int(a.pixel, b.pixel); });
        for (size_t i = 0; i < constraints.size();) {
            size_t j = i;
            float d = constraints[i].distance;
            while (j < constraints.size() && constraints[j].pixel == constraints[i].pixel) {
                d = std::min(d, constraints[j].distance);
                ++j;
            }
            double sum[3] = {0, 0, 0};
            int n = 0;
            for (size_t k = i; k < j; ++k)
                if (std::fabs(constraints[k].distance - d) <= 1e-6) {
                    for (int c = 0; c < 3; ++c) sum[c] += constraints[k].offset[c];
                    ++n;
                }
            const double g = texseam_blend_gain(d);
            texseam_relax_t r{};
            r.pixel = constraints[i].pixel;
            r.distance = d;
            // The two fixed bands are the boundary values of the relaxation: the wanted offset at
            // the seam and zero at the far end. The records between them start from the faded
            // offset and are smoothed.
            r.fixed = d <= 1 || d >= 19;
            for (int c = 0; c < 3; ++c) {
                r.current[c] = r.next[c] = d >= 19 ? 0.0f : static_cast<float>(sum[c] / n * g);
            }
            records.push_back(r);
            i = j;
        }
    } catch (const std::bad_alloc &) {
        return;
    }
    constraints = {};

    const bool parallel = records.size() > 1023;
    // Stops after 100 rounds, or sooner once no free offset moves by 0.01 of a colour level. The
    // image is not touched until the loop is over, so cancelling here leaves it as the grid
    // correction made it.
    for (int round = 0; round < 100; ++round) {
        if (cancelled(ctx)) return;
        const double change = texseam_relax_step(records, width, height, parallel);
        texseam_relax_commit(records, parallel);
        if (change < 0.01) break;
    }
    texseam_relax_apply(records, pixels, parallel);
}

// Returns 1 on success and 0 otherwise. The tile's storage decides the path: a packed texture
// object goes through the store, anything else is treated as a material table.
int texseam_write_tile(vexa_t *ctx, int tile, const double *x, const std::vector<texseam_sample_t> &samples)
{
    if (!ctx || !ctx->tile || tile < 0 || tile >= ctx->ntile) return 0;
    bool packed = false;
    {
        densestore::TileConnection c;
        if (!densestore::connect_tile(ctx, VEXA_DAT_TEX, tile, true, c)) return 0;
        const tile_t &t = ctx->tile[tile];
        int format = 0;
        int64_t generation = 0, items = 0;
        packed = vexa_packed_object_info(c.db, "texture", t.ix, t.iy, t.iz, 0, &format, &generation, &items) == 1;
        // The table path uses this connection and therefore runs inside the block; the packed path
        // starts only after the connection's scope has ended.
        if (!packed) return write_legacy(ctx, c.db, tile, x, samples);
    }
    // The packed object is stored again whole, through the store.
    return write_packed(ctx, tile, x, samples);
}

}  // namespace varelto::mvs
