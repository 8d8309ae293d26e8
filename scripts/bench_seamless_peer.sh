#!/usr/bin/env bash
# The seamless adjustment next to OpenCV's seamlessClone, run by hand (never
# in CI), in the optimised build: 2 x 1 and 2 x 2 grids of 20 m tiles of
# block-medium textured by the texture job, the first two tiles' materials
# shifted in opposite directions; the whole run's seconds per tile pair and
# per material megapixel, the blending alone beside seamlessClone on the
# same 40 px seam band (seconds, ratio), and the colour step across the
# shared face of every version. Both run on the same two cores (2 and 3 unless
# VARELTO_BENCH_CORES says otherwise), with two threads each and then one;
# the machine's load is printed before and after. OpenCV comes from the
# distribution's package (libopencv-dev), already a build dependency.
# Usage: scripts/bench_seamless_peer.sh (VARELTO_SHARED_DATA names the data
# sets' folder when they do not lie beside the checkout)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-seamless}
cores=${VARELTO_BENCH_CORES:-2,3}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j 2 --target vexa_mesh_bench
mkdir -p "$out"
# Two threads each, then one thread each (the blending's parallel loops are
# short rounds that wait on each other when the machine is busy).
for threads in 2 1; do
  echo "cores $cores, $threads thread(s) each; load before: $(cat /proc/loadavg)"
  OMP_NUM_THREADS=$threads OPENCV_FOR_THREADS_NUM=$threads taskset -c "$cores" "$build/libvexa/vexa_mesh_bench" \
    --benchmark_filter='SeamlessAgainstSeamlessClone' --benchmark_out="$out/seamless-$threads.json" \
    --benchmark_out_format=json 2>"$out/seamless-$threads.log" | tee "$out/seamless-$threads.txt"
  echo "load after: $(cat /proc/loadavg)"
done
