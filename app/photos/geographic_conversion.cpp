/*
 * Converts single points between latitude, longitude, height and project coordinates. Both public
 * functions pass their direction to Convert, which sets up the shared projection, runs it and
 * releases it again on every return path.
 */
#include "photos/geographic_conversion.h"

#include <cmath>

namespace {

// The process-wide transform, built for one conversion.
class ProjectTransform {
public:
    explicit ProjectTransform(vexa_t *ctx) : ok_(ctx && vexa_proj_init(ctx) == 1) {}
    // Runs after a failed init too, as the object exists either way.
    ~ProjectTransform() { vexa_proj_free(); }
    ProjectTransform(const ProjectTransform &) = delete;
    ProjectTransform &operator=(const ProjectTransform &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

bool Finite(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool Convert(vexa_t *ctx, const double in[3], double out[3], void (*transform)(const double *, double *))
{
    if (!ctx || !Finite(in)) return false;
    ProjectTransform projection(ctx);
    if (!projection.ok()) return false;
    // Starting from infinity, a transform that writes nothing fails the check below. The caller's
    // array is written only after that check, so a failure leaves it untouched.
    double result[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    transform(in, result);
    if (!Finite(result)) return false;
    for (int i = 0; i < 3; ++i) out[i] = result[i];
    return true;
}

}  // namespace

bool ProjectFromGeographic(vexa_t *ctx, const double llh[3], double xyz[3])
{
    return Convert(ctx, llh, xyz, vexa_proj_trans);
}

bool GeographicFromProject(vexa_t *ctx, const double xyz[3], double llh[3])
{
    return Convert(ctx, xyz, llh, vexa_proj_rev_trans);
}
