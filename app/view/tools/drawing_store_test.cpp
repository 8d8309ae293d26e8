// What the drawing tools store when the file cannot take it, while a job
// holds the context, and with too few vertices: nothing stays behind.
#include <gtest/gtest.h>

#include <vexa.h>

#include "view/tools/drawing_store.h"
#include "view/tools/tool_modes.h"

namespace {

// Each test gets its own zeroed context, set up by vexa_init and torn down in the destructor, so
// counts start at 0 and nothing carries over between tests.
struct DrawingContext {
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    DrawingContext() { vexa_init(ctx); }
    ~DrawingContext()
    {
        // The busy test plants a pointer that is no real thread; it must be gone before vexa_final
        // gets the context.
        ctx->thread = nullptr;
        vexa_final(ctx);
        safe_free(ctx);
    }
    int Objects() const
    {
        // Tie points are not in this sum: ngpt is checked separately, because an object's vertices
        // could stay behind even when the object itself does not.
        return ctx->nline + ctx->npline + ctx->ncurve + ctx->nsurface + ctx->npile + ctx->npoint;
    }
};

// Vertices(3) gives the positions (0, 0, 1), (10, 5, 2) and (20, 10, 3), so no two vertices
// coincide.
std::vector<ScenePoint> Vertices(int n)
{
    std::vector<ScenePoint> out;
    for (int i = 0; i < n; ++i) out.push_back({i + 1, 2, 10.0 * i, 5.0 * i, 1.0 + i});
    return out;
}

TEST(DrawingStore, FailedWritesLeaveNothingInMemory)
{
    // No project: the geometry file does not open.
    DrawingContext m;
    // A point from before the failed writes: undoing them has to bring ngpt back to 1, not to 0,
    // and leave this point's values alone.
    wpt_t earlier{};
    earlier.x = 7;
    const int kept = vexa_insert_gpt(m.ctx, &earlier);
    for (int mode : {kToolLine, kToolPolyline, kToolCurve, kToolSurface, kToolPile}) {
        SCOPED_TRACE(mode);
        SceneChange change;
        // 99 is a marker: a failed store must not write to the caller's change.
        change.code = 99;
        EXPECT_EQ(StoreDrawnObject(m.ctx, mode, Vertices(4), false, &change), StoreOutcome::kWriteFailed);
        EXPECT_EQ(change.code, 99);
        EXPECT_EQ(m.ctx->ngpt, 1);
        EXPECT_EQ(m.Objects(), 0);
    }
    SceneChange change;
    EXPECT_EQ(StoreDrawnObject(m.ctx, kToolPolyline, Vertices(3), true, &change), StoreOutcome::kWriteFailed);
    EXPECT_EQ(StorePointObject(m.ctx, Vertices(1)[0], &change), StoreOutcome::kWriteFailed);
    EXPECT_EQ(m.ctx->ngpt, 1);
    EXPECT_EQ(m.Objects(), 0);
    ASSERT_NE(vexa_get_gpt(m.ctx, kept), nullptr);
    EXPECT_EQ(vexa_get_gpt(m.ctx, kept)->x, 7);
}

TEST(DrawingStore, BusyAndTooFewVerticesStoreNothing)
{
    DrawingContext m;
    SceneChange change;
    // Closing does not make up for a missing vertex, and the loft and select modes store nothing
    // even with 5 and 3 vertices.
    const struct {
        int mode, vertices;
        bool closing;
    } tooFew[] = {{kToolLine, 1, false},    {kToolPolyline, 1, true}, {kToolSurface, 2, false},
                  {kToolPile, 2, false},    {kToolLine, 0, false},    {kToolLoft1, 5, false},
                  {kToolSelect, 3, false}};
    for (const auto &c : tooFew) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(StoreDrawnObject(m.ctx, c.mode, Vertices(c.vertices), c.closing, &change), StoreOutcome::kNothing);
    }
    // Any non-null thread makes the context busy here. The vertex counts below are sufficient, so
    // kBusy cannot be confused with kNothing.
    m.ctx->thread = reinterpret_cast<thread_t *>(1);
    EXPECT_EQ(StoreDrawnObject(m.ctx, kToolLine, Vertices(2), false, &change), StoreOutcome::kBusy);
    EXPECT_EQ(StoreDrawnObject(m.ctx, kToolPolyline, Vertices(3), true, &change), StoreOutcome::kBusy);
    EXPECT_EQ(StorePointObject(m.ctx, Vertices(1)[0], &change), StoreOutcome::kBusy);
    EXPECT_EQ(m.ctx->ngpt, 0);
    EXPECT_EQ(m.Objects(), 0);
}

}  // namespace
