#!/usr/bin/env bash
# The dense job (job 6) end to end next to OpenCV's StereoSGBM, run by hand
# (never in CI), in the optimised build (vexa_dense_bench,
# libvexa/dense/driver/dense_peer_bench.cpp). Per run (a data set at a dense
# level), each step in a process of its own, pinned to the same processors
# with the same threads on both sides:
# - the data set's two projects, made once and kept: oriented by our aerial
#   triangulation as the block-small chain orients it, and the truth project
#   (true cameras and poses, tie points from the surface sample);
# - our dense job on each of them: phase 1, the geometric passes, fusion and
#   the total in seconds, seconds per reference view, peak resident memory;
# - StereoSGBM on each photo with its next in the strip and its nearest in
#   the next strip (rectified from the true cameras at the maps' resolution),
#   reprojected to the world and merged: total and per photo, peak memory;
# - all three clouds gridded alike by `gdal_grid -a average` on cells of
#   about two map pixels and measured against the true surface (open-terrain
#   RMSE, completeness and outliers; all-cell completeness and median), the
#   ratios ours / StereoSGBM and each goal as met or not.
# The machine's load is printed before and after every step and beside every
# figure. gdal-bin and libopencv-dev come from the distribution's packages
# and are installed for the run only when missing; they are no dependency of
# the project. Usage (as root):
#   VARELTO_BENCH_THREADS=2 VARELTO_BENCH_CPUS=2,3 scripts/bench_dense_peer.sh [set:level ...]
# Runs, in this order by default: block-small:2 block-small:1
# block-medium:2 block-medium:1. Working folders (projects, logs, points,
# grids) stay in VARELTO_BENCH_OUT (build/bench-dense); the projects there
# are reused by later calls (delete the folder to orient again).
# VARELTO_BENCH_NO_BUILD=1 skips the build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages gdal-bin libopencv-dev

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-dense}
export VARELTO_BENCH_THREADS=${VARELTO_BENCH_THREADS:-2}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export OMP_NUM_THREADS=$VARELTO_BENCH_THREADS
cpus=${VARELTO_BENCH_CPUS:-2,3}
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(block-small:2 block-small:1 block-medium:2 block-medium:1)

bench_build vexa_dense_bench
mkdir -p "$VARELTO_BENCH_OUT"
logs="$VARELTO_BENCH_OUT/logs"
mkdir -p "$logs"

# step <benchmark name without its suffix>: one benchmark alone in its process.
step() {
  echo "  $1: load before $(cat /proc/loadavg)"
  taskset -c "$cpus" "$build/libvexa/vexa_dense_bench" --benchmark_filter="^$1/iterations" \
    --benchmark_format=console 2>"$logs/${1//\//_}.log" | grep -vE '^(-+|Benchmark .*|)$' || true
  echo "  $1: load after $(cat /proc/loadavg)"
}

for run in "${runs[@]}"; do
  set_name=${run%%:*}
  level=${run##*:}
  case "$set_name" in
    block-small) set_index=0 ;;
    block-medium) set_index=1 ;;
    *) echo "unknown data set '$set_name'" >&2; exit 2 ;;
  esac
  case "$level" in
    1|2) ;;
    *) echo "level $level: only 2 and 1 are measured" >&2; exit 2 ;;
  esac
  {
    echo "== $set_name, level $level, $VARELTO_BENCH_THREADS threads on processors $cpus; load $(cat /proc/loadavg)"
    step "BM_DenseProjects/$set_index"
    step "BM_DenseJob/$set_index/$level/0"
    step "BM_DenseJob/$set_index/$level/1"
    step "BM_SgbmPeer/$set_index/$level"
    step "BM_DenseScore/$set_index/$level"
  } | tee "$logs/$set_name-$level.txt"
done
# The goals of every run of this call together (the level-1 goals hold only
# when they hold on both data sets).
echo "== goals"
for run in "${runs[@]}"; do
  grep -h '^goal' "$logs/${run%%:*}-${run##*:}.txt" | sed "s/^/${run%%:*}: /" || true
done
echo "load at the end: $(cat /proc/loadavg)"
