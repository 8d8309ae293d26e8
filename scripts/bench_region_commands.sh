#!/usr/bin/env bash
# Export DOM, the DOM edit and Elevation, by hand: each command from the
# click that starts its work to its return next to the products library's
# call alone on the same copy (the medians of the repeats), and the
# orthophoto's GeoTIFF export next to gdal_translate -co TILED=YES
# -co COMPRESS=LZW of the same mosaic (the chain's dom.tif); the load beside
# every figure.
#
# Program: varelto_region_bench under an X server of its own
# (app/testing/gui_run.sh) on a copy of the chain's orthophoto project
# (block-small-ortho, README "The block-small chain"), opened with "Open".
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_region_commands.sh [repeats (5)]
# VARELTO_BENCH_CHAIN: the chain's folder (build/test/chain), VARELTO_BENCH_OUT
# (build/bench-region).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
repeats=${1:-5}
chain=${VARELTO_BENCH_CHAIN:-$repo/build/test/chain}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-region}
ortho=$chain/block-small-ortho
[ -f "$ortho/local.qva" ] || { echo "no orthophoto chain project in $ortho (run its chain step first)" >&2; exit 1; }
command -v gdal_translate >/dev/null || { echo "gdal_translate is missing (gdal-bin)" >&2; exit 1; }

bench_build varelto_region_bench
rm -rf "$out" && mkdir -p "$out/files"
cp -a "$ortho" "$out/project" && rm -f "$out/project/.step-done"
echo "load before: $(cat /proc/loadavg)"
if ! LP_NUM_THREADS=${LP_NUM_THREADS:-1} "$repo/app/testing/gui_run.sh" "$build/app/varelto_region_bench" \
    "$out/project/local.qva" "$out/files" "$repeats" >"$out/bench.log" 2>&1; then
  tail -n 30 "$out/bench.log" >&2
  echo "the benchmark failed (log: $out/bench.log)" >&2
fi
# The peer right after, in the same script call.
start=$(date +%s.%N)
gdal_translate -q -co TILED=YES -co COMPRESS=LZW "$ortho/dom.tif" "$out/files/peer.tif"
end=$(date +%s.%N)
peer=$(echo "($end - $start) * 1000" | bc -l)
printf "%-10s | %9s | %11s | %6s | %s\n" case "ours ms" "library ms" ratio load
grep "^region " "$out/bench.log" | while read -r _ name ours lib ratio _ load; do
  printf "%-10s | %9s | %11s | %6s | %s\n" "$name" "$ours" "$lib" "$ratio" "$load"
done
grep "^export " "$out/bench.log" | while read -r _ ours _ load; do
  printf "%-10s | %9s | %11s | %6s | %s\n" "export" "$ours" "gdal $(printf %.1f "$peer")" \
    "$(echo "$ours / $peer" | bc -l | xargs printf %.2f)" "$load / $(cat /proc/loadavg)"
done
echo "load after: $(cat /proc/loadavg)"
