// The reusable depth cache beside the project's depth data: the folder
// "<depth file without .qvb>/tessio_like" and its "manifest.txt", which names
// the settings and the scene the final maps of fdepth.qvb were made with.
// A run reuses the maps only when every required line is in the manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "vexa/records.h"

namespace varelto::mvs {

// Writes the cache folder into buf (size bytes) and creates it when missing;
// an empty string without a context or when the path does not fit. Nothing
// is written without a buffer or for size < 1.
void depth_cache_folder(vexa_t *ctx, char *buf, size_t size);

// folder + "/" + name; no separator is added when the folder ends in "/" or
// "\"; an empty (or null) folder gives the name alone.
std::string join_path(const char *folder, const char *name);

// The lines the settings require, "algorithm_version=11" first.
std::vector<std::string> depth_cache_manifest_lines(const DepthOptions &options);

// 64-bit FNV-1a over what the maps were made from: every scene image's photo
// id, path, size, calibrated camera block, pose and colour gains, its mask
// file's size and modification time, and the reference views with their
// neighbour lists.
uint64_t depth_cache_scene_digest(vexa_t *ctx, const Scene &scene);
// "scene_digest=%016llx".
std::string scene_digest_line(uint64_t digest);

// The settings' lines followed by the scene's digest line.
std::vector<std::string> depth_cache_required_lines(vexa_t *ctx, const Scene &scene, const DepthOptions &options);

enum class ManifestCheck { match, missing, mismatch };

// Compares the manifest file with the required lines: split at line feeds,
// a trailing CR stripped, each required line present as a whole line; order
// free, other and empty lines ignored. A missing, unreadable or over-long
// (above 64 KiB) file is missing; the first required line not found is
// returned in `first_missing`.
ManifestCheck check_depth_cache_manifest(const std::string &path, const std::vector<std::string> &required,
                                         std::string *first_missing);

// Writes the manifest for the current settings and scene (through a
// temporary file renamed over the old one). Call only once fdepth.qvb holds
// every saved view's final map. False when the folder or file cannot be
// written.
bool write_depth_cache_manifest(vexa_t *ctx, const Scene &scene, const DepthOptions &options);

// Removes the manifest, so that maps being rewritten are never reused;
// true when none is left.
bool remove_depth_cache_manifest(vexa_t *ctx);

}  // namespace varelto::mvs
