// The reconstruction state of the incremental orientation, the robust
// triangulation of one tie point and the test of one observation against a
// pose.
#pragma once

#include <vector>

#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

// Created by the orientation driver for all photos of the context and worked
// on by the growth stages.
struct sfm_recon_t {
    int nphoto = 0;
    std::vector<int> ids;        // photo ids, in context order
    std::vector<int> ipt;        // per photo: observations of points that have coordinates
    std::vector<int> island_of;  // per photo: island it was added in (0 none)
    int nisland = 0;
    int island = 0;              // the island being grown
    int npt = 0;                 // tie points entered so far
    wpt_t *pts = nullptr;        // the context's tie-point array
    std::vector<int> slot;       // per tie-point id (index id - 1): index in pts, -1 before
    int ndir = 0;                // photos oriented, all islands together
    int seed_left = 0, seed_right = 0;
    // While a seed is built: left feature index -> right feature index (0: none).
    std::vector<int> seedmap;
    int nresect_a = 0, nresect_b = 0;  // known-pose and RANSAC resections

    int nseedmap() const { return int(seedmap.size()); }
};

// A state for every photo and tie point of the context, nothing entered yet.
sfm_recon_t sfm_recon_create(vexa_t *ctx);

// Context position of a photo id (the reconstruction's photo index), or -1.
int sfm_photo_index(vexa_t *ctx, int photo_id);

// The slot of tie point id in the reconstruction, or -1 (also out of range).
int sfm_slot(const sfm_recon_t &rec, int point_id);

// Recomputes the point from the oriented photos that observe it and returns
// its coord afterwards (1 triangulated, 0 not). Mode 1 permits a smaller
// intersection angle (4 instead of 5 degrees) for an established point of
// type 5 with at least two rays whose observation has sfm_state 1. For a
// point of type 5 every observation's sfm_state and residual u1, v1 are
// updated. With rec given, only its photos take part and its ipt counts
// follow the point's coord.
int sfm_triangulate_point(vexa_t *ctx, wpt_t *point, sfm_recon_t *rec, int mode);

// 1 when the point lies in front of the camera and projects (finitely) within
// tol pixels of the observation.
int observation_fits(const cam_param_t *cam, const exori_t *ext, const wpt_t *point, const xpt_t *obs, double tol);

// Squared reprojection distance of point in obs's photo, or +inf when it lies
// behind the camera or does not project finitely.
double reprojection_error2(const cam_param_t *cam, const exori_t *ext, const wpt_t *point, const xpt_t *obs,
                           double min_depth = 1e-9);

}  // namespace varelto::orientation
