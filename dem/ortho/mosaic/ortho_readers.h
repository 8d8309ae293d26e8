// Reading single orthos during the gain, mask and mosaic passes: one
// read-only connection per thread of the parallel runtime in the
// single-file layout, each photo's own file in the per-tile layout.
#pragma once

#include <vector>

#include "dem.h"

namespace varelto::dem {

class SingleOrthoReaders {
public:
    // No connection at all unless `open` (a pass that reads nothing).
    explicit SingleOrthoReaders(vexa_t *ctx, bool open = true);
    ~SingleOrthoReaders();
    SingleOrthoReaders(const SingleOrthoReaders &) = delete;
    SingleOrthoReaders &operator=(const SingleOrthoReaders &) = delete;

    // The connections by thread number (empty in the per-tile layout).
    sqlite3 **connections() { return dbs_.empty() ? nullptr : dbs_.data(); }

private:
    vexa_t *ctx_;
    std::vector<sqlite3 *> dbs_;
};

// Runs step(t, cap, buf, connections) over the tiles of the DOM while the
// cancel flag is clear, with one progress step each, the DOM's writer slot
// open, the reader connections (none unless `read_orthos`) and one shared
// compression buffer.
template <class Step>
void for_each_dom_tile(vexa_t *ctx, dom_t *dom, const char *message, Step step, bool read_orthos = true)
{
    int32_t cap = 0;
    void *buf = nullptr;
    {
        SingleOrthoReaders readers(ctx, read_orthos);
        vexa_begin_export_dom(ctx);
        const int n = dom->nx * dom->ny;
        vexa_begin_prog(ctx, n, message);
        for (int t = 0; t < n && !vexa_prog_cancelled(ctx); ++t) {
            step(t, &cap, &buf, readers.connections());
            vexa_step_prog(ctx, nullptr);
        }
        vexa_end_prog(ctx);
        vexa_end_export_dom(ctx);
    }
    safe_free(buf);
}

// Reads single ortho j's pixels and/or mask through the current thread's
// connection (or its own file without connections): 1 when its row exists.
// The buffers, sized by the record, are written whole (zeros where a blob
// is absent or broken, or the row is missing), so they need no clearing.
int read_single_ortho(vexa_t *ctx, dom_t *dom, int j, uint8_t *pixels, uint8_t *mask, sqlite3 **connections);

// Uninitialised buffers of the given shape for a read to fill (false, m
// unchanged, when memory runs out); an image keeps a block that is large
// enough, a mask always takes a fresh one.
bool alloc_image(Mat &m, int width, int height, int channels, int depth);
bool alloc_mask(Matb &m, int width, int height);

// Single ortho k's corner in the pixel frame whose origin is (x0, y0).
ImgPoint ortho_corner(const single_dom_t &s, double x0, double y0, double cell);

// A zeroed label buffer of one full tile; empty (with a line on stderr)
// when memory runs out.
std::vector<int32_t> tile_label_buffer();

// Converts a single ortho to the orthophoto's channels and sample size
// (dst is reset): extra channels are dropped, a missing colour repeats the
// grey, 16-bit samples keep their high byte, 8-bit samples are widened by
// 257. False when dst cannot be reset.
bool convert_samples(const Mat &src, int channels, int depth, Mat &dst);

// The largest photo id of the project (0 without photos).
int last_photo_id(const vexa_t *ctx);

}  // namespace varelto::dem
