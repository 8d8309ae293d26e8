// How many observations a bundle adjustment may take (the budget, from the
// machine's memory and VARELTO_BA_MAX_OBSERVATIONS) and which points, each
// with all its usable observations, make up that many; and the diagnostic
// lines on memory and on the residuals of the chosen and left-out points.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/util/system_memory.h"
#include "orientation/reconstruction/sfm_recon.h"

namespace varelto::orientation {

// Filled by ba_select_observations.
struct ba_selection_t {
    std::vector<uint8_t> flags;  // per point id (index id - 1): 1 selected; empty after a failed selection
    uint64_t selected = 0;       // observations of the selected points
    uint64_t points = 0;         // selected points
    uint64_t available = 0;      // observations of all candidate points
    uint64_t budget = 0;         // the budget the selection was made for
    int32_t bounded = 0;         // 1 when budget < available (the selection had to choose)
};

// Solver memory assumed per observation, and the ceiling of every budget.
constexpr uint64_t kBytesPerObservation = 3072;
constexpr uint64_t kMaxObservationBudget = 1000000;

// The budget for the next adjustment, from this machine's memory now and the
// environment.
uint64_t ba_observation_budget();
// The same from given figures (nullopt: unreadable) and the value of
// VARELTO_BA_MAX_OBSERVATIONS (nullptr: unset).
uint64_t ba_observation_budget_from(const std::optional<SystemMemory> &memory, const char *max_observations);

// Chooses the points of an adjustment over the photos of rec (all photos of
// the context without rec) and the points of rec (all tie points without
// rec). mask: one byte per point index (nullptr: all points); prioritized:
// one byte per photo id (nullptr: none). 1 when a selection was made, 0 when
// it failed (cancel, an anchor that does not fit, a photo left with too few
// observations or a block split apart, nothing selected).
int ba_select_observations(vexa_t *ctx, const sfm_recon_t *rec, ba_selection_t *sel, uint64_t budget,
                           const uint8_t *mask, const uint8_t *prioritized);

// The cell 0..63 of an 8 x 8 grid over the photo's image that obs falls in.
int ba_image_grid_cell(const pht_t *photo, const xpt_t *obs);

// "SFM_BA_MEMORY stage=..." on stderr; nothing when the figures cannot be read.
void ba_log_memory(const char *stage);
// "SFM_BA_POPULATION stage=..." on stderr: the residual rms of the selected
// and of the left-out points' counting observations.
void ba_log_population(vexa_t *ctx, const sfm_recon_t *rec, const ba_selection_t *sel, const char *stage);

// 1 when VARELTO_BA_DIAGNOSTICS is set and not empty.
bool ba_diagnostics_enabled();

}  // namespace varelto::orientation
