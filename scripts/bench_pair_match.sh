#!/usr/bin/env bash
# The POS dialog's Match on block-small's 27 consecutive pairs next to the
# engine's vexa_sift_match_pht alone and OpenCV's FLANN matcher (kd-tree,
# knnMatch k=2, Lowe's ratio 0.8) with findFundamentalMat (USAC_MAGSAC, the
# engine's pixel threshold), on copies of the chain's features project with
# the block's camera given to every photo (varelto_pair_match_bench).
# Printed: verified matches and seconds per pair of each side, the totals,
# the ratios and the load.
#
# Usage (the optimised build in $build, VARELTO_BENCH_BUILD, else build/bench):
#   scripts/bench_pair_match.sh
# VARELTO_BENCH_CHAIN: the chain's folder (build/test/chain), VARELTO_BENCH_OUT
# (build/bench-pair-match: the project copies).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
chain=${VARELTO_BENCH_CHAIN:-$repo/build/test/chain}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-pair-match}
features=$chain/block-small-features
[ -f "$features/block.qva" ] || { echo "no features project in $features (the chain's features step)" >&2; exit 1; }

bench_build varelto_pair_match_bench
mkdir -p "$out"
echo "load before: $(cat /proc/loadavg)"
"$build/app/varelto_pair_match_bench" "$features" "$data/block-small" "$out"
echo "load after: $(cat /proc/loadavg)"
