// Filling of enclosed holes in a gridded DSM: a hole region that does not
// touch the window's border and is narrower than 2r cells takes the inverse
// squared distance mean of the boundary cells within r cells. Over the whole
// product, each tile is filled from a window with its neighbours' unfilled
// cells around it, and the fills are streamed through an anonymous file
// until every tile has been looked at.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "dem.h"
#include "gridding.h"
#include "large_buffer.h"
#include "vexa/store.h"

namespace {

bool is_hole(float v, float nodata)
{
    return !std::isfinite(v) || v <= nodata;
}

// An anonymous file in the project's data folder (the temporary folder may
// be too small for a large product), the C library's temporary file when
// that is not possible.
FILE *open_fill_stream(vexa_t *ctx)
{
    char dat[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(ctx, 9, dat);
    if (dat[0]) {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::path(dat).parent_path();
        std::string name = (folder / ".holefill.XXXXXX").string();
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd >= 0) {
            unlink(buf.data());
            if (FILE *f = fdopen(fd, "w+b")) return f;
            close(fd);
        }
    }
    return std::tmpfile();
}

// The filling radius in cells of a run, 0 when there is no filling.
int fill_radius_cells(const grid_state_t *g)
{
    const double cell = g->rec->cell;
    if (!(cell > 0) || !(g->fill_radius > 0)) return 0;
    const double ratio = g->fill_radius / cell;
    return ratio >= 256 ? 256 : std::max(1, static_cast<int>(std::ceil(ratio)));
}

struct StreamCloser {
    void operator()(FILE *f) const
    {
        if (f) std::fclose(f);
    }
};

}  // namespace

extern "C" {

int dsm_fill_enclosed_holes(const float *src, int width, int height, int radius, float nodata, float *dst)
{
    if (!src || !dst || src == dst || width <= 0 || height <= 0 || radius < 1 || radius > 256 ||
        int64_t{width} * height > INT32_MAX)
        return -1;
    const int64_t n = int64_t{width} * height;
    const int64_t limit = 2 * int64_t{radius} - 1;
    const int64_t r2 = int64_t{radius} * radius;
    // Cell marks: 0 not reached yet, 1 reached, 2 in a region that cannot be
    // filled. Row by row over the workers: the cells copied, and the holes
    // on the border or in a run of holes wider than `limit` marked 2 at
    // once, since their regions cannot be filled whatever else they hold.
    const std::unique_ptr<uint8_t[], varelto::LargeBufferFree> visited(
        varelto::large_buffer<uint8_t>(static_cast<size_t>(n)));
    if (!visited) return -1;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(width);
        std::copy(src + row, src + row + width, dst + row);
        uint8_t *mark = visited.get() + row;
        const bool edge = y == 0 || y == height - 1;
        for (int x = 0; x < width;) {
            if (!is_hole(src[row + x], nodata)) {
                mark[x++] = 0;
                continue;
            }
            int end = x + 1;
            while (end < width && is_hole(src[row + end], nodata)) ++end;
            const bool lost = edge || x == 0 || end == width || end - x > limit;
            std::fill(mark + x, mark + end, lost ? 2 : 0);
            x = end;
        }
    }
    std::vector<int> stack, region, boundary, reached;
    int filled = 0;
    try {
        std::vector<double> values;
        for (int64_t start = 0; start < n; ++start) {
            if (visited[start] || !is_hole(src[start], nodata)) continue;
            stack.clear();
            region.clear();
            boundary.clear();
            reached.clear();
            stack.push_back(static_cast<int>(start));
            reached.push_back(static_cast<int>(start));
            visited[start] = 1;
            bool usable = true;
            int bx0 = width, bx1 = -1, by0 = height, by1 = -1;
            // A region found unusable is left at once, its cells reached so
            // far marked 2: its other cells meet them (or another mark 2)
            // from wherever they are reached, so they too are left as holes.
            while (!stack.empty() && usable) {
                const int c = stack.back();
                stack.pop_back();
                const int cx = c % width, cy = c / width;
                bx0 = std::min(bx0, cx);
                bx1 = std::max(bx1, cx);
                by0 = std::min(by0, cy);
                by1 = std::max(by1, cy);
                if (cx == 0 || cy == 0 || cx == width - 1 || cy == height - 1 || bx1 - bx0 + 1 > limit ||
                    by1 - by0 + 1 > limit) {
                    usable = false;
                    break;
                }
                region.push_back(c);
                for (int dy = -1; dy <= 1 && usable; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!dx && !dy) continue;
                        const int x = cx + dx, y = cy + dy;
                        if (x < 0 || y < 0 || x >= width || y >= height) continue;
                        const int k = x + y * width;
                        if (is_hole(src[k], nodata)) {
                            if (visited[k] == 2) {
                                usable = false;
                                break;
                            }
                            if (!visited[k]) {
                                visited[k] = 1;
                                stack.push_back(k);
                                reached.push_back(k);
                            }
                        } else {
                            boundary.push_back(k);
                        }
                    }
            }
            if (!usable) {
                for (int c : reached) visited[c] = 2;
                continue;
            }
            if (region.empty()) continue;
            std::sort(boundary.begin(), boundary.end());
            boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
            values.assign(region.size(), 0.0);
            bool complete = true;
            for (size_t h = 0; h < region.size() && complete; ++h) {
                const int hx = region[h] % width, hy = region[h] / width;
                double num = 0, den = 0;
                int used = 0;
                for (int b : boundary) {
                    const int64_t dx = b % width - hx, dy = b / width - hy;
                    const int64_t d2 = dx * dx + dy * dy;
                    if (d2 > r2) continue;
                    const double w = 1.0 / static_cast<double>(d2);
                    num += w * src[b];
                    den += w;
                    ++used;
                }
                if (used < 3)
                    complete = false;
                else
                    values[h] = num / den;
            }
            if (!complete) continue;
            for (size_t h = 0; h < region.size(); ++h) dst[region[h]] = static_cast<float>(values[h]);
            filled += static_cast<int>(region.size());
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return filled;
}

void gdal_grid_fill_hole(grid_state_t *g)
{
    if (!g || !g->ctx || !g->rec || !g->rec->tiles) return;
    vexa_t *ctx = g->ctx;
    dsm_t *rec = g->rec;
    const int r = fill_radius_cells(g);
    if (r == 0) return;
    const int tiles = rec->nx * rec->ny;
    const int b = 2 * r + 1;
    const int s = DEM_TILE_SIZE + 2 * b;

    std::unique_ptr<FILE, StreamCloser> stream(open_fill_stream(ctx));
    if (!stream) {
        vexa_update_prog(ctx, tiles, "Hole filling skipped: temporary storage unavailable");
        return;
    }
    FILE *f = stream.get();
    const size_t window = static_cast<size_t>(s) * s;
    const size_t tile_cells = static_cast<size_t>(DEM_TILE_SIZE) * DEM_TILE_SIZE;
    // The buffers are set row by row over the workers before every use (so
    // that they are also first touched there), never all at once here; they
    // come in huge pages where the system offers them.
    using Cells = std::unique_ptr<float[], varelto::LargeBufferFree>;
    Cells source(varelto::large_buffer<float>(window));
    Cells result(varelto::large_buffer<float>(window));
    // The tiles are read into the gridding's tile grid, free by now and
    // already in memory.
    Cells own_other(g->heights ? nullptr : varelto::large_buffer<float>(tile_cells));
    float *const other = g->heights ? g->heights : own_other.get();
    bool error = !source || !result || !other;
    const auto no_data_rows = [](float *cells, int rows, int width) {
#pragma omp parallel for schedule(static)
        for (int j = 0; j < rows; ++j) {
            float *row = cells + static_cast<size_t>(j) * static_cast<size_t>(width);
            std::fill(row, row + width, DEM_NO_DATA);
        }
    };
    const auto cancelled = [&] { return vexa_prog_cancelled(ctx) != 0; };
    long long total = 0;
    std::vector<std::pair<int32_t, float>> fills;
    for (int row = 0; row < rec->ny && !error && !cancelled(); ++row)
        for (int col = 0; col < rec->nx && !error && !cancelled(); ++col) {
            const int t = col + row * rec->nx;
            const dsm_tile_t &tile = rec->tiles[t];
            no_data_rows(source.get(), s, s);
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int nc = col + dc, nr = row + dr;
                    if (nc < 0 || nr < 0 || nc >= rec->nx || nr >= rec->ny) continue;
                    const int n = nc + nr * rec->nx;
                    const dsm_tile_t &nt = rec->tiles[n];
                    if (nt.nx <= 0 || nt.ny <= 0 || int64_t{nt.nx} * nt.ny > int64_t{DEM_TILE_SIZE} * DEM_TILE_SIZE)
                        continue;
                    no_data_rows(other, nt.ny, nt.nx);
                    dsm_import_index_data(ctx, rec, n, other);
                    // Window cell (0, 0) is this tile's cell (-b, -b); the
                    // part of the neighbour inside the window, row by row.
                    const int ox = dc * DEM_TILE_SIZE + b, oy = dr * DEM_TILE_SIZE + b;
                    const int i0 = std::max(0, -ox), i1 = std::min(nt.nx, s - ox);
                    const int j0 = std::max(0, -oy), j1 = std::min(nt.ny, s - oy);
                    if (i0 >= i1) continue;
#pragma omp parallel for schedule(static)
                    for (int j = j0; j < j1; ++j) {
                        const float *from = other + static_cast<size_t>(j) * nt.nx;
                        std::copy(from + i0, from + i1,
                                  source.get() + static_cast<size_t>(ox + i0) + static_cast<size_t>(oy + j) * s);
                    }
                }
            if (dsm_fill_enclosed_holes(source.get(), s, s, r, DEM_NO_DATA, result.get()) < 0) {
                error = true;
                break;
            }
            fills.clear();
            for (int j = 0; j < tile.ny; ++j)
                for (int i = 0; i < tile.nx; ++i) {
                    const size_t w = static_cast<size_t>(i + b) + static_cast<size_t>(j + b) * s;
                    if (is_hole(source[w], DEM_NO_DATA) && result[w] > DEM_NO_DATA)
                        fills.emplace_back(i + j * tile.nx, result[w]);
                }
            if (fills.empty()) continue;
            const int32_t head[2] = {t, static_cast<int32_t>(fills.size())};
            bool written = std::fwrite(head, sizeof head, 1, f) == 1;
            for (const auto &fill : fills) {
                written = written && std::fwrite(&fill.first, sizeof(int32_t), 1, f) == 1 &&
                          std::fwrite(&fill.second, sizeof(float), 1, f) == 1;
            }
            if (!written) error = true;
            total += static_cast<long long>(fills.size());
        }
    source.reset();
    result.reset();

    if (!error && std::fflush(f) == 0) {
        if (!cancelled()) {
            std::rewind(f);
            int32_t head[2];
            while (!error && !cancelled() && std::fread(head, sizeof head, 1, f) == 1) {
                const int t = head[0], count = head[1];
                if (t < 0 || t >= tiles) {
                    error = true;
                    break;
                }
                dsm_tile_t &tile = rec->tiles[t];
                no_data_rows(other, tile.ny, tile.nx);
                dsm_import_index_data(ctx, rec, t, other);
                for (int k = 0; k < count; ++k) {
                    int32_t at;
                    float v;
                    if (std::fread(&at, sizeof at, 1, f) != 1 || std::fread(&v, sizeof v, 1, f) != 1 || at < 0 ||
                        at >= tile.nx * tile.ny) {
                        error = true;
                        break;
                    }
                    other[static_cast<size_t>(at)] = v;
                }
                if (error) break;
                tile.data = other;
                const int stored = vexa_export_dsm(ctx, rec, t, &g->pack_size, &g->pack);
                tile.data = nullptr;
                if (!stored && g->failed_tiles++ == 0) g->first_failed = t;
            }
            if (!error && !cancelled()) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "Filled %lld DSM/DEM cells", total);
                vexa_update_prog(ctx, tiles, msg);
            }
        }
    } else {
        error = true;
    }
    if (error && !cancelled()) vexa_update_prog(ctx, tiles, "Hole filling incomplete: memory or storage error");
    safe_free(g->pack);
    g->pack = nullptr;
    g->pack_size = 0;
}

}  // extern "C"

namespace varelto::dem {

HeldFill fill_held_tiles(grid_state_t *g, float *const *tiles, long long &filled)
{
    filled = 0;
    vexa_t *ctx = g->ctx;
    const dsm_t *rec = g->rec;
    const int r = fill_radius_cells(g);
    if (r == 0) return HeldFill::Skipped;
    constexpr int T = DEM_TILE_SIZE;
    const int b = 2 * r + 1;
    const int s = T + 2 * b;
    const size_t window = static_cast<size_t>(s) * s;
    using Cells = std::unique_ptr<float[], varelto::LargeBufferFree>;
    Cells source(varelto::large_buffer<float>(window));
    Cells result(varelto::large_buffer<float>(window));
    if (!source || !result) return HeldFill::Failed;
    const int count = rec->nx * rec->ny;
    // Each tile's fills, cell index and value in index order, kept until
    // every window has read the unfilled tiles.
    using Fills = std::vector<std::pair<int32_t, float>>;
    std::vector<Fills> fills(static_cast<size_t>(count));
    std::vector<Fills> row_fills(T);
    try {
        for (int row = 0; row < rec->ny; ++row)
            for (int col = 0; col < rec->nx; ++col) {
                if (vexa_prog_cancelled(ctx)) return HeldFill::Cancelled;
                // The window row by row over the workers: window cell (0, 0)
                // is this tile's cell (-b, -b); each row takes its three
                // parts from the tiles beside (b < T), or no data beyond the
                // product.
#pragma omp parallel for schedule(static)
                for (int y = 0; y < s; ++y) {
                    const int j = y - b;
                    const int dr = j < 0 ? -1 : j >= T ? 1 : 0;
                    const int nr = row + dr;
                    const size_t from_row = static_cast<size_t>(j - dr * T) * T;
                    float *out = source.get() + static_cast<size_t>(y) * s;
                    const int starts[4] = {0, b, b + T, s};
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int x0 = starts[dc + 1], x1 = starts[dc + 2];
                        const int nc = col + dc;
                        if (nr < 0 || nc < 0 || nr >= rec->ny || nc >= rec->nx) {
                            std::fill(out + x0, out + x1, DEM_NO_DATA);
                            continue;
                        }
                        const float *from = tiles[nc + nr * rec->nx] + from_row + (x0 - b - dc * T);
                        std::copy(from, from + (x1 - x0), out + x0);
                    }
                }
                if (dsm_fill_enclosed_holes(source.get(), s, s, r, DEM_NO_DATA, result.get()) < 0)
                    return HeldFill::Failed;
                // The tile's filled cells, row by row over the workers.
                bool out_of_memory = false;
#pragma omp parallel for schedule(static) reduction(|| : out_of_memory)
                for (int j = 0; j < T; ++j) {
                    Fills &f = row_fills[static_cast<size_t>(j)];
                    f.clear();
                    const size_t w = static_cast<size_t>(b) + static_cast<size_t>(j + b) * s;
                    try {
                        for (int i = 0; i < T; ++i)
                            if (is_hole(source[w + i], DEM_NO_DATA) && result[w + i] > DEM_NO_DATA)
                                f.emplace_back(i + j * T, result[w + i]);
                    } catch (const std::bad_alloc &) {
                        out_of_memory = true;
                    }
                }
                if (out_of_memory) return HeldFill::Failed;
                Fills &mine = fills[static_cast<size_t>(col + row * rec->nx)];
                for (const Fills &f : row_fills) mine.insert(mine.end(), f.begin(), f.end());
                filled += static_cast<long long>(mine.size());
            }
    } catch (const std::bad_alloc &) {
        return HeldFill::Failed;
    }
    if (vexa_prog_cancelled(ctx)) return HeldFill::Cancelled;
    for (int t = 0; t < count; ++t)
        for (const auto &[at, v] : fills[static_cast<size_t>(t)]) tiles[t][at] = v;
    return HeldFill::Filled;
}

}  // namespace varelto::dem
