// The texture job: textures every tile that has a TIN but no texture yet,
// then adjusts the colours of all tiles together. A tile that fails is
// reported and skipped.

#include "job_control.h"
#include "job_stages.h"

#include <cstdio>
#include "vexa/records.h"

namespace varelto::jobs {

void run_texture(vexa_t *ctx)
{
    const JobStages &s = job_stages();
    if (s.solve_view_exposure(ctx, 1) == 0)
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

    for (int32_t i = 0; i < ctx->ntile && !cancelled(ctx); ++i) {
        if (marks && (i >= ntile || !marks[i])) continue;
        // Four progress steps inside, whatever happens.
        if (s.gen_texture(ctx, i) == 0)
            std::fprintf(stderr, "Texture generation failed for tile %d/%d; continuing.\n", i + 1, ctx->ntile);
    }

    safe_free(marks);
    s.end_import_tin(ctx);
    s.end_export_tex(ctx);
    vexa_end_prog(ctx);
    if (!cancelled(ctx)) s.tex_seamless(ctx);
    if (!cancelled(ctx)) tex_flow_done(ctx);
}

} // namespace varelto::jobs
