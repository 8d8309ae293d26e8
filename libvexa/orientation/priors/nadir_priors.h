// POS attitudes turned into exterior-orientation angles, and the choice
// between the two readings of a nadir photo's yaw.
#pragma once

#include <cstdint>

#include "vexa/geometry.h"
#include "vexa/orientation.h"

namespace varelto::orientation {

// Fills phi, omega, kapa (radians) of ext from the raw POS attitude (phi,
// omega, kapa of raw in degrees) with the mounting settings camdir, caminc.
void pos_to_exori_angles(const exori_t *raw, const vexa_poscfg_t *cfg, exori_t *ext);

// Rewrites the three angles of ext into the engine's rotation order.
void convert_attitude_order(exori_t *ext);

// The raw attitude is finite, its first angle beyond +-90 degrees and its
// second below 2 degrees in size.
bool is_ambiguous_nadir_pos(const exori_t *raw);

// All six angles finite and the rotation matrices equal within 1e-7.
bool same_attitude(const exori_t *a, const exori_t *b);

enum class NadirReading { coupled_yaw, unshifted_yaw };
const char *nadir_reading_name(NadirReading reading);

// The angles of one reading of the raw attitude, into ext's angles.
void nadir_reading(const exori_t *raw, const vexa_poscfg_t *cfg, NadirReading reading, exori_t *ext);

// Lets anchor photos vote which reading each ambiguous oriented photo's POS
// attitude should have and switches those that disagree. ids (count
// entries) restricts the members to one group; without, groups come from
// shared tie points. decided (one byte per photo index, optional) marks the
// photos a decision was made for. Returns the number of photos changed.
int resolve_nadir_prior_ambiguity(vexa_t *ctx, int count, const int32_t *ids, uint8_t *decided);

}  // namespace varelto::orientation
