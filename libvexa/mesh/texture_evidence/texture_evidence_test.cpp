/*
 * Checks how photo evidence is gathered at mesh vertices and then summed into the provenance of
 * each face. Two tests feed add_evidence_view and build_face_provenance by hand; the other two run
 * collect_dense_evidence on a context, once with view rows stored on the mesh and once with dense
 * points read from the store. Both of those build the TIN with evidence_tin first and let
 * evidence_scene copy it afterwards, because the scene takes its vertices from the tile as it
 * stands at that moment. Results are read back from the scene's vertices, its face_provenance and
 * the summary.
 */
#include "mesh/texture_evidence/texture_evidence.h"

#include <gtest/gtest.h>

#include <cmath>

#include "densestore/testing/tin_records.h"
#include "mesh/testing/camera_project.h"
#include "vexa/store.h"

namespace varelto::mvs {
namespace {

// A scene over the TIN of tile 0: one face of three vertices, as the
// builder maps them.
TextureScene evidence_scene(vexa_t *ctx)
{
    const tile_t &t = ctx->tile[0];
    TextureScene s;
    s.owner = ctx;
    s.tile = 0;
    s.origin = {t.minx, t.miny, t.minz};
    s.extent = {t.maxx - t.minx, t.maxy - t.miny, t.maxz - t.minz};
    // The map is indexed by one-based TIN id, hence the extra element: slot 0 belongs to no vertex
    // and stays -1, while id 3 maps to scene vertex 2.
    s.vertex_map.assign(static_cast<size_t>(t.nvertex) + 1, -1);
    for (int k = 0; k < t.nvertex; ++k) {
        TextureVertex v;
        v.x = t.vertex[k].x, v.y = t.vertex[k].y, v.z = t.vertex[k].z;
        v.tin_id = k + 1;
        s.vertex_map[k + 1] = k;
        s.vertices.push_back(v);
    }
    // The face names scene vertices 0, 1 and 2, so the tile must already hold three vertices.
    s.faces.push_back(TextureFace{0, 1, 2, 1, 0});
    return s;
}

// Three upward-facing TIN vertices around the origin of a 10 m tile.
void evidence_tin(vexa_t *ctx)
{
    varelto::test::lay_grid(ctx, 1, 1, 1, 10.0, -5, -5, -5);
    for (auto [x, y] : {std::pair{0.0, 0.0}, {3.0, 0.0}, {0.0, 3.0}}) {
        const int id = varelto::test::add_vertex(ctx, 0, x, y, 0);
        // add_vertex hands back a one-based id, so the array element is id - 1. The upward normal
        // is what the tilted normals of the dense points are measured against later.
        ctx->tile[0].vertex[id - 1].nz = 1;
    }
    varelto::test::add_tri(ctx, 0, 1, 2, 3);
}

// A full set of twelve views takes in a new one only if it outweighs the weakest; views 3 and 7
// tie as weakest, so the cases also show which of the two gives way.
TEST(TextureEvidence, SlotsKeepTheTwelveStrongest)
{
    struct Case {
        const char *name;
        int view;
        double weight;
        int expected_view_in_slot_3;
    } cases[] = {
        {"equal to the weakest: dropped", 20, 0.5, 3},
        {"above the weakest: replaces the first weakest", 20, 0.6, 20},
        {"an existing view adds up", 3, 1.0, 3},
        {"no view", -1, 5.0, 3},
        {"no weight", 21, 0.0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VertexEvidence e;
        // Views 0 to 11 land in slots 0 to 11 in order, which is why slot 3 can be checked for
        // view 3. Slots 3 and 7 hold 0.5 and the others 1.0.
        for (int v = 0; v < 12; ++v) add_evidence_view(e, v, v == 3 || v == 7 ? 0.5 : 1.0);
        add_evidence_view(e, c.view, c.weight);
        EXPECT_EQ(e.count, 12);
        EXPECT_EQ(e.slots[3].view, c.expected_view_in_slot_3);
        EXPECT_EQ(e.slots[7].view, 7);  // the second weakest stays
    }
    VertexEvidence e;
    // The same view twice must share one slot: 0.5 + 1.0 = 1.5 with a count of 1.
    add_evidence_view(e, 3, 0.5);
    add_evidence_view(e, 3, 1.0);
    EXPECT_EQ(e.count, 1);
    EXPECT_DOUBLE_EQ(e.slots[0].weight, 1.5);
}

TEST(TextureEvidence, FaceProvenanceFromItsVertices)
{
    TextureScene s;
    s.vertices.resize(3);
    s.faces.push_back(TextureFace{0, 1, 2, 1, 0});
    // Builds one vertex's evidence with a fixed colour, so that only the quality and the views
    // differ between vertices.
    const auto with = [](double q, std::vector<std::pair<int, double>> views) {
        VertexEvidence e;
        e.red = 100, e.green = 50, e.blue = 10, e.quality = q;
        for (auto [v, w] : views) add_evidence_view(e, v, w);
        return e;
    };
    {
        SCOPED_TRACE("three vertices carry view 4: support 3, strong; view 9 below a quarter of the largest");
        // View 4 sums to 1.0 + 1.0 + 0.5 = 2.5 over three vertices, about 0.83. View 9 gives 0.2 /
        // 3, about 0.07, which is under a quarter of that (0.21) and so drops out of the list.
        const std::vector<VertexEvidence> ev = {with(1, {{4, 1.0}, {9, 0.2}}), with(1, {{4, 1.0}}), with(1, {{4, 0.5}})};
        DenseEvidenceSummary sum;
        build_face_provenance(s, ev, &sum);
        const FaceProvenance &p = s.face_provenance[0];
        ASSERT_EQ(p.views.size(), 1u);
        EXPECT_EQ(p.views[0].view, 4);
        EXPECT_EQ(p.views[0].support, 3);
        EXPECT_DOUBLE_EQ(p.views[0].weight, 2.5 / 3);
        EXPECT_DOUBLE_EQ(p.strength, 1.0);
        EXPECT_EQ(p.evidence_vertices, 3);
        EXPECT_EQ(sum.strong_faces, 1);
        EXPECT_EQ(sum.coloured_faces, 1);
    }
    {
        SCOPED_TRACE("one vertex of quality 0.6: strength 0.3, support 1, not strong");
        // The second vertex has a view but quality 0, so view 5 must not show up. The remaining
        // vertex gives view 2 a weight of 0.6 x 1.0, divided by the one vertex with evidence and
        // not by three.
        const std::vector<VertexEvidence> ev = {with(0.6, {{2, 1.0}}), with(0, {{5, 1.0}}), with(0, {})};
        DenseEvidenceSummary sum;
        build_face_provenance(s, ev, &sum);
        const FaceProvenance &p = s.face_provenance[0];
        EXPECT_DOUBLE_EQ(p.strength, 0.3);
        EXPECT_EQ(p.evidence_vertices, 1);
        ASSERT_EQ(p.views.size(), 1u);
        EXPECT_EQ(p.views[0].support, 1);
        EXPECT_DOUBLE_EQ(p.views[0].weight, 0.6);
        EXPECT_DOUBLE_EQ(p.red, 100);
        EXPECT_EQ(sum.strong_faces, 0);
        EXPECT_EQ(sum.view_faces, 1);
    }
    // With a first argument of 0 the extent decides the radius. A positive one takes over at six
    // times its value, 0.25 giving 1.5, and an empty extent still yields a radius above zero.
    EXPECT_DOUBLE_EQ(dense_evidence_radius(0, {512, 512, 30}), 12.0);
    EXPECT_DOUBLE_EQ(dense_evidence_radius(0.25, {512, 512, 30}), 1.5);
    EXPECT_DOUBLE_EQ(dense_evidence_radius(0, {0, 0, 0}), 1e-8);
}

// When the tile has vertex-view rows of its own, they are the evidence and the dense store's
// handle must stay null.
TEST(TextureEvidence, MeshRowsNeverOpenTheDenseStore)
{
    varelto::test::Project pr(1, 0);
    vexa_t *ctx = pr.ctx.get();
    evidence_tin(ctx);
    tile_t &t = ctx->tile[0];
    // The three alphas cover full, no and partial colour: 255 is expected to give quality 1.0 and
    // 0 to give 0.0, while 51, a fifth of 255, still counts as evidence.
    t.vertex[0].alpha = 255, t.vertex[0].red = 200;
    t.vertex[1].alpha = 0;
    t.vertex[2].alpha = 51;
    // Each row is a one-based vertex id, a view and a weight. Vertex 9 does not exist: its row is
    // counted among the four provenance rows but reaches no vertex. View 8 sits only on the
    // colourless vertex 2, so view 6 with vertices 1 and 3 is all that remains.
    for (vexa_vertex_view_t row : {vexa_vertex_view_t{1, 6, 1.0f}, {3, 6, 0.5f}, {2, 8, 1.0f}, {9, 6, 1.0f}})
        vexa_insert_vertex_view(ctx, 0, &row);
    TextureScene s = evidence_scene(ctx);
    DenseEvidenceSummary sum;
    ASSERT_TRUE(collect_dense_evidence(s, &sum));
    EXPECT_EQ(ctx->dat_db[VEXA_DAT_DENSE], nullptr);
    EXPECT_EQ(sum.provenance_rows, 4);
    EXPECT_EQ(sum.evidence_vertices, 2);
    EXPECT_DOUBLE_EQ(s.vertices[0].quality, 1.0);
    EXPECT_DOUBLE_EQ(s.vertices[0].red, 200);
    EXPECT_DOUBLE_EQ(s.vertices[1].quality, 0.0);
    const FaceProvenance &p = s.face_provenance[0];
    EXPECT_EQ(p.evidence_vertices, 2);  // vertex 2 has no colour and counts for nothing
    ASSERT_EQ(p.views.size(), 1u);
    EXPECT_EQ(p.views[0].view, 6);
    EXPECT_EQ(p.views[0].support, 2);
}

TEST(TextureEvidence, DensePointsWithinTheRadius)
{
    // Every point lies on the x axis within 0.61 of the first vertex, and the other two vertices
    // are 3 away from it, so only vertex 0 can collect evidence.
    const double r = 0.6;
    struct Pt {
        double distance, angle_deg;
        int support;
    };
    // Each accepted point adds a quarter of quality whatever its support: two points with supports
    // 1 and 3 give 0.5. The last case lists five points and shows the quality stopping at 1.0.
    struct Case {
        const char *name;
        std::vector<Pt> points;
        double quality;
    } cases[] = {
        {"1.01 r away: nothing", {{1.01 * r, 0, 1}}, 0},
        {"normal at 80 degrees: skipped", {{0.1, 80, 1}}, 0},
        {"two points: 0.5", {{0.1, 0, 1}, {0.2, 30, 3}}, 0.5},
        {"four points: 1.0", {{0.1, 0, 1}, {0.2, 0, 1}, {0.3, 0, 1}, {0.4, 0, 1}, {0.5, 0, 1}}, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mesh::test::CameraProject pr;  // the per-file layout
        evidence_tin(pr.ctx());
        // The radius is six times res, so this makes it r.
        pr.ctx()->res = r / 6;
        std::vector<dpoint_t> points;
        std::vector<vexa_dpoint_view_t> rows;
        for (size_t k = 0; k < c.points.size(); ++k) {
            const Pt &p = c.points[k];
            const double a = p.angle_deg * M_PI / 180;
            dpoint_t d{};
            d.x = p.distance;
            // A unit normal tilted from the vertical towards x by the given angle; the vertex
            // normals point straight up, so this is also the angle between the two.
            d.nx = std::sin(a), d.nz = std::cos(a);
            d.red = 90;
            d.support = p.support;
            points.push_back(d);
            // Views alternate between 0 and 1, so any case with two or more accepted points must
            // list both on the face.
            rows.push_back({static_cast<int32_t>(k + 1), static_cast<int32_t>(k % 2), 1.0f});
        }
        pr.write_tile(0, points, rows);
        // The points must be out of memory here, so that the collection has to load them from the
        // store and release them again.
        vexa_free_dpt(pr.ctx(), 0);
        TextureScene s = evidence_scene(pr.ctx());
        DenseEvidenceSummary sum;
        ASSERT_TRUE(collect_dense_evidence(s, &sum));
        // Counts the points loaded, including those the distance or the normal rules out: the
        // first two cases expect one point and quality 0.
        EXPECT_EQ(sum.points, static_cast<int>(points.size()));
        EXPECT_DOUBLE_EQ(s.vertices[0].quality, c.quality);
        if (c.quality > 0) {
            EXPECT_DOUBLE_EQ(s.vertices[0].red, 90);
            EXPECT_EQ(s.face_provenance[0].views.size(), 2u);
        }
        EXPECT_EQ(pr.ctx()->tile[0].ndpt, 0);  // loaded here, released here
        EXPECT_EQ(pr.ctx()->dat_db[VEXA_DAT_DENSE], nullptr);

        // Points already in memory stay there.
        ASSERT_EQ(vexa_import_dpt(pr.ctx(), 0), 1);
        ASSERT_TRUE(collect_dense_evidence(s, &sum));
        EXPECT_EQ(pr.ctx()->tile[0].ndpt, static_cast<int>(points.size()));
    }
}

}  // namespace
}  // namespace varelto::mvs
