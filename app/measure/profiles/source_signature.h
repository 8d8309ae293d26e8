// The signature of a profile's source data: which dense-point and DSM data
// files (or per-item folders) exist and when each was last written. A
// profile records it when generated; a different signature later marks it
// outdated.
#pragma once

#include <cstdint>
#include <string>

#include <vexa.h>

// The last-write time of a file or folder as 100-ns ticks since 1601-01-01
// UTC; INT64_MIN when it cannot be read.
int64_t LastWriteTicks(const std::string &path);

// "<name>:<ticks>;" for every entry of the folder, sorted byte-wise; empty
// when the folder cannot be listed.
std::string FolderItems(const std::string &folder);

// Blocks "5:<data>|" (sources bit 1) and "9:<data>|" (bit 2): a folder's
// items, else the file's time; an edition-2 DSM adds its tile folder's items.
std::string SourceSignature(vexa_t *ctx, int sources);
