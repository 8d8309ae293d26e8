// Profile samples from the dense cloud and the DSM, on a private copy of
// the engine context with connections of its own.

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "dem.h"
#include "elevation/profile/corridor.h"
#include "elevation/profile/dsm_lookup.h"
#include "elevation/profile/transect.h"

namespace varelto::dem::profile {
namespace {

using vexa_profile::Sample;

// A failure with the user's message.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The caller's project seen through connections and tile records of our
// own: the identity, storage and tiling of the caller's context, every
// connection slot and record array empty. What it opens or loads it
// releases when it goes; the caller's context is only read (and only the
// fields that no reader of the project changes).
class PrivateContext {
public:
    // The tile loop copies only identity and bounds. Point arrays and counts stay zero from value
    // initialisation, so releasing tiles here cannot free points the caller holds.
    explicit PrivateContext(const vexa_t &from)
    {
        ctx_.pid = from.pid;
        ctx_.edition = from.edition;
        ctx_.type = from.type;
        std::copy(std::begin(from.path), std::end(from.path), std::begin(ctx_.path));
        ctx_.version = from.version;
        ctx_.pathuseid = from.pathuseid;
        std::copy(std::begin(from.data_key), std::end(from.data_key), std::begin(ctx_.data_key));
        ctx_.projcfg = from.projcfg;
        ctx_.res = from.res;
        ctx_.unit = from.unit;
        ctx_.minx = from.minx, ctx_.miny = from.miny, ctx_.minz = from.minz;
        ctx_.nx = from.nx, ctx_.ny = from.ny, ctx_.nz = from.nz;
        // A null tile array or a non-positive count both become zero tiles, which dense() then
        // reports as an unavailable cloud.
        const int n = from.tile && from.ntile > 0 ? from.ntile : 0;
        tiles_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const tile_t &t = from.tile[i];
            tile_t &c = tiles_[static_cast<size_t>(i)];
            c.id = t.id;
            c.ix = t.ix, c.iy = t.iy, c.iz = t.iz;
            c.minx = t.minx, c.miny = t.miny, c.minz = t.minz;
            c.maxx = t.maxx, c.maxy = t.maxy, c.maxz = t.maxz;
        }
        ctx_.ntile = n;
        // Points into tiles_, so that vector must not be resized after this.
        ctx_.tile = n ? tiles_.data() : nullptr;
    }
    // Also runs while a Failure unwinds, so a cancelled or failed pass still gives up its loaded
    // points and connections. Points go first, while the context is still whole.
    ~PrivateContext()
    {
        for (int i = 0; i < ctx_.ntile; ++i) vexa_free_dpt(&ctx_, i);
        vexa_end_import_dpt(&ctx_);
        vexa_end_import_dsm(&ctx_);
        vexa_end_import_dem(&ctx_);
    }
    // A copy would keep a tile pointer into the source's vector and release the same connections
    // twice.
    PrivateContext(const PrivateContext &) = delete;
    PrivateContext &operator=(const PrivateContext &) = delete;

    vexa_t *get() { return &ctx_; }

private:
    vexa_t ctx_{};
    std::vector<tile_t> tiles_;
};

class Run {
public:
    // Keeps a reference to progress, so the function must outlive the Run.
    Run(vexa_t *caller, const std::function<bool(int)> &progress) : priv_(*caller), progress_(progress) {}

    // Cancels by throwing, so callers need no check of their own. An empty function means the run
    // cannot be cancelled.
    void report(int percent)
    {
        if (progress_ && !progress_(percent)) throw Failure("Profile generation cancelled.");
    }

    // Collects the corridor points tile by tile, sorts them by station, derives one median per
    // station and appends both to out only once all of that has succeeded.
    void dense(const Transect &t, const vexa_profile::Product &product, const std::vector<Sample> &stations,
               std::vector<Sample> &out)
    {
        vexa_t *ctx = priv_.get();
        if (ctx->ntile <= 0) throw Failure("Dense point cloud is unavailable.");
        if (ctx->edition != 2 && vexa_begin_import_dpt(ctx) != 1) throw Failure("Cannot open dense point cloud.");
        double minx = HUGE_VAL, miny = HUGE_VAL, maxx = -HUGE_VAL, maxy = -HUGE_VAL;
        for (const vexa_profile::Vertex &v : product.vertices) {
            minx = std::min(minx, v.x), maxx = std::max(maxx, v.x);
            miny = std::min(miny, v.y), maxy = std::max(maxy, v.y);
        }
        // Farthest a corridor point can lie from the transect line: offset 2 and width 1 reach
        // 2.5, so the box grows by 2.5 on each side.
        const double margin = product.width / 2 + std::fabs(product.offset);
        minx -= margin, miny -= margin, maxx += margin, maxy += margin;
        const double half = product.width / 2;
        std::vector<Sample> corridor;
        for (int i = 0; i < ctx->ntile; ++i) {
            // Multiplied in 64 bits to avoid overflow. The tiles span 0 to 64 percent; with two
            // tiles the values are 0 and 32.
            const int percent = static_cast<int>(int64_t{i} * 65 / std::max(ctx->ntile, 1));
            report(percent);
            const tile_t &box = ctx->tile[i];
            // Tested in XY only, since the corridor has no height limit. Boxes that merely touch
            // are kept.
            if (box.maxx < minx || box.minx > maxx || box.maxy < miny || box.miny > maxy) continue;
            if (vexa_import_dpt(ctx, i) != 1) {
                vexa_free_dpt(ctx, i);
                continue;
            }
            const tile_t &tile = ctx->tile[i];
            for (int j = 0; j < tile.ndpt && tile.dpt; ++j) {
                // Repeats the tile's percentage so that a cancel is noticed inside a large tile
                // too.
                if (j % 65536 == 0) report(percent);
                const dpoint_t &p = tile.dpt[j];
                if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
                Sample s;
                if (!corridor_sample(t.segments, product.offset, half, p.x, p.y, p.z, s)) continue;
                if (corridor.size() >= kMaxCorridorPoints)
                    throw Failure("More than 2,000,000 corridor points. Reduce width or split the transect.");
                corridor.push_back(s);
            }
            // Released before the next tile loads, so at most one tile's points are in memory.
            vexa_free_dpt(ctx, i);
        }
        // Stable, so points with equal stations keep their tile and point order and the output is
        // repeatable.
        std::stable_sort(corridor.begin(), corridor.end(),
                         [](const Sample &a, const Sample &b) { return a.station < b.station; });
        std::vector<Sample> medians;
        medians.reserve(stations.size());
        // Four points of heights 10, 1, 3 and 2 around a station give 2.5. A station with only two
        // points comes out invalid with z 0.
        if (!station_medians(stations, corridor, medians, progress_)) throw Failure("Profile generation cancelled.");
        out.insert(out.end(), corridor.begin(), corridor.end());
        out.insert(out.end(), medians.begin(), medians.end());
    }

    void dsm(const dsm_t *dsm, const std::vector<Sample> &stations, std::vector<Sample> &out)
    {
        if (!dsm) throw Failure("DSM is unavailable.");
        // Written as a negated comparison so that a NaN cell size is refused as well.
        if (!dsm->tiles || dsm->nx < 1 || dsm->ny < 1 || !(dsm->cell > 0))
            throw Failure("DSM elevation data is unavailable.");
        vexa_t *ctx = priv_.get();
        if (ctx->edition != 2) {
            const int opened = dsm->type == 9 ? vexa_begin_import_dsm(ctx) : vexa_begin_import_dem(ctx);
            if (opened != 1) throw Failure("Cannot open DSM elevation data.");
        }
        const double proj[9] = {dsm->proj1, dsm->proj2, dsm->proj3, dsm->proj4, dsm->proj5,
                                dsm->proj6, dsm->proj7, dsm->proj8, dsm->proj9};
        double m[12];
        proj_param_to_matrix(proj, m);
        // m[2] and m[5] are the z parts of the plane's u and v axes. Near zero, they let u and v
        // follow from x and y alone. m[8] is the divisor for z below, so it must not vanish. The
        // negated forms also refuse NaN.
        if (!(std::fabs(m[2]) <= 1e-8) || !(std::fabs(m[5]) <= 1e-8) || !(std::fabs(m[8]) >= 1e-8))
            throw Failure("Profile requires a DSM parallel to the project XY plane.");
        DsmLookup lookup(ctx, *dsm);
        const size_t n = stations.size();
        for (size_t i = 0; i < n; ++i) {
            // Runs from 75 to at most 98, leaving 100 to Generate.
            if (i % 1024 == 0) report(static_cast<int>(i * 24 / n + 75));
            Sample s = stations[i];
            s.source = 2;
            // Stays this way where the lookup finds no height; the sample is still appended, so
            // the output keeps one entry per station.
            s.z = 0;
            s.valid = false;
            const double dx = s.x - m[9], dy = s.y - m[10];
            const double u = m[0] * dx + m[1] * dy, v = m[3] * dx + m[4] * dy;
            double h = 0;
            if (lookup.height(u, v, h)) {
                // Solves h = m[6]*dx + m[7]*dy + m[8]*(z - m[11]) for z. With an upright axis and
                // origin height 7, h = 50 gives z = 57.
                s.z = (h - m[6] * dx - m[7] * dy) / m[8] + m[11];
                s.valid = true;
            }
            out.push_back(s);
        }
    }

private:
    PrivateContext priv_;
    const std::function<bool(int)> &progress_;
};

}  // namespace
}  // namespace varelto::dem::profile

namespace vexa_profile {

// Invalid input leaves here as an exception, whereas Generate turns it into its error text.
std::vector<Sample> Stations(const Product &product)
{
    using namespace varelto::dem::profile;
    return station_samples(build_transect(product), product.offset);
}

bool Generate(vexa_t *ctx, dsm_t *dsm, Product &product, const std::function<bool(int)> &progress,
              std::string &error)
{
    using namespace varelto::dem::profile;
    try {
        // Validates the transect before the context is looked at or progress is called, so bad
        // input gets its own message first.
        const Transect t = build_transect(product);
        const std::vector<Sample> stations = station_samples(t, product.offset);
        if (!ctx) throw Failure((product.sources & 1) ? "Dense point cloud is unavailable." : "DSM is unavailable.");
        std::vector<Sample> out;
        {
            // The inner scope destroys the Run, and with it the private connections, before the
            // result is handed over.
            Run run(ctx, progress);
            run.report(0);
            // Bit 1 selects the dense cloud and bit 2 the DSM. With sources 3 the dense samples
            // precede the DSM samples.
            if (product.sources & 1) run.dense(t, product, stations, out);
            if (product.sources & 2) run.dsm(dsm, stations, out);
            run.report(100);
        }
        // Reached only when each selected source succeeded; after a failure or cancel the product
        // keeps its earlier samples.
        product.samples = std::move(out);
        return true;
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        // Catches what does not derive from std::exception, such as an odd type thrown by the
        // progress function.
        error = "Profile generation failed.";
    }
    return false;
}

}  // namespace vexa_profile
