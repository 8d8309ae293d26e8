/*
 * Describes the fixed rows of the project tree and works out what stands beside each row's text.
 * The table gives every row a status rule and a count rule; TreeRowStatus turns the first into a
 * dot and TreeRowCount turns the second into a number. Both read the engine context anew on each
 * call and store nothing, so the answers must be asked for again once the engine's state has
 * changed. A null context is accepted by both.
 */
#include "frame/project_tree/tree_rows.h"

#include <wx/intl.h>

#include <vexa.h>

const std::array<TreeRowSpec, kProjectTreeRows> &ProjectTreeRows()
{
    // A category row comes first and the switch rows below it belong to it until the next
    // category. The flag is no row position: "Point" uses 15 though it stands before "Line" with
    // 10, and 12 does not occur, so rows can be moved but their flags must go with them. If an
    // entry is removed without lowering kProjectTreeRows, the array ends in a zeroed row whose
    // text is null.
    static const std::array<TreeRowSpec, kProjectTreeRows> rows = {{
        {wxTRANSLATE("Camera"), 0, kCategoryRow, TreeStatus::kNone, TreeCount::kNone},
        {wxTRANSLATE("Raw pos position"), -1, 0, TreeStatus::kUsesPos, TreeCount::kNone},
        {wxTRANSLATE("Calibrated position"), -1, 1, TreeStatus::kOriented, TreeCount::kNone},
        {wxTRANSLATE("Point cloud"), 1, kCategoryRow, TreeStatus::kNone, TreeCount::kNone},
        {wxTRANSLATE("Sparse point"), -1, 2, TreeStatus::kHasTiePoints, TreeCount::kNone},
        {wxTRANSLATE("Dense point"), -1, 3, TreeStatus::kDense, TreeCount::kNone},
        {wxTRANSLATE("Model"), 2, kCategoryRow, TreeStatus::kNone, TreeCount::kNone},
        {wxTRANSLATE("TIN model"), -1, 4, TreeStatus::kTin, TreeCount::kNone},
        {wxTRANSLATE("TEX mode"), -1, 5, TreeStatus::kTex, TreeCount::kNone},
        {wxTRANSLATE("Product"), 3, kCategoryRow, TreeStatus::kNone, TreeCount::kNone},
        {wxTRANSLATE("Digital surface model(DSM)"), -1, 6, TreeStatus::kDsm, TreeCount::kNone},
        {wxTRANSLATE("Digital terrain model(DTM)"), -1, 7, TreeStatus::kDtm, TreeCount::kNone},
        {wxTRANSLATE("Digital ortho mosaic(DOM)"), -1, 8, TreeStatus::kDom, TreeCount::kNone},
        {wxTRANSLATE("Contour"), -1, 9, TreeStatus::kContour, TreeCount::kNone},
        {wxTRANSLATE("Measurement"), 4, kCategoryRow, TreeStatus::kNone, TreeCount::kNone},
        {wxTRANSLATE("Point"), -1, 15, TreeStatus::kNone, TreeCount::kPoints},
        {wxTRANSLATE("Line"), -1, 10, TreeStatus::kNone, TreeCount::kLines},
        {wxTRANSLATE("Polygonal line"), -1, 11, TreeStatus::kNone, TreeCount::kPolylines},
        {wxTRANSLATE("Surface"), -1, 13, TreeStatus::kNone, TreeCount::kSurfaces},
        {wxTRANSLATE("Pile"), -1, 14, TreeStatus::kNone, TreeCount::kPiles},
        {wxTRANSLATE("Profiles"), -1, kProfilesFlag, TreeStatus::kNone, TreeCount::kProfiles},
    }};
    return rows;
}

wxString TreeRowStatus(const TreeRowSpec &row, const vexa_t *ctx)
{
    if (row.status == TreeStatus::kNone) return wxString();
    // Tested after kNone, so a row without a dot stays empty even when there is no context, while
    // a row with a dot shows it as off.
    if (!ctx) return "0";
    bool on = false;
    switch (row.status) {
    case TreeStatus::kUsesPos: on = ctx->poscfg.usepos != 0; break;
    // What an orientation made: photos placed, tie points with a position.
    case TreeStatus::kOriented:
        // One photo with a scale of exactly 1 is enough; the loop stops there, and with no photos
        // the dot stays off.
        for (int i = 0; i < ctx->npht && !on; ++i) on = ctx->pht[i].scale == 1;
        break;
    case TreeStatus::kHasTiePoints:
        for (int i = 0; i < ctx->nwpt && !on; ++i) on = ctx->wpt[i].coord != 0;
        break;
    case TreeStatus::kDense: on = ctx->dpt_flow.isfinish != 0; break;
    case TreeStatus::kTin: on = ctx->tin_flow.isfinish != 0; break;
    case TreeStatus::kTex: on = ctx->tex_flow.isfinish != 0; break;
    case TreeStatus::kDsm: on = ctx->dsm_flow.isfinish != 0; break;
    // The DTM row takes its state from the engine's dem_flow record.
    case TreeStatus::kDtm: on = ctx->dem_flow.isfinish != 0; break;
    case TreeStatus::kDom: on = ctx->dom_flow.isfinish != 0; break;
    // The contour record arrives with the products; until then there is none.
    case TreeStatus::kContour: on = false; break;
    case TreeStatus::kNone: break;
    }
    return on ? "1" : "0";
}

int TreeRowCount(const TreeRowSpec &row, const vexa_t *ctx, int profiles)
{
    switch (row.count) {
    case TreeCount::kPoints: return ctx ? ctx->npoint : 0;
    case TreeCount::kLines: return ctx ? ctx->nline : 0;
    case TreeCount::kPolylines: return ctx ? ctx->npline : 0;
    case TreeCount::kSurfaces: return ctx ? ctx->nsurface : 0;
    case TreeCount::kPiles: return ctx ? ctx->npile : 0;
    // The profile count comes from the caller and not from the engine, so it holds without a
    // context too.
    case TreeCount::kProfiles: return profiles;
    case TreeCount::kNone: break;
    }
    // A row without a count gives 0, just like an empty list; only row.count tells the two apart.
    return 0;
}
