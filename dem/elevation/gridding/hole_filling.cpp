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

// The cells of a grid that hold a value: inclusive bounds, x1 < 0 when none
// does.
struct Extent {
    int x0, x1, y0, y1;
};

// The extent of the cells of a width x height grid that hold a value, found
// row by row over the workers; with `copy`, each row is copied there too.
Extent valued_extent(const float *cells, int width, int height, float nodata, float *copy = nullptr)
{
    int x0 = width, x1 = -1, y0 = height, y1 = -1;
#pragma omp parallel for schedule(static) reduction(min : x0, y0) reduction(max : x1, y1)
    for (int y = 0; y < height; ++y) {
        const float *row = cells + static_cast<size_t>(y) * static_cast<size_t>(width);
        if (copy) std::copy(row, row + width, copy + static_cast<size_t>(y) * static_cast<size_t>(width));
        int first = 0;
        while (first < width && is_hole(row[first], nodata)) ++first;
        if (first == width) continue;
        int last = width - 1;
        while (is_hole(row[last], nodata)) --last;
        x0 = std::min(x0, first);
        x1 = std::max(x1, last);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    return Extent{x0, x1, y0, y1};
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
    const int64_t limit = 2 * int64_t{radius} - 1;
    const int64_t r2 = int64_t{radius} * radius;
    // The cells copied, and the extent of the cells with a value found, row
    // by row over the workers. A hole outside that extent has a straight run
    // of holes to the border, so its region cannot be filled: the search
    // below keeps to the extent and a one-cell frame around it (or the
    // border), where the regions, their order and their fills are those of
    // the whole window. A window at the product's edge is mostly outside.
    const Extent valued = valued_extent(src, width, height, nodata, dst);
    if (valued.x1 < 0) return 0;
    const int x0 = std::max(0, valued.x0 - 1), x1 = std::min(width - 1, valued.x1 + 1);
    const int y0 = std::max(0, valued.y0 - 1), y1 = std::min(height - 1, valued.y1 + 1);
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    // Cells of the search area (x0, y0 at index 0): marks 0 not reached yet,
    // 1 reached, 2 in a region that cannot be filled. Row by row over the
    // workers, the holes on the area's edge or in a run of holes wider than
    // `limit` marked 2 at once, since their regions cannot be filled
    // whatever else they hold.
    const std::unique_ptr<uint8_t[], varelto::LargeBufferFree> visited(
        varelto::large_buffer<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h)));
    if (!visited) return -1;
    const auto at = [&](int x, int y) {
        return static_cast<size_t>(x - x0) + static_cast<size_t>(y - y0) * static_cast<size_t>(w);
    };
#pragma omp parallel for schedule(static)
    for (int y = y0; y <= y1; ++y) {
        const float *row = src + static_cast<size_t>(y) * static_cast<size_t>(width);
        uint8_t *mark = visited.get() + at(x0, y);
        const bool edge = y == y0 || y == y1;
        for (int x = x0; x <= x1;) {
            if (!is_hole(row[x], nodata)) {
                mark[x++ - x0] = 0;
                continue;
            }
            int end = x + 1;
            while (end <= x1 && is_hole(row[end], nodata)) ++end;
            const bool lost = edge || x == x0 || end == x1 + 1 || end - x > limit;
            std::fill(mark + (x - x0), mark + (end - x0), lost ? 2 : 0);
            x = end;
        }
    }
    std::vector<int> stack, region, boundary, reached;
    int filled = 0;
    try {
        std::vector<double> values;
        for (int sy = y0; sy <= y1; ++sy)
            for (int sx = x0; sx <= x1; ++sx) {
                const int start = sx + sy * width;
                if (visited[at(sx, sy)] || !is_hole(src[start], nodata)) continue;
                stack.clear();
                region.clear();
                boundary.clear();
                reached.clear();
                stack.push_back(start);
                reached.push_back(start);
                visited[at(sx, sy)] = 1;
                bool usable = true;
                int bx0 = width, bx1 = -1, by0 = height, by1 = -1;
                // A region found unusable is left at once, its cells reached
                // so far marked 2: its other cells meet them (or another
                // mark 2) from wherever they are reached, so they too are
                // left as holes.
                while (!stack.empty() && usable) {
                    const int c = stack.back();
                    stack.pop_back();
                    const int cx = c % width, cy = c / width;
                    bx0 = std::min(bx0, cx);
                    bx1 = std::max(bx1, cx);
                    by0 = std::min(by0, cy);
                    by1 = std::max(by1, cy);
                    if (cx == x0 || cy == y0 || cx == x1 || cy == y1 || bx1 - bx0 + 1 > limit ||
                        by1 - by0 + 1 > limit) {
                        usable = false;
                        break;
                    }
                    region.push_back(c);
                    for (int dy = -1; dy <= 1 && usable; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            if (!dx && !dy) continue;
                            const int x = cx + dx, y = cy + dy;
                            const int k = x + y * width;
                            if (is_hole(src[k], nodata)) {
                                uint8_t &mark = visited[at(x, y)];
                                if (mark == 2) {
                                    usable = false;
                                    break;
                                }
                                if (!mark) {
                                    mark = 1;
                                    stack.push_back(k);
                                    reached.push_back(k);
                                }
                            } else {
                                boundary.push_back(k);
                            }
                        }
                }
                if (!usable) {
                    for (int c : reached) visited[at(c % width, c / width)] = 2;
                    continue;
                }
                if (region.empty()) continue;
                std::sort(boundary.begin(), boundary.end());
                boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
                values.assign(region.size(), 0.0);
                bool complete = true;
                for (size_t q = 0; q < region.size() && complete; ++q) {
                    const int hx = region[q] % width, hy = region[q] / width;
                    double num = 0, den = 0;
                    int used = 0;
                    for (int b : boundary) {
                        const int64_t ex = b % width - hx, ey = b / width - hy;
                        const int64_t d2 = ex * ex + ey * ey;
                        if (d2 > r2) continue;
                        const double wgt = 1.0 / static_cast<double>(d2);
                        num += wgt * src[b];
                        den += wgt;
                        ++used;
                    }
                    if (used < 3)
                        complete = false;
                    else
                        values[q] = num / den;
                }
                if (!complete) continue;
                for (size_t q = 0; q < region.size(); ++q) dst[region[q]] = static_cast<float>(values[q]);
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
    const int count = rec->nx * rec->ny;
    std::vector<Extent> extents(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) extents[static_cast<size_t>(t)] = valued_extent(tiles[t], T, T, DEM_NO_DATA);
    // Each tile's fills, cell index and value in index order, kept until
    // every window has read the unfilled tiles.
    using Fills = std::vector<std::pair<int32_t, float>>;
    std::vector<Fills> fills(static_cast<size_t>(count));
    std::vector<Fills> row_fills(T);
    using Cells = std::unique_ptr<float[], varelto::LargeBufferFree>;
    Cells source, result;
    size_t capacity = 0;
    try {
        for (int row = 0; row < rec->ny; ++row)
            for (int col = 0; col < rec->nx; ++col) {
                if (vexa_prog_cancelled(ctx)) return HeldFill::Cancelled;
                // Window cell (0, 0) is this tile's cell (-b, -b). Only the
                // part around the cells with a value is built: a hole
                // outside it has a straight run of holes to the window's
                // border, so it is filled in neither, and with a one-cell
                // frame (or the border) around that part the filling finds
                // the same regions and fills as in the whole window.
                int X0 = s, X1 = -1, Y0 = s, Y1 = -1;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int nr = row + dr, nc = col + dc;
                        if (nr < 0 || nc < 0 || nr >= rec->ny || nc >= rec->nx) continue;
                        const Extent &e = extents[static_cast<size_t>(nc + nr * rec->nx)];
                        const int ox = dc * T + b, oy = dr * T + b;
                        const int ex0 = std::max(0, e.x0 + ox), ex1 = std::min(s - 1, e.x1 + ox);
                        const int ey0 = std::max(0, e.y0 + oy), ey1 = std::min(s - 1, e.y1 + oy);
                        if (e.x1 < 0 || ex0 > ex1 || ey0 > ey1) continue;
                        X0 = std::min(X0, ex0), X1 = std::max(X1, ex1);
                        Y0 = std::min(Y0, ey0), Y1 = std::max(Y1, ey1);
                    }
                Fills &mine = fills[static_cast<size_t>(col + row * rec->nx)];
                // Without a value in the tile's own cells' reach, nothing to fill.
                if (X1 < 0 || X1 < b || Y1 < b || X0 >= b + T || Y0 >= b + T) continue;
                X0 = std::max(0, X0 - 1), X1 = std::min(s - 1, X1 + 1);
                Y0 = std::max(0, Y0 - 1), Y1 = std::min(s - 1, Y1 + 1);
                const int w = X1 - X0 + 1, h = Y1 - Y0 + 1;
                const size_t window = static_cast<size_t>(w) * static_cast<size_t>(h);
                if (window > capacity) {
                    source.reset(varelto::large_buffer<float>(window));
                    result.reset(varelto::large_buffer<float>(window));
                    if (!source || !result) return HeldFill::Failed;
                    capacity = window;
                }
                // The window's part row by row over the workers: each row
                // takes its three parts from the tiles beside (b < T), or no
                // data beyond the product.
#pragma omp parallel for schedule(static)
                for (int y = Y0; y <= Y1; ++y) {
                    const int j = y - b;
                    const int dr = j < 0 ? -1 : j >= T ? 1 : 0;
                    const int nr = row + dr;
                    const size_t from_row = static_cast<size_t>(j - dr * T) * T;
                    float *out = source.get() + static_cast<size_t>(y - Y0) * static_cast<size_t>(w);
                    const int starts[4] = {0, b, b + T, s};
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int x0 = std::max(X0, starts[dc + 1]), x1 = std::min(X1 + 1, starts[dc + 2]);
                        if (x0 >= x1) continue;
                        const int nc = col + dc;
                        if (nr < 0 || nc < 0 || nr >= rec->ny || nc >= rec->nx) {
                            std::fill(out + (x0 - X0), out + (x1 - X0), DEM_NO_DATA);
                            continue;
                        }
                        const float *from = tiles[nc + nr * rec->nx] + from_row + (x0 - b - dc * T);
                        std::copy(from, from + (x1 - x0), out + (x0 - X0));
                    }
                }
                if (dsm_fill_enclosed_holes(source.get(), w, h, r, DEM_NO_DATA, result.get()) < 0)
                    return HeldFill::Failed;
                // The tile's filled cells, row by row over the workers.
                const int j0 = std::max(0, Y0 - b), j1 = std::min(T - 1, Y1 - b);
                const int i0 = std::max(0, X0 - b), i1 = std::min(T - 1, X1 - b);
                bool out_of_memory = false;
#pragma omp parallel for schedule(static) reduction(|| : out_of_memory)
                for (int j = j0; j <= j1; ++j) {
                    Fills &f = row_fills[static_cast<size_t>(j)];
                    f.clear();
                    const float *from = source.get() + static_cast<size_t>(j + b - Y0) * static_cast<size_t>(w);
                    const float *to = result.get() + static_cast<size_t>(j + b - Y0) * static_cast<size_t>(w);
                    try {
                        for (int i = i0; i <= i1; ++i) {
                            const int x = i + b - X0;
                            if (is_hole(from[x], DEM_NO_DATA) && to[x] > DEM_NO_DATA) f.emplace_back(i + j * T, to[x]);
                        }
                    } catch (const std::bad_alloc &) {
                        out_of_memory = true;
                    }
                }
                if (out_of_memory) return HeldFill::Failed;
                for (int j = j0; j <= j1; ++j) {
                    const Fills &f = row_fills[static_cast<size_t>(j)];
                    mine.insert(mine.end(), f.begin(), f.end());
                }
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
