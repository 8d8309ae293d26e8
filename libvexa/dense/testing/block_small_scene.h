// block-small as an oriented project with the engine's pixel origin, and
// its scene: the true camera and poses, tie points from the surface sample
// that project into at least three photos.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "dense/scene/scene.h"
#include "test_support.h"
#include "truth/truth.h"

namespace varelto::mvs::test {

struct BlockSmallScene {
    truth::Block block;
    varelto::test::Context ctx;
    Scene scene;
};

// Loaded once per test program (every `stride`-th surface point); null
// (with a test failure) when the data set cannot be read.
inline const BlockSmallScene *block_small_scene(int stride = 3)
{
    static std::unique_ptr<BlockSmallScene> loaded;
    static int loaded_stride = 0;
    if (loaded && loaded_stride == stride) return loaded.get();
    auto b = std::make_unique<BlockSmallScene>();
    std::string error;
    if (!truth::load_block(varelto::test::shared_data_dir() / "block-small", b->block, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    truth::fill_oriented_project(b->ctx.get(), b->block, 3, stride, truth::PixelOrigin::centre);
    build_scene_with_points(b->scene, b->ctx.get());
    loaded = std::move(b);
    loaded_stride = stride;
    return loaded.get();
}

}  // namespace varelto::mvs::test
