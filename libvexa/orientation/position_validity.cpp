// Which position records count as measured.
#include <cmath>

#include "vexa.h"

extern "C" int is_valid_pos(const sba_ext_t *orientation)
{
    return orientation && std::fabs(orientation->xs) > 1e-10 && std::fabs(orientation->ys) > 1e-10 ? 1 : 0;
}
