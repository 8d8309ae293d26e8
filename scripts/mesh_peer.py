"""The engine's mesh generators next to scikit-image and Open3D (see
bench_mesh_peer.sh). Usage: python3 mesh_peer.py <path of libvexa.so>"""
import ctypes as C
import os
import sys
import time

import numpy as np
import open3d as o3d
from skimage import measure


class MCM(C.Structure):
    _fields_ = [("vertices", C.POINTER(C.c_double)), ("indices", C.POINTER(C.c_int32)),
                ("vertex_capacity", C.c_int32), ("vertex_count", C.c_int32),
                ("index_capacity", C.c_int32), ("index_count", C.c_int32), ("weld", C.c_void_p)]


class XYZ(C.Structure):
    _fields_ = [("points", C.POINTER(C.c_double)), ("normals", C.POINTER(C.c_double)), ("count", C.c_int32)]


class GreedyProjection(C.Structure):
    _fields_ = [("mu", C.c_double), ("search_radius", C.c_double), ("max_neighbors", C.c_int32),
                ("min_angle", C.c_double), ("max_angle", C.c_double), ("max_surface_angle", C.c_double),
                ("normal_consistency", C.c_uint8), ("consistent_ordering", C.c_uint8), ("grid", C.c_void_p),
                ("kept_points", C.c_int32), ("triangle_capacity", C.c_int32), ("triangle_count", C.c_int32),
                ("triangles", C.POINTER(C.c_int32)), ("angles", C.c_void_p), ("current", C.c_int32),
                ("state", C.c_void_p), ("source", C.c_void_p), ("first_fringe", C.c_void_p),
                ("second_fringe", C.c_void_p), ("part", C.c_void_p), ("queue_count", C.c_int32),
                ("queue_capacity", C.c_int32), ("queue", C.c_void_p), ("current_free", C.c_uint8),
                ("current_neighbor", C.c_int32), ("flags", C.c_uint8 * 6), ("new_boundary", C.c_int32),
                ("already_connected", C.c_uint8), ("projected", C.c_double * 3), ("u", C.c_double * 3),
                ("v", C.c_double * 3), ("uv", C.c_double * 8), ("scratch", C.c_double * 3),
                ("cell_size", C.c_double)]


lib = C.CDLL(sys.argv[1])
libc = C.CDLL(None)
lib.generateMeshFromTSDF.restype = C.POINTER(MCM)
lib.generateMeshFromTSDF.argtypes = [C.POINTER(C.c_float), C.c_int32, C.c_int32, C.c_int32, C.c_double]
lib.freeMCM.argtypes = [C.POINTER(C.POINTER(MCM))]
lib.greedy_projection_init.argtypes = [C.POINTER(GreedyProjection), C.c_double]
lib.greedy_projection_reconstruct.argtypes = [C.POINTER(GreedyProjection), C.POINTER(XYZ)]
lib.greedy_projection_reconstruct.restype = C.c_int32
libc.free.argtypes = [C.c_void_p]


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def timed(fn, repeat=3):
    """The best of `repeat` runs and the last result."""
    best, out = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, out


def ours_mc(grid):
    nz, ny, nx = grid.shape
    ptr = grid.ctypes.data_as(C.POINTER(C.c_float))
    m = lib.generateMeshFromTSDF(ptr, nx, ny, nz, 1.0)
    mesh = m.contents
    v = np.ctypeslib.as_array(mesh.vertices, (mesh.vertex_count,)).reshape(-1, 3).copy()
    f = np.ctypeslib.as_array(mesh.indices, (mesh.index_count,)).reshape(-1, 3).copy()
    lib.freeMCM(C.byref(m))
    return v, f


def hausdorff(a, b):
    pa, pb = o3d.geometry.PointCloud(), o3d.geometry.PointCloud()
    pa.points, pb.points = o3d.utility.Vector3dVector(a), o3d.utility.Vector3dVector(b)
    return max(np.max(pa.compute_point_cloud_distance(pb)), np.max(pb.compute_point_cloud_distance(pa)))


def watertight(v, f):
    m = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v), o3d.utility.Vector3iVector(f.astype(np.int32)))
    return m.is_watertight()


def marching_cubes(n, centre, r):
    z, y, x = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    grid = (np.sqrt((x - centre[0]) ** 2 + (y - centre[1]) ** 2 + (z - centre[2]) ** 2) - r).astype(np.float32)
    grid = np.ascontiguousarray(grid)
    t_ours, (v, f) = timed(lambda: ours_mc(grid))
    t_peer, (pv, pf, _, _) = timed(lambda: measure.marching_cubes(grid, level=0.0, method="lorensen"))
    pv = pv[:, ::-1]  # (z, y, x) -> (x, y, z)
    d = hausdorff(v, pv)
    print(f"marching cubes {n}^3: ours {len(v)} vertices {len(f)} triangles watertight={watertight(v, f)}; "
          f"scikit-image {len(pv)} vertices {len(pf)} triangles; Hausdorff {d:.2e} voxel; "
          f"time ours {t_ours * 1e3:.1f} ms, peer {t_peer * 1e3:.1f} ms, ratio {t_ours / t_peer:.2f} "
          f"(load {load()})")


def census(tri):
    e = np.sort(np.concatenate([tri[:, [0, 1]], tri[:, [1, 2]], tri[:, [2, 0]]]), axis=1)
    _, counts = np.unique(e, axis=0, return_counts=True)
    return len(counts), int(np.sum(counts == 1)), int(np.sum(counts > 2))


def ours_gp(points, normals, cell, radius, mu):
    p = np.ascontiguousarray(points, dtype=np.float64).copy()
    n = np.ascontiguousarray(normals, dtype=np.float64).copy()
    g = GreedyProjection()
    lib.greedy_projection_init(C.byref(g), cell)
    g.search_radius, g.mu = radius, mu
    cloud = XYZ(p.ctypes.data_as(C.POINTER(C.c_double)), n.ctypes.data_as(C.POINTER(C.c_double)), len(p))
    count = lib.greedy_projection_reconstruct(C.byref(g), C.byref(cloud))
    tri = np.ctypeslib.as_array(g.triangles, (count,)).reshape(-1, 3).copy() if count else np.zeros((0, 3), int)
    libc.free(C.cast(g.triangles, C.c_void_p))
    return tri, g.kept_points


def ball_pivoting(points, normals, radii):
    pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    pc.normals = o3d.utility.Vector3dVector(normals)
    m = o3d.geometry.TriangleMesh.create_from_point_cloud_ball_pivoting(pc, o3d.utility.DoubleVector(radii))
    return np.asarray(m.triangles)


def triangulation(name, points, normals, cell, radius, mu, radii):
    t_ours, (tri, kept) = timed(lambda: ours_gp(points, normals, cell, radius, mu))
    t_peer, ptri = timed(lambda: ball_pivoting(points, normals, radii))
    e, b, more = census(tri)
    pe, pb, pmore = census(ptri)
    print(f"{name}: ours {len(tri) / kept:.3f} triangles per kept point ({kept}), border edges {100 * b / e:.2f} %, "
          f"edges in 3+ triangles {more}; ball pivoting {len(ptri) / len(points):.3f} per point, border edges "
          f"{100 * pb / pe:.2f} %, 3+ {pmore}; time ours {t_ours * 1e3:.0f} ms, peer {t_peer * 1e3:.0f} ms, "
          f"ratio {t_ours / t_peer:.2f} (load {load()})")


def main():
    marching_cubes(64, (31.7, 32.2, 31.9), 25.3)
    marching_cubes(256, (127.7, 128.2, 127.9), 100.3)

    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:100, 0:100]
    plane = np.c_[x.ravel() + rng.uniform(-0.2, 0.2, 10000), y.ravel() + rng.uniform(-0.2, 0.2, 10000),
                  np.zeros(10000)]
    up = np.tile([0.0, 0.0, 1.0], (10000, 1))
    triangulation("planar grid 100 x 100", plane, up, 0.5, 2.0, 1.8, [0.8, 1.2, 1.6])

    n = 20000
    i = np.arange(n)
    z = np.clip(1 - 2 * (i + 0.5 + rng.uniform(-0.25, 0.25, n)) / n, -1, 1)
    phi = np.pi * (3 - np.sqrt(5)) * i + rng.uniform(-0.25, 0.25, n) * 0.05
    rho = np.sqrt(1 - z * z)
    sphere = np.c_[rho * np.cos(phi), rho * np.sin(phi), z]
    spacing = np.sqrt(4 * np.pi / n)
    triangulation("unit sphere 20000", sphere, sphere.copy(), 0.0125, 0.075, 2.5,
                  [spacing, 1.5 * spacing, 2 * spacing])


main()
