// LZ4 blocks of product tiles (no frame, no stored length).

#include <lz4.h>

#include "dem.h"

extern "C" {

// Returns the block size, or 0 on failure. The buffer grows to the worst-case bound and stays with
// the caller for reuse by later calls.
int vexa_lz4_compress(const void *src, int len, void **buf, int *cap)
{
    if (len < 1 || !src || !buf || !cap) return 0;
    const int bound = LZ4_compressBound(len);
    if (bound <= 0) return 0;
    if (*cap < bound || !*buf) {
        void *grown = safe_realloc(*buf, static_cast<uint64_t>(bound));
        if (!grown) return 0;
        *buf = grown;
        *cap = bound;
    }
    return LZ4_compress_default(static_cast<const char *>(src), static_cast<char *>(*buf), len, *cap);
}

int vexa_lz4_decompress(const void *src, int len, void *dst, int cap)
{
    if (len < 1 || !src || !dst || cap < 0) return 0;
    // A malformed block, or one that needs more than cap bytes, gives a negative result, so
    // callers compare with the exact size.
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), len, cap);
}

}  // extern "C"
