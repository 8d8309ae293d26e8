#!/usr/bin/env bash
# Profiles and cal_volume next to their peers, run by hand (never in CI), in
# the optimised build (dem_bench), pinned to the processors of
# VARELTO_BENCH_CPU (default 7), one thread:
# - 1,000,000 DSM stations of a profile over a synthetic 2 x 2-tile DSM of
#   4096 x 4096 cells per tile, and gdallocationinfo -valonly fed the same
#   coordinates on its GeoTIFF, and the dense corridor (5 m) over a copy of
#   the chain's dense step (build/<dir>/chain/block-small-dense, copied from a
#   test build by hand) next to the same selection in numpy on its XYZ export
#   (dem/elevation/profile/profile_bench.cpp);
# - cal_volume on block-small's and block-medium's dsm.tif, and CGAL's
#   Delaunay_triangulation_2 with the same prism sum
#   (dem/elevation/volume/volume_bench.cpp).
# Printed: each figure in seconds, over its peer's, with the machine's load.
#   VARELTO_BENCH_CPU=6,7 scripts/bench_profile.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-profile}
export VARELTO_BENCH_OUT=$out
cpu=${VARELTO_BENCH_CPU:-7}
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1

bench_build dem_bench
mkdir -p "$out"
echo "uptime before: $(uptime)"
taskset -c "$cpu" "$build/dem/dem_bench" --benchmark_filter='BM_Profile|BM_Volume' --benchmark_format=console \
  --benchmark_out="$out/profile.json" --benchmark_out_format=json
echo "uptime after: $(uptime)"
/usr/bin/python3 - "$out/profile.json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "error_occurred" in b:
        continue
    rows[b["run_name"].split("/iterations")[0].split("/manual_time")[0].split("/real_time")[0]] = b
ours, peer = rows.get("BM_ProfileDsmStations"), rows.get("BM_ProfileGdalLocationInfo")
if ours and peer:
    print("1,000,000 DSM stations: Generate %.3f s, gdallocationinfo %.3f s, ratio %.3f (load %.1f / %.1f)" % (
        ours["real_time"] / 1e3, peer["real_time"] / 1e3, ours["real_time"] / peer["real_time"],
        ours.get("load", 0), peer.get("load", 0)))
ours, peer = rows.get("BM_ProfileCorridor"), rows.get("BM_ProfileCorridorNumpy")
if ours and peer:
    print("dense corridor: Generate %.3f s (%d points), numpy %.3f s (%d points), ratio %.3f (load %.1f / %.1f)" % (
        ours["real_time"] / 1e3, ours["points"], peer["real_time"] / 1e3, peer["points"],
        ours["real_time"] / peer["real_time"], ours.get("load", 0), peer.get("load", 0)))
for i, name in enumerate(("block-small", "block-medium")):
    a, b = rows.get("BM_VolumeCalVolume/%d" % i), rows.get("BM_VolumeCgalDelaunay/%d" % i)
    if a and b:
        print("%s (%d points): cal_volume %.3f s, CGAL %.3f s, ratio %.2f; volume %.1f vs %.1f (relative %.2g), "
              "area %.2f vs %.2f (load %.1f / %.1f)" % (
            name, a["points"], a["real_time"] / 1e3, b["real_time"] / 1e3, a["real_time"] / b["real_time"],
            a["volume"], b["volume"], a["volume"] / b["volume"] - 1, a["area"], b["area"], a.get("load", 0),
            b.get("load", 0)))
PY
