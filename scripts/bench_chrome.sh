#!/usr/bin/env bash
# Painting the dark chrome (ribbon page, pane chrome, notebook tabs) next to
# the toolkit's own arts, in the same run, under an X server of its own; prints
# each ratio ours / toolkit with the machine's load (of the medians with
# --benchmark_repetitions=N).
#   scripts/bench_chrome.sh [benchmark options]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target varelto_chrome_bench
xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -nolisten tcp" "$build/app/varelto_chrome_bench" "$@"
