#!/usr/bin/env bash
# The main window's idle-driven rendering next to a plain GL frame that
# repaints only on paint events, in the same run, under an X server of its
# own: milliseconds from the constructor to the first rendered frame and the
# share of one core the event loop takes over the measuring time, each run
# with the machine's load, then the medians of the ratios.
#   scripts/bench_idle_render.sh [runs (3)] [seconds (10)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
runs=${1:-3} seconds=${2:-10}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target varelto_idle_bench
ratios=$(mktemp)
trap 'rm -f "$ratios"' EXIT
# One thread for the X server's software renderer, as in the GUI tests.
export LP_NUM_THREADS=${LP_NUM_THREADS:-1}
for ((r = 1; r <= runs; ++r)); do
  echo "run $r"
  xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -nolisten tcp" "$build/app/varelto_idle_bench" "$seconds" 2>/dev/null |
    tee -a "$ratios"
done
awk '/^ratio main\/plain/ { sub(",", "", $5); f[++n] = $5; c[n] = $8 }
     function median(a, n,   i, j, t) {
       for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
       return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
     END { if (n) printf "median of %d runs, main/plain: first frame %.2f, CPU share %.1f\n", n, median(f, n), median(c, n) }' \
  "$ratios"
echo "load after: $(uptime)"
