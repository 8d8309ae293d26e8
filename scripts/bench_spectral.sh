#!/usr/bin/env bash
# The spectral view's grey image of a band layer next to GDAL, run by hand
# (never in CI), in the optimised build (varelto_spectral_bench:
# app/view/spectral/spectral_bench.cpp): the layer (gre-red)/(gre+red) of a
# copy of the block-small chain's orthophoto project, filled as the view
# fills it, next to gdal_translate -scale -ot Byte of the same layer written
# as GeoTIFF by the band-map library. Both sides run in one call pinned to
# the same processors with the same threads; the machine's load is printed
# beside the figure. gdal-bin comes from the distribution's packages and is
# installed for this run only when missing; it is no dependency of the
# project. Usage:
#   VARELTO_BENCH_THREADS=2 VARELTO_BENCH_CPUS=2,3 scripts/bench_spectral.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages gdal-bin

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-spectral}
threads=${VARELTO_BENCH_THREADS:-2}
export OMP_NUM_THREADS=$threads
export GDAL_NUM_THREADS=$threads
cpus=${VARELTO_BENCH_CPUS:-2,3}
chain=${VARELTO_CHAIN_DIR:-$repo/build/test/chain}

bench_build varelto_spectral_bench
rm -rf "$out"
mkdir -p "$out"
cp -r "$chain/block-small-ortho" "$out/project"
echo "$threads threads on processors $cpus; load before: $(cat /proc/loadavg)"
taskset -c "$cpus" "$build/app/varelto_spectral_bench" "$out/project/local.qva" "$out"
echo "load after: $(cat /proc/loadavg)"
