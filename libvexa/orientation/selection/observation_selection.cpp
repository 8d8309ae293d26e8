// Observation selection for bundle adjustment: control and scale-bar points
// first, then points that keep the photos connected, then points that give
// every photo enough observations spread over its image, then the
// best-fitting, best-conditioned points until the budget is spent.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>

#include "orientation/selection/observation_selection.h"
#include "vexa/runtime.h"

namespace varelto::orientation {

namespace {

constexpr int kCancelStride = 16384;
constexpr uint32_t kMinPerPhoto = 32;
// Cosine of 0.5 degrees: rays closer than that to the first ray add no base.
constexpr double kMinRayCos = 0.9999619230641713;

// Union-find over photo indices (id - 1) with path compression.
struct Forest {
    std::vector<int> parent;
    explicit Forest(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    int find(int a)
    {
        int root = a;
        while (parent[size_t(root)] != root)
            root = parent[size_t(root)];
        while (parent[size_t(a)] != root) {
            const int next = parent[size_t(a)];
            parent[size_t(a)] = root;
            a = next;
        }
        return root;
    }
    void join(int a, int b)
    {
        a = find(a), b = find(b);
        if (a != b)
            parent[size_t(std::max(a, b))] = std::min(a, b);
    }
};

// The working tables of one selection, all by id - 1.
struct SelectionState {
    vexa_t *ctx;
    ba_selection_t *sel;
    size_t nphoto;                  // largest photo id
    size_t npoint;                  // largest point id
    std::vector<pht_t *> photo;     // nullptr: no such photo
    std::vector<uint8_t> usable;    // in the block, oriented, with a size
    std::vector<wpt_t *> point;     // nullptr: outside the mask, unknown or without coordinates
    std::vector<uint8_t> anchored;  // control (not reference) and scale-bar points
    std::vector<uint32_t> n;        // usable observations of a candidate, else 0
    std::vector<uint32_t> full;     // per photo: usable observations of all candidates
    std::vector<uint32_t> chosen;   // per photo: usable observations of the selected points
    std::vector<uint32_t> cells;    // per photo 64 counters of selected observations
    std::vector<int> last;          // per photo: the last point id that used it
    Forest all_points;
    Forest selected;

    SelectionState(vexa_t *c, ba_selection_t *s, size_t photos, size_t points)
        : ctx(c), sel(s), nphoto(photos), npoint(points), photo(photos, nullptr), usable(photos, 0),
          point(points, nullptr), anchored(points, 0), n(points, 0), full(photos, 0), chosen(photos, 0),
          cells(photos * 64, 0), last(photos, 0), all_points(photos), selected(photos)
    {
    }

    bool usable_obs(const wpt_t &p, const xpt_t &o) const
    {
        if (o.iphoto < 1 || size_t(o.iphoto) > nphoto || !usable[size_t(o.iphoto - 1)])
            return false;
        if (!std::isfinite(o.u) || !std::isfinite(o.v))
            return false;
        return p.type != 5 || o.sfm_state == 1;
    }

    bool fits(size_t i) const { return sel->budget - sel->selected >= n[i]; }

    // Calls f(photo index, observation) for every usable observation.
    template <typename F>
    void for_usable(const wpt_t &p, F f) const
    {
        for (int k = 0; k < p.nxpt; ++k)
            if (usable_obs(p, p.xpt[k]))
                f(size_t(p.xpt[k].iphoto - 1), p.xpt[k]);
    }

    // Sum of the squared residuals u1, v1 of the usable observations, finite
    // and at most 9 per observation (rms within 3 pixels).
    bool fits_well(size_t i) const
    {
        double sum = 0.0;
        for_usable(*point[i], [&](size_t, const xpt_t &o) { sum += o.u1 * o.u1 + o.v1 * o.v1; });
        return std::isfinite(sum) && sum <= 9.0 * n[i];
    }

    // Not all rays from the photo centres to the point within 0.5 degrees of
    // the first one.
    bool spreads(size_t i) const
    {
        const wpt_t &p = *point[i];
        bool have_first = false, spread = false;
        double fx = 0, fy = 0, fz = 0;
        for_usable(p, [&](size_t ph, const xpt_t &) {
            if (spread)
                return;
            const exori_t &e = photo[ph]->ori;
            double dx = p.x - e.xs, dy = p.y - e.ys, dz = p.z - e.zs;
            const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (!(len >= 1e-12))
                return;
            dx /= len, dy /= len, dz /= len;
            if (!have_first) {
                fx = dx, fy = dy, fz = dz;
                have_first = true;
            } else if (dx * fx + dy * fy + dz * fz < kMinRayCos) {
                spread = true;
            }
        });
        return spread;
    }

    bool cancelled(size_t scanned) const
    {
        return scanned % kCancelStride == 0 && vexa_prog_cancelled(ctx);
    }
};

// Adds one candidate point (index id - 1) with all its usable observations.
void ba_take_point(SelectionState &s, size_t i)
{
    s.sel->flags[i] = 1;
    s.sel->selected += s.n[i];
    s.sel->points += 1;
    int first = -1;
    const pht_t *const *photos = s.photo.data();
    s.for_usable(*s.point[i], [&](size_t ph, const xpt_t &o) {
        ++s.chosen[ph];
        ++s.cells[ph * 64 + size_t(ba_image_grid_cell(photos[ph], &o))];
        if (first < 0)
            first = int(ph);
        else
            s.selected.join(first, int(ph));
    });
}

// The point's usable observations lie in at least two trees of the selected forest.
bool bridges(SelectionState &s, size_t i)
{
    int root = -1;
    bool two = false;
    s.for_usable(*s.point[i], [&](size_t ph, const xpt_t &) {
        const int r = s.selected.find(int(ph));
        if (root < 0)
            root = r;
        else if (r != root)
            two = true;
    });
    return two;
}

// Runs pick over the unselected candidates in id order; false on cancel.
template <typename Pick>
bool scan(SelectionState &s, Pick pick)
{
    for (size_t i = 0; i < s.npoint; ++i) {
        if (s.cancelled(i))
            return false;
        if (s.n[i] > 0 && !s.sel->flags[i])
            pick(i);
    }
    return true;
}

bool mark_block(SelectionState &s, const sfm_recon_t *rec, const uint8_t *mask)
{
    vexa_t *ctx = s.ctx;
    auto mark_photo = [&](pht_t *p) {
        if (!p || p->id < 1 || size_t(p->id) > s.nphoto)
            return;
        s.photo[size_t(p->id - 1)] = p;
        s.usable[size_t(p->id - 1)] = p->scale > 0 && p->width > 0 && p->height > 0;
    };
    if (rec) {
        for (int k = 0; k < rec->nphoto && k < int(rec->ids.size()); ++k)
            mark_photo(vexa_get_pht(ctx, rec->ids[size_t(k)]));
    } else {
        for (int k = 0; k < ctx->npht; ++k)
            mark_photo(&ctx->pht[k]);
    }
    for (size_t i = 0; i < s.npoint; ++i) {
        if (mask && !mask[i])
            continue;
        wpt_t *p = nullptr;
        if (rec) {
            const int slot = sfm_slot(*rec, int(i + 1));
            p = slot >= 0 && rec->pts ? &rec->pts[slot] : nullptr;
        } else {
            p = vexa_get_wpt(ctx, int(i + 1));
        }
        if (p && p->coord && p->id == int(i + 1))
            s.point[i] = p;
    }
    auto anchor = [&](int id) {
        if (id >= 1 && size_t(id) <= s.npoint)
            s.anchored[size_t(id - 1)] = 1;
    };
    for (int k = 0; k < ctx->nctrl; ++k)
        if (ctx->ctrl[k].type != 3)
            anchor(ctx->ctrl[k].wid);
    for (int k = 0; k < ctx->nscale; ++k) {
        anchor(ctx->scale[k].left);
        anchor(ctx->scale[k].right);
    }
    return true;
}

bool count_candidates(SelectionState &s)
{
    for (size_t i = 0; i < s.npoint; ++i) {
        if (s.cancelled(i))
            return false;
        const wpt_t *p = s.point[i];
        if (!p)
            continue;
        uint32_t count = 0;
        bool twice = false;
        s.for_usable(*p, [&](size_t ph, const xpt_t &) {
            if (s.last[ph] == int(i + 1))
                twice = true;
            s.last[ph] = int(i + 1);
            ++count;
        });
        if (twice || !(count > 1 || (count > 0 && s.anchored[i])))
            continue;
        s.n[i] = count;
        s.sel->available += count;
        int first = -1;
        s.for_usable(*p, [&](size_t ph, const xpt_t &) {
            ++s.full[ph];
            if (first < 0)
                first = int(ph);
            else
                s.all_points.join(first, int(ph));
        });
    }
    return true;
}

// The bounded phases; false when the selection failed.
bool choose(SelectionState &s, const uint8_t *prioritized)
{
    // a. Anchors, all of them.
    for (size_t i = 0; i < s.npoint; ++i) {
        if (!s.anchored[i] || s.n[i] == 0 || s.sel->flags[i])
            continue;
        if (!s.fits(i))
            return false;
        ba_take_point(s, i);
    }
    // b, c. Bridges between trees of the selected forest.
    for (const bool many : {true, false}) {
        const bool ok = scan(s, [&](size_t i) {
            if ((many ? s.n[i] >= 3 : s.n[i] == 2) && s.fits(i) && bridges(s, i))
                ba_take_point(s, i);
        });
        if (!ok)
            return false;
    }
    // d. Coverage of every photo.
    for (uint32_t f : {4u, 8u, 16u, 32u}) {
        const bool ok = scan(s, [&](size_t i) {
            if (!s.fits(i))
                return;
            bool wanted = false;
            s.for_usable(*s.point[i], [&](size_t ph, const xpt_t &) {
                wanted = wanted || s.chosen[ph] < std::min(f, s.full[ph]);
            });
            if (wanted)
                ba_take_point(s, i);
        });
        if (!ok)
            return false;
    }
    // e. Prioritized photos: their cells and counts first.
    bool any_prioritized = false;
    if (prioritized)
        for (size_t ph = 0; ph < s.nphoto; ++ph)
            any_prioritized = any_prioritized || (prioritized[ph] && s.usable[ph]);
    if (any_prioritized) {
        for (uint32_t g : {1u, 2u, 4u, 8u}) {
            for (int h = 0; h < 4; ++h) {
                const bool ok = scan(s, [&](size_t i) {
                    if (s.n[i] < 2 || !s.fits(i))
                        return;
                    bool wanted = false;
                    s.for_usable(*s.point[i], [&](size_t ph, const xpt_t &o) {
                        if (wanted || !prioritized[ph])
                            return;
                        const uint32_t in_cell = s.cells[ph * 64 + size_t(ba_image_grid_cell(s.photo[ph], &o))];
                        wanted = in_cell < g || s.chosen[ph] < std::min(s.full[ph], 128u);
                    });
                    if (!wanted)
                        return;
                    const int rank = (s.fits_well(i) ? 0 : 2) + (s.n[i] < 3 ? 1 : 0);
                    if (rank == h)
                        ba_take_point(s, i);
                });
                if (!ok)
                    return false;
            }
        }
    }
    // f. Fill: sparse cells and thin photos, strong points first.
    for (uint32_t f : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool ok = scan(s, [&](size_t i) {
                if (s.n[i] < 2 || !s.fits(i))
                    return;
                bool wanted = false, thin = false;
                s.for_usable(*s.point[i], [&](size_t ph, const xpt_t &o) {
                    const bool photo_thin = s.chosen[ph] < kMinPerPhoto;
                    thin = thin || photo_thin;
                    wanted = wanted || photo_thin ||
                             s.cells[ph * 64 + size_t(ba_image_grid_cell(s.photo[ph], &o))] < f;
                });
                if (!wanted || (s.n[i] == 2 && !thin))
                    return;
                const bool strong = s.n[i] >= 3 && s.fits_well(i) && s.spreads(i);
                if (strong == (pass == 0))
                    ba_take_point(s, i);
            });
            if (!ok)
                return false;
        }
    }
    // Every photo keeps enough observations and no connected part is split.
    for (size_t ph = 0; ph < s.nphoto; ++ph) {
        if (!s.usable[ph] || s.full[ph] == 0)
            continue;
        if (s.chosen[ph] < std::min(s.full[ph], kMinPerPhoto))
            return false;
        if (s.selected.find(int(ph)) != s.selected.find(s.all_points.find(int(ph))))
            return false;
    }
    return true;
}

}  // namespace

int ba_image_grid_cell(const pht_t *photo, const xpt_t *obs)
{
    const double w = photo->width > 0 ? photo->width : 1, h = photo->height > 0 ? photo->height : 1;
    const double cu = std::floor(obs->u * 8.0 / w), cv = std::floor(obs->v * 8.0 / h);
    const int col = std::isfinite(cu) ? int(std::clamp(cu, 0.0, 7.0)) : 0;
    const int row = std::isfinite(cv) ? int(std::clamp(cv, 0.0, 7.0)) : 0;
    return row * 8 + col;
}

int ba_select_observations(vexa_t *ctx, const sfm_recon_t *rec, ba_selection_t *sel, uint64_t budget,
                           const uint8_t *mask, const uint8_t *prioritized)
{
    if (!ctx || !sel)
        return 0;
    *sel = ba_selection_t{};
    sel->budget = budget;
    const int largest_point = rec ? int(rec->slot.size()) : ctx->last_wpt;
    if (ctx->last_pht < 1 || largest_point < 1)
        return 0;
    bool ok = false;
    std::unique_ptr<SelectionState> state;
    try {
        sel->flags.assign(size_t(largest_point), 0);
        state = std::make_unique<SelectionState>(ctx, sel, size_t(ctx->last_pht), size_t(largest_point));
    } catch (const std::bad_alloc &) {
        state.reset();
    }
    if (state) {
        SelectionState &s = *state;
        ok = mark_block(s, rec, mask) && count_candidates(s);
        if (ok) {
            sel->bounded = sel->budget < sel->available ? 1 : 0;
            if (!sel->bounded) {
                for (size_t i = 0; i < s.npoint; ++i)
                    if (s.n[i] > 0) {
                        sel->flags[i] = 1;
                        ++sel->points;
                    }
                sel->selected = sel->available;
            } else {
                ok = choose(s, prioritized);
            }
        }
        ok = ok && sel->points > 0;
    }
    if (!ok)
        std::vector<uint8_t>().swap(sel->flags);
    std::fprintf(stderr, "SFM_BA_SELECTION ok=%d bounded=%d available=%zu selected=%zu points=%zu budget=%zu\n",
                 ok ? 1 : 0, sel->bounded, size_t(sel->available), size_t(sel->selected), size_t(sel->points),
                 size_t(sel->budget));
    if (ok && sel->bounded && std::getenv("VARELTO_BA_CAMERA_DIAGNOSTICS")) {
        const SelectionState &s = *state;
        for (size_t ph = 0; ph < s.nphoto; ++ph) {
            if (!s.usable[ph])
                continue;
            int occupied = 0;
            for (int c = 0; c < 64; ++c)
                occupied += s.cells[ph * 64 + size_t(c)] > 0;
            std::fprintf(stderr, "SFM_BA_CAMERA photo=%d full=%u selected=%u cells=%d prioritized=%d\n", int(ph + 1),
                         s.full[ph], s.chosen[ph], occupied, prioritized && prioritized[ph] ? 1 : 0);
        }
    }
    std::fflush(stderr);
    return ok ? 1 : 0;
}

}  // namespace varelto::orientation
