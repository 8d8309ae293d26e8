#!/usr/bin/env bash
# Band-map layer generation from the multispectral pane, by hand: the time
# from the generation dialog's OK to the return of the pane's handler next to
# ndvi_generate_layer alone in the same process, on two copies of the chain's
# orthophoto project (red from channel 0 of one, nir from channel 1 of the
# other) at the orthophoto's cell; the median of the repeats, the ratio and
# the load (varelto_band_maps_bench under app/testing/gui_run.sh).
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_band_maps.sh [repeats (5)]
# VARELTO_BENCH_CHAIN: the chain's folder (build/test/chain), VARELTO_BENCH_OUT
# (build/bench-band-maps).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
chain=${VARELTO_BENCH_CHAIN:-$repo/build/test/chain}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-band-maps}
ortho=$chain/block-small-ortho
[ -f "$ortho/local.qva" ] || { echo "no orthophoto chain project in $ortho (run its chain step first)" >&2; exit 1; }

bench_build varelto_band_maps_bench
rm -rf "$out" && mkdir -p "$out"
for copy in red nir; do cp -a "$ortho" "$out/$copy" && rm -f "$out/$copy/.step-done"; done
echo "load before: $(cat /proc/loadavg)"
if ! LP_NUM_THREADS=${LP_NUM_THREADS:-1} "$repo/app/testing/gui_run.sh" "$build/app/varelto_band_maps_bench" \
    "$out/red/local.qva" "$out/nir/local.qva" "${1:-5}" >"$out/bench.log" 2>&1; then
  tail -n 30 "$out/bench.log" >&2
  echo "the benchmark failed (log: $out/bench.log)" >&2
fi
printf "%-8s | %6s | %9s | %11s | %6s | %s\n" case cell "ours ms" "library ms" ratio load
grep "^generate " "$out/bench.log" | while read -r name cell ours library ratio _ load; do
  printf "%-8s | %6s | %9s | %11s | %6s | %s\n" "$name" "$cell" "$ours" "$library" "$ratio" "$load"
done
echo "load after: $(cat /proc/loadavg)"
