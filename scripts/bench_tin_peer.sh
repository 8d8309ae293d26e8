#!/usr/bin/env bash
# The TIN job next to Open3D's screened Poisson and CGAL's advancing-front
# reconstruction on the same dense points, run by hand (never in CI), in the
# optimised build (vexa_mesh_bench, libvexa/mesh/mesher/tin_job_peer_bench.cpp):
# the data set's true surface sample with 3 cm of noise and the true photos
# that see each point, as the TIN job's block test stores it. One judge for
# the three meshes (the highest triangle over each dsm.tif cell): bare and
# all-cell RMSE, median, coverage, seconds, memory, and our figures over
# each peer's; the TIN job's steps and the mesher's stages (from its timing
# lines). Everything runs pinned to the same two processors; Open3D with two
# threads, CGAL's reconstruction on one, the TIN job as the engine runs it.
# The machine's load is printed before, after and beside the figures.
#
# Open3D and NumPy come from the distribution's packages, CGAL's headers
# from libcgal-dev; they are installed for this run only when missing and
# are no dependency of the project. Usage (as root):
#   VARELTO_BENCH_CPUS=2,3 scripts/bench_tin_peer.sh [set...]
# Sets: 0 (block-small's seeded points, the default), 1 (block-medium's) and
# 2 (block-small's own dense points at level 2: a copy of the project in
# VARELTO_TIN_DENSE_PROJECT, by default build/bench-dsm/level-2, which
# scripts/bench_dsm_peer.sh 2 leaves). The peer's files and the TIN job's
# captured lines stay in VARELTO_BENCH_OUT (build/bench-tin).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages python3-numpy python3-open3d libcgal-dev

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-tin}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export VARELTO_POISSON_PEER=$repo/scripts/tin_poisson_peer.py
export VARELTO_TIN_DENSE_PROJECT=${VARELTO_TIN_DENSE_PROJECT:-$repo/build/bench-dsm/level-2}
export OMP_NUM_THREADS=2
cpus=${VARELTO_BENCH_CPUS:-2,3}
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(0)

bench_build vexa_mesh_bench
mkdir -p "$VARELTO_BENCH_OUT"

for set in "${sets[@]}"; do
  echo "set $set on processors $cpus; load before: $(cat /proc/loadavg)"
  taskset -c "$cpus" "$build/libvexa/vexa_mesh_bench" --benchmark_format=console \
    --benchmark_filter="BM_TinJobPeers/$set/"
  echo "load after: $(cat /proc/loadavg)"
done
