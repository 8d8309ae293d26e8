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
# VARELTO_BENCH_THREADS may name several counts ("2 4"): every part runs at
# each, on as many processors from VARELTO_BENCH_FIRST_CPU (2) up
# (VARELTO_BENCH_CPUS is then not read), and the end prints each level's `vexa_gen_dsm` wall time per count
# and its speed-up over the first count. VARELTO_BENCH_CHAIN_ONLY=1 leaves
# out the surface sample and the hole filling.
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
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
counts=(${VARELTO_BENCH_THREADS:-2})
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(2 1)

bench_build dem_bench
program=${VARELTO_BENCH_PROGRAM:-$build/dem/dem_bench}
mkdir -p "$VARELTO_BENCH_OUT"
summary="$VARELTO_BENCH_OUT/summary.txt"
: >"$summary"

for threads in "${counts[@]}"; do
  export VARELTO_BENCH_THREADS=$threads OMP_NUM_THREADS=$threads
  first_cpu=${VARELTO_BENCH_FIRST_CPU:-2}
  if [ ${#counts[@]} -gt 1 ]; then cpus="$first_cpu-$((first_cpu + threads - 1))"; else cpus=${VARELTO_BENCH_CPUS:-2,3}; fi
  bench=("taskset" "-c" "$cpus" "$program" "--benchmark_format=console")
  for level in "${levels[@]}"; do
    echo "level $level, $threads threads on processors $cpus; load before: $(cat /proc/loadavg)"
    "${bench[@]}" --benchmark_filter="BM_DsmChain/$level/" 2>"$VARELTO_BENCH_OUT/level-$level-$threads.log" |
      tee "$VARELTO_BENCH_OUT/level-$level-$threads.txt"
    echo "load after: $(cat /proc/loadavg)"
    sed -n "s/^time: vexa_gen_dsm \([0-9.]*\) s.*load \([0-9.]*\)); gdal.*/$level $threads \1 \2/p" \
      "$VARELTO_BENCH_OUT/level-$level-$threads.txt" >>"$summary"
  done
  [ "${VARELTO_BENCH_CHAIN_ONLY:-0}" = 1 ] && continue
  echo "the gridding of perfect dense points (the surface sample); load before: $(cat /proc/loadavg)"
  "${bench[@]}" --benchmark_filter='BM_DsmTruthPoints' 2>"$VARELTO_BENCH_OUT/truth-points.log"
  echo "load after: $(cat /proc/loadavg)"
  echo "hole filling; load before: $(cat /proc/loadavg)"
  "${bench[@]}" --benchmark_filter='BM_HoleFilling' 2>"$VARELTO_BENCH_OUT/holes.log"
  echo "load after: $(cat /proc/loadavg)"
done
if [ ${#counts[@]} -gt 1 ]; then
  awk 'NR == FNR { if (!($1 in first)) first[$1] = $3; next }
       { printf "level %s, %s threads: vexa_gen_dsm %.3f s (load %s), speed-up over %s threads %.2f\n", $1, $2, $3, $4,
         base, first[$1] / $3 }' base="${counts[0]}" "$summary" "$summary"
fi
