#!/usr/bin/env bash
# The contour generators next to gdal_contour and the fitter next to Ceres,
# run by hand (never in CI), in the optimised build (dem_bench), the whole run
# pinned to the processors of VARELTO_BENCH_CPU (default 7), one thread:
# - marching squares (the product job's generator, with the smoothing's share
#   of its tile step), the raster tracer and the TIN generator at 0.5 m, and
#   gdal_contour on the same heights as a GeoTIFF, on block-medium's dsm.tif
#   held as a DSM ("medium") and on a synthetic 2 x 2-tile DSM of 4096 x 4096
#   cells per tile ("tiled") (dem/contour/contour_generators_bench.cpp);
# - mpfit and Ceres on 100000 11-point Gaussian fits, their agreement, and
#   both on NIST StRD Misra1a, Chwirut2 and Thurber (dem/contour/fitter/mpfit_ceres_bench.cpp).
# Printed: each figure in seconds, over its peer's, and the machine's load
# beside each. Usage:
#   VARELTO_BENCH_CPU=6,7 scripts/bench_contour_peer.sh
# VARELTO_BENCH_NO_BUILD=1 uses the build as it is (VARELTO_BENCH_BUILD);
# VARELTO_BENCH_FILTER narrows the rows (a benchmark filter, default
# BM_Contour: all of them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-contour}
cpu=${VARELTO_BENCH_CPU:-7}
filter=${VARELTO_BENCH_FILTER:-BM_Contour}
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1

bench_build dem_bench
mkdir -p "$out"
echo "uptime before: $(uptime)"
taskset -c "$cpu" "$build/dem/dem_bench" --benchmark_filter="$filter" --benchmark_format=console \
  --benchmark_out="$out/contour.json" --benchmark_out_format=json
echo "uptime after: $(uptime)"
/usr/bin/python3 - "$out/contour.json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "error_occurred" in b:
        continue
    parts = b["run_name"].split("/")
    rows[(parts[0], parts[1] if len(parts) > 1 and not parts[1].startswith("iterations") else "")] = b
for case in ("medium", "tiled"):
    peer = rows.get(("BM_ContourGdalContour", case))
    for name in ("BM_ContourSquare", "BM_ContourTracer", "BM_ContourTin"):
        b = rows.get((name, case))
        if b and peer:
            print("%-6s %-14s ours %.3f s, gdal_contour %.3f s, ratio %.2f (load %.1f / %.1f)" % (
                case, name[3:], b["real_time"] / 1e3, peer["real_time"] / 1e3, b["real_time"] / peer["real_time"],
                b.get("load", 0), peer.get("load", 0)))
    s = rows.get(("BM_ContourSquareSmoothingShare", case))
    if s:
        print("%-6s marching squares tile steps %.3f s, smoothing %.3f s: smoothing's share %.0f %% (%d points, load %.1f)" % (
            case, s["tile_s"], s["smooth_s"], 100 * s["smooth_share"], s["points"], s.get("load", 0)))
ours = rows.get(("BM_ContourFitMpfit", ""))
for kind in ("numeric", "automatic"):
    peer = rows.get(("BM_ContourFitCeres", kind))
    if ours and peer:
        print("fits   mpfit %.3f s, Ceres (%s derivatives) %.3f s, ratio %.2f; %d fits, failed %d / %d; "
              "largest relative difference offset %.2g, amplitude %.2g, centre %.2g, width %.2g (load %.1f / %.1f)" % (
            ours["real_time"] / 1e3, kind, peer["real_time"] / 1e3, ours["real_time"] / peer["real_time"], ours["fits"],
            ours["failed"], peer["failed"], peer.get("diff_offset", -1), peer.get("diff_amplitude", -1),
            peer.get("diff_centre", -1), peer.get("diff_width", -1), ours.get("load", 0), peer.get("load", 0)))
for name in ("Misra1a", "Chwirut2", "Thurber"):
    t = rows.get(("BM_ContourFitNist<%s>" % name, ""))
    if t:
        n = sum(1 for k in t if k.startswith("mpfit_b"))
        for who in ("mpfit", "ceres"):
            print("%-8s (start 1) %-5s relative error b1..b%d: %s" % (
                name, who, n, " ".join("%.2g" % t["%s_b%d" % (who, j)] for j in range(1, n + 1))))
PY
