/*
 * Exercises the elevation request without a window. The first test follows one request through its
 * life: made from the context's settings, given a drawn region, copied as the dialog would, then
 * cancelled or handed back. Ownership of the polygon arrays is what matters at each step, so the
 * caller's contours are read again after every free of the working copy. The second test needs no
 * context and checks the tolerance of the settings comparison and the longest path accepted.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dialogs/elevation_request.h"

namespace {

// Owns one context for the length of a test. The memory is zeroed before vexa_init runs, and
// vexa_final must come before safe_free because it still works on the context.
struct ElevationContext {
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    ElevationContext() { vexa_init(ctx); }
    ~ElevationContext()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
    // A polyline through ground points at these (x, y).
    void Polyline(const std::vector<std::pair<double, double>> &at, const char *name)
    {
        // The polyline refers to its points by identifier, so the points go in first and their
        // returned identifiers are collected in order.
        std::vector<int> ids;
        for (const auto &[x, y] : at) {
            wpt_t w{};
            w.x = x, w.y = y;
            ids.push_back(vexa_insert_gpt(ctx, &w));
        }
        vexa_insert_pline(ctx, static_cast<int>(ids.size()), ids.data());
        // The name goes to the last entry of the list, which is the polyline just inserted.
        std::snprintf(ctx->pline[ctx->npline - 1].name, sizeof ctx->pline[0].name, "%s", name);
    }
};

// npoint counts points, not numbers: 3 points are 6 doubles, x and y alternating.
std::vector<double> Points(const clip_contour_t &c) { return {c.points, c.points + 2 * c.npoint}; }

// The working copy owns its polygon: clearing it and dropping it (Cancel)
// leaves the caller's boundaries; handing it back passes its arrays over.
TEST(ElevationRequest, WorkingCopyAndHandBack)
{
    ElevationContext m;
    // The stored order is data source, feature distance, common distance, as the three checks
    // below confirm.
    m.ctx->elecfg = {1, 2.0, 10.0};
    elevation_point_t *caller = NewElevationRequest(m.ctx, nullptr, nullptr);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->data_source, 1);
    EXPECT_EQ(caller->feature_dist, 2.0);
    EXPECT_EQ(caller->common_dist, 10.0);
    SetElevationRegion(caller, {{0, 0}, {4, 0}, {4, 3}});
    ASSERT_EQ(caller->scope.ncontour, 1);
    EXPECT_EQ(caller->scope.contours[0].hole, 0);

    {  // Clear, then Cancel.
        elevation_point_t working = CopyElevationRequest(*caller);
        ASSERT_NE(working.scope.contours, caller->scope.contours);
        gpc_free_polygon(&working.scope);
        // The second call stands for the dialog being dropped after Clear, so freeing an already
        // emptied polygon must do nothing.
        gpc_free_polygon(&working.scope);
    }
    ASSERT_EQ(caller->scope.ncontour, 1);
    EXPECT_EQ(Points(caller->scope.contours[0]), (std::vector<double>{0, 0, 4, 0, 4, 3}));

    // Two polylines replace the drawn contour, in the order of the list.
    m.Polyline({{1, 1}, {5, 1}, {5, 2}}, "first");
    // Index 1 is not selected below, which shows that the indices pick polylines and do not just
    // take the first two.
    m.Polyline({{9, 9}, {9, 8}}, "second");
    m.Polyline({{-3, 7}, {-1, 7}, {-2, 9}, {-3, 8}}, "third");
    elevation_point_t working = CopyElevationRequest(*caller);
    SetScopeFromPolylines(m.ctx, {0, 2}, &working.scope);
    std::strcpy(working.path, "/tmp/points.txt");
    HandBackElevationRequest(&working, caller);
    EXPECT_EQ(working.scope.ncontour, 0);
    EXPECT_EQ(working.scope.contours, nullptr);
    // The arrays belong to the caller by now. Had the hand-back left them in the working copy,
    // this call would release them and the checks below would read freed memory.
    gpc_free_polygon(&working.scope);  // what the dialog's destructor does
    ASSERT_EQ(caller->scope.ncontour, 2);
    EXPECT_EQ(Points(caller->scope.contours[0]), (std::vector<double>{1, 1, 5, 1, 5, 2}));
    EXPECT_EQ(Points(caller->scope.contours[1]), (std::vector<double>{-3, 7, -1, 7, -2, 9, -3, 8}));
    EXPECT_STREQ(caller->path, "/tmp/points.txt");

    const std::vector<ScopeRow> rows = ScopeRows(caller->scope);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].index, "2");
    // The third polyline's x values are -3, -1, -2, -3, so the extent comes from its second vertex
    // and not from its last.
    EXPECT_EQ(rows[1].x, "-3.000,-1.000");
    EXPECT_EQ(rows[1].y, "7.000,9.000");
    EXPECT_EQ(PolylineItemText("third", OutlineOfPolyline(m.ctx, m.ctx->pline[2])),
              "third           X:[-3.000,-1.000],  Y:[7.000,9.000]");
    FreeElevationRequest(caller);
}

TEST(ElevationRequest, SettingsAndPathLimits)
{
    elevation_point_t r{};
    r.data_source = 0, r.common_dist = 10.0, r.feature_dist = 2.0;
    // Each distance is tried just inside and just outside the 0.001 tolerance: 2.0009 counts as
    // unchanged and 2.0011 as changed. The exact limit is left out because rounding would decide
    // it.
    struct Case {
        vexa_elecfg_t stored;
        bool changed;
    } cases[] = {
        {{0, 2.0, 10.0}, false},    {{0, 2.0009, 10.0}, false}, {{0, 2.0, 9.9991}, false},
        {{0, 2.0011, 10.0}, true},  {{0, 2.0, 10.0011}, true},  {{1, 2.0, 10.0}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ElevationSettingsChanged(r, c.stored), c.changed) << c.stored.feature_dist << " " << c.stored.common_dist;
    EXPECT_TRUE(ElevationPathFits(std::string(1023, 'a')));
    EXPECT_FALSE(ElevationPathFits(std::string(1024, 'a')));
}

}  // namespace
