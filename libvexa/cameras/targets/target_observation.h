// An observation made from one of a photo's targets.
#pragma once

#include <cstring>

#include "vexa/records.h"

namespace varelto::targets {

// Target `index` of the photo as an observation: the target's id, the
// photo's id, the target centre as u, v; every other field zero.
inline xpt_t target_observation(const pht_t &photo, int index)
{
    xpt_t o;
    std::memset(&o, 0, sizeof o);
    o.id = photo.tpt[index].id;
    o.iphoto = photo.id;
    o.u = photo.tpt[index].u;
    o.v = photo.tpt[index].v;
    return o;
}

}  // namespace varelto::targets
