// What the builders of one tile's glTF model share: the model, its one
// binary buffer, the tile's bounds and the vertex range of the current
// draw-arrays primitive set. The glTF library's types stay in the sources
// that build the model (tinygltf::Model is only named here).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace tinygltf {
class Model;
}

namespace varelto::tiles3d {

struct TileModelContext {
    TileModelContext();
    ~TileModelContext();
    TileModelContext(const TileModelContext &) = delete;
    TileModelContext &operator=(const TileModelContext &) = delete;

    tinygltf::Model &model() { return *model_; }

    std::vector<uint8_t> buffer;  // buffer 0 of the model, every block padded to 8 bytes
    std::array<float, 3> upper{-1e38f, -1e38f, -1e38f};
    std::array<float, 3> lower{1e38f, 1e38f, 1e38f};
    int draw_first = -1;  // first vertex of the current draw-arrays set, -1 for other sets
    int draw_count = 0;

private:
    std::unique_ptr<tinygltf::Model> model_;
};

}  // namespace varelto::tiles3d
