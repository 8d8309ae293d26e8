#!/usr/bin/env bash
# The texture job next to MeshLab's "Parameterization + texturing from
# registered rasters", run by hand (never in CI), in the optimised build
# (vexa_mesh_bench, libvexa/mesh/texturing/texture_job_peer_bench.cpp):
# block-small's 20 m test tile and one block-medium tile (70.8 m meshed at
# 0.2 m, 250,000 faces) at level 0, the same mesh and photos (undistorted by
# OpenCV, the true cameras as MeshLab's raster cameras).
# Printed: our job's seconds, its stages from the timing lines, seconds per
# atlas megapixel; MeshLab's whole run, its loading and saving alone and the
# filter's share; the time ratio; both colour figures against ortho.tif and
# where each texture fits ortho.tif best. MeshLab's one texture is as large
# as our pages together (rounded up to a power of two); block-small once more
# with a texture of 2048 (1 cm texels, 8.7 cm photo pixels). Everything runs
# pinned to the same two processors; the machine's load is printed before,
# after and beside the figures.
#
# MeshLab (meshlabserver, under xvfb-run) comes from the distribution's
# package and is installed for this run only when missing; it is no
# dependency of the project. Usage (as root):
#   VARELTO_BENCH_CPUS=2,3 scripts/bench_texture_job_peer.sh [set...]
# Sets: 0 block-small (the default), 1 block-medium; "tin": the texture job
# on the TIN job's TINs of block-small (seeded points as in the TIN job's
# block test) next to the fixture's tile, their colour figures and the
# difference (no peer).
# The peer's files stay in VARELTO_BENCH_OUT (build/bench-texture-job).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages meshlab xvfb xauth

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-texture-job}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export VARELTO_MESHLAB="xvfb-run -a meshlabserver"
cpus=${VARELTO_BENCH_CPUS:-2,3}
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(0)

bench_build vexa_mesh_bench
mkdir -p "$VARELTO_BENCH_OUT"

run() {
  echo "set $1, MeshLab texture ${VARELTO_MESHLAB_TEXSIZE:-as our pages}, processors $cpus; load before: $(cat /proc/loadavg)"
  taskset -c "$cpus" "$build/libvexa/vexa_mesh_bench" --benchmark_format=console \
    --benchmark_filter="BM_TextureJobPeer/$1/"
  echo "load after: $(cat /proc/loadavg)"
}
for set in "${sets[@]}"; do
  if [ "$set" = tin ]; then
    echo "TIN job's TINs, processors $cpus; load before: $(cat /proc/loadavg)"
    taskset -c "$cpus" "$build/libvexa/vexa_mesh_bench" --benchmark_format=console \
      --benchmark_filter='BM_TextureOnTinJobTins'
    echo "load after: $(cat /proc/loadavg)"
    continue
  fi
  run "$set"
  if [ "$set" = 0 ]; then VARELTO_MESHLAB_TEXSIZE=2048 run 0; fi
done
