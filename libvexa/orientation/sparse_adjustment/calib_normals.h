// The self-calibrating own adjustment's additions to the normal equations:
// the camera model evaluated inside the residual (pinhole with radial and
// tangential distortion, or equidistant fisheye), the columns of the free
// camera terms, the camera blocks and the camera-photo and camera-point
// couplings, and the evaluation with the camera steps.
#pragma once

#include <cstdint>

#include "orientation/sparse_adjustment/normal_equations.h"

namespace varelto::sba {

// The ten camera terms in their order; index into CameraModel::term.
enum CameraTerm { kCx, kCy, kFx, kFy, kK1, kK2, kK3, kK4, kP1, kP2, kTermCount };

// The free terms of a self-calibration (the same for every camera).
struct FreeTerms {
    int m = 0;
    int index[kTermCount] = {};
    bool tie_fy = false;  // fx free, fy not: fy follows fx
    bool tie_fx = false;  // fy free, fx not: fx follows fy
};
FreeTerms free_terms(const sba_cfg_t &cfg);

// Reads and writes the ten terms of a camera record.
void camera_terms(const sba_cam_t &cam, double *terms);
void set_camera_terms(const double *terms, sba_cam_t &cam);
// A camera with the steps of its free terms added and the tied focal term
// following its partner.
sba_cam_t stepped_camera(const sba_cam_t &cam, const FreeTerms &free, const double *step);

// Residual (observed minus computed, pixels) of an observation at centred
// coordinates (u', v') = (u - width / 2, height / 2 - v); with Ac, Ap, Aq
// the derivatives of the computed coordinates by the free camera terms
// (2 x m, tied focal term included), the photo (2 x 6) and the point (2 x 3).
void calib_observation(const sba_cam_t &cam, const FreeTerms &free, const double *pose, const double *P,
                       double uc, double vc, double *r, double *Ac, double *Ap, double *Aq);

// Per observation of the table: camera index and centred coordinates.
struct CalibObs {
    int32_t *cam = nullptr;
    double *uv = nullptr;
    bool build(WorkArena &arena, const Inputs &in, const ObsTable &t);
};

struct CalibNormals {
    int32_t ncam = 0, nphoto = 0;
    FreeTerms free;
    double *Ucc = nullptr;      // m x m per camera
    double *ec = nullptr;       // m per camera
    double *Ucp = nullptr;      // m x 6 per photo (its one camera's block)
    int32_t *photo_cam = nullptr;
    BlockMatrix Wc;             // camera x point blocks of m x 3
    double *thread_parts = nullptr;
    int threads = 1;
    bool init(WorkArena &arena, const Inputs &in, const ObsTable &t, const FreeTerms &free);
    void zero();
    size_t per_thread() const;
};

// Accumulates every observation under the working cameras; on the first call
// the coupling structures are built and threaded. false when a pool ran out.
bool accumulate_calib(const Inputs &in, const ObsTable &t, const CalibObs &co, const sba_cam_t *cams,
                      const double *pose, double ctrl_factor, Normals &n, CalibNormals &c, bool first);

// Evaluation with photo, point and camera steps (dc: m per camera, may be null).
Evaluation evaluate_calib(const Inputs &in, const ObsTable &t, const CalibObs &co, const sba_cam_t *cams,
                          const FreeTerms &free, const Weights &w, const EvaluateOptions &o, const double *dc,
                          const double *da, const double *db, EvalWork &work);

// Work of the damped step with camera unknowns.
struct CalibStepWork {
    double *Ucc_star = nullptr, *Ucc_inv = nullptr, *hc = nullptr;
    double *x = nullptr, *rhs = nullptr, *r = nullptr, *r1 = nullptr, *p = nullptr, *z = nullptr, *q = nullptr;
    bool init(WorkArena &arena, const CalibNormals &c);
};
// One damped step: dc (m per camera), da (6 per photo), db (3 per point).
// Returns the conjugate-gradient iterations.
int damped_step_calib(const Inputs &in, Normals &n, const CalibNormals &c, double mu, StepWork &w,
                      CalibStepWork &cw, double *dc, double *da, double *db);

// The damped inverse 3 x 3 block of a point from the last step (its group's
// diagonal block for a point tied by scale bars).
void point_inverse_block(const Normals &n, const StepWork &w, int32_t point, double *Q);

}  // namespace varelto::sba
