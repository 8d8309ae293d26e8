// File functions of the flat interface. Paths are UTF-8 and go to the
// system as they are: Linux takes path bytes directly, so no conversion step
// can fail or alter a name.

#include "vexa/util.h"

#include "path_util.h"

#include <cstring>
#include <unistd.h>

extern "C" {

FILE *fopen_utf8(const char *path, const char *mode)
{
    if (!path || !mode) return nullptr;
    if (std::strlen(mode) >= 32) return nullptr;  // modes of up to 31 characters
    return std::fopen(path, mode);
}

void createdir(const char *path)
{
    if (!path || !*path) return;
    varelto::create_parent_folder(path);
}

int file_exists(const char *path)
{
    if (!path) return 0;
    return access(path, F_OK) == 0 ? 1 : 0;
}

void remove_file(const char *path)
{
    if (!path) return;
    unlink(path);  // files only, as documented: an (empty) folder stays
}

}  // extern "C"
