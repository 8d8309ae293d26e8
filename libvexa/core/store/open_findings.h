// What the open of a project found that its caller must know: data files
// that a reader found but could not read (damaged, cut off, not opened by the
// key), and a last save that was interrupted, with what its reconciliation
// rolled back. The context remembers each unread file with what it held; no
// writer replaces such a file until the caller allows it, and then the
// damaged file is first kept beside it under a suffix. A later successful
// read of the file, or reading another project into the context, forgets it.
#pragma once

#include <string>

#include "vexa/records.h"

namespace varelto {

// Records that `path`, a data file of the context's project, is there but
// could not be read, and why (the reader's own words).
void note_unread_file(const vexa_t *ctx, const std::string &path, const std::string &why);

// The data file `path` was read whole: it is no longer unread.
void note_read_file(const vexa_t *ctx, const std::string &path);

// Forgets every finding of the context (another project read into it, or
// the context released).
void forget_open_findings(const vexa_t *ctx);

// The open found the project's last save interrupted (its pending mark).
void note_interrupted_save(const vexa_t *ctx);
// The line saying what the reconciliation of that save rolled back.
void note_reconciliation(const vexa_t *ctx, const std::string &line);
// True when the project was opened with its last save interrupted: an empty
// data file may then be one that save created before its first page.
bool opened_after_interrupted_save(const vexa_t *ctx);

// True when a writer may write into `path`: it was read, or never failed a
// read, or the caller allowed replacing it. False with the reason otherwise.
bool may_replace(const vexa_t *ctx, const std::string &path, std::string &why);

// What a data file of the context's project holds, for the user: "the tie
// points and the sparse model", ...; empty when `path` is no data file of it.
std::string data_file_contents(vexa_t *ctx, const std::string &path);

}  // namespace varelto
