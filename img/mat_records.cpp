// Image records: creation, re-dimensioning and release of Mat and the typed
// matrices, display conversion, and the region helpers of the blenders.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "img.h"
#include "img_internal.h"

using namespace varelto::img;

extern "C" {

// Puts the record into the empty state the other functions build on. MatReset and MatDestroy both
// hand the old pointer to free, so a record with indeterminate fields has to pass through here
// first.
IMG_API void MatInit(Mat *m)
{
    if (!m) return;
    m->width = m->height = m->channels = m->depth = 0;
    m->size = m->capacity = 0;
    m->data = nullptr;
}

// Gives the record new dimensions and all-zero contents, reusing its buffer when that is large
// enough. Every refusal returns before a field is written, so a failed call leaves the old image
// usable.
IMG_API int MatReset(Mat *m, int32_t width, int32_t height, int32_t channels, int32_t depth)
{
    if (!m) return 0;
    // The product is the byte count; a negative result stands for dimensions that are refused,
    // such as 65536 x 32768 x 1 x 1, which is 2^31 bytes.
    int64_t size = checked_product(width, height, channels, depth);
    if (size < 0 || m->capacity < 0) return 0;
    // The second test matters after MatDestroy, which clears the pointer but not the capacity.
    // Without it a reset to a smaller size would trust the stale capacity and write through null.
    // An empty size on a new record allocates nothing.
    if (m->capacity < size || (size > 0 && !m->data)) {
        // The old contents are not needed: a fresh block avoids copying them.
        void *p = large_alloc(static_cast<size_t>(size));
        if (!p) return 0;
        // Freed only once the new block exists, so that running out of memory does not lose the
        // old image.
        std::free(m->data);
        m->data = static_cast<uint8_t *>(p);
        m->capacity = static_cast<int32_t>(size);
    }
    m->width = width;
    m->height = height;
    m->channels = channels;
    m->depth = depth;
    m->size = static_cast<int32_t>(size);
    // Bytes between size and capacity are not cleared and may hold older samples.
    if (size > 0) std::memset(m->data, 0, static_cast<size_t>(size));
    return 1;
}

IMG_API void MatDestroy(Mat *m)
{
    if (!m) return;
    std::free(m->data);
    // The fields keep their values; only the pointer would dangle, so it is
    // cleared to make a second MatDestroy harmless.
    m->data = nullptr;
}

// This and the four typed resets below differ only in the record type, from which typed_reset
// takes the element type; its outcome becomes the 1 or 0 of the C interface.
IMG_API int MatbReset(Matb *m, int32_t width, int32_t height, int32_t channels)
{
    return typed_reset(m, width, height, channels) ? 1 : 0;
}

IMG_API int MatsReset(Mats *m, int32_t width, int32_t height, int32_t channels)
{
    return typed_reset(m, width, height, channels) ? 1 : 0;
}

IMG_API int MatfReset(Matf *m, int32_t width, int32_t height, int32_t channels)
{
    return typed_reset(m, width, height, channels) ? 1 : 0;
}

IMG_API int MatiReset(Mati *m, int32_t width, int32_t height, int32_t channels)
{
    return typed_reset(m, width, height, channels) ? 1 : 0;
}

IMG_API int MatdReset(Matd *m, int32_t width, int32_t height, int32_t channels)
{
    return typed_reset(m, width, height, channels) ? 1 : 0;
}

// Writes three bytes per pixel without row padding: grey is repeated three times, colour keeps its
// channel order, and 16-bit samples are reduced to their high byte.
IMG_API int MatToImage(const Mat *m, uint8_t *rgb)
{
    if (!m || (m->channels != 1 && m->channels != 3) || (m->depth != 1 && m->depth != 2)) return 0;
    if (!mat_consistent(m)) return 0;
    const size_t n = static_cast<size_t>(m->width) * static_cast<size_t>(m->height);
    // A null target is accepted only when there are no pixels to write.
    if (n > 0 && !rgb) return 0;
    const uint8_t *s = m->data;
    if (m->depth == 1) {
        if (m->channels == 3) {
            if (n) std::memcpy(rgb, s, n * 3);
        } else {
            for (size_t i = 0; i < n; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = s[i];
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) {
                // Index of the sample to read: a grey pixel yields sample i for all three k, while
                // colour pixel 2 with k = 1 reads sample 7.
                size_t e = m->channels == 3 ? 3 * i + static_cast<size_t>(k) : i;
                uint16_t v;
                // The buffer is a byte array, so copying avoids any alignment or aliasing
                // assumption; samples are in the machine's byte order.
                std::memcpy(&v, s + 2 * e, 2);
                // Drops the low byte without rounding: 0x80ff becomes 0x80.
                rgb[3 * i + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> 8);
            }
        }
    }
    return 1;
}

// Intersects two rectangles whose right and bottom edges are exclusive. Without an overlap out is
// not touched; a null out merely asks whether there is one.
IMG_API int overlapRoi(ImgPoint tl1, ImgPoint tl2, ImgSize size1, ImgSize size2, Roi *out)
{
    // 64-bit sums: corners far out must not wrap around.
    int64_t x0 = std::max<int64_t>(tl1.x, tl2.x);
    int64_t y0 = std::max<int64_t>(tl1.y, tl2.y);
    int64_t x1 = std::min<int64_t>(int64_t{tl1.x} + size1.width, int64_t{tl2.x} + size2.width);
    int64_t y1 = std::min<int64_t>(int64_t{tl1.y} + size1.height, int64_t{tl2.y} + size2.height);
    if (x0 >= x1 || y0 >= y1) return 0;
    if (x1 - x0 > kMaxBytes || y1 - y0 > kMaxBytes) return 0;
    if (out) {
        out->x = static_cast<int32_t>(x0);
        out->y = static_cast<int32_t>(y0);
        out->width = static_cast<int32_t>(x1 - x0);
        out->height = static_cast<int32_t>(y1 - y0);
    }
    return 1;
}

namespace {

// Copies the part of an element grid (row stride width x pixel_bytes) that
// lies inside it into a zeroed target of the rectangle's size.
void copy_rect(const uint8_t *src, int32_t sw, int32_t sh, size_t pixel_bytes, const Roi &roi, uint8_t *dst)
{
    // Target columns cx0 up to but excluding cx1 have a source column. With roi.x = -2, roi.width
    // = 4 and sw = 3 they are 2 and 3, fed from source columns 0 and 1.
    int64_t cx0 = std::max<int64_t>(0, -int64_t{roi.x});
    int64_t cx1 = std::min<int64_t>(roi.width, int64_t{sw} - roi.x);
    if (cx0 >= cx1) return;
    for (int32_t r = 0; r < roi.height; ++r) {
        int64_t sy = int64_t{roi.y} + r;
        // Skipped rows keep the zeros already in the target.
        if (sy < 0 || sy >= sh) continue;
        const uint8_t *srow = src + (static_cast<size_t>(sy) * static_cast<size_t>(sw) +
                                     static_cast<size_t>(roi.x + cx0)) * pixel_bytes;
        uint8_t *drow = dst + (static_cast<size_t>(r) * static_cast<size_t>(roi.width) +
                               static_cast<size_t>(cx0)) * pixel_bytes;
        std::memcpy(drow, srow, static_cast<size_t>(cx1 - cx0) * pixel_bytes);
    }
}

}  // namespace

// Crops src to roi, which may reach beyond the image or miss it entirely; the uncovered part
// becomes zero. The two records must be distinct, since dst is reset before src is read.
IMG_API int get_sub_image(const Mat *src, const Roi *roi, Mat *dst)
{
    if (!src || !roi || !dst || !mat_consistent(src) || roi->width < 0 || roi->height < 0) return 0;
    if (!MatReset(dst, roi->width, roi->height, src->channels, src->depth)) return 0;
    // Samples of other sizes are not copied: the target stays zero.
    if (src->depth != 1 && src->depth != 2) return 1;
    if (dst->size == 0 || src->size == 0) return 1;
    copy_rect(src->data, src->width, src->height,
              static_cast<size_t>(src->channels) * static_cast<size_t>(src->depth), *roi, dst->data);
    return 1;
}

IMG_API int get_sub_mask(const Matb *src, const Roi *roi, Matb *dst)
{
    if (!src || !roi || !dst || !typed_consistent(src) || roi->width < 0 || roi->height < 0) return 0;
    const bool empty = src->width == 0 || src->height == 0;
    // An empty mask may have any channel count, as a freshly initialised record has zero; the
    // result is then a zero mask of the requested size.
    if (src->channels != 1 && !empty) return 0;
    if (!MatbReset(dst, roi->width, roi->height, 1)) return 0;
    if (roi->width == 0 || roi->height == 0 || src->width == 0 || src->height == 0) return 1;
    copy_rect(src->data, src->width, src->height, 1, *roi, dst->data);
    return 1;
}

// Marks with 255 the pixels that are nonzero in both masks and returns their number. Zero is a
// valid count, so refusal is reported as -1.
IMG_API int get_mask_intersect(const Matb *a, const Matb *b, Matb *out)
{
    if (!a || !b || !out || !typed_consistent(a) || !typed_consistent(b)) return -1;
    if (a->channels != 1 || b->channels != 1 || a->width != b->width || a->height != b->height) return -1;
    if (!MatbReset(out, a->width, a->height, 1)) return -1;
    const size_t n = static_cast<size_t>(a->width) * static_cast<size_t>(a->height);
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        bool both = a->data[i] != 0 && b->data[i] != 0;
        out->data[i] = both ? 255 : 0;
        count += both;
    }
    return count;
}

}  // extern "C"
