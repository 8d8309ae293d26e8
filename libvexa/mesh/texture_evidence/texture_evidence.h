// The colour evidence of a texture scene: per vertex a colour, a quality and
// up to twelve weighted photos, from the mesh's own vertex-view rows when
// the tile has them, else from the tile's dense points and their photo rows;
// per face the provenance summed from its vertices.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/texture_scene/texture_scene.h"

namespace varelto::mvs {

struct VertexEvidence {
    static constexpr int kSlots = 12;
    struct Slot {
        int view = -1;
        double weight = 0;
        double unused = 0;
    };
    double red = 0, green = 0, blue = 0;
    double quality = 0;
    Slot slots[kSlots];
    int count = 0;
};

struct DenseEvidenceSummary {
    int points = 0;
    int view_rows = 0;
    int evidence_vertices = 0;
    int coloured_faces = 0;
    int view_faces = 0;
    int provenance_rows = 0;
    int strong_faces = 0;
};

// Adds `weight` to the vertex's slot of `view`, or takes a free slot, or
// replaces the first weakest slot when `weight` is above it.
void add_evidence_view(VertexEvidence &evidence, int view, double weight);

// The face records from the vertices' evidence.
void build_face_provenance(TextureScene &scene, const std::vector<VertexEvidence> &evidence,
                           DenseEvidenceSummary *summary);

// From the tile's TIN vertex-view rows; false when it has none.
bool collect_mesh_provenance(TextureScene &scene, DenseEvidenceSummary *summary);

// The mesh's provenance when the tile has it, else the dense points'
// evidence (loading and releasing what it needs of the dense store); false
// when neither gives evidence.
bool collect_dense_evidence(TextureScene &scene, DenseEvidenceSummary *summary);

// The search radius of the dense evidence: 6 cells of `res`, or 6/256 of the
// largest extent when `res` is not positive; at least 1e-8.
double dense_evidence_radius(double res, const std::array<double, 3> &extent);

}  // namespace varelto::mvs
