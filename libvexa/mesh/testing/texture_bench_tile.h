// The texturing benchmarks' tiles, built once per program: block-medium's
// true surface meshed at 0.2 m over 70.8 m (354 x 354 cells, 250,632 faces)
// with the true cameras and photos, and block-small's 20 m test tile; each
// with its visibility candidates from the stage as the driver runs it
// (default options, default workers), timed.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "mesh/face_visibility/face_visibility.h"
#include "mesh/testing/block_small_tile.h"
#include "mesh/texture_images/texture_image_cache.h"

namespace varelto::mesh::test {

struct CandidateTile {
    std::unique_ptr<BlockSmallTile> tile;
    std::vector<std::vector<mvs::VisibilityCandidate>> candidates;
    mvs::VisibilitySummary summary;
    double stage_seconds = 0;  // the whole visibility stage, wall clock
    bool ok = false;

    CandidateTile(double side, double step, const char *data_set)
        : tile(std::make_unique<BlockSmallTile>(side, step, data_set, false))
    {
        if (!tile->ok) return;
        mvs::TextureScene &s = tile->scene;
        if (!s.image_cache)
            s.image_cache = std::make_shared<mvs::TextureImageCache>(tile->ctx(), mvs::texture_cache_budget());
        const auto start = std::chrono::steady_clock::now();
        ok = mvs::compute_face_visibility(s, mvs::VisibilityOptions{}, &candidates, &summary);
        stage_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

inline CandidateTile *block_medium_candidate_tile()
{
    static CandidateTile t(70.8, 0.2, "block-medium");
    return t.ok ? &t : nullptr;
}

inline CandidateTile *block_small_candidate_tile()
{
    static CandidateTile t(20, 0.5, "block-small");
    return t.ok ? &t : nullptr;
}

}  // namespace varelto::mesh::test
