// Opening files by UTF-8 path.
#pragma once

#include <cstdio>

namespace varelto::img {

// The open stream, or null when either text is null, the mode is longer
// than 31 characters or the open fails.
FILE *fopen_utf8(const char *path, const char *mode);

}  // namespace varelto::img
