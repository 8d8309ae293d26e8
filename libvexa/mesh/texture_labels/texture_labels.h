// The photo of every face of a level: a labelling of the graph of faces
// that share an edge, each face paying a data cost for its photo (poorly
// seen large faces cost more) and each neighbouring pair a weight when their
// photos differ, minimised by min-sum belief propagation.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh/face_visibility/face_visibility.h"
#include "mesh/texture_scene/texture_scene.h"

namespace varelto::mvs {

struct LabelingOptions {
    double outlier_threshold = 0.06;
    double data_weight = 0.1;
    double smoothness_floor = 0.08;
    double smoothness_exponent = 4.0;
};

struct TextureViewLabel {
    int32_t view = -1;  // into the scene's views; -1: untextured
    double score = 0;   // minus the face's lowest belief
};

struct LabelingCounts {
    int32_t textured = 0;
    int32_t untextured = 0;
};

// Label 0 stands for no photo, label k + 1 for view k; labels ascend.
struct LabelCandidates {
    std::vector<int32_t> labels;
    std::vector<float> costs;
    std::vector<int32_t> incoming;  // LabelEdge indices whose target is this face
};

struct LabelEdge {
    int32_t source = 0, target = 0;
    int32_t reverse = 0;
    float weight = 0;
    std::vector<float> message, next;  // sized to the target's labels
};

// The labelling problem of a level: each face's labels with their data
// costs, the directed edges between faces that share a mesh edge, and the
// figures of the smoothness line.
struct LabelingGraph {
    std::vector<LabelCandidates> faces;
    std::vector<LabelEdge> edges;
    size_t pairs = 0, creases = 0;
};

// Builds the graph (messages zero) and prints the smoothness line.
// Expects one candidate list per face.
void build_labeling_graph(const TextureScene &scene, const std::vector<std::vector<VisibilityCandidate>> &candidates,
                          const LabelingOptions &options, LabelingGraph &graph);

// False (nothing logged) without output, when the candidate lists do not
// match the faces, without faces, or when the scene's job is cancelled.
bool label_texture_views(const TextureScene &scene, const std::vector<std::vector<VisibilityCandidate>> &candidates,
                         const LabelingOptions &options, std::vector<TextureViewLabel> *labels,
                         LabelingCounts *counts = nullptr);

// The photo-consistent records of one face's list (ascending indices).
std::vector<int32_t> select_consistent_views(const std::vector<VisibilityCandidate> &candidates,
                                             double outlier_threshold);

// Decodes every face's label from its costs and messages (first lowest
// wins) into `labels` and returns the energy: the decoded data costs plus
// each directed edge's weight when its ends differ or its source is label 0.
double labeling_energy(size_t faces, const std::vector<LabelCandidates> &candidates,
                       const std::vector<LabelEdge> &edges, std::vector<int32_t> &labels);

double face_area(const TextureScene &scene, int face);
double edge_length(const TextureScene &scene, int a, int b);

}  // namespace varelto::mvs
