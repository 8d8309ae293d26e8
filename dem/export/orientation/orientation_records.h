// What the orientation exports share: which photos and tie points they
// write, the pose a photo is written with, names taken from paths, and text
// made safe for XML and for file names.
#pragma once

#include <string>

#include "dem.h"

namespace varelto::dem {

// A tie point is handed on when it has coordinates and at least three
// observations.
inline bool exported_tie_point(const wpt_t &w) { return w.coord != 0 && w.nxpt >= 3 && w.xpt; }

// Oriented by the adjustment.
inline bool oriented_photo(const pht_t &p) { return p.scale != 0; }

// The pose written for a photo: its adjusted orientation when oriented, its
// position record when positions are in use, else none (false).
inline bool photo_pose(const vexa_t *ctx, const pht_t &p, exori_t &pose)
{
    if (oriented_photo(p)) {
        pose = p.ori;
        return true;
    }
    if (ctx->poscfg.usepos != 0) {
        pose = p.pos;
        return true;
    }
    return false;
}

// The text after the last '/' (the whole text when it has none).
std::string name_after_last_slash(const char *path);

// The text with & < > " ' as XML entities and control characters other
// than tab and line feed dropped (XML 1.0 does not allow them).
std::string xml_escaped(const std::string &text);

// A name made into one safe file-name component: '/', '\\', ':', '*', '?',
// '"', '<', '>', '|' and control characters become '_', a name of only dots
// or an empty one becomes "_".
std::string safe_file_component(const std::string &name);

// The camera's calibrated focal length in millimetres: (fx + fy) / 2 * px.
inline double focal_mm(const cam_t &c) { return (c.calib.fx + c.calib.fy) / 2 * c.calib.px; }

}  // namespace varelto::dem
