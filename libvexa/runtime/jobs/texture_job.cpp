// The texture job: textures every tile that has a TIN but no texture yet,
// then adjusts the colours of all tiles together. A tile that fails is
// reported and skipped. A job cancelled before it stored a tile leaves the
// project as it found it: the photos' colour parameters that the exposure
// solve wrote are put back.

#include "job_control.h"
#include "job_stages.h"

#include <array>
#include <cstdio>
#include <vector>
#include "vexa/records.h"

namespace varelto::jobs {

namespace {

using PhotoColours = std::vector<std::array<float, 6>>;

PhotoColours photo_colours(const vexa_t *ctx)
{
    PhotoColours colours;
    for (int32_t v = 0; ctx->pht && v < ctx->npht; ++v) {
        const pht_t &p = ctx->pht[v];
        colours.push_back({p.a1, p.a2, p.a3, p.hb1, p.hb2, p.hb3});
    }
    return colours;
}

// Puts back the colours and stores them; false when the photos changed in
// between or the write fails.
bool restore_photo_colours(vexa_t *ctx, const PhotoColours &colours)
{
    if (static_cast<size_t>(ctx->npht > 0 ? ctx->npht : 0) != colours.size()) return false;
    if (photo_colours(ctx) == colours) return true;
    for (size_t v = 0; v < colours.size(); ++v) {
        pht_t &p = ctx->pht[v];
        const auto &c = colours[v];
        p.a1 = c[0], p.a2 = c[1], p.a3 = c[2];
        p.hb1 = c[3], p.hb2 = c[4], p.hb3 = c[5];
    }
    return job_stages().export_photo(ctx) == 1;
}

} // namespace

void run_texture(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    const PhotoColours before = photo_colours(ctx);
    const bool solved = s.solve_view_exposure(ctx, 1) != 0;
    if (!solved && !cancelled(ctx))
        std::fputs("View exposure solve unavailable; using the stored color parameters.\n", stderr);
    s.begin_export_tex(ctx);
    s.begin_import_tin(ctx);

    // Without the mark array every tile is processed and no progress is estimated.
    const int32_t ntile = ctx->ntile;
    auto *marks = static_cast<uint8_t *>(safe_calloc(ntile > 0 ? ntile : 1, 1));
    int32_t process = 0;
    if (marks) {
        for (int32_t i = 0; i < ntile; ++i) {
            marks[i] = s.tex_count(ctx, i) < 1 && s.tin_count(ctx, i) > 0;
            process += marks[i];
        }
    }
    std::fprintf(stderr, "TEX progress estimate: process=%d skip=%d total=%d\n", process, ntile - process, ntile);
    vexa_begin_prog(ctx, 4 * process, "Generating TEX...");

    // A tile looks at the cancel flag between its stages too; a tile
    // cancelled that way stores nothing and fails.
    bool stored = false;
    for (int32_t i = 0; i < ctx->ntile && !cancelled(ctx); ++i) {
        if (marks && (i >= ntile || !marks[i])) continue;
        // Four progress steps inside, whatever happens.
        if (s.gen_texture(ctx, i) != 0)
            stored = true;
        else if (!cancelled(ctx))
            std::fprintf(stderr, "Texture generation failed for tile %d/%d; continuing.\n", i + 1, ctx->ntile);
    }

    safe_free(marks);
    s.end_import_tin(ctx);
    s.end_export_tex(ctx);
    vexa_end_prog(ctx);
    if (cancelled(ctx) && solved && !stored && !restore_photo_colours(ctx, before))
        std::fputs("Texture job cancelled; the photos' colour parameters could not be put back.\n", stderr);
    if (!cancelled(ctx)) s.tex_seamless(ctx);
    if (!cancelled(ctx)) tex_flow_done(ctx);
}

} // namespace varelto::jobs
