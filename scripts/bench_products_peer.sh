#!/usr/bin/env bash
# The product jobs by hand (never in CI), in the optimised build (dem_bench):
# - the DSM + orthophoto job of block-small's truth project on 1, 2 and 4
#   stand-in processing nodes next to the same job on this machine
#   (dem/elevation/distributed/distributed_jobs_bench.cpp): each row is one
#   process pinned to as many processors as it has nodes (1 node: the first
#   of VARELTO_BENCH_CPUS, 2 nodes: the first two, 4 nodes: all four), which
#   runs the local job and then the distributed one on the same processors;
#   wall seconds, speed-up local / nodes, and the nodes' seconds per kind of
#   task;
# - the orthophoto edit's blend next to OpenCV's multi-band blender on the
#   same rectangle, images and masks (dem/ortho/edit/dom_edit_blend_bench.cpp),
#   both on one thread and the first processor, five repetitions (median and
#   spread): time ratio and largest difference. Its orthophoto (block-small
#   from exact input) is made once and kept in VARELTO_BENCH_OUT
#   (build/bench-products)/dom, with the rows' logs.
# The machine's load is printed before and after each row and beside each
# figure. Usage:
#   VARELTO_BENCH_CPUS=4,5,6,7 scripts/bench_products_peer.sh [cell in cm...]
# Cells: 10 (about block-small's ground resolution: one DSM tile, one DOM
# tile) by default. VARELTO_BENCH_NO_BUILD=1 uses the build as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-products}
out=$VARELTO_BENCH_OUT
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
IFS=, read -r -a cpus <<<"${VARELTO_BENCH_CPUS:-4,5,6,7}"
[ ${#cpus[@]} -ge 4 ] || { echo "VARELTO_BENCH_CPUS needs four processors" >&2; exit 2; }
cells=("$@")
[ ${#cells[@]} -gt 0 ] || cells=(10)

bench_build dem_bench
mkdir -p "$out"
bench=("$build/dem/dem_bench" "--benchmark_format=console")

for cell in "${cells[@]}"; do
  for nodes in 1 2 4; do
    set_cpus=$(IFS=,; echo "${cpus[*]:0:$nodes}")
    echo "cell $cell cm, $nodes node(s) on processors $set_cpus; load before: $(cat /proc/loadavg)"
    taskset -c "$set_cpus" "${bench[@]}" --benchmark_filter="BM_DistributedProducts/$nodes/$cell/" \
      2>"$out/nodes-$nodes-cell-$cell.log" | grep BM_
    echo "load after: $(cat /proc/loadavg)"
  done
done
echo "edit blend on processor ${cpus[0]}; load before: $(cat /proc/loadavg)"
taskset -c "${cpus[0]}" "${bench[@]}" --benchmark_filter='BM_EditBlend' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>"$out/edit-blend.log" | grep -E '^edit of|BM_.*(median|stddev)'
echo "load after: $(cat /proc/loadavg)"
