// The measurement panel's edit model on block-small with its true poses (the
// engine's pixel origin): measured and predicted observations against the
// true cameras, the intersection from the second marked photo, and the apply
// of every kind of measured object, stored and announced.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <vexa.h>

#include "measure/measure_edit_model.h"
#include "measure/measure_kind.h"
#include "test_support.h"
#include "truth/truth.h"
#include "view/selection/scene_selection.h"

namespace {

using varelto::truth::Block;

struct Context {
    vexa_t *ctx = nullptr;
    Context()
    {
        ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
        vexa_init(ctx);
    }
    ~Context()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
};

// The true pixel (engine origin: corner convention less half a pixel) of a
// point in photo i, and how far it lies from the frame's border (negative
// outside); NaN-free: a point behind the camera counts as far outside.
struct TruePixel {
    bool inside = false;
    double u = 0, v = 0, margin = -1e9;
};

TruePixel TrueProjection(const Block &block, size_t i, const double X[3])
{
    TruePixel p;
    double u = std::numeric_limits<double>::quiet_NaN(), v = u;
    p.inside = block.project(i, X, u, v);
    if (std::isnan(u) || std::isnan(v)) return p;
    const double w = block.pixel.width, h = block.pixel.height;
    p.margin = p.inside ? std::min({u, w - u, v, h - v}) : -std::max({-u, u - w, -v, v - h});
    p.u = u - 0.5;
    p.v = v - 0.5;
    return p;
}

class MeasureEditModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VARELTO_REQUIRE_SHARED_DATA("block-small");
        std::string error;
        ASSERT_TRUE(varelto::truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
        ASSERT_GT(varelto::truth::fill_oriented_project(context.ctx, block, 3, 97,
                                                        varelto::truth::PixelOrigin::centre),
                  20);
        ASSERT_EQ(vexa_export(context.ctx, scratch.file("measure.qva").c_str()), 1);
        sceneSelection.Clear();
    }

    // A tie point 2 px or more from every photo border that the true
    // cameras put inside at least `inside` photos; its id, 0 when none.
    int PointAwayFromBorders(int inside)
    {
        for (int i = 0; i < context.ctx->nwpt; ++i) {
            const wpt_t &w = context.ctx->wpt[i];
            const double X[3] = {w.x, w.y, w.z};
            int count = 0;
            bool clear = true;
            for (size_t k = 0; k < block.images.size(); ++k) {
                const TruePixel p = TrueProjection(block, k, X);
                clear = clear && std::fabs(p.margin) >= 2;
                count += p.inside;
            }
            if (clear && count >= inside) return w.id;
        }
        return 0;
    }

    Block block;
    Context context;
    varelto::test::ScratchDir scratch;
};

TEST_F(MeasureEditModelTest, MeasuredRowsThenPredictedRowsThroughTheTrueCameras)
{
    vexa_t *ctx = context.ctx;
    const int id = PointAwayFromBorders(6);
    ASSERT_GT(id, 0);
    // Measured in three photos only.
    wpt_t *w = vexa_get_wpt(ctx, id);
    while (w->nxpt > 3) vexa_remove_xpt2wpt(w, w->xpt[w->nxpt - 1].iphoto);
    const std::vector<xpt_t> measured(w->xpt, w->xpt + 3);
    const double X[3] = {w->x, w->y, w->z};

    MeasureEditModel model(&ctx);
    model.SetObject(kMeasureTiePoint, -1, id);
    ASSERT_TRUE(model.PointLoaded());
    ASSERT_EQ(model.PointRows().size(), 1u);
    EXPECT_EQ(model.PointRows()[0].label, std::to_string(id));
    EXPECT_EQ(sceneSelection.kind, kSelectTiePoint);
    EXPECT_EQ(sceneSelection.objectId, id);

    // The three measured rows first, in the point's order, then one
    // predicted row per photo whose true camera sees the point, in photo order.
    std::vector<int> expectedPhotos;
    for (const xpt_t &o : measured) expectedPhotos.push_back(o.iphoto);
    std::vector<TruePixel> truth(block.images.size());
    for (size_t k = 0; k < block.images.size(); ++k) {
        truth[k] = TrueProjection(block, k, X);
        const int photo = ctx->pht[k].id;
        if (truth[k].inside && photo != measured[0].iphoto && photo != measured[1].iphoto &&
            photo != measured[2].iphoto)
            expectedPhotos.push_back(photo);
    }
    const wpt_t &edit = model.EditPoint();
    ASSERT_EQ(edit.nxpt, static_cast<int>(expectedPhotos.size()));
    ASSERT_EQ(model.PhotoRows().size(), expectedPhotos.size());
    for (int i = 0; i < edit.nxpt; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(edit.xpt[i].iphoto, expectedPhotos[i]);
        EXPECT_EQ(model.PhotoRows()[i].photoId, expectedPhotos[i]);
        EXPECT_EQ(model.PhotoRows()[i].number, i + 1);
        EXPECT_EQ(edit.xpt[i].code, i < 3 ? 1 : 0);
        const TruePixel &t = truth[static_cast<size_t>(expectedPhotos[i] - ctx->pht[0].id)];
        EXPECT_NEAR(edit.xpt[i].u, t.u, 0.01);
        EXPECT_NEAR(edit.xpt[i].v, t.v, 0.01);
    }
    EXPECT_EQ(model.PhotoRows()[0].name, PhotoDisplayName(ctx, expectedPhotos[0]));
    EXPECT_EQ(model.PhotoRows()[0].name.find('.'), std::string::npos);
    EXPECT_FALSE(model.Pending());

    double u = 0, v = 0;
    std::string label;
    EXPECT_EQ(model.GetImageMark(expectedPhotos[3], &u, &v, &label), 1);
    EXPECT_EQ(label, std::to_string(id));
    EXPECT_EQ(model.GetImageMark(99999, &u, &v, &label), 0);
}

TEST_F(MeasureEditModelTest, TheSecondMarkedPhotoIntersects)
{
    vexa_t *ctx = context.ctx;
    const int id = PointAwayFromBorders(5);
    ASSERT_GT(id, 0);
    // Measured in three photos: the others are predicted rows.
    wpt_t *w = vexa_get_wpt(ctx, id);
    while (w->nxpt > 3) vexa_remove_xpt2wpt(w, w->xpt[w->nxpt - 1].iphoto);
    MeasureEditModel model(&ctx);
    model.SetObject(kMeasureTiePoint, -1, id);
    const wpt_t before = model.EditPoint();
    const double X[3] = {before.x, before.y, before.z};
    // Every measured row goes: no observation is measured any more.
    std::vector<int> measuredRows;
    std::vector<xpt_t> marks;
    for (int i = 0; i < before.nxpt; ++i)
        if (before.xpt[i].code == 1) measuredRows.push_back(i), marks.push_back(before.xpt[i]);
    ASSERT_EQ(marks.size(), 3u);
    model.DeleteRows(measuredRows);
    EXPECT_TRUE(model.Pending());
    ASSERT_EQ(model.PhotoRows().size(), static_cast<size_t>(before.nxpt) - 3);
    ASSERT_EQ(model.PhotoRows()[0].number, static_cast<int>(marks.size()) + 1);  // "Index" kept

    // First mark, shifted 3 px: one measured observation, nothing moves.
    bool intersected = true;
    const int row = model.AddImagePoint(marks[0].iphoto, marks[0].u + 3, marks[0].v, &intersected);
    EXPECT_FALSE(intersected);
    EXPECT_EQ(model.EditPoint().xpt[row].code, 1);
    EXPECT_EQ(model.EditPoint().x, before.x);
    EXPECT_EQ(model.PointRows()[0].x, before.x);

    // The second (exact) mark intersects: the point moves off the truth and
    // both rows carry residuals; predicted rows follow the new position.
    model.AddImagePoint(marks[1].iphoto, marks[1].u, marks[1].v, &intersected);
    EXPECT_TRUE(intersected);
    const wpt_t &edit = model.EditPoint();
    const double moved = std::hypot(edit.x - X[0], edit.y - X[1], edit.z - X[2]);
    EXPECT_GT(moved, 1e-4);
    EXPECT_LT(moved, 5.0);
    EXPECT_EQ(model.PointRows()[0].x, edit.x);
    double residual = 0;
    for (int i = 0; i < edit.nxpt; ++i)
        if (edit.xpt[i].code == 1) residual += std::fabs(edit.xpt[i].u1) + std::fabs(edit.xpt[i].v1);
    EXPECT_GT(residual, 1e-3);
    for (int i = 0; i < edit.nxpt; ++i) {
        if (edit.xpt[i].code != 0) continue;
        wpt_t now{};
        now.x = edit.x, now.y = edit.y, now.z = edit.z;
        xpt_t expected{};
        expected.iphoto = edit.xpt[i].iphoto;
        vexa_project(ctx, &now, &expected);
        EXPECT_NEAR(edit.xpt[i].u, expected.u, 1e-9);
    }
    // The engine's point has not changed before apply.
    EXPECT_EQ(vexa_get_wpt(ctx, id)->x, X[0]);
    EXPECT_EQ(vexa_get_wpt(ctx, id)->nxpt, static_cast<int>(marks.size()));
}

// One case per kind: the point loaded, one measured observation deleted,
// applied: the engine's point loses it and keeps the others, the store
// holds what memory holds (read back from the reopened project), the object
// is recomputed and the kind's change code is announced.
TEST_F(MeasureEditModelTest, ApplyOfEveryKindStoresAndAnnounces)
{
    vexa_t *ctx = context.ctx;
    const int id = PointAwayFromBorders(5);
    ASSERT_GT(id, 0);
    // Ground points with the tie points' positions and observations, and one
    // object of each kind over them.
    std::vector<int> ties{id};
    for (int i = 0; i < ctx->nwpt && ties.size() < 3; ++i)
        if (ctx->wpt[i].nxpt >= 5 && ctx->wpt[i].id != id) ties.push_back(ctx->wpt[i].id);
    ASSERT_EQ(ties.size(), 3u);
    std::vector<int> ground;
    for (int k = 0; k < 3; ++k) {
        const wpt_t *tie = vexa_get_wpt(ctx, ties[static_cast<size_t>(k)]);
        wpt_t g{};
        g.x = tie->x + k, g.y = tie->y, g.z = tie->z;
        g.coord = 1;
        const int gid = vexa_insert_gpt(ctx, &g);
        wpt_t *stored = vexa_get_gpt(ctx, gid);
        for (int i = 0; i < tie->nxpt; ++i) {
            xpt_t o = tie->xpt[i];
            vexa_add_xpt2wpt(stored, &o);
        }
        ground.push_back(gid);
    }
    ASSERT_EQ(vexa_save_insert_gpts(ctx, 3, ground.data()), 1);
    ASSERT_EQ(vexa_save_insert_wpt(ctx, id), 1);
    const int pointObject = vexa_insert_point(ctx, ground[0]);
    const int line = vexa_insert_line(ctx, 2, ground.data());
    const int curve = vexa_insert_curve(ctx, 3, ground.data());
    const int pline = vexa_insert_pline(ctx, 3, ground.data());
    const int surface = vexa_insert_surface(ctx, 3, ground.data());
    const int pile = vexa_insert_pile(ctx, 3, ground.data());
    vexa_save_insert_point(ctx, pointObject);
    vexa_save_insert_line(ctx, line);
    vexa_save_insert_curve(ctx, curve);
    vexa_save_insert_pline(ctx, pline);
    vexa_save_insert_surface(ctx, surface);
    vexa_save_insert_pile(ctx, pile);
    ASSERT_GE(vexa_insert_ctrl(ctx, id, "GCP9", 2, 1, 2, 3), 0);
    ASSERT_GE(vexa_insert_scale(ctx, id, ctx->wpt[1].id, 10.0), 0);

    struct Case {
        int kind, object, point;
        int loadRow;  // the point-list row loaded (kinds 2 to 8)
        int code, index;
        int editedId;
    };
    const Case cases[] = {
        {kMeasureTiePoint, -1, id, -1, 1, id, id},
        {kMeasurePointObject, pointObject, -1, -1, 13, pointObject, ground[0]},
        {kMeasureControlPoints, -1, -1, 0, 1, id, id},
        {kMeasureLine, line, -1, 1, 10, line, ground[1]},
        {kMeasureCurve, curve, -1, 2, 19, curve, ground[2]},
        {kMeasurePolyline, pline, -1, 0, 16, pline, ground[0]},
        {kMeasureSurface, surface, -1, 1, 22, surface, ground[1]},
        {kMeasurePile, pile, -1, 2, 25, pile, ground[2]},
        {kMeasureScaleBar, 0, -1, 0, 1, id, id},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        const MeasureKind *kind = FindMeasureKind(c.kind);
        ASSERT_NE(kind, nullptr);
        MeasureEditModel model(&ctx);
        model.SetObject(c.kind, c.object, c.point);
        if (c.loadRow >= 0) {
            EXPECT_FALSE(model.PointLoaded());
            model.LoadPointRow(c.loadRow);
        }
        ASSERT_TRUE(model.PointLoaded());
        ASSERT_EQ(model.EditPoint().id, c.editedId);
        wpt_t *engine = kind->tiePoints ? vexa_get_wpt(ctx, c.editedId) : vexa_get_gpt(ctx, c.editedId);
        const int observed = engine->nxpt;
        ASSERT_GE(observed, 3);
        const int dropped = model.EditPoint().xpt[0].iphoto;
        model.DeleteRows({0});
        SceneChange change;
        ASSERT_TRUE(model.Apply(&change));
        EXPECT_FALSE(model.Pending());
        EXPECT_EQ(change.code, c.code);
        EXPECT_EQ(change.objectId, c.index);
        EXPECT_TRUE(change.removedIds.empty());
        engine = kind->tiePoints ? vexa_get_wpt(ctx, c.editedId) : vexa_get_gpt(ctx, c.editedId);
        EXPECT_EQ(engine->nxpt, observed - 1);
        EXPECT_EQ(vexa_get_xpt(engine, dropped), nullptr);
        // The reloaded rows show the stored point: its observations first.
        EXPECT_EQ(model.EditPoint().xpt[0].iphoto, engine->xpt[0].iphoto);
        EXPECT_EQ(model.PointRows()[std::max(0, c.loadRow)].x, engine->x);
        if (kind->selectionKind != kSelectTiePoint) {
            EXPECT_EQ(sceneSelection.kind, kind->selectionKind);
            EXPECT_EQ(sceneSelection.objectId, c.object);
            EXPECT_EQ(sceneSelection.subIndex, c.editedId);
        }
    }
    // The line was recomputed from its moved point.
    const geo_t *l = vexa_get_line(ctx, line);
    const wpt_t *a = vexa_get_gpt(ctx, ground[0]), *b = vexa_get_gpt(ctx, ground[1]);
    EXPECT_NEAR(l->length, std::hypot(a->x - b->x, a->y - b->y, a->z - b->z), 1e-6);

    // Reopened, the project holds what memory holds.
    Context reopened;
    ASSERT_GT(vexa_import(reopened.ctx, scratch.file("measure.qva").c_str(), 0), 0);
    vexa_import_wpt(reopened.ctx);
    vexa_import_geo(reopened.ctx);
    const wpt_t *tie = vexa_get_wpt(reopened.ctx, id);
    ASSERT_NE(tie, nullptr);
    EXPECT_EQ(tie->nxpt, vexa_get_wpt(ctx, id)->nxpt);
    const wpt_t *g = vexa_get_gpt(reopened.ctx, ground[0]);
    ASSERT_NE(g, nullptr);
    // The geometry file keeps ground points' positions (their observations
    // live in memory only) and the recomputed objects.
    EXPECT_NEAR(g->x, vexa_get_gpt(ctx, ground[0])->x, 1e-6);
    ASSERT_NE(vexa_get_line(reopened.ctx, line), nullptr);
    EXPECT_NEAR(vexa_get_line(reopened.ctx, line)->length, l->length, 1e-6);
}

// A ground point read back without observations (the geometry file keeps
// none): deleting a predicted row and applying stores the object again and
// keeps the point where it was, not at the origin.
TEST_F(MeasureEditModelTest, ApplyWithoutTwoObservationsKeepsThePosition)
{
    vexa_t *ctx = context.ctx;
    const int id = PointAwayFromBorders(5);
    ASSERT_GT(id, 0);
    const wpt_t *tie = vexa_get_wpt(ctx, id);
    wpt_t a{}, b{};
    a.x = tie->x, a.y = tie->y, a.z = tie->z, a.coord = 1;
    b = a;
    b.x += 10;
    int ids[2] = {vexa_insert_gpt(ctx, &a), vexa_insert_gpt(ctx, &b)};
    ASSERT_EQ(vexa_save_insert_gpts(ctx, 2, ids), 1);
    const int line = vexa_insert_line(ctx, 2, ids);
    ASSERT_EQ(vexa_save_insert_line(ctx, line), 1);
    ASSERT_EQ(vexa_cal_line(ctx, line), 1);
    MeasureEditModel model(&ctx);
    model.SetObject(kMeasureLine, line, -1);
    model.LoadPointRow(0);
    ASSERT_TRUE(model.PointLoaded());
    ASSERT_GT(model.EditPoint().nxpt, 0);
    EXPECT_EQ(model.EditPoint().xpt[0].code, 0);  // predicted rows only
    model.DeleteRows({0});
    SceneChange change;
    ASSERT_TRUE(model.Apply(&change));
    EXPECT_EQ(change.code, kChangeLineUpdated);
    const wpt_t *g = vexa_get_gpt(ctx, ids[0]);
    EXPECT_EQ(g->x, tie->x);
    EXPECT_EQ(g->z, tie->z);
    EXPECT_EQ(g->coord, 1);
    EXPECT_NEAR(vexa_get_line(ctx, line)->length, 10.0, 1e-9);
}

TEST_F(MeasureEditModelTest, EmptyAndInvalidObjects)
{
    vexa_t *ctx = context.ctx;
    MeasureEditModel model(&ctx);
    for (int point : {0, -1}) {
        model.SetObject(kMeasureTiePoint, -1, point);
        EXPECT_TRUE(model.PointRows().empty());
        EXPECT_FALSE(model.PointLoaded());
        EXPECT_EQ(model.GetImageMark(1, nullptr, nullptr, nullptr), -1);
    }
    // A scale bar index outside the array lists nothing.
    for (int index : {-1, 0, 5}) {
        model.SetObject(kMeasureScaleBar, index, -1);
        EXPECT_TRUE(model.PointRows().empty());
    }
    model.SetObject(kMeasureLine, 12345, -1);
    EXPECT_TRUE(model.PointRows().empty());
    SceneChange change;
    change.code = 77;
    model.SetPending(true);
    EXPECT_FALSE(model.Apply(&change));
    EXPECT_EQ(change.code, 77);
    EXPECT_FALSE(model.Pending());
    EXPECT_EQ(FindMeasureKind(8)->name, std::string("Scale Bar"));
    EXPECT_EQ(FindMeasureKind(9), nullptr);
}

}  // namespace
