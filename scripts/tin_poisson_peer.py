"""Open3D's screened Poisson reconstruction of an oriented point cloud, for
the TIN job's benchmark (bench_tin_peer.sh, tin_job_peer_bench.cpp).

Usage: python3 tin_poisson_peer.py <points.bin> <mesh.bin> <depth> <quantile>
points.bin: float64 rows x y z nx ny nz. The mesh at octree depth <depth>,
its vertices whose density lies below the <quantile> quantile removed, goes
to mesh.bin: int64 vertex count, int64 triangle count, float64 x y z rows,
int32 corner rows. One line on stdout: "seconds=<s> peak_mib=<MiB>
vertices=<n> triangles=<n>", where the seconds hold the reconstruction and
the trim (not the interpreter's start or the files) and the peak is the
resident memory's high mark over that time, above what was resident before.
"""
import sys
import time

import numpy as np
import open3d as o3d


def status_mib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return float(line.split()[1]) / 1024
    return 0.0


def main():
    points_file, mesh_file, depth, quantile = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    rows = np.fromfile(points_file, dtype="<f8").reshape(-1, 6)
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rows[:, :3]))
    cloud.normals = o3d.utility.Vector3dVector(rows[:, 3:])

    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status_mib("VmRSS")
    t0 = time.perf_counter()
    mesh, densities = o3d.geometry.TriangleMesh.create_from_point_cloud_poisson(cloud, depth=depth)
    densities = np.asarray(densities)
    mesh.remove_vertices_by_mask(densities < np.quantile(densities, quantile))
    seconds = time.perf_counter() - t0
    peak = status_mib("VmHWM") - before

    vertices = np.asarray(mesh.vertices, dtype="<f8")
    triangles = np.asarray(mesh.triangles, dtype="<i4")
    with open(mesh_file, "wb") as out:
        np.array([len(vertices), len(triangles)], dtype="<i8").tofile(out)
        vertices.tofile(out)
        triangles.tofile(out)
    print(f"seconds={seconds:.6f} peak_mib={peak:.1f} vertices={len(vertices)} triangles={len(triangles)}")


main()
