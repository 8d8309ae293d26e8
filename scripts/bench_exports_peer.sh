#!/usr/bin/env bash
# The product exports next to peers, run by hand (never in CI), in the
# optimised build (dem_bench), the whole run pinned to one processor
# (VARELTO_BENCH_CPU, default 7) so that both sides have the same single
# thread:
# - rasters (dem/export/raster/raster_export_bench.cpp): a 2 x 2-tile
#   8192 x 8192 DSM as tiled LZW GeoTIFF, the orthophoto as tiled LZW RGBA
#   GeoTIFF and as quality-90 JPEG, next to gdal_translate writing the same
#   raster with the same options from an uncompressed copy;
# - points and model (dem/export/export_open3d_bench.cpp): block-small's
#   dense points (the chain's dense project, VARELTO_BENCH_DENSE, copied by
#   the benchmark and never changed) as LAS next to Open3D's binary PLY and
#   as XYZ next to Open3D's XYZN of the same points; a textured model of two
#   block-small tiles as OBJ next to Open3D's write_triangle_mesh of it
#   (scripts/export_peer.py).
# Printed: each side's seconds, ours over the peer's, and the machine's load
# before, after and beside each figure.
#
# Open3D comes from the distribution's python3-open3d, installed for this run
# only; it is no dependency of the project. Usage (as root):
#   VARELTO_BENCH_CPU=7 scripts/bench_exports_peer.sh
# VARELTO_BENCH_NO_BUILD=1 uses the build as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages python3-numpy python3-open3d

export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-exports}
out=$VARELTO_BENCH_OUT
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export VARELTO_BENCH_DENSE=${VARELTO_BENCH_DENSE:-$repo/build/test/chain/block-small-dense}
[ -f "$VARELTO_BENCH_DENSE/local.qva" ] || {
  echo "no dense project in $VARELTO_BENCH_DENSE (run the chain's dense step)" >&2
  exit 2
}
cpu=${VARELTO_BENCH_CPU:-7}
# One thread on both sides: the peers' own thread pools held to one as well.
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1
# The distribution's interpreter, where Open3D is installed.
export VARELTO_EXPORT_PEER="/usr/bin/python3 $repo/scripts/export_peer.py"

bench_build dem_bench
mkdir -p "$out"
bench=("$build/dem/dem_bench" "--benchmark_format=console")

# Ours over the peer's seconds for each pair of rows "BM_<x>" and
# "BM_<x>GdalTranslate" of a benchmark's JSON output.
raster_ratios() {
  /usr/bin/python3 - "$1" <<'EOF'
import json, sys
rows = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_occurred" not in b}
for name, b in rows.items():
    peer = rows.get(name + "GdalTranslate")
    if peer:
        print("%-12s ours %.3f s, gdal_translate %.3f s, ratio %.2f (load %.1f / %.1f)" % (
            name[3:], b["real_time"] / 1e3, peer["real_time"] / 1e3, b["real_time"] / peer["real_time"],
            b.get("load", 0), peer.get("load", 0)))
EOF
}

echo "rasters on processor $cpu; load before: $(cat /proc/loadavg)"
taskset -c "$cpu" "${bench[@]}" --benchmark_filter='BM_(DsmTiff|DomTiff|DomJpeg)' \
  --benchmark_out="$out/raster.json" --benchmark_out_format=json 2>"$out/raster.log" | grep -E '^BM_|load'
raster_ratios "$out/raster.json"
echo "load after: $(cat /proc/loadavg)"

echo "points and model on processor $cpu; load before: $(cat /proc/loadavg)"
taskset -c "$cpu" "${bench[@]}" --benchmark_filter='Open3d' --benchmark_counters_tabular=true \
  2>"$out/open3d.log" | grep -vE '^(Run on|CPU|  L[123]|Load Average|\*\*\*|nmat=)'
echo "load after: $(cat /proc/loadavg)"
