// The guarded adjustment of the whole reconstruction: journal and snapshot,
// at most three attempts, and an exact rollback when none is accepted.
#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "orientation/alignment/island_alignment.h"
#include "orientation/bundle/bundle_solvers.h"
#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/journal/ba_journal.h"
#include "orientation/log/ori_log.h"
#include "orientation/selection/observation_selection.h"
#include "vexa/runtime.h"

namespace varelto::orientation {

namespace {

// If the solver runs out of memory each time, the attempts use the full budget, a half and a
// quarter of it.
constexpr int kMaxAttempts = 3;

// What the adjustment may change besides the tie points (those are in the
// journal). The POS records are kept too: resolving the nadir priors may
// switch their angles.
struct Snapshot {
    std::vector<int> ipt;
    std::vector<exori_t> exts;  // per photo position: ori
    std::vector<exori_t> pos;   // per photo position: pos
    std::vector<cam_param_t> cams;  // per camera position: calib
    vexa_sbares_t results{};
    exori_t align{};
    double rms = 0.0;

    void take(const vexa_t *ctx, const sfm_recon_t *rec, const double *rms_out)
    {
        ipt = rec->ipt;
        exts.clear(), pos.clear(), cams.clear();
        for (int i = 0; i < ctx->npht; ++i) {
            exts.push_back(ctx->pht[i].ori);
            pos.push_back(ctx->pht[i].pos);
        }
        for (int i = 0; i < ctx->ncam; ++i)
            cams.push_back(ctx->cam[i].calib);
        results = ctx->sbares;
        align = ctx->ext_align;
        // Without an output pointer 0 is stored, and put_back then writes nothing.
        rms = rms_out ? *rms_out : 0.0;
    }

    void put_back(vexa_t *ctx, sfm_recon_t *rec, double *rms_out) const
    {
        rec->ipt = ipt;
        // Bounded by the current count as well as by the saved one, so neither the context nor the
        // snapshot is read past its end.
        for (int i = 0; i < ctx->npht && size_t(i) < exts.size(); ++i) {
            ctx->pht[i].ori = exts[size_t(i)];
            ctx->pht[i].pos = pos[size_t(i)];
        }
        for (int i = 0; i < ctx->ncam && size_t(i) < cams.size(); ++i)
            ctx->cam[i].calib = cams[size_t(i)];
        ctx->sbares = results;
        ctx->ext_align = align;
        if (rms_out)
            *rms_out = rms;
    }
};

// The photo ids of the island being grown (all photos when none is set).
std::vector<int32_t> island_photos(const vexa_t *ctx, const sfm_recon_t *rec)
{
    std::vector<int32_t> ids;
    for (int i = 0; i < rec->nphoto && i < ctx->npht; ++i)
        if (rec->island == 0 || (size_t(i) < rec->island_of.size() && rec->island_of[size_t(i)] == rec->island))
            ids.push_back(ctx->pht[i].id);
    return ids;
}

// Each attempt starts from the same saved state: whatever fails is rolled back before the next try
// is decided. The attempts differ only in the observation budget and in the photos flagged as
// broken.
int guarded_adjust(vexa_t *ctx, sfm_recon_t *rec, double *rms, int final_mode, int &aligned, int &broken)
{
    ba_journal_t journal;
    // Declared after the journal, so it is destroyed first, while the journal still exists, on
    // every way out of the function.
    JournalCloser closer(journal);
    Snapshot snapshot;
    std::vector<uint8_t> broken_photos(size_t(std::max(ctx->last_pht, 0)), 0);
    // Snapshot and journal are both taken before the first change, so leaving here on a failed
    // save needs no rollback.
    snapshot.take(ctx, rec, rms);
    if (!ba_journal_save(ctx, &journal))
        return 0;
    uint64_t budget = ba_observation_budget();
    bool refreshed = false;

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // Reset for each attempt, because an attempt that fails before the validation would
        // otherwise keep the count of the previous one.
        broken = 0;
        bool accepted = false;
        // An allocation failure has to be caught inside the loop. The handler in strip_netadjust
        // only returns 0 and does not restore anything.
        try {
            // Repeated in every attempt, since the rollback has also undone the resolved priors
            // and the alignment.
            if (ctx->poscfg.usepos) {
                const std::vector<int32_t> ids = island_photos(ctx, rec);
                vexa_resolve_nadir_priors(ctx, int32_t(ids.size()), ids.data());
                aligned = align_island(ctx, rec, rec->island);
            }
            // The validation runs only on a block that was adjusted, and compares it with the
            // journal and the saved orientations and calibrations. The flags go both ways: the
            // selection reads those of the previous attempt, and the validation receives the same
            // array.
            accepted = strip_adjust_pass(ctx, rec, rms, final_mode, budget, broken_photos.data()) &&
                       ba_validate_support(ctx, &journal, snapshot.exts.data(), snapshot.cams.data(),
                                           broken_photos.data(), "incremental", &broken);
        } catch (const std::bad_alloc &) {
            accepted = false;  // rolled back below like any other failure
        }
        if (accepted)
            return 1;

        if (!ba_journal_restore(ctx, &journal)) {
            std::fputs("SFM_BA_FAILURE reason=rollback_io_error\n", stderr);
            std::fflush(stderr);
            return 0;
        }
        // The rollback comes before the cancellation test, so a cancelled call also leaves the old
        // state behind.
        snapshot.put_back(ctx, rec, rms);
        if (attempt == kMaxAttempts || vexa_prog_cancelled(ctx))
            return 0;
        // Tested before the support counts, so memory failures never use up the single refresh. A
        // budget of 800000 becomes 400000, then 200000.
        if (bundle_solvers().last_failure_kind() == 1) {
            budget /= 2;
            std::fprintf(stderr, "SFM_BA_RETRY attempt=%d budget=%zu\n", attempt + 1, size_t(budget));
            std::fflush(stderr);
            continue;
        }
        const int flagged = int(std::count(broken_photos.begin(), broken_photos.end(), uint8_t(1)));
        // A new attempt is worthwhile only if the validation found broken support and flagged
        // photos for the selection to favour. The budget stays the same, and a second broken
        // result ends the call.
        if (broken == 0 || refreshed || flagged == 0)
            return 0;
        refreshed = true;
        std::fprintf(stderr, "SFM_BA_REFRESH attempt=%d budget=%zu cameras=%d\n", attempt + 1, size_t(budget),
                     flagged);
        std::fflush(stderr);
    }
    return 0;
}

}  // namespace

int strip_netadjust(vexa_t *ctx, sfm_recon_t *rec, double *rms, int final_mode)
{
    if (!ctx || !rec)
        return 0;
    const double start = ori_log_clock();
    // Passed by reference so that the log line below can report them after a failure too. They
    // hold the values of the last attempt that set them.
    int aligned = 0, broken = 0, accepted = 0;
    try {
        accepted = guarded_adjust(ctx, rec, rms, final_mode, aligned, broken);
    } catch (const std::bad_alloc &) {
        accepted = 0;  // before anything was changed: the snapshot or the flags
    }
    ori_log("[ORI] alignment recovery aligned=%d accepted=%d broken_cameras=%d time=%.2fs\n", aligned, accepted,
            broken, ori_log_clock() - start);
    return accepted;
}

}  // namespace varelto::orientation
