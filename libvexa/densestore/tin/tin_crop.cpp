// Box crop of a tile's TIN: the triangles are cut against the six faces of
// the tile's box widened by its own size on every side; a triangle crossing
// a face is replaced by the part inside, with the new vertices on a cut edge
// shared by both triangles of that edge. Unused vertices go and both arrays
// are renumbered; the vertex views follow the renumbering. New records are
// made in triangle order, so ids are the same on every run.

#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "densestore/tilefile/tile_file.h"
#include "tin_mesh.h"

using namespace varelto::densestore;

namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52

double coord(const vertex_t &v, int axis)
{
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

struct Pass {
    int axis;
    bool lower;   // keep coordinate >= plane - eps, else <= plane + eps
    double plane;
    bool inside(const vertex_t &v) const
    {
        const double c = coord(v, axis);
        return lower ? c >= plane - kEps : c <= plane + kEps;
    }
};

struct Mesh {
    std::vector<vertex_t> vertex;
    std::vector<tri_t> tri;
    std::vector<uint8_t> keep;
};

// The point where edge P (inside) -> Q (outside) meets the pass's plane;
// false when the edge does not cross it.
bool cut_point(const Pass &pass, const vertex_t &p, const vertex_t &q, vertex_t &out)
{
    const double pc = coord(p, pass.axis), qc = coord(q, pass.axis);
    if (std::fabs(qc - pc) < kEps) return false;
    const double t = (pass.plane - pc) / (qc - pc);
    if (t < -kEps || t > 1 + kEps) return false;
    const double tc = t < 0 ? 0 : t > 1 ? 1 : t;
    out = vertex_t{};
    out.x = p.x + t * (q.x - p.x);
    out.y = p.y + t * (q.y - p.y);
    out.z = p.z + t * (q.z - p.z);
    (pass.axis == 0 ? out.x : pass.axis == 1 ? out.y : out.z) = pass.plane;
    out.nx = (1 - tc) * p.nx + tc * q.nx;
    out.ny = (1 - tc) * p.ny + tc * q.ny;
    out.nz = (1 - tc) * p.nz + tc * q.nz;
    return true;
}

void run_pass(Mesh &m, const Pass &pass)
{
    const int32_t nv = static_cast<int32_t>(m.vertex.size());
    const int32_t nt = static_cast<int32_t>(m.tri.size());
    auto valid = [nv](int32_t id) { return id >= 1 && id <= nv; };

    // Inside flags of the corners, in parallel; the cuts follow in order.
    std::vector<uint8_t> inside(static_cast<size_t>(nt) * 3, 0);
    const vertex_t *vert = m.vertex.data();
    const tri_t *tri = m.tri.data();
    const uint8_t *keep = m.keep.data();
    uint8_t *in = inside.data();
#pragma omp parallel for schedule(dynamic, 4096)
    for (int32_t i = 0; i < nt; ++i) {
        const tri_t &r = tri[i];
        if (!keep[i] || !valid(r.va) || !valid(r.vb) || !valid(r.vc)) continue;
        in[3 * i] = pass.inside(vert[r.va - 1]);
        in[3 * i + 1] = pass.inside(vert[r.vb - 1]);
        in[3 * i + 2] = pass.inside(vert[r.vc - 1]);
    }

    std::vector<vertex_t> new_vertex;
    std::vector<tri_t> new_tri;
    std::map<std::pair<int32_t, int32_t>, int32_t> made;  // (inside id, outside id) -> new id
    // The id of the vertex on edge p -> q, made when missing; 0 when the edge
    // does not cross the plane.
    auto edge_vertex = [&](int32_t p, int32_t q, vertex_t &candidate) -> int32_t {
        auto it = made.find({p, q});
        if (it != made.end()) return it->second;
        return cut_point(pass, m.vertex[static_cast<size_t>(p - 1)], m.vertex[static_cast<size_t>(q - 1)], candidate)
                   ? -1
                   : 0;
    };
    auto commit = [&](int32_t p, int32_t q, int32_t found, const vertex_t &candidate) -> int32_t {
        if (found > 0) return found;
        vertex_t v = candidate;
        v.id = nv + static_cast<int32_t>(new_vertex.size()) + 1;
        new_vertex.push_back(v);
        made[{p, q}] = v.id;
        return v.id;
    };
    auto add_tri = [&](int32_t a, int32_t b, int32_t c) {
        tri_t r{};
        r.id = nt + static_cast<int32_t>(new_tri.size()) + 1;
        r.va = a;
        r.vb = b;
        r.vc = c;
        new_tri.push_back(r);
    };

    for (int32_t i = 0; i < nt; ++i) {
        if (!m.keep[static_cast<size_t>(i)]) continue;
        const tri_t r = m.tri[static_cast<size_t>(i)];
        const int32_t ids[3] = {r.va, r.vb, r.vc};
        if (!valid(r.va) || !valid(r.vb) || !valid(r.vc)) {
            m.keep[static_cast<size_t>(i)] = 0;
            continue;
        }
        const uint8_t *f = &inside[static_cast<size_t>(i) * 3];
        const int count = f[0] + f[1] + f[2];
        if (count == 3) continue;
        m.keep[static_cast<size_t>(i)] = 0;
        if (count == 0) continue;
        vertex_t cx, cy;
        if (count == 1) {
            const int k = f[0] ? 0 : f[1] ? 1 : 2;
            const int32_t I = ids[k], N = ids[(k + 1) % 3], R = ids[(k + 2) % 3];
            const int32_t x = edge_vertex(I, N, cx), y = edge_vertex(I, R, cy);
            if (x == 0 || y == 0) continue;
            const int32_t X = commit(I, N, x, cx);
            const int32_t Y = commit(I, R, y, cy);
            add_tri(I, X, Y);
        } else {
            const int k = !f[0] ? 0 : !f[1] ? 1 : 2;
            const int32_t O = ids[k], A = ids[(k + 1) % 3], B = ids[(k + 2) % 3];
            const int32_t x = edge_vertex(A, O, cx), y = edge_vertex(B, O, cy);
            if (x == 0 || y == 0) continue;
            const int32_t X = commit(A, O, x, cx);
            const int32_t Y = commit(B, O, y, cy);
            add_tri(X, A, B);
            add_tri(Y, X, B);
        }
    }
    m.vertex.insert(m.vertex.end(), new_vertex.begin(), new_vertex.end());
    m.tri.insert(m.tri.end(), new_tri.begin(), new_tri.end());
    m.keep.resize(m.tri.size(), 1);
}

int32_t crop(tile_t &t)
{
    Mesh m;
    m.vertex.assign(t.vertex, t.vertex + (t.vertex ? t.nvertex : 0));
    m.tri.assign(t.tri, t.tri + (t.tri ? t.ntri : 0));
    m.keep.assign(m.tri.size(), 1);
    // Vertices are addressed by id - 1.
    for (size_t i = 0; i < m.vertex.size(); ++i) m.vertex[i].id = static_cast<int32_t>(i) + 1;

    const double lo[3] = {t.minx, t.miny, t.minz}, hi[3] = {t.maxx, t.maxy, t.maxz};
    for (int k = 0; k < 6; ++k) {
        const int axis = k % 3;
        const double size = hi[axis] - lo[axis];
        const Pass pass{axis, k < 3, k < 3 ? lo[axis] - size : hi[axis] + size};
        run_pass(m, pass);
    }

    // Compact: used vertices and kept triangles, in array order.
    std::vector<int32_t> new_id(m.vertex.size() + 1, 0);
    for (size_t i = 0; i < m.tri.size(); ++i)
        if (m.keep[i]) new_id[m.tri[i].va] = new_id[m.tri[i].vb] = new_id[m.tri[i].vc] = 1;
    int32_t nv = 0;
    for (size_t i = 0; i < m.vertex.size(); ++i)
        if (new_id[i + 1]) {
            new_id[i + 1] = ++nv;
            vertex_t v = m.vertex[i];
            v.id = nv;
            m.vertex[static_cast<size_t>(nv - 1)] = v;
        }
    int32_t nt = 0;
    for (size_t i = 0; i < m.tri.size(); ++i)
        if (m.keep[i]) {
            tri_t r = m.tri[i];
            r.id = nt + 1;
            r.va = new_id[r.va];
            r.vb = new_id[r.vb];
            r.vc = new_id[r.vc];
            m.tri[static_cast<size_t>(nt++)] = r;
        }

    // Install; the capacities grow to the most records the passes held.
    const int64_t vcap = std::max<int64_t>(t.vertex_cap, static_cast<int64_t>(m.vertex.size()));
    const int64_t tcap = std::max<int64_t>(t.tri_cap, static_cast<int64_t>(m.tri.size()));
    if (vcap > INT32_MAX || tcap > INT32_MAX) return -1;
    if (vcap > t.vertex_cap && !resize_array(t.vertex, vcap)) return -1;
    t.vertex_cap = static_cast<int32_t>(vcap);
    if (tcap > t.tri_cap && !resize_array(t.tri, tcap)) return -1;
    t.tri_cap = static_cast<int32_t>(tcap);
    std::copy(m.vertex.begin(), m.vertex.begin() + nv, t.vertex);
    std::copy(m.tri.begin(), m.tri.begin() + nt, t.tri);
    const int32_t old_nv = t.nvertex;
    t.nvertex = nv;
    t.ntri = nt;

    // Views of kept vertices under their new ids.
    int32_t kept = 0;
    for (int32_t i = 0; t.vertex_view && i < t.nvertex_view; ++i) {
        vexa_vertex_view_t w = t.vertex_view[i];
        if (w.vertex_id < 1 || w.vertex_id > old_nv || !new_id[static_cast<size_t>(w.vertex_id)]) continue;
        w.vertex_id = new_id[static_cast<size_t>(w.vertex_id)];
        t.vertex_view[kept++] = w;
    }
    t.nvertex_view = kept;
    return nt;
}

}  // namespace

extern "C" int32_t vexa_tin_crop(vexa_t *ctx, int32_t tile)
{
    if (!valid_tile(ctx, tile)) return -1;
    try {
        return crop(ctx->tile[tile]);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "vexa_tin_crop: out of memory for tile %d; the tile is unchanged\n", tile);
        std::fflush(stderr);
        return -1;
    }
}
