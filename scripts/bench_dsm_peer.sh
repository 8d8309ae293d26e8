#!/usr/bin/env bash
# The DSM of block-small's dense points next to GDAL, run by hand (never in
# CI), in the optimised build (dem_bench, dem/elevation/dsm_generation/
# dsm_peer_bench.cpp):
# - the chain at each level (block-small oriented once, the dense job, its
#   points exported once): `vexa_gen_dsm` next to `gdal_grid -a invdistnn`
#   on the same cells, wall time and seconds per megacell, accuracy against
#   the true surface and the ratios ours / GDAL; the level-1 goal (open-ground
#   RMSE <= 1.25 GSD) is printed as holding or not;
# - the same gridding of perfect dense points: block-small's surface sample,
#   all of it, the points two or three photos frame, and the points beside
#   the level-2 dense points; each DSM written as a GeoTIFF that the
#   orthophoto benchmark can take (VARELTO_BENCH_DSM_FILE);
# - our enclosed-hole filling next to `gdal_fillnodata.py` (and GDAL's
#   filler in process) on 100 holes punched into the true DSM.
# Both sides run in one process pinned to the same processors with the same
# threads; the machine's load is printed before, after and beside each figure.
# gdal-bin and python3-gdal come from the distribution's packages and are
# installed for this run only when missing; they are no dependency of the
# project. Usage (as root):
#   VARELTO_BENCH_THREADS=2 VARELTO_BENCH_CPUS=2,3 scripts/bench_dsm_peer.sh [level...]
# Levels: 2 1 by default. The working folders (oriented project, each
# level's project, points.csv, ours.tif, gdal.tif, the hole rasters) stay in
# VARELTO_BENCH_OUT (build/bench-dsm); an oriented project there is reused,
# and with VARELTO_BENCH_REUSE=1 a level's dense project too (no new dense job).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages gdal-bin python3-gdal

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-dsm}
export VARELTO_BENCH_THREADS=${VARELTO_BENCH_THREADS:-2}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export OMP_NUM_THREADS=$VARELTO_BENCH_THREADS
cpus=${VARELTO_BENCH_CPUS:-2,3}
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(2 1)

bench_build dem_bench
mkdir -p "$VARELTO_BENCH_OUT"
bench=("taskset" "-c" "$cpus" "$build/dem/dem_bench" "--benchmark_format=console")

for level in "${levels[@]}"; do
  echo "level $level, $VARELTO_BENCH_THREADS threads on processors $cpus; load before: $(cat /proc/loadavg)"
  "${bench[@]}" --benchmark_filter="BM_DsmChain/$level/" 2>"$VARELTO_BENCH_OUT/level-$level.log"
  echo "load after: $(cat /proc/loadavg)"
done
echo "the gridding of perfect dense points (the surface sample); load before: $(cat /proc/loadavg)"
"${bench[@]}" --benchmark_filter='BM_DsmTruthPoints' 2>"$VARELTO_BENCH_OUT/truth-points.log"
echo "load after: $(cat /proc/loadavg)"
echo "hole filling; load before: $(cat /proc/loadavg)"
"${bench[@]}" --benchmark_filter='BM_HoleFilling' 2>"$VARELTO_BENCH_OUT/holes.log"
echo "load after: $(cat /proc/loadavg)"
