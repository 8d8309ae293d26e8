#!/usr/bin/env bash
# Block-small's whole road from the oriented block to the orthophoto, by hand
# (never in CI: it computes the dense step, the TIN and the texture again).
#
# Program: varelto_road_bench under an X server of its own
# (app/testing/gui_run.sh) on a copy of the chain's oriented project
# (block-small-oriented; made first by its chain step when absent, README
# "The block-small chain"): "Open", then Dense (level 2, at least 3 photos;
# cancelled once at 5 % or more, then started again), TIN, TEX, DSM (as
# pre-filled), DTM (0.5, 0.7, 3, 129), DOM (0.1 m on the DSM, exposure
# compensation), each from its ribbon button and dialog. Screenshots of every
# dialog and of every job mid-run (its message, a rising percentage, Cancel)
# go to $out/screenshots. The program copies the project before each stage:
# the stage's input.
# Library: the same stage on a copy of that input in a process of its own
# (varelto_road_bench library: the engine's job or the product job started
# with the window's request and waited for), pinned to the same processors
# with the same threads.
# Printed: each stage's seconds from the button press to its end notice
# beside the library's, their ratio (goal about 1), the totals and the load,
# and the processor seconds of each side over the stage (the program's
# include its window's drawing meanwhile);
# then each stage's result read from the project against the library's
# (varelto_road_bench compare), with the textured model's colour figures
# against ortho.tif (those of the texture job benchmark).
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   VARELTO_BENCH_THREADS=4 VARELTO_BENCH_CPUS=4-7 scripts/bench_processing_road.sh
# VARELTO_BENCH_CHAIN: the chain's folder (build/test/chain; to make its
# oriented project, a test build's own <build>/chain), VARELTO_BENCH_OUT
# (build/bench-road), VARELTO_BENCH_SIDES ("program library compare"; the
# library and compare sides reuse the program's snapshots in $out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-4}
cpus=${VARELTO_BENCH_CPUS:-0-$((threads - 1))}
sides=" ${VARELTO_BENCH_SIDES:-program library compare} "
has_side() { case $sides in *" $1 "*) return 0 ;; esac; return 1; }
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
chain=${VARELTO_BENCH_CHAIN:-$repo/build/test/chain}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-road}
stages=(dense tin tex dsm dtm dom)

# The chain's oriented project, made by its step when absent. A test build
# keeps its chain in <build>/chain (cmake/VareltoTargets.cmake): the step is
# built and run in the sanitizer build around $chain, never through a link
# into another build's chain.
oriented=$chain/block-small-oriented
if [ ! -f "$oriented/.step-done" ]; then
  if [ "$(basename "$chain")" != chain ] || [ -L "$chain" ]; then
    echo "no oriented project in $chain, and it is not a test build's own chain folder (<build>/chain) to make it in" >&2
    exit 1
  fi
  echo "making the chain's oriented project (vexa_chain_oriented_test); uptime: $(uptime)"
  test_build=$(dirname "$chain")
  configure "$test_build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DVARELTO_SANITIZE=ON -DVARELTO_TESTS=ON -DVARELTO_BENCHMARKS=OFF
  cmake --build "$test_build" -j "$jobs" --target vexa_chain_oriented_test
  VARELTO_SHARED_DATA=$data ctest --test-dir "$test_build" -R '^vexa_chain_oriented_test$' --output-on-failure
  [ -f "$oriented/.step-done" ] || { echo "the oriented chain step did not complete" >&2; exit 1; }
fi

bench_build varelto_road_bench
bench=$build/app/varelto_road_bench
export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data
mkdir -p "$out"

# copy_project <from folder> <to folder>: links copied as links.
copy_project() { rm -rf "$2" && mkdir -p "$(dirname "$2")" && cp -a "$1" "$2" && rm -f "$2/.step-done"; }

if has_side program; then
  rm -rf "$out/road" "$out/snapshots" "$out/screenshots"
  copy_project "$oriented" "$out/road"
  mkdir -p "$out/snapshots" "$out/screenshots"
  echo "road ($threads threads on processors $cpus); uptime: $(uptime)"
  if ! VARELTO_SCREENSHOT_DIR=$out/screenshots LP_NUM_THREADS=1 taskset -c "$cpus" \
      "$repo/app/testing/gui_run.sh" "$bench" road "$out/road/local.qva" "$out/snapshots" >"$out/road.log" 2>&1; then
    tail -n 30 "$out/road.log" >&2
    echo "the road failed (log: $out/road.log)" >&2
  fi
  grep "^road" "$out/road.log" | tee "$out/road.txt"
  echo "uptime: $(uptime)"
fi

# The road's seconds of a stage (press to end notice).
road_seconds() { sed -n "s/^road $1: \([0-9.]*\) s from the press.*/\1/p" "$out/road.txt" 2>/dev/null; }

if has_side library; then
  : >"$out/library.txt"
  for s in "${stages[@]}"; do
    input=$out/snapshots/input-$s
    [ -d "$input" ] || { echo "library $s: no input (the road did not reach it)" | tee -a "$out/library.txt"; continue; }
    copy_project "$input" "$out/library-$s"
    request=""
    [ ! -f "$out/snapshots/$s.request" ] || request=$out/snapshots/$s.request
    echo "library $s; uptime: $(uptime)"
    taskset -c "$cpus" "$bench" library "$s" "$out/library-$s/local.qva" $request >"$out/library-$s.log" 2>&1 ||
      { tail -n 20 "$out/library-$s.log" >&2; echo "library $s: failed (log: $out/library-$s.log)" >>"$out/library.txt"; }
    grep "^library $s:" "$out/library-$s.log" | tee -a "$out/library.txt" || true
  done
fi

library_seconds() { sed -n "s/^library $1: \([0-9.]*\) s.*/\1/p" "$out/library.txt" 2>/dev/null; }
# Processor seconds of a stage: the whole program's over the road's stage,
# the library process's over its run.
road_cpu() { sed -n "s/^road $1: .*program cpu \([0-9.]*\) s.*/\1/p" "$out/road.txt" 2>/dev/null; }
library_cpu() { sed -n "s/^library $1: .*(cpu \([0-9.]*\) s).*/\1/p" "$out/library.txt" 2>/dev/null; }

echo "stage seconds, road (press to end notice) against the library ($threads threads on processors $cpus):"
printf "  %-6s | %10s | %10s | %6s | %10s | %10s | %6s\n" stage road library ratio "road cpu" "lib cpu" ratio
road_total=0 library_total=0 road_cpu_total=0 library_cpu_total=0
for s in "${stages[@]}"; do
  r=$(road_seconds "$s") l=$(library_seconds "$s") q=- rc=$(road_cpu "$s") lc=$(library_cpu "$s") qc=-
  if [ -n "$r" ] && [ -n "$l" ]; then
    q=$(echo "scale=3; $r / $l" | bc)
    road_total=$(echo "$road_total + $r" | bc) library_total=$(echo "$library_total + $l" | bc)
  fi
  if [ -n "$rc" ] && [ -n "$lc" ] && [ "$(echo "$lc > 0" | bc)" = 1 ]; then
    qc=$(echo "scale=3; $rc / $lc" | bc)
    road_cpu_total=$(echo "$road_cpu_total + $rc" | bc) library_cpu_total=$(echo "$library_cpu_total + $lc" | bc)
  fi
  printf "  %-6s | %10s | %10s | %6s | %10s | %10s | %6s\n" "$s" "${r:--}" "${l:--}" "$q" "${rc:--}" "${lc:--}" "$qc"
done
total_ratio=- total_cpu_ratio=-
[ "$(echo "$library_total > 0" | bc)" != 1 ] || total_ratio=$(echo "scale=3; $road_total / $library_total" | bc)
[ "$(echo "$library_cpu_total > 0" | bc)" != 1 ] ||
  total_cpu_ratio=$(echo "scale=3; $road_cpu_total / $library_cpu_total" | bc)
printf "  %-6s | %10s | %10s | %6s | %10s | %10s | %6s\n" total "$road_total" "$library_total" "$total_ratio" \
  "$road_cpu_total" "$library_cpu_total" "$total_cpu_ratio"
echo "uptime: $(uptime)"

# result_folder <stage>: the road's project as the stage left it.
result_folder() {
  case $1 in
    dense) echo "$out/snapshots/input-tin" ;; tin) echo "$out/snapshots/input-tex" ;;
    tex) echo "$out/snapshots/input-dsm" ;; dsm) echo "$out/snapshots/input-dtm" ;;
    dtm) echo "$out/snapshots/input-dom" ;; dom) echo "$out/snapshots/output-dom" ;;
  esac
}

if has_side compare; then
  : >"$out/compare.txt"
  rm -rf "$out/pages"
  for s in "${stages[@]}"; do
    road=$(result_folder "$s") lib=$out/library-$s
    if [ ! -d "$road" ] || [ ! -d "$lib" ]; then
      echo "compare $s: no result to compare" | tee -a "$out/compare.txt"
      continue
    fi
    "$bench" compare "$s" "$road/local.qva" "$lib/local.qva" "$out/pages" 2>"$out/compare-$s.log" |
      tee -a "$out/compare.txt" || true
  done
  # The texture pages: PIL decodes every page of both runs; each is square,
  # a power of two on a side and at most texsize; the road's pages equal the
  # library's pixel for pixel.
  texsize=$(sed -n 's/^compare tex: .*texsize \([0-9]*\).*/\1/p' "$out/compare.txt")
  /usr/bin/python3 - "$out/pages" "${texsize:-0}" <<'EOF' | tee -a "$out/compare.txt"
import os, sys
from PIL import Image
pages, texsize = sys.argv[1], int(sys.argv[2])
road_dir = os.path.join(pages, "road")
road = sorted(os.listdir(road_dir)) if os.path.isdir(road_dir) else []
unread, bad, differ, missing, sizes = [], [], [], [], set()
for name in road:
    try:
        a = Image.open(os.path.join(road_dir, name))
        a.load()
    except Exception:
        unread.append(name)
        continue
    w, h = a.size
    sizes.add(w)
    if w != h or w & (w - 1) or (texsize and w > texsize):
        bad.append("%s %dx%d" % (name, w, h))
    other = os.path.join(pages, "library", name)
    if not os.path.exists(other):
        missing.append(name)
        continue
    try:
        b = Image.open(other)
        b.load()
    except Exception:
        unread.append("library " + name)
        continue
    if a.size != b.size or a.mode != b.mode or a.tobytes() != b.tobytes():
        differ.append(name)
print("texture pages: %d read by PIL, %d unreadable, %d not square power-of-two up to texsize %d, sizes %s; "
      "%d differ from the library's decoded pages, %d missing there" %
      (len(road) - len(unread), len(unread), len(bad), texsize, sorted(sizes), len(differ), len(missing)))
for line in unread + bad + differ[:10] + missing[:10]:
    print("  " + line)
EOF
  failed=$(grep -i "failed" "$out/road.log" "$out/library-tex.log" 2>/dev/null | grep -i -c -E "tex|texture" || true)
  echo "texture job lines with \"failed\": $failed" | tee -a "$out/compare.txt"
fi
echo "uptime: $(uptime)"
