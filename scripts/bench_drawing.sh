#!/usr/bin/env bash
# Drawing in the 3D view, by hand: the time from a simulated click to the next
# rendered frame for placing a vertex in Line mode and for "Finish" (the
# store and the rebuild of the lines' layer whole), with 1,000 and 10,000
# stored lines, each the median of the repeats, next to one frame of
# OpenSceneGraph's own osgViewer::Viewer (off-screen) over the same scene
# graph in the same process; the load beside every figure.
#
# Program: varelto_drawing_bench under an X server of its own
# (app/testing/gui_run.sh) on a copy of the chain's oriented project
# (block-small-oriented, README "The block-small chain"), opened with "Open".
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_drawing.sh [repeats (21)]
# VARELTO_BENCH_CHAIN: the chain's folder (build/test/chain), VARELTO_BENCH_OUT
# (build/bench-drawing).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
repeats=${1:-21}
chain=${VARELTO_BENCH_CHAIN:-$repo/build/test/chain}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-drawing}
oriented=$chain/block-small-oriented
[ -f "$oriented/local.qva" ] || { echo "no oriented chain project in $oriented (run its chain step first)" >&2; exit 1; }

bench_build varelto_drawing_bench
rm -rf "$out" && mkdir -p "$out"
cp -a "$oriented" "$out/project" && rm -f "$out/project/.step-done"
echo "load before: $(cat /proc/loadavg)"
# One thread for the X server's software renderer, as in the GUI tests.
if ! LP_NUM_THREADS=${LP_NUM_THREADS:-1} "$repo/app/testing/gui_run.sh" "$build/app/varelto_drawing_bench" \
    "$out/project/local.qva" "$repeats" >"$out/bench.log" 2>&1; then
  tail -n 30 "$out/bench.log" >&2
  echo "the benchmark failed (log: $out/bench.log)" >&2
fi
printf "%-7s | %6s | %9s | %17s | %6s | %s\n" case lines "ours ms" "osgViewer frame ms" ratio load
grep "^drawing " "$out/bench.log" | while read -r _ name lines ours peer ratio _ load; do
  printf "%-7s | %6s | %9s | %17s | %6s | %s\n" "$name" "$lines" "$ours" "$peer" "$ratio" "$load"
done
# Of "ours": from the event's arrival in the view (the release, the menu
# command) to the frame; the rest is the X server's and the toolkit's delivery.
grep "^split " "$out/bench.log" || true
echo "load after: $(cat /proc/loadavg)"
