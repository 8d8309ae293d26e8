// Reusing the final depth maps of an earlier run.
#include "dense/depthmap/depth_workspace.h"

#include <cstdio>
#include <string>

#include "dense/depthmap/depth_cache.h"
#include "dense/depthmap/depth_store.h"
#include "vexa/store.h"

namespace varelto::mvs {

// Decides whether stored final depth maps can stand in for a new estimation, and lists them if so.
// This overload binds a temporary store to the context and hands over to the one below. That one
// opens the final database, compares the manifest with the current options and scene, and then
// loads the map of each reference view to look for a usable pixel. The first failed check ends it
// with false, so the cheap manifest test spares reading pixels of a stale cache.
bool load_cached_depth_workspace(vexa_t *ctx, const Scene &scene, const DepthOptions &options,
                                 DepthWorkspace *workspace)
{
    DepthStore store(ctx, &scene);
    return load_cached_depth_workspace(store, scene, options, workspace);
}

bool load_cached_depth_workspace(DepthStore &store, const Scene &scene, const DepthOptions &options,
                                 DepthWorkspace *workspace)
{
    vexa_t *ctx = store.context();
    // The scene is compared by address: an equal copy is refused, since the store finds its images
    // through its own scene.
    if (!ctx || !workspace || store.scene() != &scene) return false;
    std::fprintf(stderr, "Tessio-like fusion-only depth DB audit: opening fdepth database\n");
    // Ends the import on each return path below, unless the store already had it open.
    DepthImportScope import(store, kFinalDepth);
    std::fprintf(stderr, "Tessio-like fusion-only depth DB audit: begin_import=%d\n", import.open() ? 1 : 0);
    if (!import.open()) {
        std::fprintf(stderr, "Tessio-like depth cache: failed to open fdepth database.\n");
        return false;
    }
    workspace->options = options;
    // From here on a miss can leave new options and part of the views behind, so the workspace
    // counts only when true is returned.
    workspace->views.clear();

    // Without a folder there is no manifest to vouch for the maps.
    char folder[VEXA_DAT_PATH_MAX];
    depth_cache_folder(ctx, folder, sizeof folder);
    std::string missing;
    const ManifestCheck check =
        folder[0] ? check_depth_cache_manifest(join_path(folder, "manifest.txt"),
                                               depth_cache_required_lines(ctx, scene, options), &missing)
                  : ManifestCheck::missing;
    if (check == ManifestCheck::missing) {
        std::fprintf(stderr, "Tessio-like depth cache: missing manifest; recomputing depth.\n");
        return false;
    }
    if (check == ManifestCheck::mismatch) {
        std::fprintf(stderr, "Tessio-like depth cache: manifest option mismatch (%s); recomputing depth.\n",
                     missing.c_str());
        return false;
    }

    const int nimages = static_cast<int>(scene.images.size());
    for (const ReferenceView &view : scene.reference_views) {
        const int k = view.image_index;
        // A view pointing outside the images is skipped, not a miss; if that leaves no view, the
        // final check returns false.
        if (k < 0 || k >= nimages) continue;
        // Also fails for a map whose size differs from its photo's.
        if (!depth_map_generated(store, k, kFinalDepth)) {
            std::fprintf(stderr, "Tessio-like depth cache: missing fdepth for view %d; recomputing depth.\n", k);
            return false;
        }
        int w = 0, h = 0;
        float lo = 0, hi = 0;
        if (!store.query(k, kFinalDepth, &w, &h, &lo, &hi)) return false;
        DepthMap map;
        if (!read_depth_map(store, k, &map, kFinalDepth)) return false;
        size_t usable = 0;
        // One usable pixel is enough. A NaN depth fails the comparison and is not counted.
        for (const DepthPixel &p : map.pixels)
            if (p.valid && p.depth > 0) ++usable;
        if (usable == 0) {
            std::fprintf(stderr, "Tessio-like depth cache: view %d has no valid depth pixels; recomputing depth.\n",
                         k);
            return false;
        }
        workspace->views.push_back(WorkspaceView{k, k, w, h, lo, hi, 0});
    }
    if (workspace->views.empty()) return false;
    std::fprintf(stderr, "Loaded %zu cached final depth map(s) from fdepth.qvb\n", workspace->views.size());
    return true;
}

}  // namespace varelto::mvs
