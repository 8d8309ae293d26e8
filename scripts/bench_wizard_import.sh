#!/usr/bin/env bash
# The new-project wizard's photo import (metadata and 160 x 120 thumbnails) of
# block-medium's 100 photos next to exiftool reading the same tags plus
# ImageMagick making the same thumbnails, in the same run and on the same
# threads, with the machine's load.
#   scripts/bench_wizard_import.sh [benchmark arguments]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target varelto_wizard_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), threads: ${OMP_NUM_THREADS:-$(nproc)}"
"$build/app/varelto_wizard_bench" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
