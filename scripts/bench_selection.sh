#!/usr/bin/env bash
# Outline selection of dense points in the 3D view (kind 5) over every stored
# point of the block-small chain's dense project, next to OpenCV's
# perspectiveTransform and pointPolygonTest on the same points, matrix and
# polygon (varelto_selection_bench), for ten outline sizes. Printed per size:
# both selected counts, median milliseconds of each side and their ratio,
# with the load before and after.
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_selection.sh [repeats (15)]
# VARELTO_BENCH_DENSE: the chain's dense folder (build/test/chain/block-small-dense);
# VARELTO_BENCH_OUT (build/bench-selection: the scratch copy).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
dense=${VARELTO_BENCH_DENSE:-$repo/build/test/chain/block-small-dense}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-selection}
[ -f "$dense/local.qva" ] || { echo "no dense project in $dense" >&2; exit 1; }

bench_build varelto_selection_bench
rm -rf "$out"
mkdir -p "$out"
cp -r "$dense"/. "$out"/
echo "load before: $(cat /proc/loadavg)"
"$build/app/varelto_selection_bench" "$out/local.qva" "${1:-15}"
echo "load after: $(cat /proc/loadavg)"
