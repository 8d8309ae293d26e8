/*
 * Reads the environment on each call, so an unset variable means off.
 */
#include "diagnostics.h"

#include <cstdlib>
#include <cstring>

namespace varelto {

bool sift_diagnostics_enabled()
{
    const char *value = std::getenv("VARELTO_SIFT_DIAGNOSTICS");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace varelto
