/*
 * Checks the measurement store through its public functions. One table-driven test runs the same
 * insert, look up and remove sequence over the five kinds that take a list of point ids, each with
 * a fresh context. The others cover lookup in arrays with gaps, the extra blocks of stockpiles,
 * point objects, and ground points. Several expectations read counts and capacities straight from
 * the context, so they depend on the growth rule as well as on the returned values.
 */
#include "vexa/records.h"

#include "core/testing/store_fixture.h"

#include <gtest/gtest.h>

namespace {

using varelto::test::Context;

// Pointers to functions and to context members let one test body serve several kinds. The member
// pointers are applied as ctx.get()->*k.count.
struct KindOps {
    const char *name;
    int (*insert)(vexa_t *, int, const int *);
    geo_t *(*get)(vexa_t *, int);
    int (*remove)(vexa_t *, int);
    int32_t vexa_t::*count;
    int32_t vexa_t::*capacity;
    int32_t vexa_t::*last;
};

// Point objects are tested separately, because their insertion takes one ground point id and
// doesn't fit the insert signature used here.
const KindOps kKinds[] = {
    {"line", vexa_insert_line, vexa_get_line, vexa_remove_line, &vexa_t::nline, &vexa_t::cap_line, &vexa_t::last_line},
    {"pline", vexa_insert_pline, vexa_get_pline, vexa_remove_pline, &vexa_t::npline, &vexa_t::cap_pline,
     &vexa_t::last_pline},
    {"curve", vexa_insert_curve, vexa_get_curve, vexa_remove_curve, &vexa_t::ncurve, &vexa_t::cap_curve,
     &vexa_t::last_curve},
    {"surface", vexa_insert_surface, vexa_get_surface, vexa_remove_surface, &vexa_t::nsurface, &vexa_t::cap_surface,
     &vexa_t::last_surface},
    {"pile", vexa_insert_pile, vexa_get_pile, vexa_remove_pile, &vexa_t::npile, &vexa_t::cap_pile,
     &vexa_t::last_pile},
};

TEST(MeasurementStore, EveryKindGivesIdsNamesAndNeverReusesThem)
{
    for (const KindOps &k : kKinds) {
        SCOPED_TRACE(k.name);
        Context ctx;
        const int ids[] = {7, 8, 9};
        // Capacity grows from 0 to 1, then to 2 * 1 + 1 = 3, and the third insertion still fits.
        const int caps[] = {1, 3, 3};
        for (int i = 0; i < 3; ++i) {
            // Insertion i passes the first i + 1 ids, so the third object holds 7, 8 and 9.
            EXPECT_EQ(k.insert(ctx.get(), i + 1, ids), i + 1);
            EXPECT_EQ(ctx.get()->*k.capacity, caps[i]);
        }
        const geo_t *third = k.get(ctx.get(), 3);
        ASSERT_NE(third, nullptr);
        EXPECT_STREQ(third->name, "3");
        EXPECT_EQ(third->npt, 3);
        EXPECT_EQ(third->pts[2], 9);

        EXPECT_EQ(k.remove(ctx.get(), 2), 1);
        EXPECT_EQ(k.remove(ctx.get(), 2), 0);
        EXPECT_EQ(k.get(ctx.get(), 2), nullptr) << "probe lands on 3, walk back to 1";
        EXPECT_EQ(k.get(ctx.get(), 3)->id, 3) << "probe at position 1 finds it";
        EXPECT_EQ(k.get(ctx.get(), 1)->id, 1);
        EXPECT_EQ(k.get(ctx.get(), 0), nullptr);
        EXPECT_EQ(k.get(ctx.get(), 4), nullptr);
        // Two objects are left but the last id given is 3, so the new one gets 4 and the count
        // returns to 3.
        EXPECT_EQ(k.insert(ctx.get(), 0, nullptr), 4);
        EXPECT_EQ(ctx.get()->*k.count, 3);
        EXPECT_EQ(ctx.get()->*k.last, 4);
        const geo_t *empty = k.get(ctx.get(), 4);
        EXPECT_EQ(empty->npt, 0);
        EXPECT_EQ(empty->pts, nullptr);
    }
}

TEST(MeasurementStore, LookupInEmptyArraysAndSparseIds)
{
    Context ctx;
    EXPECT_EQ(vexa_get_surface(ctx.get(), 1), nullptr);
    EXPECT_EQ(vexa_get_pile(ctx.get(), 0), nullptr);
    const int one[] = {1};
    for (int i = 0; i < 10; ++i) vexa_insert_line(ctx.get(), 1, one);
    // This leaves 4, 6, 7, 9, 10 at positions 0 to 4. Looking up 4 probes position 3, finds 9 and
    // walks back to the front; 11 probes the last position and finds nothing beyond it.
    for (int id : {1, 2, 3, 5, 8}) vexa_remove_line(ctx.get(), id);
    for (int id = 0; id <= 11; ++id) {
        const bool present = id == 4 || id == 6 || id == 7 || id == 9 || id == 10;
        const geo_t *g = vexa_get_line(ctx.get(), id);
        EXPECT_EQ(g != nullptr, present) << id;
        if (g) {
            EXPECT_EQ(g->id, id);
        }
    }
}

TEST(MeasurementStore, StockpilesAndPointObjects)
{
    Context ctx;
    const int ids[] = {1, 2, 3};
    const int pile = vexa_insert_pile(ctx.get(), 3, ids);
    geo_t *p = vexa_get_pile(ctx.get(), pile);
    EXPECT_EQ(p->type, 1);
    EXPECT_EQ(p->volume, 0.0);
    EXPECT_EQ(p->fill, 0.0);
    EXPECT_EQ(p->exca, 0.0);
    // The extra blocks are attached by hand, from the library's allocator, so that the removal has
    // exs and tris to free besides pts.
    p->exs = static_cast<double *>(safe_calloc(6, sizeof(double)));
    p->nex = 2;
    p->tris = static_cast<int *>(safe_calloc(3, sizeof(int)));
    p->ntri = 1;
    EXPECT_EQ(vexa_remove_pile(ctx.get(), pile), 1); /* the leak checker sees the blocks go */
    EXPECT_EQ(vexa_get_line(ctx.get(), 1), nullptr) << "kinds are separate";

    // No ground point 17 was inserted: the id is stored without being looked up.
    const int point = vexa_insert_point(ctx.get(), 17);
    EXPECT_EQ(vexa_get_point(ctx.get(), point)->npt, 17);
    EXPECT_EQ(vexa_get_point(ctx.get(), point)->pts, nullptr);
    EXPECT_EQ(vexa_remove_point(ctx.get(), point), 1);
}

TEST(MeasurementStore, GroundPointsKeepTheirObservations)
{
    Context ctx;
    for (int i = 0; i < 3; ++i) {
        wpt_t g{};
        g.x = i;
        // The stored copy keeps this pointer after the local g goes out of scope, so the test must
        // not free the block itself.
        g.xpt = static_cast<xpt_t *>(safe_calloc(1, sizeof(xpt_t)));
        g.nxpt = g.xcap = 1;
        EXPECT_EQ(vexa_insert_gpt(ctx.get(), &g), i + 1);
        EXPECT_EQ(g.id, i + 1);
    }
    EXPECT_EQ(ctx->cap_gpt, 3);
    // The point with id 2 was inserted with i = 1, hence x is 1.0.
    EXPECT_EQ(vexa_get_gpt(ctx.get(), 2)->x, 1.0);
    EXPECT_EQ(vexa_get_gpt(ctx.get(), 2)->nxpt, 1);
    EXPECT_EQ(vexa_get_gpt(ctx.get(), 4), nullptr);
    // The context's release frees their observations (leak checker).
}

}  // namespace
