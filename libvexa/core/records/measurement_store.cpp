// Measured ground points and the six kinds of measurement objects, each kind
// in an id-ascending array of its own. Ids are never reused.

#include "vexa/records.h"

#include "record_array.h"

#include <cstdio>
#include <cstring>

namespace {

using varelto::grow_twice_plus_one;

// One kind's array in the context.
struct Kind {
    // The members are references to the context's own fields, so growing the array or bumping a
    // count through a Kind changes the context directly. A Kind holds nothing of its own and must
    // not outlive the context it was made from.
    int32_t &count;
    geo_t *&array;
    int32_t &capacity;
    int32_t &last;
};

Kind lines(vexa_t *c) { return {c->nline, c->line, c->cap_line, c->last_line}; }
Kind plines(vexa_t *c) { return {c->npline, c->pline, c->cap_pline, c->last_pline}; }
Kind curves(vexa_t *c) { return {c->ncurve, c->curve, c->cap_curve, c->last_curve}; }
Kind surfaces(vexa_t *c) { return {c->nsurface, c->surface, c->cap_surface, c->last_surface}; }
Kind piles(vexa_t *c) { return {c->npile, c->pile, c->cap_pile, c->last_pile}; }
Kind points(vexa_t *c) { return {c->npoint, c->point, c->cap_point, c->last_point}; }

// Lookup in an id-ascending array: probe position min(id, count) - 1, then
// walk towards the id. Costs one probe while no record of the kind was removed.
template <class T>
T *find_by_id(T *array, int count, int id)
{
    // Ids start at 1, so 0 and negative ids are turned away before they could give a negative
    // probe position.
    if (id < 1 || count <= 0 || !array) return nullptr;
    // With unique ids ascending from 1, position p holds an id of at least p + 1, so a record sits
    // at its probe position or before it. With ids 1, 3, 4, looking up 3 probes position 2, finds
    // 4 and walks back to position 1.
    int p = (id < count ? id : count) - 1;
    if (array[p].id == id) return &array[p];
    if (array[p].id < id) {
        for (++p; p < count; ++p)
            if (array[p].id == id) return &array[p];
    } else {
        for (--p; p >= 0; --p)
            if (array[p].id == id) return &array[p];
    }
    return nullptr;
}

// The result points into the kind's array: an insertion may move the array and a removal shifts
// later records down, so don't hold the pointer across either.
geo_t *get_object(vexa_t *ctx, Kind (*kind)(vexa_t *), int id)
{
    if (!ctx) return nullptr;
    Kind k = kind(ctx);
    return find_by_id(k.array, k.count, id);
}

// Appends a record and returns its id, or 0 on failure, which no real id can be. A zero n with
// null ids is allowed and gives an object without points.
int insert_object(vexa_t *ctx, Kind (*kind)(vexa_t *), int n, const int *ids, bool stockpile)
{
    if (!ctx || n < 0 || (n > 0 && !ids)) return 0;
    Kind k = kind(ctx);
    int *pts = nullptr;
    if (n > 0) {
        // The id list is copied before the array grows, so a failure of either allocation leaves
        // count and last id as they were. The caller keeps its own list.
        pts = static_cast<int *>(safe_malloc(sizeof(int) * static_cast<uint64_t>(n)));
        if (!pts) return 0;
        std::memcpy(pts, ids, sizeof(int) * static_cast<size_t>(n));
    }
    if (!grow_twice_plus_one(k.array, k.count, k.capacity)) {
        safe_free(pts);
        return 0;
    }
    geo_t &g = k.array[k.count];
    // The slot may still hold bytes of a removed record, including its old block pointers, so it
    // is zeroed before use.
    std::memset(&g, 0, sizeof g);
    // The id comes from the last id given, not from the count: after removing 2 of 1, 2, 3 the
    // next object gets 4.
    g.id = k.last + 1;
    std::snprintf(g.name, sizeof g.name, "%d", g.id);
    g.npt = n;
    g.pts = pts;
    if (stockpile) g.type = 1;
    ++k.count;
    ++k.last;
    return g.id;
}

// Returns 1 if the object existed, else 0. The last id is left alone, which is what keeps a
// removed id from being given again.
int remove_object(vexa_t *ctx, Kind (*kind)(vexa_t *), int id)
{
    geo_t *g = get_object(ctx, kind, id);
    if (!g) return 0;
    Kind k = kind(ctx);
    // The record's blocks must go before the move below overwrites the only pointers to them.
    safe_free(g->pts);
    safe_free(g->exs);
    safe_free(g->tris);
    const int pos = static_cast<int>(g - k.array);
    // Closing the gap keeps the ids ascending, which the lookup relies on. Removing position 1 of
    // 3 moves one record; removing the last moves none.
    std::memmove(&k.array[pos], &k.array[pos + 1], sizeof(geo_t) * (k.count - pos - 1));
    --k.count;
    return 1;
}

}  // namespace

extern "C" {

geo_t *vexa_get_line(vexa_t *ctx, int id) { return get_object(ctx, lines, id); }
geo_t *vexa_get_pline(vexa_t *ctx, int id) { return get_object(ctx, plines, id); }
geo_t *vexa_get_curve(vexa_t *ctx, int id) { return get_object(ctx, curves, id); }
geo_t *vexa_get_surface(vexa_t *ctx, int id) { return get_object(ctx, surfaces, id); }
geo_t *vexa_get_pile(vexa_t *ctx, int id) { return get_object(ctx, piles, id); }
geo_t *vexa_get_point(vexa_t *ctx, int id) { return get_object(ctx, points, id); }

wpt_t *vexa_get_gpt(vexa_t *ctx, int id)
{
    return ctx ? find_by_id(ctx->gpt, ctx->ngpt, id) : nullptr;
}

int vexa_insert_line(vexa_t *ctx, int n, const int *ids) { return insert_object(ctx, lines, n, ids, false); }
int vexa_insert_pline(vexa_t *ctx, int n, const int *ids) { return insert_object(ctx, plines, n, ids, false); }
int vexa_insert_curve(vexa_t *ctx, int n, const int *ids) { return insert_object(ctx, curves, n, ids, false); }
int vexa_insert_surface(vexa_t *ctx, int n, const int *ids) { return insert_object(ctx, surfaces, n, ids, false); }
int vexa_insert_pile(vexa_t *ctx, int n, const int *ids) { return insert_object(ctx, piles, n, ids, true); }

// For a point object npt holds the ground point's id, not a length, and pts stays null, so npt
// must not be used to walk pts here.
int vexa_insert_point(vexa_t *ctx, int gpt_id)
{
    const int id = insert_object(ctx, points, 0, nullptr, false);
    if (id) ctx->point[ctx->npoint - 1].npt = gpt_id;
    return id;
}

// The id is also written to the caller's record. The copy is shallow, so the stored point carries
// the same observation pointer as the caller's.
int vexa_insert_gpt(vexa_t *ctx, wpt_t *gpt)
{
    if (!ctx || !gpt) return 0;
    if (!grow_twice_plus_one(ctx->gpt, ctx->ngpt, ctx->cap_gpt)) return 0;
    gpt->id = ctx->last_gpt + 1;
    ctx->gpt[ctx->ngpt++] = *gpt;
    ctx->last_gpt = gpt->id;
    return gpt->id;
}

int vexa_remove_line(vexa_t *ctx, int id) { return remove_object(ctx, lines, id); }
int vexa_remove_pline(vexa_t *ctx, int id) { return remove_object(ctx, plines, id); }
int vexa_remove_curve(vexa_t *ctx, int id) { return remove_object(ctx, curves, id); }
int vexa_remove_surface(vexa_t *ctx, int id) { return remove_object(ctx, surfaces, id); }
int vexa_remove_pile(vexa_t *ctx, int id) { return remove_object(ctx, piles, id); }
int vexa_remove_point(vexa_t *ctx, int id) { return remove_object(ctx, points, id); }

}  // extern "C"
