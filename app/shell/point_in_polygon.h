// Point-in-polygon test of the image view and the 3D view's polygon selection.
#pragma once

// xy holds n vertices as consecutive (x, y) pairs. 0 when the point lies
// outside the vertices' bounding box; otherwise the engine's classification:
// 0 nothing, 1 inside, 2 outside, 3 on an edge or vertex. Callers treat
// exactly 1 as inside.
int IsPointInPolygon(double x, double y, int n, const double *xy);
