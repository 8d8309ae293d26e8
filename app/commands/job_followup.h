// What the main window does after a finished job or product: which display
// switches change, which scene layers are cleared, which views are rebuilt,
// and whether the batch's products follow.
#pragma once

#include <vector>

#include <vexa.h>

struct JobFollowUp {
    bool adjustmentFailed = false;     // tell the user the reconstruction stopped
    std::vector<int> clearLayers;      // scene layers to empty
    bool refreshProjectViews = false;  // tree, lists and scene, view reset
    bool reloadScene = false;          // scene only, view reset
    int meshDisplayMode = -1;          // -1: unchanged
    bool startProducts = false;        // the product job of the batch's request
};

// Applies the job's display switches to flags (16) and spectral, and says
// what else follows. selectedProducts: the sum of the product request's four flags.
JobFollowUp FollowUpOfJob(const vexa_prog_t &prog, int selectedProducts, bool *flags, bool &spectral);

// For product kinds 0..3 (DSM, DTM, orthophoto, contours): shows only that
// product and gives its scene layer; -1 and nothing changed for other kinds.
int FollowUpOfProduct(int kind, bool *flags, bool &spectral);
