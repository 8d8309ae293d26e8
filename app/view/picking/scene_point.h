// A picked or clicked point of the 3D view, the element of its tool vertices.
#pragma once

// Sources: 2 tie point (id = its id), 3 dense point (id = running number
// inside its tile, from 1), 0 model surface or map plane. In the region
// tools x and y are window pixels (origin lower left), z 0.
struct ScenePoint {
    int id = 0;
    int source = 0;
    double x = 0, y = 0, z = 0;
};
