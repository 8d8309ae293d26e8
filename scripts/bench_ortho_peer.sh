#!/usr/bin/env bash
# The orthophoto of block-small next to gdalwarp, run by hand (never in CI),
# in the optimised build (dem_bench, dem/ortho/generation/ortho_peer_bench.cpp):
# on the block-small chain's dense project (our orientation with control, the
# dense job at level 2, left by scripts/bench_dsm_peer.sh in
# build/bench-dsm/level-2 and made here when it is missing) and its DSM,
# `vexa_gen_dom` at 0.1 m next to gdalwarp with an RPC model fitted to each
# photo's camera and our DSM as RPC_DEM, cut to the nearest-centre cells and
# merged, and the plain inverse projection of each photo file through the
# engine's camera onto the same cells (the peer when the RPC fit misses
# 0.02 px), and the least work of single orthos (decode, undistort and one
# projection per cell each photo covers): the RPC fit's residual, wall time
# per megapixel of content, PSNR
# and registration of each against ortho.tif, and the ratios.
# All sides run in one process pinned to the same processors with the same
# threads; the machine's load is printed before, after and beside each
# figure. gdal-bin and python3-gdal come from the distribution's packages and
# are installed for this run only when missing; they are no dependency of the
# project. Usage (as root):
#   VARELTO_BENCH_THREADS=2 VARELTO_BENCH_CPUS=2,3 scripts/bench_ortho_peer.sh [resampling...]
# Resamplings of gdalwarp: near (as our single orthos sample) and bilinear by
# default; each is one run of every side. VARELTO_BENCH_DEPS names another
# dependency folder for the build (the one whose deps.env names the geoid
# grids that the orientation reads).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages gdal-bin python3-gdal

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_THREADS=${VARELTO_BENCH_THREADS:-2}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export OMP_NUM_THREADS=$VARELTO_BENCH_THREADS GDAL_NUM_THREADS=$VARELTO_BENCH_THREADS
dsm_out=${VARELTO_BENCH_DSM_OUT:-$repo/build/bench-dsm}
export VARELTO_BENCH_DENSE=$dsm_out/level-2
cpus=${VARELTO_BENCH_CPUS:-2,3}
resamplings=("$@")
[ ${#resamplings[@]} -gt 0 ] || resamplings=(near bilinear)

bench_build dem_bench ${VARELTO_BENCH_DEPS:+-DVARELTO_DEPS_DIR="$VARELTO_BENCH_DEPS"}
bench=("taskset" "-c" "$cpus" "$build/dem/dem_bench" "--benchmark_format=console")

if [ ! -e "$VARELTO_BENCH_DENSE/dense.done" ]; then
  echo "the dense project at level 2 (orientation and dense job); load before: $(cat /proc/loadavg)"
  mkdir -p "$dsm_out"
  VARELTO_BENCH_OUT=$dsm_out "${bench[@]}" --benchmark_filter='BM_DsmChain/2/' >"$dsm_out/level-2.out" \
    2>"$dsm_out/level-2.log"
  echo "load after: $(cat /proc/loadavg)"
fi

for r in "${resamplings[@]}"; do
  out=$repo/build/bench-ortho/$r
  mkdir -p "$out"
  echo "gdalwarp -r $r, $VARELTO_BENCH_THREADS threads on processors $cpus; load before: $(cat /proc/loadavg)"
  VARELTO_BENCH_OUT=$out/run VARELTO_BENCH_RESAMPLING=$r "${bench[@]}" --benchmark_filter='BM_OrthoPeer' \
    2>"$out/run.log" | grep -v '^import \|^np=\|^Tessio\|^CUDA'
  echo "load after: $(cat /proc/loadavg)"
done
