"""Open3D writing the data of our point and model exports, for
dem/export/export_open3d_bench.cpp (run by scripts/bench_exports_peer.sh).

  export_peer.py points ply  <our dense CSV> <out folder> <repeats>
      the points and colours as binary PLY ("open3d.ply")
  export_peer.py points xyzn <our dense XYZ> <out folder> <repeats>
      the points and normals as XYZN ("open3d.xyzn")
  export_peer.py mesh <our OBJ> <out folder> <repeats>
      the textured mesh read from our OBJ as OBJ ("open3d.obj", its MTL and
      texture images)

The input is read before the clock starts; each repeat times the write
alone. Prints one line "<format> <seconds> ..." with every repeat's seconds.
"""
import os
import sys
import time

import numpy as np
import open3d as o3d


def read_rows(path, columns):
    with open(path) as f:
        text = f.read().replace(",", " ")
    return np.array(text.split(), dtype=np.float64).reshape(-1, columns)


def timed(write, repeats):
    seconds = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        if not write():
            sys.exit("Open3D could not write the file")
        seconds.append(time.perf_counter() - t0)
    return " ".join("%.6f" % s for s in seconds)


def main():
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    kind = sys.argv[1]
    if kind == "points":
        fmt, src, out, repeats = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
        rows = read_rows(src, 6)
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rows[:, :3]))
        if fmt == "ply":
            cloud.colors = o3d.utility.Vector3dVector(rows[:, 3:] / 255.0)
            path = os.path.join(out, "open3d.ply")
            write = lambda: o3d.io.write_point_cloud(path, cloud, write_ascii=False)
        elif fmt == "xyzn":
            cloud.normals = o3d.utility.Vector3dVector(rows[:, 3:])
            path = os.path.join(out, "open3d.xyzn")
            write = lambda: o3d.io.write_point_cloud(path, cloud)
        else:
            sys.exit("unknown point format " + fmt)
        if len(cloud.points) == 0:
            sys.exit("no points in " + src)
        print(fmt, timed(write, repeats))
    elif kind == "mesh":
        src, out, repeats = sys.argv[2], sys.argv[3], int(sys.argv[4])
        mesh = o3d.io.read_triangle_mesh(src, enable_post_processing=True)
        if len(mesh.triangles) == 0 or not mesh.has_triangle_uvs() or not mesh.has_textures():
            sys.exit("no textured mesh in " + src)
        path = os.path.join(out, "open3d.obj")
        print("obj", timed(lambda: o3d.io.write_triangle_mesh(path, mesh), repeats))
    else:
        sys.exit("usage: export_peer.py points ply|xyzn <file> <folder> <repeats> | mesh <obj> <folder> <repeats>")


if __name__ == "__main__":
    main()
