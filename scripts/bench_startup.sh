#!/usr/bin/env bash
# Start-up of the program next to a bare toolkit frame, in the same run, under
# an X server of its own: seconds from process start to the first idle event
# of the main loop (the program's one-second splash wait left out), cold
# (first start) and warm (median of the next starts), with the machine's load.
#   scripts/bench_startup.sh [warm runs]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target varelto_startup_bench
xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -nolisten tcp" "$build/app/varelto_startup_bench" "$@"
