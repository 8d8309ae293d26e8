// The TIN job: meshes every tile that has dense points but no TIN yet, with the
// dense points of the tile and its face neighbours loaded. A cache of seven
// slots keeps the tiles that consecutive tiles share, so each tile's points
// are read once while it stays a neighbour and at most seven are held.

#include "densestore/points/tile_pool.h"
#include "job_control.h"
#include "job_stages.h"

#include <cstdio>
#include <cstdlib>
#include "vexa/records.h"

namespace varelto::jobs {

namespace {

constexpr int kSlots = 7;

// 1-based tile numbers of tile i and of the tiles sharing a face with it, in
// array order; the count.
int face_neighbours(const vexa_t *ctx, int32_t i, int32_t (&list)[kSlots])
{
    const tile_t &t = ctx->tile[i];
    int n = 0;
    for (int32_t j = 0; j < ctx->ntile && n < kSlots; ++j) {
        const tile_t &u = ctx->tile[j];
        const int d = std::abs(u.ix - t.ix) + std::abs(u.iy - t.iy) + std::abs(u.iz - t.iz);
        if (d <= 1) list[n++] = j + 1;
    }
    return n;
}

class NeighbourCache {
public:
    explicit NeighbourCache(vexa_t *ctx) : ctx_(ctx), s_(job_stages()) {}

    // Loads the listed tiles and releases the rest; afterwards slots
    // 0..n-1 hold the list in order.
    void hold(const int32_t *list, int n)
    {
        hold_tile_slots(
            slots_, kSlots, list, n, [this](int32_t id) { s_.import_dpt(ctx_, id - 1); },
            [this](int32_t id) { s_.free_dpt(ctx_, id - 1); });
    }

    // Releases every tile still held.
    void release()
    {
        for (int32_t &slot : slots_) {
            if (slot) s_.free_dpt(ctx_, slot - 1);
            slot = 0;
        }
    }

private:
    vexa_t *ctx_;
    const JobStages &s_;
    int32_t slots_[kSlots] = {};
};

} // namespace

void run_tin(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    s.begin_export_tin(ctx);
    s.begin_import_dpt(ctx);

    // Tiles that have dense points but no TIN yet; without the work arrays
    // every tile is processed and no progress is estimated.
    const int32_t ntile = ctx->ntile;
    auto *dense = static_cast<int32_t *>(safe_calloc(ntile > 0 ? ntile : 1, sizeof(int32_t)));
    auto *marks = static_cast<uint8_t *>(safe_calloc(ntile > 0 ? ntile : 1, 1));
    if (!dense || !marks) {
        safe_free(dense);
        safe_free(marks);
        dense = nullptr;
        marks = nullptr;
    }
    int32_t process = 0;
    if (marks) {
        for (int32_t i = 0; i < ntile; ++i) dense[i] = s.dpt_count(ctx, i);
        for (int32_t i = 0; i < ntile; ++i) {
            marks[i] = s.tin_count(ctx, i) < 1 && dense[i] > 0;
            process += marks[i];
        }
    }
    std::fprintf(stderr, "TIN progress estimate: process=%d skip=%d total=%d\n", process, ntile - process, ntile);
    vexa_begin_prog(ctx, 6 * process, "Generating TIN...");

    NeighbourCache cache(ctx);
    for (int32_t i = 0; i < ctx->ntile && !cancelled(ctx); ++i) {
        if (marks && (i >= ntile || !marks[i])) continue;
        int32_t list[kSlots];
        cache.hold(list, face_neighbours(ctx, i, list));

        s.gen_tin(ctx, i); // makes one progress step itself
        s.tin_crop_cgal(ctx, i);
        vexa_step_prog(ctx, nullptr);
        vexa_step_prog(ctx, nullptr);
        s.tin_simplify_meshopt(ctx, i);
        vexa_step_prog(ctx, nullptr);
        s.tin_add_lod_skirts(ctx, i);
        s.tin_cal_normal(ctx, i);
        vexa_step_prog(ctx, nullptr);
        s.export_tin(ctx, i);
        s.free_tin(ctx, i);
        vexa_step_prog(ctx, nullptr);
    }

    safe_free(dense);
    safe_free(marks);
    cache.release();
    s.end_export_tin(ctx);
    s.end_import_dpt(ctx);
    vexa_end_prog(ctx);
    if (!cancelled(ctx)) tin_flow_done(ctx);
}

} // namespace varelto::jobs
