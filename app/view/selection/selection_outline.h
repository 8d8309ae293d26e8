// Selecting what falls inside an outline drawn on the 3D view: tie points,
// the loaded dense points and the loaded TIN or textured triangles, tested in
// window pixels with the camera transform of the moment the outline was
// drawn. The outline and that transform stay so that the selection can be
// inverted later and deleted. GUI thread only.
#pragma once

#include <memory>

#include <vexa.h>

struct SceneSelection;
namespace osg {
class Group;
}

// One per 3D view.
struct SelectionOutline {
    // World -> window pixels (origin bottom-left) at the time of the
    // selection: view times projection times viewport window matrix,
    // row-major for row vectors (x, y, z, 1) * M, then divided by w.
    double windowMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    int count = 0;                      // outline vertices; 0 no outline
    std::unique_ptr<double[]> polygon;  // x0, y0, x1, y1, ... window pixels
    bool inverted = false;              // the selection means outside the outline
};

// What an outline selection scans: the engine's tie points and the scene
// layers of the dense points (3), the TIN (8) and the textured model (9),
// each holding one paged node per tile in tile order. Null layers hold
// nothing.
struct SelectionSources {
    vexa_t *ctx = nullptr;
    osg::Group *dense = nullptr;
    osg::Group *tin = nullptr;
    osg::Group *textured = nullptr;
};

// Stores the outline (taking the buffer of 2 * count doubles) and the matrix,
// and selects into `selection` by kind: 4 tie points, 5 dense points, 12 TIN
// triangles, 13 textured triangles; any other kind selects nothing. The
// selection's kind becomes `kind`.
void Select(SelectionOutline &outline, SceneSelection &selection, const SelectionSources &sources, int kind,
            const double matrix[16], int count, std::unique_ptr<double[]> polygon);

// Flips `inverted` when `invert`, then selects again with the stored outline
// and matrix (the camera may have moved since). Nothing without an outline.
void Reselect(SelectionOutline &outline, SceneSelection &selection, const SelectionSources &sources, bool invert);

// Deletes the outline selection in the engine: tie points from memory and the
// track file with their observations (kind 4); every full-resolution dense
// point inside (outside when inverted) the outline in each tile that had a
// selected point, tile by tile under a progress dialog (kind 5); the
// selected part of the TIN or textured tiles (12, 13). The outline is
// released afterwards, so it cannot be selected again.
void RemoveSelected(SelectionOutline &outline, SceneSelection &selection, vexa_t *ctx);

// 1 when p lies on the segment a-b (2D, within 1e-10 of the path length),
// with the weights of a and b for interpolating between them; 0 otherwise
// (weights untouched).
int SegmentWeights(const double p[2], const double a[2], const double b[2], double weights[2]);
