#!/usr/bin/env bash
# Builds the optimised benchmark configuration and runs every benchmark
# program (or the ones named: scripts/bench.sh vexa_core_bench).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
progs=("$@")
[ ${#progs[@]} -gt 0 ] || mapfile -t progs < <(find "$build" -name '*_bench' -type f -executable -printf '%f\n' | sort)
for p in "${progs[@]}"; do
  find "$build" -name "$p" -type f -executable -exec {} \;
done
