/*
 * Groups mesh faces joined by shared edges and an equal view label into patches, then lists the
 * edges where two different patches meet. Both functions walk the faces in index order and ask a
 * FaceEdgeMap which face met an edge first. build_texture_patches turns those meetings into
 * neighbour lists and flood-fills them; collect_texture_seams takes the finished patches and
 * compares the patches on the two sides of each meeting.
 */
#include <deque>

#include "mesh/texture_atlas/texture_atlas.h"
#include "mesh/texture_scene/face_edge_map.h"

namespace varelto::mvs {
namespace {

std::array<int, 3> corners(const TextureFace &t) { return {t.a, t.b, t.c}; }

}  // namespace

bool build_texture_patches(const TextureScene &scene, const std::vector<TextureViewLabel> &labels,
                           std::vector<TexturePatch> *patches, PatchCounts *counts)
{
    // Reset before the argument check, so a refused call leaves zeroed counts but does not touch
    // the patch list.
    if (counts) *counts = PatchCounts{};
    if (!patches || labels.size() != scene.faces.size()) return false;
    patches->clear();
    const size_t nf = scene.faces.size();
    // Neighbours through shared edges; a third face on an edge links to the
    // first face met with it.
    std::vector<std::vector<int32_t>> neighbours(nf);
    FaceEdgeMap first_face(2 * nf);
    for (size_t f = 0; f < nf; ++f) {
        const auto c = corners(scene.faces[f]);
        for (int k = 0; k < 3; ++k) {
            const int32_t g = first_face.first_or_insert(c[k], c[(k + 1) % 3], static_cast<int32_t>(f));
            if (g < 0) continue;
            neighbours[f].push_back(g);
            neighbours[static_cast<size_t>(g)].push_back(static_cast<int32_t>(f));
        }
    }
    std::vector<uint8_t> visited(nf, 0);
    std::deque<int32_t> queue;
    for (size_t f = 0; f < nf; ++f) {
        if (visited[f]) continue;
        TexturePatch patch;
        patch.view = labels[f].view;
        // Marked when queued rather than when taken out, so a face reached over two edges enters
        // the queue once.
        visited[f] = 1;
        queue.push_back(static_cast<int32_t>(f));
        while (!queue.empty()) {
            const int32_t face = queue.front();
            queue.pop_front();
            patch.faces.push_back(face);
            // A face without a view does not spread: two adjacent untextured faces become two
            // patches of one face each.
            if (patch.view < 0) continue;
            for (int32_t g : neighbours[static_cast<size_t>(face)])
                if (!visited[static_cast<size_t>(g)] && labels[static_cast<size_t>(g)].view == patch.view) {
                    visited[static_cast<size_t>(g)] = 1;
                    queue.push_back(g);
                }
        }
        if (counts && patch.view < 0) counts->untextured_faces += static_cast<int32_t>(patch.faces.size());
        patches->push_back(std::move(patch));
    }
    if (counts) counts->patches = static_cast<int32_t>(patches->size());
    return true;
}

std::vector<TextureSeam> collect_texture_seams(const TextureScene &scene, const std::vector<TexturePatch> &patches,
                                               bool include_untextured)
{
    const size_t nf = scene.faces.size();
    // Faces that no patch lists stay at -1 and give no seams.
    std::vector<int32_t> patch_of(nf, -1);
    for (size_t p = 0; p < patches.size(); ++p)
        for (int32_t f : patches[p].faces)
            if (f >= 0 && static_cast<size_t>(f) < nf) patch_of[static_cast<size_t>(f)] = static_cast<int32_t>(p);
    std::vector<TextureSeam> seams;
    FaceEdgeMap first_face(2 * nf);
    for (size_t f = 0; f < nf; ++f) {
        const auto c = corners(scene.faces[f]);
        for (int k = 0; k < 3; ++k) {
            const int a = c[k], b = c[(k + 1) % 3];
            const int32_t g = first_face.first_or_insert(a, b, static_cast<int32_t>(f));
            if (g < 0) continue;
            const int32_t pa = patch_of[static_cast<size_t>(g)], pb = patch_of[f];
            if (pa == pb || pa < 0 || pb < 0) continue;
            if (!include_untextured &&
                (patches[static_cast<size_t>(pa)].view < 0 || patches[static_cast<size_t>(pb)].view < 0))
                continue;
            // patch_a is the side of the face met first, not the lower patch number; the vertices
            // are sorted whatever the winding. Three faces of patches 0, 1 and 2 on one edge give
            // the seams 0-1 and 0-2, but not 1-2.
            seams.push_back({pa, pb, std::min(a, b), std::max(a, b)});
        }
    }
    return seams;
}

}  // namespace varelto::mvs
