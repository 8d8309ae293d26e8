/*
 * Maps an ended job or product to display switches and view updates. The switches are written
 * straight into the caller's array, while everything else is returned for the caller to carry out.
 * Cancelled mesh and texture jobs leave the display alone; the other display cases apply even
 * after a cancel.
 */
#include "commands/job_followup.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFlags = 16;

// Clears all 16 switches before setting the listed ones, so the indices must be below kFlags.
void ShowOnly(bool *flags, bool &spectral, std::initializer_list<int> shown)
{
    std::fill(flags, flags + kFlags, false);
    spectral = false;
    for (int i : shown) flags[i] = true;
}

}  // namespace

JobFollowUp FollowUpOfJob(const vexa_prog_t &prog, int selectedProducts, bool *flags, bool &spectral)
{
    JobFollowUp up;
    const bool cancelled = prog.cancel != 0;
    // Compares the 18 characters including the full stop; any text may follow.
    up.adjustmentFailed = cancelled && (prog.type == 4 || prog.type == 5) &&
                          std::strncmp(prog.msg, "Adjustment failed.", 18) == 0;
    switch (prog.type) {
    case 0: case 1: case 2: case 3: case 4: case 5:
        ShowOnly(flags, spectral, {0, 1, 2});
        up.clearLayers = {1, 2};
        up.refreshProjectViews = true;
        break;
    case 10:
        ShowOnly(flags, spectral, {0, 1, 2});
        up.clearLayers = {2};
        up.refreshProjectViews = true;
        break;
    case 6:
        // Unlike ShowOnly, this leaves switches 1, 6 to 9 and 15 and spectral as they were.
        flags[0] = flags[2] = false;
        flags[3] = true;
        flags[4] = flags[5] = false;
        for (int i = 10; i <= 14; ++i) flags[i] = false;
        up.clearLayers = {3};
        up.reloadScene = true;
        break;
    case 7:
    case 8:
        if (cancelled) break;
        ShowOnly(flags, spectral, {prog.type == 7 ? 4 : 5});
        up.meshDisplayMode = prog.type == 7 ? 3 : 2;
        up.clearLayers = {prog.type == 7 ? 8 : 9};
        up.reloadScene = true;
        break;
    case 9:
        up.startProducts = !cancelled && selectedProducts >= 1;
        break;
    default:
        break;
    }
    return up;
}

int FollowUpOfProduct(int kind, bool *flags, bool &spectral)
{
    if (kind < 0 || kind > 3) return -1;
    ShowOnly(flags, spectral, {6 + kind});
    return 4 + kind;
}
