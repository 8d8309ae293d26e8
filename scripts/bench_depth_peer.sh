#!/usr/bin/env bash
# Depth estimation of block-small (true cameras, tie points from the surface
# sample) at dense levels 2 and 1, run by hand (never in CI): phase 1 and each
# geometric pass in seconds per reference view and core (wall time times
# threads over views) and in processor seconds per view, next to OpenCV's
# StereoSGBM after stereoRectify on the same views' 12 matched neighbour
# pairs at the maps' resolution, same threads, in the same run; each
# repetition prints the one-minute load beside its figures, and the script
# the machine's load before and after.
#   VARELTO_BENCH_THREADS=2 VARELTO_BENCH_REPETITIONS=3 scripts/bench_depth_peer.sh [level...]
# The engine's log goes to VARELTO_BENCH_OUT (build/bench-depth);
# VARELTO_BENCH_VIEWS="9 10 16 17" keeps only those reference views (image
# indices), for a short run at level 1: phase 1 per view is unchanged, the
# passes see fewer neighbour maps.
# VARELTO_BENCH_BEFORE=<a vexa_dense_bench saved from an earlier revision>:
# before and after in the same run: each repetition runs the saved program,
# then this build's, same threads, each dumping its maps (working and final
# depth, cost, validity and normals); the script then compares the two sets
# file by file and fails when any map differs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-depth}
repetitions=${VARELTO_BENCH_REPETITIONS:-3}
export VARELTO_BENCH_THREADS=${VARELTO_BENCH_THREADS:-2}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(2 1)
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target vexa_dense_bench
mkdir -p "$out"
before=${VARELTO_BENCH_BEFORE:-}
run() {  # run <program> <label> <level>: one repetition, its maps into $out/maps-<label>
  rm -rf "$out/maps-$2" && mkdir -p "$out/maps-$2"
  VARELTO_BENCH_DUMP="$out/maps-$2" "$1" --benchmark_filter="BM_DepthPhases/$3/" \
    --benchmark_repetitions=1 2>"$out/level-$3-$2.log" | grep BM_DepthPhases | sed "s/^/$2: /"
}
for level in "${levels[@]}"; do
  echo "level $level, $VARELTO_BENCH_THREADS threads; before: $(uptime)"
  if [ -z "$before" ]; then
    "$build/libvexa/vexa_dense_bench" --benchmark_filter="BM_DepthPhases/$level/" \
      --benchmark_repetitions="$repetitions" 2>"$out/level-$level.log"
  else
    for ((r = 0; r < repetitions; ++r)); do
      run "$before" before "$level"
      run "$build/libvexa/vexa_dense_bench" after "$level"
    done
    maps=0 differ=0
    for f in "$out"/maps-before/*.map; do
      maps=$((maps + 1))
      cmp -s "$f" "$out/maps-after/$(basename "$f")" || differ=$((differ + 1))
    done
    [ "$(ls "$out/maps-after" | wc -l)" = "$maps" ] || differ=$((differ + 1))
    echo "maps of the last repetition: $maps, differing: $differ"
    [ "$maps" -gt 0 ] && [ "$differ" = 0 ] || { echo "the maps differ" >&2; exit 1; }
  fi
  echo "after: $(uptime)"
done
