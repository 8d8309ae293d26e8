// Float image pyramids and border extension. The pyramid steps work row by
// row through small rings of row buffers (five rows for reduce, three for
// expand) on each thread, so their extra memory is a few rows, never a
// second image. Large images are stepped in blocks of rows on all threads.
#include "pyramid.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "img_internal.h"

namespace varelto::img {

int32_t border_index(int32_t p, int32_t len, int32_t rule)
{
    if (len <= 1) return 0;
    int64_t q = p;
    const int64_t n = len;
    while (q < 0 || q >= n) {
        if (q < 0)
            q = rule == kBorderReflect ? -q - 1 : -q;
        else
            q = rule == kBorderReflect ? 2 * n - q - 1 : 2 * n - q - 2;
    }
    return static_cast<int32_t>(q);
}

namespace {

// Runs body(first, end) over contiguous blocks of the rows 0 .. rows - 1, one
// block per thread when the image holds `samples` or more, so that each
// thread keeps a ring of rows of its own. The rows come out the same
// whatever the blocks.
template <class Body>
void row_blocks(int32_t rows, int64_t samples, Body body)
{
#pragma omp parallel if (samples >= kParallelSamples && rows > 1)
    {
        const int64_t n = omp_get_num_threads(), t = omp_get_thread_num();
        const int32_t first = static_cast<int32_t>(rows * t / n), end = static_cast<int32_t>(rows * (t + 1) / n);
        if (first < end) body(first, end);
    }
}

bool valid_image(const Matf &m)
{
    return typed_consistent(&m) && m.channels >= 1;
}

// Fills the margins of dst around the block of sw x sh pixels already at
// (left, top); `column` maps a target column to the block column to copy (or
// -1 for the constant), `row` the same for target rows.
template <class ColumnSource, class RowSource>
void fill_border(Matf &dst, int32_t top, int32_t left, int32_t sw, int32_t sh, ColumnSource column, RowSource row,
                 const float *constant)
{
    const size_t cn = static_cast<size_t>(dst.channels);
    const size_t dst_stride = static_cast<size_t>(dst.width) * cn;
    const size_t pixel_bytes = cn * sizeof(float);
    if (left > 0 || left + sw < dst.width) {
        std::vector<int32_t> ctab(static_cast<size_t>(dst.width));
        for (int32_t x = 0; x < dst.width; ++x) ctab[static_cast<size_t>(x)] = column(x - left);
        for (int32_t y = 0; y < sh; ++y) {
            float *d = dst.data + static_cast<size_t>(top + y) * dst_stride;
            const float *s = d + static_cast<size_t>(left) * cn;
            for (int32_t x = 0; x < dst.width; ++x) {
                if (x == left) x += sw;
                if (x >= dst.width) break;
                float *o = d + static_cast<size_t>(x) * cn;
                int32_t sx = ctab[static_cast<size_t>(x)];
                if (sx < 0)
                    for (size_t k = 0; k < cn; ++k) o[k] = constant[k];
                else
                    std::memcpy(o, s + static_cast<size_t>(sx) * cn, pixel_bytes);
            }
        }
    }
    // Margin rows: a copy of the target row of the mapped block row, or the
    // constant in every pixel.
    for (int32_t y = 0; y < dst.height; ++y) {
        if (y == top) y += sh;
        if (y >= dst.height) break;
        float *d = dst.data + static_cast<size_t>(y) * dst_stride;
        int32_t sy = row(y - top);
        if (sy < 0) {
            for (size_t e = 0; e < dst_stride; ++e) d[e] = constant[e % cn];
        } else {
            std::memcpy(d, dst.data + static_cast<size_t>(top + sy) * dst_stride, dst_stride * sizeof(float));
        }
    }
}

bool block_fits(const Matf &dst, int32_t top, int32_t left, int32_t width, int32_t height)
{
    return valid_image(dst) && top >= 0 && left >= 0 && width >= 0 && height >= 0 &&
           int64_t{left} + width <= dst.width && int64_t{top} + height <= dst.height;
}

void copy_into(const Matf &src, Matf &dst, int32_t top, int32_t left)
{
    const size_t cn = static_cast<size_t>(src.channels);
    const size_t src_stride = static_cast<size_t>(src.width) * cn;
    for (int32_t y = 0; y < src.height; ++y)
        std::memcpy(dst.data + (static_cast<size_t>(top + y) * static_cast<size_t>(dst.width) + left) * cn,
                    src.data + static_cast<size_t>(y) * src_stride, src_stride * sizeof(float));
}

}  // namespace

bool extend_border(Matf &dst, int32_t top, int32_t left, int32_t width, int32_t height, int32_t rule)
{
    if (!block_fits(dst, top, left, width, height)) return false;
    if (width == 0 || height == 0) return dst.width == 0 || dst.height == 0;
    fill_border(
        dst, top, left, width, height, [&](int32_t p) { return border_index(p, width, rule); },
        [&](int32_t p) { return border_index(p, height, rule); }, nullptr);
    return true;
}

bool extend_constant_border(Matf &dst, int32_t top, int32_t left, int32_t width, int32_t height,
                            const float *values)
{
    if (!values || !block_fits(dst, top, left, width, height)) return false;
    auto inside_or_constant = [](int32_t len) {
        return [len](int32_t p) { return p >= 0 && p < len ? p : -1; };
    };
    fill_border(dst, top, left, width, height, inside_or_constant(width), inside_or_constant(height), values);
    return true;
}

bool make_border(const Matf &src, Matf &dst, int32_t top, int32_t left, int32_t rule)
{
    if (!valid_image(src) || src.channels != dst.channels || !block_fits(dst, top, left, src.width, src.height))
        return false;
    copy_into(src, dst, top, left);
    return extend_border(dst, top, left, src.width, src.height, rule);
}

bool make_constant_border(const Matf &src, Matf &dst, int32_t top, int32_t left, const float *values)
{
    if (!valid_image(src) || src.channels != dst.channels || !block_fits(dst, top, left, src.width, src.height))
        return false;
    copy_into(src, dst, top, left);
    return extend_constant_border(dst, top, left, src.width, src.height, values);
}

namespace {

// Horizontal 1-4-6-4-1 pass of one source row into dw output pixels; `ctab`
// maps source positions -2 .. 2 * dw (offset by 2) to element offsets.
template <int CN>
void reduce_row(const float *s, float *out, int32_t w, int32_t dw, int32_t cn_runtime, const int32_t *ctab)
{
    const int32_t cn = CN ? CN : cn_runtime;
    // Interior: all five taps inside the row.
    const int32_t lo = 1;
    const int32_t hi = (w - 3) >= 0 ? (w - 3) / 2 : -1;
    auto border_pixel = [&](int32_t x) {
        const int32_t *t = ctab + 2 * x;  // t[0] is position 2x - 2
        for (int32_t k = 0; k < cn; ++k)
            out[x * cn + k] = s[t[2] + k] * 6.f + (s[t[1] + k] + s[t[3] + k]) * 4.f + s[t[0] + k] + s[t[4] + k];
    };
    int32_t x = 0;
    for (; x < dw && x < lo; ++x) border_pixel(x);
    for (; x < dw && x <= hi; ++x) {
        const float *p = s + 2 * x * cn;
        float *o = out + x * cn;
        for (int32_t k = 0; k < cn; ++k)
            o[k] = p[k] * 6.f + (p[k - cn] + p[k + cn]) * 4.f + p[k - 2 * cn] + p[k + 2 * cn];
    }
    for (; x < dw; ++x) border_pixel(x);
}

template <int CN>
void reduce_image(const Matf &src, Matf &dst, int32_t rule)
{
    const int32_t cn = src.channels;
    const int32_t w = src.width, h = src.height, dw = dst.width, dh = dst.height;
    const size_t row_len = static_cast<size_t>(dw) * static_cast<size_t>(cn);
    std::vector<int32_t> ctab(static_cast<size_t>(2 * dw + 3));
    for (int32_t p = -2; p <= 2 * dw; ++p) ctab[static_cast<size_t>(p + 2)] = border_index(p, w, rule) * cn;
    const size_t src_stride = static_cast<size_t>(w) * static_cast<size_t>(cn);
    const float scale = 0.00390625f;
    row_blocks(dh, int64_t(w) * h * cn, [&](int32_t first, int32_t end) {
        std::vector<float> ring(row_len * 5);
        int32_t tags[5] = {-1, -1, -1, -1, -1};
        auto row = [&](int32_t p) -> const float * {
            int32_t sy = border_index(p, h, rule);
            int32_t slot = sy % 5;
            float *r = ring.data() + static_cast<size_t>(slot) * row_len;
            if (tags[slot] != sy) {
                reduce_row<CN>(src.data + static_cast<size_t>(sy) * src_stride, r, w, dw, cn, ctab.data());
                tags[slot] = sy;
            }
            return r;
        };
        for (int32_t y = first; y < end; ++y) {
            const float *r0 = row(2 * y - 2);
            const float *r1 = row(2 * y - 1);
            const float *r2 = row(2 * y);
            const float *r3 = row(2 * y + 1);
            const float *r4 = row(2 * y + 2);
            float *d = dst.data + static_cast<size_t>(y) * row_len;
            for (size_t i = 0; i < row_len; ++i) d[i] = (r2[i] * 6.f + (r1[i] + r3[i]) * 4.f + r0[i] + r4[i]) * scale;
        }
    });
}

// Horizontal pass of expand: 2w samples per channel from w.
template <int CN>
void expand_row(const float *s, float *out, int32_t w, int32_t cn_runtime)
{
    const int32_t cn = CN ? CN : cn_runtime;
    const int32_t first_prev = w > 1 ? 1 : 0;
    for (int32_t k = 0; k < w; ++k) {
        const float *a = s + (k > 0 ? k - 1 : first_prev) * cn;
        const float *b = s + k * cn;
        const float *c = s + (k + 1 < w ? k + 1 : w - 1) * cn;
        float *e = out + 2 * k * cn;
        float *o = e + cn;
        for (int32_t i = 0; i < cn; ++i) {
            e[i] = a[i] + b[i] * 6.f + c[i];
            o[i] = (b[i] + c[i]) * 4.f;
        }
    }
}

// With base: dst = base + sign x expanded value (the expanded value rounded
// to float first, exactly as a separate expand would store it).
template <int CN>
void expand_image(const Matf &src, Matf &dst, const float *base, float sign)
{
    const int32_t cn = src.channels;
    const int32_t w = src.width, h = src.height, dh = dst.height;
    const size_t full_len = static_cast<size_t>(2 * w) * static_cast<size_t>(cn);
    const size_t dst_len = static_cast<size_t>(dst.width) * static_cast<size_t>(cn);
    const size_t src_stride = static_cast<size_t>(w) * static_cast<size_t>(cn);
    const float scale = 0.015625f;
    // In place (base is dst) each sample reads its own base sample only, and
    // the blocks write rows of their own.
    row_blocks(h, int64_t(dst.width) * dh * cn, [&](int32_t first, int32_t end) {
        std::vector<float> ring(full_len * 3);
        int32_t tags[3] = {-1, -1, -1};
        auto row = [&](int32_t k) -> const float * {
            int32_t sy = k < 0 ? (h > 1 ? 1 : 0) : (k >= h ? h - 1 : k);
            int32_t slot = sy % 3;
            float *r = ring.data() + static_cast<size_t>(slot) * full_len;
            if (tags[slot] != sy) {
                expand_row<CN>(src.data + static_cast<size_t>(sy) * src_stride, r, w, cn);
                tags[slot] = sy;
            }
            return r;
        };
        for (int32_t k = first; k < end; ++k) {
            const float *r0 = row(k - 1);
            const float *r1 = row(k);
            const float *r2 = row(k + 1);
            const size_t even_offset = static_cast<size_t>(2 * k) * dst_len;
            float *even = dst.data + even_offset;
            if (base) {
                const float *b = base + even_offset;
                for (size_t i = 0; i < dst_len; ++i) {
                    const float v = (r0[i] + r1[i] * 6.f + r2[i]) * scale;
                    even[i] = b[i] + sign * v;
                }
            } else {
                for (size_t i = 0; i < dst_len; ++i) even[i] = (r0[i] + r1[i] * 6.f + r2[i]) * scale;
            }
            if (2 * k + 1 < dh) {
                float *odd = even + dst_len;
                if (base) {
                    const float *b = base + even_offset + dst_len;
                    for (size_t i = 0; i < dst_len; ++i) {
                        const float v = (r1[i] + r2[i]) * 4.f * scale;
                        odd[i] = b[i] + sign * v;
                    }
                } else {
                    for (size_t i = 0; i < dst_len; ++i) odd[i] = (r1[i] + r2[i]) * 4.f * scale;
                }
            }
        }
    });
}

bool expand_sizes_ok(const Matf &src, const Matf &dst)
{
    if (!valid_image(src) || !valid_image(dst) || src.channels != dst.channels) return false;
    if (src.width < 1 || src.height < 1) return false;
    return (dst.width == 2 * src.width || dst.width == 2 * src.width - 1) &&
           (dst.height == 2 * src.height || dst.height == 2 * src.height - 1);
}

void expand_dispatch(const Matf &src, Matf &dst, const float *base, float sign)
{
    switch (src.channels) {
    case 1: expand_image<1>(src, dst, base, sign); break;
    case 3: expand_image<3>(src, dst, base, sign); break;
    default: expand_image<0>(src, dst, base, sign); break;
    }
}

}  // namespace

bool pyramid_reduce(const Matf &src, Matf &dst, int32_t rule)
{
    if (!valid_image(src) || !valid_image(dst) || src.channels != dst.channels) return false;
    if (src.width < 1 || src.height < 1) return false;
    if (dst.width != (src.width + 1) / 2 || dst.height != (src.height + 1) / 2) return false;
    switch (src.channels) {
    case 1: reduce_image<1>(src, dst, rule); break;
    case 3: reduce_image<3>(src, dst, rule); break;
    default: reduce_image<0>(src, dst, rule); break;
    }
    return true;
}

bool pyramid_expand(const Matf &src, Matf &dst)
{
    if (!expand_sizes_ok(src, dst)) return false;
    expand_dispatch(src, dst, nullptr, 1.f);
    return true;
}

bool pyramid_expand_add(const Matf &src, Matf &dst, const Matf &base, float sign)
{
    if (!expand_sizes_ok(src, dst) || !valid_image(base) || base.width != dst.width || base.height != dst.height ||
        base.channels != dst.channels)
        return false;
    expand_dispatch(src, dst, base.data, sign);
    return true;
}

namespace {

bool reduced(const Matf &src, Matf &dst)
{
    return typed_alloc(&dst, (src.width + 1) / 2, (src.height + 1) / 2, src.channels) &&
           pyramid_reduce(src, dst, kBorderMirror);
}

}  // namespace

bool laplacian_pyramid_in_place(Matf &img, int32_t levels, Matf *out)
{
    if (!out || levels < 0 || !valid_image(img) || img.width < 1 || img.height < 1) return false;
    // Each Gaussian level becomes its band-pass level in place once the next
    // coarser level exists, so only two Gaussian levels are held at a time.
    Matf cur = img, down{};
    img = Matf{};
    for (int32_t i = 0; i < levels; ++i) {
        if (!reduced(cur, down) || !pyramid_expand_add(down, cur, cur, -1.f)) {
            typed_release(&cur);
            typed_release(&down);
            return false;
        }
        typed_release(&out[i]);
        out[i] = cur;
        cur = down;
        down = Matf{};
    }
    typed_release(&out[levels]);
    out[levels] = cur;
    return true;
}

bool laplacian_pyramid(const Matf &img, int32_t levels, Matf *out)
{
    if (!out || levels < 0 || !valid_image(img) || img.width < 1 || img.height < 1) return false;
    Matf copy{};
    if (!typed_alloc(&copy, img.width, img.height, img.channels)) return false;
    if (size_t n = element_count(img)) std::memcpy(copy.data, img.data, n * sizeof(float));
    return laplacian_pyramid_in_place(copy, levels, out);
}

namespace {

// floor() of a float, written so that the loops below vectorise (the
// library is built without trapping-math assumptions): adding and taking
// away 2^23 leaves the nearest whole number of a smaller magnitude; floats
// of magnitude 2^23 and more are whole numbers already. The result equals
// the double-precision floor of the value.
inline float floor_of(float x)
{
    const float big = 8388608.f;
    const float a = std::fabs(x);
    float r = std::copysign((a + big) - big, x);
    r -= r > x ? 1.f : 0.f;
    return a < big ? r : x;
}

}  // namespace

bool normalize_by_weight(const Matf &weights, Matf &img)
{
    if (!valid_image(weights) || !valid_image(img) || weights.channels != 1 || weights.width != img.width ||
        weights.height != img.height)
        return false;
    const size_t cn = static_cast<size_t>(img.channels);
    const size_t w = static_cast<size_t>(img.width);
    const size_t row_len = w * cn;
    row_blocks(img.height, int64_t(row_len) * img.height, [&](int32_t first, int32_t end) {
        std::vector<float> divisor(row_len);
        for (int32_t y = first; y < end; ++y) {
            const float *wr = weights.data + static_cast<size_t>(y) * w;
            for (size_t x = 0; x < w; ++x)
                for (size_t k = 0; k < cn; ++k) divisor[x * cn + k] = wr[x] + 0.00001f;
            float *v = img.data + static_cast<size_t>(y) * row_len;
            for (size_t e = 0; e < row_len; ++e) v[e] = floor_of(v[e] / divisor[e] + 0.5f);
        }
    });
    return true;
}

}  // namespace varelto::img
