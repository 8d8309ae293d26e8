#include "pgm/utf8_file.h"

#include <cstring>

namespace varelto::img {

FILE *fopen_utf8(const char *path, const char *mode)
{
    if (!path || !mode || std::strlen(mode) > 31) return nullptr;
    return std::fopen(path, mode);  // paths are UTF-8 bytes already
}

}  // namespace varelto::img
