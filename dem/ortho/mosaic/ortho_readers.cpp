/*
 * Opens the database connections for passes over single orthos, and reads, sizes, places and
 * converts those orthos. A reader object opens up to one connection per thread, and
 * read_single_ortho picks from that array by the number of the calling thread. Buffers are sized
 * from the ortho's record first with alloc_image or alloc_mask, which leave them uninitialised,
 * then filled by the read, and convert_samples brings the pixels to the orthophoto's format.
 */
#include "ortho/mosaic/ortho_readers.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ortho/dom_store/stored_blobs.h"

namespace varelto::dem {

SingleOrthoReaders::SingleOrthoReaders(vexa_t *ctx, bool open) : ctx_(ctx)
{
    // For edition 2, a null context or a pass without reads the list stays empty, so connections()
    // returns null and each read passes a null connection on.
    if (!ctx || ctx->edition == 2 || !open) return;
    const int n = std::max(1, omp_get_max_threads());
    for (int k = 0; k < n; ++k) {
        sqlite3 *db = nullptr;
        if (!vexa_begin_import_single_dom_db(ctx, &db) || !db) break;
        dbs_.push_back(db);
    }
}

SingleOrthoReaders::~SingleOrthoReaders()
{
    // The connections are closed through the stored context, which therefore has to outlive this
    // object.
    for (sqlite3 *db : dbs_) vexa_end_import_single_dom_db(ctx_, db);
}

int read_single_ortho(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask, sqlite3 **connections)
{
    sqlite3 *db = connections ? connections[std::max(0, omp_get_thread_num())] : nullptr;
    if (import_single_ortho_filled(ctx, dom, j, pixels, mask, db)) return 1;
    // No row: the buffers, sized by the record, hold zeros.
    if (dom && dom->sdom && j >= 0 && j < dom->nsdom) {
        const single_dom_t &s = dom->sdom[j];
        const size_t cells = static_cast<size_t>(std::max(s.nx, 0)) * static_cast<size_t>(std::max(s.ny, 0));
        if (pixels) std::memset(pixels, 0, cells * static_cast<size_t>(std::max(s.channels * s.type, 0)));
        if (mask) std::memset(mask, 0, cells);
    }
    return 0;
}

bool alloc_image(Mat &m, int width, int height, int channels, int depth)
{
    const int64_t size = int64_t{width} * height * channels * depth;
    if (width < 0 || height < 0 || channels <= 0 || depth <= 0 || size > INT32_MAX) return false;
    if (!m.data || m.capacity < size) {
        // The new block is obtained before the old one is freed, so a failure leaves m as it was.
        // An empty image still asks for one byte, because malloc(0) may return null and would look
        // like a failure.
        void *p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
        if (!p) return false;
        std::free(m.data);
        m.data = static_cast<uint8_t *>(p);
        m.capacity = static_cast<int32_t>(size);
    }
    m.width = width;
    m.height = height;
    m.channels = channels;
    m.depth = depth;
    m.size = static_cast<int32_t>(size);
    return true;
}

bool alloc_mask(Matb &m, int width, int height)
{
    const int64_t size = int64_t{width} * height;
    if (width < 0 || height < 0 || size > INT32_MAX) return false;
    void *p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (!p) return false;
    std::free(m.data);
    m.data = static_cast<uint8_t *>(p);
    m.width = width;
    m.height = height;
    m.channels = 1;
    return true;
}

ImgPoint ortho_corner(const single_dom_t &s, double x0, double y0, double cell)
{
    // Rounds to the nearest pixel on both sides of zero: an offset of -2.6 cells gives floor(-2.1)
    // = -3, where a plain cast would give -2.
    return {static_cast<int32_t>(std::floor((s.x0 - x0) / cell + 0.5)),
            static_cast<int32_t>(std::floor((s.y0 - y0) / cell + 0.5))};
}

std::vector<int32_t> tile_label_buffer()
{
    std::vector<int32_t> labels;
    try {
        labels.assign(static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE, 0);
    } catch (...) {
        std::fprintf(stderr, "orthophoto masks: no memory for the label buffer\n");
    }
    return labels;
}

bool convert_samples(const Mat &src, int channels, int depth, Mat &dst)
{
    if (!MatReset(&dst, src.width, src.height, channels, depth)) return false;
    const size_t n = static_cast<size_t>(src.width) * src.height;
    for (size_t p = 0; p < n; ++p)
        for (int k = 0; k < channels; ++k) {
            // With one source channel, k = 0, 1 and 2 all read channel 0.
            const int from = std::min(k, src.channels - 1);
            const size_t at = p * src.channels + from;
            unsigned v = src.depth == 2 ? reinterpret_cast<const uint16_t *>(src.data)[at] : src.data[at];
            if (src.depth == 2 && depth == 1) v >>= 8;
            // Maps 255 to 65535, and the shift above undoes it: 200 * 257 = 51400, and 51400 >> 8
            // = 200.
            if (src.depth == 1 && depth == 2) v *= 257;
            const size_t to = p * channels + k;
            if (depth == 2)
                reinterpret_cast<uint16_t *>(dst.data)[to] = static_cast<uint16_t>(v);
            else
                dst.data[to] = static_cast<uint8_t>(v);
        }
    return true;
}

int last_photo_id(const vexa_t *ctx)
{
    int last = 0;
    if (ctx && ctx->pht)
        for (int i = 0; i < ctx->npht; ++i) last = std::max(last, ctx->pht[i].id);
    return last;
}

}  // namespace varelto::dem
