/*
 * Three-way comparisons of int and C string keys passed by pointer.
 */
#include <cstring>

#include "dem.h"

extern "C" {

int treemap_compare_int(const void *key_a, const void *key_b)
{
    const int a = *static_cast<const int *>(key_a);
    const int b = *static_cast<const int *>(key_b);
    // Comparing rather than subtracting cannot overflow for keys of opposite sign.
    return a < b ? -1 : a > b ? 1 : 0;
}

int treemap_compare_str(const void *key_a, const void *key_b)
{
    return std::strcmp(static_cast<const char *>(key_a), static_cast<const char *>(key_b));
}

}  // extern "C"
