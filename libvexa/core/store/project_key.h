// Keys of the project store: the project-database key (one setting for the
// process) and the per-project data key that encrypts the data files, with the
// keyed opens that every reader and writer of the store goes through.
#pragma once

#include <future>
#include <string>

#include "sqlite_db.h"
#include "vexa/records.h"

namespace varelto {

// The current project-database key (see vexa_set_project_key).
std::string project_key();

// Opens the project database `path` (UTF-8) and keys it: read-write and
// created when missing when `write`, else for reading (read-write without
// creating when the file may be written, so that SQLite can roll back a
// journal that a crashed writer left; read-only otherwise). False, with
// nothing held, when the path is empty or the open fails. A wrong key shows
// only when the first statement reads the file.
bool open_project_db(SqliteDb &db, const char *path, bool write);

// The outcome of a checked open.
enum class StoreOpen {
    opened,   // keyed and readable
    missing,  // reading a file that does not exist (no line printed)
    failed,   // one line naming `op`, the file and the reason was printed
};

// Opens a project or data file like open_project_db / open_data_file and
// checks it: a file of 0 bytes (cut off, not a database), a key that does not
// open it, a lock held by another writer or a damaged header fail with one
// line. A writer's open creates a missing file (never left at 0 bytes), and a
// data writer's open first calls ensure_data_key.
StoreOpen open_project_checked(SqliteDb &db, const char *path, bool write, const char *op);
StoreOpen open_data_checked(SqliteDb &db, vexa_t *ctx, const std::string &path, bool write, const char *op);

// A data file's reading open (open_data_checked, write false) begun on a
// thread of its own. The key derivation that every keyed open pays (each file
// has its own salt) then runs beside the caller's work and beside other
// files' opens. take() waits for the open and hands the connection over; from
// then on it is used on the caller's thread only. Without a thread the open
// runs in take().
class DataOpenAhead {
public:
    DataOpenAhead(vexa_t *ctx, std::string path, const char *op);
    ~DataOpenAhead();
    DataOpenAhead(const DataOpenAhead &) = delete;
    DataOpenAhead &operator=(const DataOpenAhead &) = delete;

    // The open's outcome, with `db` holding the connection when opened.
    StoreOpen take(SqliteDb &db);

private:
    struct Result {
        SqliteDb db;
        StoreOpen state = StoreOpen::failed;
    };
    Result run() const;

    vexa_t *ctx_;
    std::string path_;
    const char *op_;
    std::future<Result> pending_;
};

// The checked open of both with the key given (NULL: a plain file): `what` names the kind of file
// in the line ("project", "data file", "geometry file"), and `reason`, when
// given, receives the reason of a failure.
StoreOpen open_keyed_checked(SqliteDb &db, const char *path, bool write, const void *key, int size, const char *op,
                             const char *what, std::string *reason = nullptr);

// Prints the line of a failed store operation: "op: <what> <path>: <why>";
// nothing when `op` is NULL (the caller reports the failure itself).
void report_store_failure(const char *op, const char *what, const std::string &path, const std::string &why);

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
// and created when missing when `write`, else for reading as
// open_project_db does. Writers of the store go through open_data_checked,
// which first makes sure that the key is stored in the project.
bool open_data_file(SqliteDb &db, const vexa_t *ctx, const char *path, bool write);

// Makes sure the key under which the context's data files are written is the
// one its project database keeps, before the first data file is written
// under it: a context without a key takes the project's stored one, else the
// all-zero key when the project folder already holds data files written
// under it (projects from before the key was stored), else a new random key,
// stored in the project database in the same step. False, with a line, when
// the project database cannot be read or written.
bool ensure_data_key(vexa_t *ctx, const char *op);

// The key for a project that stores none yet: all zero when the project
// folder of `project_path` holds data files (written under that key), else a
// new random key. False when no random bytes are available.
bool new_data_key(const std::string &project_path, char out[128]);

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
