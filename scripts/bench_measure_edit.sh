#!/usr/bin/env bash
# The measurement panel's load (the predicted observation of one check point
# in every photo) and apply (intersection and store) on block-medium with its
# true poses, next to OpenCV's projectPoints of the same point into the same
# cameras and a DLT intersection (undistortPoints + cv::SVD) of the same
# observations (varelto_measure_edit_bench). Printed: median seconds of each
# side, the largest pixel error against the true projection, the 3D error
# against the surveyed coordinates, the ratios and the load.
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_measure_edit.sh [point name (CHK01)] [repeats (50)]
# VARELTO_BENCH_BLOCK: the block folder (shared data's block-medium),
# VARELTO_BENCH_OUT (build/bench-measure-edit: the scratch project).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
block=${VARELTO_BENCH_BLOCK:-$data/block-medium}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-measure-edit}
[ -f "$block/cameras.json" ] || { echo "no block in $block" >&2; exit 1; }

bench_build varelto_measure_edit_bench
mkdir -p "$out"
echo "load before: $(cat /proc/loadavg)"
"$build/app/varelto_measure_edit_bench" "$block" "$out" "${1:-CHK01}" "${2:-50}"
echo "load after: $(cat /proc/loadavg)"
