#!/usr/bin/env bash
# The contour generators next to gdal_contour, run by hand (never in CI), in
# the optimised build (dem_bench), the whole run pinned to one processor
# (VARELTO_BENCH_CPU, default 7): marching squares (the product job's
# generator, with the smoothing's share of its tile step), the raster tracer
# and the TIN generator at 0.5 m on block-medium's dsm.tif held as a DSM,
# and gdal_contour on the same GeoTIFF (dem/contour/contour_generators_bench.cpp).
# Printed: each generator's seconds, over gdal_contour's, and the machine's
# load beside each figure. Usage:
#   VARELTO_BENCH_CPU=7 scripts/bench_contour_peer.sh
# VARELTO_BENCH_NO_BUILD=1 uses the build as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-contour}
cpu=${VARELTO_BENCH_CPU:-7}
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1

bench_build dem_bench
mkdir -p "$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpu" "$build/dem/dem_bench" --benchmark_filter='BM_Contour' --benchmark_format=console \
  --benchmark_out="$out/contour.json" --benchmark_out_format=json
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$out/contour.json" <<'PY'
import json, sys
rows = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_occurred" not in b}
peer = rows.get("BM_ContourGdalContour")
for name in ("BM_ContourSquare", "BM_ContourTracer", "BM_ContourTin"):
    b = rows.get(name)
    if b and peer:
        print("%-16s ours %.3f s, gdal_contour %.3f s, ratio %.2f (load %.1f / %.1f)" % (
            name[3:], b["real_time"] / 1e3, peer["real_time"] / 1e3, b["real_time"] / peer["real_time"],
            b.get("load", 0), peer.get("load", 0)))
s = rows.get("BM_ContourSquareSmoothingShare")
if s:
    print("marching squares tile step %.3f s, smoothing %.3f s: smoothing's share %.0f %% (%d points)" % (
        s["tile_s"], s["smooth_s"], 100 * s["smooth_share"], s["points"]))
PY
