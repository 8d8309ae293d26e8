// The products' TIFF opener: creates (or truncates) the file at a UTF-8
// path and hands libtiff a handle on it for writing.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>

#include "dem.h"

namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool well_formed_utf8(const unsigned char *s)
{
    while (*s) {
        const unsigned c = *s;
        int n = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++s;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= n; ++i) {
            if ((s[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i] & 0x3f);
        }
        static const unsigned kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        s += n + 1;
    }
    return true;
}

}  // namespace

extern "C" struct tiff *tiff_open_utf8(const char *path, const char *mode)
{
    if (!path || !*path || !mode || mode[0] != 'w' ||
        !well_formed_utf8(reinterpret_cast<const unsigned char *>(path)))
        return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    TIFF *t = TIFFFdOpen(fd, path, mode);  // closes the descriptor in TIFFClose
    if (!t) ::close(fd);
    return t;
}
