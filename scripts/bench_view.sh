#!/usr/bin/env bash
# The 3D view, by hand: the chain's textured model (3D) and orthophoto (2D)
# paged along one recorded camera path, frame time (median, 95th percentile),
# the time until the pager is idle and the peak resident memory, next to
# OpenSceneGraph's own osgViewer::Viewer (its own window and default pager,
# single-threaded like the canvas) playing the same path over the same tiles
# read through the plug-in; then 100 picks next to the scene graph's
# LineSegmentIntersector (time, same hit). Each figure with the load.
#
# Program: varelto_view_bench under an X server of its own
# (app/testing/gui_run.sh) on copies of block-small-tex and block-small-ortho
# (README "The block-small chain"), twice per product in this call: ours
# (opened with "Open"; records the path) and the peer (plays it).
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_view.sh
# VARELTO_BENCH_CHAIN: the chain's folder (build/test/chain), VARELTO_BENCH_OUT
# (build/bench-view).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
chain=${VARELTO_BENCH_CHAIN:-$repo/build/test/chain}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-view}
for step in block-small-tex block-small-ortho; do
  [ -f "$chain/$step/local.qva" ] || { echo "no chain project in $chain/$step (run its chain step first)" >&2; exit 1; }
done

bench_build varelto_view_bench
rm -rf "$out" && mkdir -p "$out"
echo "load before: $(cat /proc/loadavg)"
# One thread for the X server's software renderer, as in the GUI tests.
export LP_NUM_THREADS=${LP_NUM_THREADS:-1}
for product in tex ortho; do
  step=block-small-$product
  for side in ours peer; do
    # A fresh copy each run: no tile comes from the other run's cache.
    rm -rf "$out/project" && cp -a "$chain/$step" "$out/project" && rm -f "$out/project/.step-done"
    if ! VARELTO_SCREENSHOT_DIR=$out "$repo/app/testing/gui_run.sh" "$build/app/varelto_view_bench" "$out/project/local.qva" "$product" "$side" \
        "$out/$product.path" >"$out/$product-$side.log" 2>&1; then
      tail -n 30 "$out/$product-$side.log" >&2
      echo "the $product $side run failed (log: $out/$product-$side.log)" >&2
      exit 1
    fi
  done
done
cat "$out"/*.log | grep -E "^(view|picks) " >"$out/figures"
printf "%-6s | %-5s | %11s | %8s | %8s | %8s | %s\n" product side "median ms" "p95 ms" "idle s" "peak MB" load
while read -r _ product side _ median p95 idle peak _ _ load; do
  printf "%-6s | %-5s | %11s | %8s | %8s | %8s | %s\n" "$product" "$side" "$median" "$p95" "$idle" "$peak" "$load"
done < <(grep "^view " "$out/figures")
awk '/^view / { k = $2; if ($3 == "ours") { m[k] = $5; p[k] = $6; i[k] = $7; r[k] = $8 } else { pm[k] = $5; pp[k] = $6; pi[k] = $7; pr[k] = $8 } }
     END { for (k in m) if (pm[k] > 0 && pp[k] > 0 && pi[k] > 0 && pr[k] > 0)
             printf "ratio ours/osgViewer %s: median frame %.2f, p95 frame %.2f, pager idle %.2f, peak RSS %.2f\n",
                    k, m[k] / pm[k], p[k] / pp[k], i[k] / pi[k], r[k] / pr[k] }' "$out/figures"
awk '/^picks / { ratio = 0; if ($4 > 0) ratio = $3 / $4
                 printf "picks %s: ours %.2f ms, intersector %.2f ms for 100, ratio %.2f, same hit %s, load %s %s %s\n",
                        $2, $3, $4, ratio, $5, $7, $8, $9 }' "$out/figures"
echo "load after: $(cat /proc/loadavg)"
