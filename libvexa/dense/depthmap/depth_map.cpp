// Depth-map records.
#include "dense/depthmap/depth_map.h"

#include <algorithm>

namespace varelto::mvs {

// Sizes a map's pixel store; kept pixels keep their index, not their (x, y) position.
void DepthMap::resize(int32_t new_width, int32_t new_height)
{
    width = std::max(new_width, 0);
    height = std::max(new_height, 0);
    pixels.resize(size_t(width) * size_t(height));
}

}  // namespace varelto::mvs
