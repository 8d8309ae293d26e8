// The TIN store: block-small's true surface meshed per level-0 tile from
// dsm.tif with three levels and vertex views, stored and reloaded in both
// layouts and decoded from the file by hand; hand-built objects of other
// formats, counts that disagree and the tables of older projects; a failing
// export that keeps the previous generation; the stored-state tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {
namespace {

// One tile's mesh as built for the test, in the store's records.
struct TileMesh {
    std::vector<vertex_t> vertex;
    // Corners are 1-based vertex ids, not array indices.
    std::vector<tri_t> tri;
    // Grouped by vertex in the order of `vertex`; TinStore::fill walks them with one cursor and
    // depends on that.
    std::vector<vexa_vertex_view_t> view;
};

constexpr double kStep = 0.4;

// block-small's DSM as a TIN per tile of the level-0 grid: nodes every 0.4 m
// inside the tile and the raster, two triangles per cell clockwise from
// above at level 0, and the same over every second and fourth node at levels
// 1 and 2; each vertex seen by the photos it projects into (at most 12).
class DsmMeshes {
public:
    explicit DsmMeshes(const vexa_t *ctx, const truth::Block &block)
    {
        truth::Raster dsm;
        std::string error;
        // On failure `ok` stays false and `meshes` stays empty, so a caller checks `ok` before
        // indexing.
        ok = truth::read_raster(block.dir / "dsm.tif", dsm, error);
        if (!ok) return;
        const auto &g = dsm.geotransform;
        for (int32_t k = 0; k < ctx->ntile; ++k) {
            const tile_t &t = ctx->tile[k];
            TileMesh m;
            // Rounding up to a multiple of 0.4 puts the tiles on one common lattice: minx = 100.1
            // gives 251 steps, so x0 = 100.4.
            const double x0 = std::ceil(t.minx / kStep) * kStep, y0 = std::ceil(t.miny / kStep) * kStep;
            // Truncation keeps nodes 0 to nx - 1 inside the tile; the last one lies at least about
            // one step short of maxx.
            const int nx = static_cast<int>((t.maxx - x0) / kStep), ny = static_cast<int>((t.maxy - y0) / kStep);
            // Maps a grid node to its vertex id. 0 means that the node has no vertex, which is
            // free for this use because ids start at 1.
            std::vector<int32_t> id(static_cast<size_t>(nx) * ny, 0);
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const double x = x0 + i * kStep, y = y0 + j * kStep;
                    // floor rather than a plain cast: a node 0.3 pixels left of the raster must
                    // become column -1 and be skipped, while a cast would round it to column 0.
                    const int col = static_cast<int>(std::floor((x - g[0]) / g[1]));
                    // g[5] is negative in a north-up raster, so the row number grows as y falls.
                    const int row = static_cast<int>(std::floor((y - g[3]) / g[5]));
                    // Leaves the node's id at 0, which later drops the cells that touch it.
                    if (col < 0 || row < 0 || col >= dsm.width || row >= dsm.height) continue;
                    vertex_t v{};
                    v.x = x;
                    v.y = y;
                    v.z = dsm.values[static_cast<size_t>(row) * dsm.width + col];
                    // The coarsest level whose grid uses this node: (4, 8) gets 2, (2, 4) gets 1
                    // and (1, 4) gets 0.
                    v.level = (i % 4 == 0 && j % 4 == 0) ? 2 : (i % 2 == 0 && j % 2 == 0) ? 1 : 0;
                    // Colours wrap at 256, so column 300 is stored as 44; they are there to expose
                    // mixed-up bytes, not to look right.
                    v.red = static_cast<uint8_t>(i);
                    v.green = static_cast<uint8_t>(j);
                    v.blue = static_cast<uint8_t>(k);
                    v.alpha = 255;
                    v.id = static_cast<int32_t>(m.vertex.size()) + 1;
                    m.vertex.push_back(v);
                    id[static_cast<size_t>(j) * nx + i] = v.id;
                    // Views: every photo the point projects into, weight by order.
                    int n = 0;
                    const double X[3] = {v.x, v.y, v.z};
                    // Stops at 12 views. The weights are 1, 1/2, 1/3 and so on in photo order,
                    // counting just the photos that see the point.
                    for (size_t p = 0; p < block.images.size() && n < 12; ++p) {
                        double u = 0, w = 0;
                        if (block.project(p, X, u, w))
                            m.view.push_back({v.id, static_cast<int32_t>(p), 1.0f / static_cast<float>(++n)});
                    }
                }
            for (int level = 0; level <= 2; ++level) {
                // The cell edge is 1, 2 or 4 nodes. Testing j + s < ny and i + s < nx keeps the
                // far corners inside the id grid.
                const int s = 1 << level;
                for (int j = 0; j + s < ny; j += s)
                    for (int i = 0; i + s < nx; i += s) {
                        auto at = [&](int a, int b) { return id[static_cast<size_t>(b) * nx + a]; };
                        const int32_t a = at(i, j), b = at(i + s, j), c = at(i + s, j + s), d = at(i, j + s);
                        // A cell with a missing corner yields no triangle at all, so the mesh ends
                        // at the raster's edge.
                        if (!a || !b || !c || !d) continue;
                        // The order a, c, b makes normals point up. For a unit cell with a = (0,
                        // 0), c = (1, 1), b = (1, 0), the corner at a contributes z = 1 / sqrt(2),
                        // about 0.71. Ids run on across the levels.
                        m.tri.push_back({static_cast<int32_t>(m.tri.size()) + 1, level, a, c, b});
                        m.tri.push_back({static_cast<int32_t>(m.tri.size()) + 1, level, a, d, c});
                    }
            }
            meshes.push_back(std::move(m));
        }
    }
    bool ok = false;
    std::vector<TileMesh> meshes;
};

// `a` is the expected vertex as it was in memory and `b` the loaded one. The order counts, because
// normals and colours are converted on the expected side.
void expect_same_vertex(const vertex_t &a, const vertex_t &b, bool colour = true)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.level, b.level);
    // Coordinates must survive bit for bit. The three doubles are compared as one block, which
    // relies on x, y and z lying next to each other.
    EXPECT_EQ(std::memcmp(&a.x, &b.x, 3 * sizeof(double)), 0);
    // Normals are stored as floats, so the expected double is narrowed first; comparing 0.6
    // directly with its reloaded value would fail.
    EXPECT_EQ(static_cast<float>(a.nx), b.nx);
    EXPECT_EQ(static_cast<float>(a.ny), b.ny);
    EXPECT_EQ(static_cast<float>(a.nz), b.nz);
    // With `colour` false the loaded bytes must be 0, as for objects of format 1.
    EXPECT_EQ(colour ? a.red : 0, b.red);
    EXPECT_EQ(colour ? a.green : 0, b.green);
    EXPECT_EQ(colour ? a.blue : 0, b.blue);
    EXPECT_EQ(colour ? a.alpha : 0, b.alpha);
}

// A copy of the tile's arrays.
TileMesh snapshot(const tile_t &t)
{
    TileMesh m;
    // Copies the records, so the snapshot outlives the release of the tile's arrays.
    m.vertex.assign(t.vertex, t.vertex + t.nvertex);
    m.tri.assign(t.tri, t.tri + t.ntri);
    m.view.assign(t.vertex_view, t.vertex_view + t.nvertex_view);
    return m;
}

void expect_same_tile(const TileMesh &m, const tile_t &t)
{
    // The sizes are fatal checks because the loops below index the tile by the snapshot's lengths.
    // A fatal failure leaves this helper but not the test that called it.
    ASSERT_EQ(static_cast<size_t>(t.nvertex), m.vertex.size());
    ASSERT_EQ(static_cast<size_t>(t.ntri), m.tri.size());
    ASSERT_EQ(static_cast<size_t>(t.nvertex_view), m.view.size());
    // The packed loader sizes the array exactly, so no spare capacity is expected.
    EXPECT_EQ(t.vertex_cap, t.nvertex);
    for (size_t i = 0; i < m.vertex.size(); ++i) expect_same_vertex(m.vertex[i], t.vertex[i]);
    for (size_t i = 0; i < m.tri.size(); ++i) EXPECT_EQ(std::memcmp(&m.tri[i], &t.tri[i], sizeof(tri_t)), 0) << i;
    for (size_t i = 0; i < m.view.size(); ++i)
        EXPECT_EQ(std::memcmp(&m.view[i], &t.vertex_view[i], sizeof(vexa_vertex_view_t)), 0) << i;
}

// Reads through memcpy because packed fields need not be aligned: a vertex keeps its x, a double,
// at offset 4.
template <class T>
T item_at(const unsigned char *p, size_t offset)
{
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// The parameter selects the project layout: 1 is one file for the whole kind, 2 a folder with one
// file per tile.
class TinStore : public testing::TestWithParam<int> {
protected:
    TinStore() : pr(GetParam(), 0) {}
    vexa_t *ctx() { return pr.ctx.get(); }
    bool folder() const { return GetParam() == 2; }
    std::string file_path(int t)
    {
        // File numbers start at 1, so tile 0 of the folder layout is in 1.qvb.
        return folder() ? pr.dat_path(VEXA_DAT_TIN) + std::to_string(t + 1) + ".qvb" : pr.dat_path(VEXA_DAT_TIN);
    }
    // Fills the tile through the mesher's calls.
    void fill(int t, const TileMesh &m)
    {
        // Starts from an empty tile, so the returned ids begin at 1 again and can be compared with
        // those of the mesh.
        ASSERT_EQ(vexa_free_tin(ctx(), t), 1);
        ASSERT_EQ(vexa_reserve_vertex(ctx(), t, static_cast<int32_t>(m.vertex.size())), 1);
        ASSERT_EQ(vexa_reserve_tri(ctx(), t, static_cast<int32_t>(m.tri.size())), 1);
        size_t w = 0;
        for (vertex_t v : m.vertex) {
            // Holds only when the mesh's ids are 1, 2, 3 and so on in array order.
            ASSERT_EQ(vexa_insert_vertex(ctx(), t, &v), v.id);
            // The cursor moves on only while the view belongs to the current vertex. A vertex
            // without views is passed over, but a view out of vertex order would stop the cursor
            // for good.
            for (; w < m.view.size() && m.view[w].vertex_id == v.id; ++w)
                ASSERT_EQ(vexa_insert_vertex_view(ctx(), t, &m.view[w]), 1);
        }
        for (tri_t r : m.tri) ASSERT_EQ(vexa_insert_tri(ctx(), t, &r), r.id);
    }
    Project pr;
};

TEST_P(TinStore, DsmMeshesRoundTripInBothLayouts)
{
    const truth::Block *b = small_block();
    VARELTO_REQUIRE(b, "shared data set 'block-small' is absent");
    ASSERT_TRUE(pr.ok);
    truth::fill_oriented_project(ctx(), *b, 3, 40);
    ctx()->featcfg.level = 0;
    // The meshes are cut along this grid, so it has to exist before DsmMeshes reads the tile
    // bounds.
    ASSERT_EQ(vexa_gen_tile(ctx()), 6);
    static const DsmMeshes dsm(ctx(), *b);  // the grid is the same for both layouts
    ASSERT_TRUE(dsm.ok);
    ASSERT_EQ(dsm.meshes.size(), 6u);

    // The TIN job's calling order: build, sort, normals, store, release.
    EXPECT_EQ(vexa_begin_export_tin(ctx()), folder() ? 0 : 1);
    std::vector<TileMesh> stored;
    size_t largest = 0;
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        fill(t, dsm.meshes[static_cast<size_t>(t)]);
        // Sorting precedes the snapshot because it may reorder vertices; the loaded tile is
        // compared with what was exported, not with the mesh as built.
        vexa_tin_sort(ctx(), t);
        vexa_tin_cal_normal(ctx(), t);
        const tile_t &tile = ctx()->tile[t];
        largest = std::max(largest, static_cast<size_t>(tile.nvertex));
        for (int32_t i = 0; i < tile.nvertex; ++i) {
            ASSERT_GT(tile.vertex[i].nz, 0) << i;  // clockwise from above: upward
            if (i > 0) {
                // Levels never increase along the array, so the vertices of a coarser level form a
                // prefix of it.
                ASSERT_GE(tile.vertex[i - 1].level, tile.vertex[i].level);
            }
        }
        stored.push_back(snapshot(tile));
        ASSERT_EQ(vexa_export_tin(ctx(), t), 1);
        // Released so that the import below cannot pass on data left in memory.
        ASSERT_EQ(vexa_free_tin(ctx(), t), 1);
    }
    vexa_end_export_tin(ctx());
    EXPECT_GT(largest, 65536u);  // a fully covered tile needs two chunks of vertices
    // Far below 131,072, so the largest tile takes exactly two vertex chunks.
    EXPECT_LT(largest, 70000u);

    EXPECT_EQ(vexa_begin_import_tin(ctx()), folder() ? 0 : 1);
    for (int t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(vexa_import_tin(ctx(), t), 1);
        expect_same_tile(stored[static_cast<size_t>(t)], ctx()->tile[t]);
        // Matches the triangles, not the vertices, because write_tin stores ntri as the object's
        // item count.
        EXPECT_EQ(vexa_tin_count(ctx(), t), static_cast<int32_t>(stored[static_cast<size_t>(t)].tri.size()));
        vexa_free_tin(ctx(), t);
    }
    vexa_end_import_tin(ctx());
    // Packed-only tiles count as generated, without a held connection too.
    for (int t = 0; t < 6; ++t) EXPECT_EQ(vexa_tin_generated(ctx(), t), 1) << t;

    // A separate keyed connection decodes the items at their offsets.
    int t = 0;
    while (stored[static_cast<size_t>(t)].vertex.size() <= 65536) ++t;
    const TileMesh &m = stored[static_cast<size_t>(t)];
    const tile_t &tile = ctx()->tile[t];
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_path(t).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The key has to be set right after opening, before a statement touches the encrypted pages.
    ASSERT_EQ(sqlite3_key(raw, ctx()->data_key, 128), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "select format_version,item_count,complete from packed_object where domain='tin' "
                                 "and key0=? and key1=? and key2=? and key3=0;",
                                 -1, &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(q, 1, tile.ix);
    sqlite3_bind_int(q, 2, tile.iy);
    sqlite3_bind_int(q, 3, tile.iz);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    // Format 3, the triangle count and the complete flag are what the loader relies on before it
    // reads the streams.
    EXPECT_EQ(sqlite3_column_int(q, 0), 3);
    EXPECT_EQ(sqlite3_column_int64(q, 1), static_cast<int64_t>(m.tri.size()));
    EXPECT_EQ(sqlite3_column_int(q, 2), 1);
    // Finalized before `q` is reused; a statement left open would also make sqlite3_close refuse.
    sqlite3_finalize(q);
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "select stream,chunk_index,item_begin,item_count,data from packed_chunk where "
                                 "domain='tin' and key0=? and key1=? and key2=? order by stream,chunk_index;",
                                 -1, &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(q, 1, tile.ix);
    sqlite3_bind_int(q, 2, tile.iy);
    sqlite3_bind_int(q, 3, tile.iz);
    // Indexed by stream number, hence ten entries for a highest stream of 9.
    size_t seen[10] = {};
    int vertex_chunks = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        const int stream = sqlite3_column_int(q, 0);
        const int64_t begin = sqlite3_column_int64(q, 2);
        const int n = sqlite3_column_int(q, 3);
        const auto *data = static_cast<const unsigned char *>(sqlite3_column_blob(q, 4));
        const int bytes = sqlite3_column_bytes(q, 4);
        // Fatal, since `stream` indexes `seen` right after.
        ASSERT_TRUE(stream == 1 || stream == 2 || stream == 9) << stream;
        // Chunk 1 begins at item 65536 even if the chunk itself is short.
        EXPECT_EQ(begin, sqlite3_column_int64(q, 1) * 65536);
        // The query sorts by chunk within a stream, so each chunk must start where the previous
        // one ended; a gap or an overlap shows up here.
        EXPECT_EQ(static_cast<size_t>(begin), seen[stream]);
        EXPECT_LE(n, 65536);
        for (int k = 0; k < n; ++k) {
            const size_t i = static_cast<size_t>(begin) + static_cast<size_t>(k);
            if (stream == 1) {
                ASSERT_EQ(bytes, 48 * n);
                // A vertex item is the id at 0, three doubles from 4, three float normals from 28,
                // the level at 40 and four colour bytes from 44, 48 bytes in total.
                const unsigned char *p = data + 48 * k;
                const vertex_t &v = m.vertex[i];
                ASSERT_EQ(item_at<int32_t>(p, 0), v.id);
                ASSERT_EQ(item_at<double>(p, 4), v.x);
                ASSERT_EQ(item_at<double>(p, 12), v.y);
                ASSERT_EQ(item_at<double>(p, 20), v.z);
                ASSERT_EQ(item_at<float>(p, 28), static_cast<float>(v.nx));
                ASSERT_EQ(item_at<float>(p, 32), static_cast<float>(v.ny));
                ASSERT_EQ(item_at<float>(p, 36), static_cast<float>(v.nz));
                ASSERT_EQ(item_at<int32_t>(p, 40), v.level);
                ASSERT_EQ(p[44], v.red);
                ASSERT_EQ(p[45], v.green);
                ASSERT_EQ(p[46], v.blue);
                ASSERT_EQ(p[47], v.alpha);
            } else if (stream == 2) {
                ASSERT_EQ(bytes, 20 * n);
                const tri_t &r = m.tri[i];
                // The level sits between the id and the corners in the stored record.
                const int32_t f[5] = {r.id, r.level, r.va, r.vb, r.vc};
                for (int c = 0; c < 5; ++c) ASSERT_EQ(item_at<int32_t>(data + 20 * k, 4 * c), f[c]);
            } else {
                ASSERT_EQ(bytes, 12 * n);
                const vexa_vertex_view_t &w = m.view[i];
                ASSERT_EQ(item_at<int32_t>(data + 12 * k, 0), w.vertex_id);
                ASSERT_EQ(item_at<int32_t>(data + 12 * k, 4), w.image_index);
                ASSERT_EQ(item_at<float>(data + 12 * k, 8), w.weight);
            }
        }
        seen[stream] += static_cast<size_t>(n);
        vertex_chunks += stream == 1;
    }
    sqlite3_finalize(q);
    sqlite3_close(raw);
    EXPECT_EQ(vertex_chunks, 2);
    // The chunks were checked one at a time; these totals catch a missing last chunk.
    EXPECT_EQ(seen[1], m.vertex.size());
    EXPECT_EQ(seen[2], m.tri.size());
    EXPECT_EQ(seen[9], m.view.size());
}

// A small TIN: 4 vertices, 2 triangles, 3 views.
TileMesh small_mesh(int seed = 0)
{
    TileMesh m;
    for (int i = 0; i < 4; ++i) {
        vertex_t v{};
        v.id = i + 1;
        // Levels 1, 1, 1, 0 keep the coarse-first order that the sorted tiles have.
        v.level = i == 3 ? 0 : 1;
        // The seed moves x alone: seed 7 turns 100.125 into 107.125, enough to tell two
        // generations apart.
        v.x = 100.125 + i + seed;
        v.y = 200.5 - i;
        // A third has no finite binary form, so a detour through float or short text would change
        // its bits.
        v.z = 1.0 / 3.0 + i;
        // (0.6, 0, 0.8) has length 1, and 0.6 and 0.8 are inexact as floats, which exercises the
        // narrowing.
        v.nx = 0.6;
        v.nz = 0.8;
        v.red = static_cast<uint8_t>(10 + i);
        v.green = 20;
        v.blue = 30;
        v.alpha = 40;
        m.vertex.push_back(v);
    }
    m.tri = {{1, 1, 1, 3, 2}, {2, 0, 2, 3, 4}};
    // Four vertices, two triangles and three views: the different counts expose swapped streams.
    // Vertex 3 has no view, and the ids ascend as fill needs.
    m.view = {{1, 0, 1.f}, {2, 5, 0.5f}, {4, 9, 0.25f}};
    return m;
}

TEST_P(TinStore, FailingExportKeepsThePreviousGeneration)
{
    ASSERT_TRUE(pr.ok);
    lay_grid(ctx(), 2, 1, 1);
    vexa_begin_export_tin(ctx());
    const TileMesh first = small_mesh();
    fill(1, first);
    ASSERT_EQ(vexa_export_tin(ctx(), 1), 1);
    {
        // Inject a failure into the writing of the view chunk.
        auto db = pr.data_file(file_path(1), true);
        // Stream 9 is written last, so vertices and triangles of the new generation are already
        // inserted when the trigger aborts; the rollback has to undo them.
        ASSERT_TRUE(sql_exec(db.get(), "create trigger fail_views before insert on packed_chunk when new.stream=9 "
                                       "begin select raise(abort,'injected'); end;"));
    }
    // A different seed, so a partly replaced tile would fail the comparison with `first`.
    fill(1, small_mesh(7));
    EXPECT_EQ(vexa_export_tin(ctx(), 1), 0);
    EXPECT_EQ(vexa_export_tin(ctx(), 5), 0);  // bad tile
    vexa_free_tin(ctx(), 1);
    ASSERT_EQ(vexa_import_tin(ctx(), 1), 1);
    expect_same_tile(first, ctx()->tile[1]);
    {
        auto db = pr.data_file(file_path(1), true);
        EXPECT_EQ(query_int(db.get(), "select count(*) from packed_object where domain='tin';"), 1);
        // Still the first generation, as the aborted export must not leave its number behind.
        EXPECT_EQ(query_int(db.get(), "select generation from packed_object where domain='tin';"), 1);
        // One distinct generation means that no chunks of the failed export remain.
        EXPECT_EQ(query_int(db.get(), "select count(distinct generation) from packed_chunk;"), 1);
        // The content row counts the two triangles and was not touched by the failure.
        EXPECT_EQ(query_int(db.get(), "select item_count from tile_content where ix=1;"), 2);
        ASSERT_TRUE(sql_exec(db.get(), "drop trigger fail_views;"));
    }
    // An empty tile stores a complete object without chunks.
    vexa_free_tin(ctx(), 1);
    ASSERT_EQ(vexa_export_tin(ctx(), 1), 1);
    // Puts data in memory first, so the zeros below prove that the import emptied the tile.
    fill(1, first);
    ASSERT_EQ(vexa_import_tin(ctx(), 1), 1);
    EXPECT_EQ(ctx()->tile[1].nvertex, 0);
    EXPECT_EQ(ctx()->tile[1].nvertex_view, 0);
    EXPECT_EQ(vexa_tin_count(ctx(), 1), 0);
    // A stored empty tile counts as generated although its count is 0; tile 0, never stored, does
    // not.
    EXPECT_EQ(vexa_tin_generated(ctx(), 1), 1);
    EXPECT_EQ(vexa_tin_generated(ctx(), 0), 0);
    vexa_end_export_tin(ctx());
    // Without a connection (one-file layout) the per-tile operations fail.
    if (!folder()) {
        EXPECT_EQ(vexa_export_tin(ctx(), 1), 0);
        EXPECT_EQ(vexa_import_tin(ctx(), 1), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TinStore, testing::Values(1, 2),
                         [](const auto &info) { return info.param == 1 ? "OneFile" : "Folder"; });

// Objects written by hand in other formats, and the tables of older projects.
class TinFormats : public testing::Test {
protected:
    // Uses the one-file layout because the tests need the shared connection that begin leaves in
    // dat_db.
    TinFormats() : pr(1, 0)
    {
        lay_grid(ctx(), 2, 1, 1);
        vexa_begin_export_tin(ctx());
        // Borrowed from the context: the destructor ends the export, and nothing here closes the
        // handle.
        db = ctx()->dat_db[VEXA_DAT_TIN];
    }
    ~TinFormats() override { vexa_end_export_tin(ctx()); }
    vexa_t *ctx() { return pr.ctx.get(); }
    // Writes tile 1's object: format, item count, and the small mesh's
    // streams with `vertex_bytes` per vertex (views only when `views`).
    void write(int format, int64_t item_count, int vertex_bytes, bool views)
    {
        const TileMesh m = small_mesh();
        int64_t g = 0;
        // Goes through the chunk calls instead of write_tin, which can produce the current format
        // only. Repeated calls write to the same key, so the latest object is the one that loads.
        ASSERT_EQ(vexa_packed_begin_object(db, "tin", 1, 0, 0, 0, format, item_count, &g), 1);
        std::vector<unsigned char> v(m.vertex.size() * static_cast<size_t>(vertex_bytes));
        for (size_t i = 0; i < m.vertex.size(); ++i) {
            unsigned char *p = v.data() + i * static_cast<size_t>(vertex_bytes);
            const vertex_t &x = m.vertex[i];
            const float n[3] = {static_cast<float>(x.nx), static_cast<float>(x.ny), static_cast<float>(x.nz)};
            std::memcpy(p, &x.id, 4);
            // One copy of 24 bytes takes x, y and z together.
            std::memcpy(p + 4, &x.x, 24);
            std::memcpy(p + 28, n, 12);
            std::memcpy(p + 40, &x.level, 4);
            // At 44 bytes the item ends after the level; the colour exists at 48 only.
            if (vertex_bytes == 48) {
                const uint8_t c[4] = {x.red, x.green, x.blue, x.alpha};
                std::memcpy(p + 44, c, 4);
            }
        }
        ASSERT_EQ(vexa_packed_write_chunk(db, "tin", 1, 0, 0, 0, g, 1, 0, 0, 4, v.data(), static_cast<int>(v.size())),
                  1);
        // Two triangles of 20 bytes go in straight from memory, as the record in memory matches
        // the packed one.
        ASSERT_EQ(vexa_packed_write_chunk(db, "tin", 1, 0, 0, 0, g, 2, 0, 0, 2, m.tri.data(), 40), 1);
        if (views) {
            ASSERT_EQ(vexa_packed_write_chunk(db, "tin", 1, 0, 0, 0, g, 9, 0, 0, 3, m.view.data(), 36), 1);
        }
        ASSERT_EQ(vexa_packed_finish_object(db, "tin", 1, 0, 0, 0, g), 1);
    }
    void legacy_tables()
    {
        // The vertex table has a level but no colour, and the triangle table no level. Triangle
        // ids 1 and 7 make the largest id differ from the number of rows.
        ASSERT_TRUE(sql_exec(db, "create table vertex_1_0_0(id,x,y,z,nx,ny,nz,level);"
                                 "insert into vertex_1_0_0 values(1,1.5,2.5,3.5,0,0,1,2),(2,4,5,6,0,1,0,1),"
                                 "(3,7,8,9,1,0,0,0);"
                                 "create table tri_1_0_0(id,va,vb,vc);"
                                 "insert into tri_1_0_0 values(1,1,2,3),(7,3,2,1);"));
    }
    Project pr;
    sqlite3 *db = nullptr;
};

TEST_F(TinFormats, OlderFormatsLoadAndOthersFallBackToLegacyTables)
{
    const TileMesh m = small_mesh();
    // Something in memory that every load replaces.
    auto preload = [&] {
        // One stray view is left in the tile: a packed load must clear it, a legacy load must keep
        // it.
        vexa_free_tin(ctx(), 1);
        const vexa_vertex_view_t w{1, 1, 1.f};
        vexa_insert_vertex_view(ctx(), 1, &w);
    };
    const tile_t &t = ctx()->tile[1];

    write(1, 2, 44, false);  // format 1: no colour
    preload();
    ASSERT_EQ(vexa_import_tin(ctx(), 1), 1);
    ASSERT_EQ(t.nvertex, 4);
    for (int i = 0; i < 4; ++i) expect_same_vertex(m.vertex[static_cast<size_t>(i)], t.vertex[i], false);
    EXPECT_EQ(t.ntri, 2);
    // The preloaded view is gone even though format 1 has no view stream.
    EXPECT_EQ(t.nvertex_view, 0);

    write(2, 2, 48, false);  // format 2: colour, no views
    preload();
    ASSERT_EQ(vexa_import_tin(ctx(), 1), 1);
    ASSERT_EQ(t.nvertex, 4);
    for (int i = 0; i < 4; ++i) expect_same_vertex(m.vertex[static_cast<size_t>(i)], t.vertex[i]);
    EXPECT_EQ(t.nvertex_view, 0);

    write(3, 2, 48, true);
    preload();
    ASSERT_EQ(vexa_import_tin_db(ctx(), 1, db), 1);
    expect_same_tile(m, t);
    EXPECT_EQ(vexa_import_tin_db(ctx(), 1, nullptr), 0);

    // Format 4, and format 3 with an item count that disagrees, are not
    // read: the legacy tables are.
    legacy_tables();
    struct Case {
        int format;
        int64_t item_count;
        int vertex_bytes;
        int32_t count;  // vexa_tin_count: the object's count whatever its format
    };
    // The first case has an unknown format, the second claims 5 triangles where the stream holds
    // 2, and the third stores 44-byte vertices under a format that expects 48.
    for (const Case c : {Case{4, 2, 48, 2}, Case{3, 5, 48, 5}, Case{2, 2, 44, 2}}) {
        SCOPED_TRACE(c.format);
        write(c.format, c.item_count, c.vertex_bytes, c.format >= 3);
        preload();
        ASSERT_EQ(vexa_import_tin(ctx(), 1), 1);
        // Three vertices identify the legacy table, since the object holds four.
        ASSERT_EQ(t.nvertex, 3);
        EXPECT_EQ(t.vertex[0].x, 1.5);
        EXPECT_EQ(t.vertex[0].level, 2);
        EXPECT_EQ(t.vertex[2].nx, 1);
        EXPECT_EQ(t.vertex[1].alpha, 0);
        ASSERT_EQ(t.ntri, 2);
        EXPECT_EQ(t.tri[1].id, 7);
        EXPECT_EQ(t.tri[1].va, 3);
        EXPECT_EQ(t.tri[1].level, 0);      // no level column
        EXPECT_EQ(t.nvertex_view, 1);      // the legacy path leaves the views
        EXPECT_EQ(vexa_tin_count(ctx(), 1), c.count);
        // Stays 1 rather than 2: the packed object decides the state even when its contents cannot
        // be loaded.
        EXPECT_EQ(vexa_tin_generated(ctx(), 1), 1);
    }
    // Without an object and a tile_content row the legacy table's largest id
    // counts; the legacy table alone makes a tile generated.
    ASSERT_TRUE(sql_exec(db, "delete from packed_chunk;delete from packed_object;"));
    // The largest id, 7, and not the two rows.
    EXPECT_EQ(vexa_tin_count(ctx(), 1), 7);
    EXPECT_EQ(vexa_tin_generated(ctx(), 1), 2);
    EXPECT_EQ(vexa_tin_count(ctx(), 0), 0);
    // Tile 2 is past the end of the two-tile grid, and like a null context it yields 0.
    EXPECT_EQ(vexa_tin_count(ctx(), 2), 0);
    EXPECT_EQ(vexa_tin_count(nullptr, 0), 0);
}

}  // namespace
}  // namespace varelto::test
