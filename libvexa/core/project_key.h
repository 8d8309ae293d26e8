// Keys of the project store: the project-database key (one setting for the
// process) and the per-project data key that encrypts the data files, with the
// keyed opens that every reader and writer of the store goes through.
#pragma once

#include <string>

#include "sqlite_db.h"
#include "vexa.h"

namespace varelto {

// The current project-database key (see vexa_set_project_key).
std::string project_key();

// Opens the project database `path` (UTF-8) and keys it: read-write and
// created when missing when `write`, else read-only. False, with nothing held,
// when the path is empty or the open fails. A wrong key shows only when the
// first statement reads the file.
bool open_project_db(SqliteDb &db, const char *path, bool write);

// True in the folder layout (edition 2), where the features and matches keep
// one data file per photo and per pair.
inline bool folder_layout(const vexa_t *ctx)
{
    return ctx->edition == 2;
}

// The context's data path of `kind` (see vexa_get_dat_path): the kind's file,
// or in the folder layout its folder ending with '/'; empty when the context
// holds no project.
std::string data_path(vexa_t *ctx, int kind);

// Opens a data file with all 128 bytes of the context's data key; read-write
// and created when missing when `write`, else read-only.
bool open_data_file(SqliteDb &db, const vexa_t *ctx, const char *path, bool write);

// True when the data file `path` does not exist yet, or opens and reads with
// the context's data key. A writer checks this before it writes into a file,
// so that a file the key does not open is never written over.
bool data_file_key_ok(const vexa_t *ctx, const char *path);

// Fills `out` with 128 random bytes from the system's generator; false when
// none are available.
bool generate_data_key(char out[128]);

// True when every byte of the context's data key is 0 (no key yet).
bool data_key_unset(const vexa_t *ctx);

}  // namespace varelto
