#!/usr/bin/env bash
# The new-project wizard's photo import (metadata and 160 x 120 thumbnails) of
# block-medium's 100 photos next to the navigator's Add of them and to
# exiftool reading the same tags plus ImageMagick making the same thumbnails,
# in the same run and on the same threads, with the machine's load.
#   scripts/bench_wizard_import.sh [benchmark arguments]
# VARELTO_BENCH_NO_INSTALL=1 skips the dependency install (see env.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bench_build varelto_wizard_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), threads: ${OMP_NUM_THREADS:-$(nproc)}"
"$build/app/varelto_wizard_bench" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
