// Evidence both ways on block-small's tile (mesh/testing/block_small_tile.h):
// vertex-view rows from the true cameras, and the true surface points with
// point-view rows of the same kind through the dense store, must name the
// same strongest photo for the faces.
#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/testing/block_small_tile.h"
#include "mesh/texture_evidence/texture_evidence.h"

namespace varelto::mvs {
namespace {

int strongest_view(const FaceProvenance &p)
{
    int best = -1;
    double weight = -1;
    for (const ProvenanceView &v : p.views)
        if (v.weight > weight || (v.weight == weight && v.view < best)) best = v.view, weight = v.weight;
    return best;
}

TEST(TextureEvidenceBlockSmall, MeshRowsAndDensePointsAgree)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    mesh::test::BlockSmallTile *tile = mesh::test::block_small_tile();
    ASSERT_TRUE(tile);
    vexa_t *ctx = tile->ctx();
    const tile_t &t = ctx->tile[0];

    // The mesh's own rows, its vertices coloured (full weight) as the
    // mesher leaves them.
    for (int32_t k = 0; k < t.nvertex; ++k) {
        vertex_t &v = t.vertex[k];
        v.alpha = 255;
        for (const auto &row : tile->true_view_rows<vexa_vertex_view_t>({v.x, v.y, v.z}, k + 1))
            vexa_insert_vertex_view(ctx, 0, &row);
    }
    TextureScene mesh_scene = tile->scene;
    DenseEvidenceSummary mesh_sum;
    ASSERT_TRUE(collect_dense_evidence(mesh_scene, &mesh_sum));
    EXPECT_GT(mesh_sum.provenance_rows, 0);

    // The true surface points of the tile with their rows, the mesh's rows
    // taken away.
    std::vector<dpoint_t> points;
    std::vector<vexa_dpoint_view_t> rows;
    for (const truth::Point &p : tile->surface.block.points) {
        if (p.x < t.minx || p.x > t.maxx || p.y < t.miny || p.y > t.maxy) continue;
        dpoint_t d{};
        d.x = p.x, d.y = p.y, d.z = p.z;
        d.red = p.red, d.green = p.green, d.blue = p.blue;
        d.support = 1;
        points.push_back(d);
        for (const auto &row :
             tile->true_view_rows<vexa_dpoint_view_t>({p.x, p.y, p.z}, static_cast<int32_t>(points.size())))
            rows.push_back(row);
    }
    tile->project.write_tile(0, points, rows);
    vexa_free_dpt(ctx, 0);
    const int32_t mesh_rows = ctx->tile[0].nvertex_view;
    ctx->tile[0].nvertex_view = 0;
    const double res = ctx->res;
    ctx->res = 0.2;  // a radius of 1.2 m over points 0.9 m apart
    TextureScene dense_scene = tile->scene;
    DenseEvidenceSummary dense_sum;
    const bool dense = collect_dense_evidence(dense_scene, &dense_sum);
    ctx->res = res;
    ctx->tile[0].nvertex_view = mesh_rows;
    ASSERT_TRUE(dense);
    EXPECT_EQ(dense_sum.points, static_cast<int>(points.size()));

    int both = 0, agree = 0;
    for (size_t f = 0; f < tile->scene.faces.size(); ++f) {
        const int a = strongest_view(mesh_scene.face_provenance[f]), b = strongest_view(dense_scene.face_provenance[f]);
        if (a < 0 || b < 0) continue;
        ++both;
        agree += a == b;
    }
    std::printf("faces %zu with evidence both ways %d, same strongest view %d\n", tile->scene.faces.size(), both, agree);
    ASSERT_GT(both, static_cast<int>(tile->scene.faces.size() / 2));
    EXPECT_GE(agree, 0.9 * both);
}

}  // namespace
}  // namespace varelto::mvs
