#!/usr/bin/env bash
# The matching stage next to a peer, run by hand (never in CI): the engine's
# matching benchmark (vexa_features_bench, BM_MatchingStage: block-small and
# block-medium at peakThreshold 0.12 and 0.04) and COLMAP's exhaustive
# matcher (block-small) and spatial matcher (block-medium) on the same photos
# with the same thread count, in one run. COLMAP's feature extraction runs
# outside its timing, as ours does.
#
# COLMAP comes from the distribution's package and is installed for this run
# only; it is no dependency of the project. Usage (as root):
#   VARELTO_BENCH_THREADS=3 scripts/bench_matching_peer.sh
# VARELTO_BENCH_FILTER narrows the engine's cases (a --benchmark_filter).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-3}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
peer_bench_setup vexa_features_bench
export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data

echo "== engine matching stage ($threads threads)"
"$(find "$build" -name vexa_features_bench -type f -executable | head -n1)" --benchmark_filter="${VARELTO_BENCH_FILTER:-BM_MatchingStage}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for pair in block-small:exhaustive_matcher block-medium:spatial_matcher; do
  b=${pair%%:*}
  matcher=${pair##*:}
  images="$data/$b/images"
  [ -d "$images" ] || { echo "missing $images" >&2; continue; }
  colmap feature_extractor --database_path "$work/$b.db" --image_path "$images" \
    --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads" >"$work/$b.log" 2>&1 ||
    { tail -n 20 "$work/$b.log" >&2; exit 1; }
  start=$(date +%s.%N)
  colmap "$matcher" --database_path "$work/$b.db" \
    --SiftMatching.use_gpu 0 --SiftMatching.num_threads "$threads" >>"$work/$b.log" 2>&1 ||
    { tail -n 20 "$work/$b.log" >&2; exit 1; }
  end=$(date +%s.%N)
  photos=$(find "$images" -maxdepth 1 -iname '*.jpg' | wc -l)
  features=$(sqlite3 "$work/$b.db" "select sum(rows) from keypoints;" 2>/dev/null || echo 0)
  verified=$(sqlite3 "$work/$b.db" "select count(*) from two_view_geometries where rows > 0;" 2>/dev/null || echo "?")
  printf "== COLMAP %s %s: %s photos, %.1f s wall, %s verified pairs, %.0f features per photo (%s threads)\n" \
    "$b" "$matcher" "$photos" "$(echo "$end - $start" | bc)" "$verified" "$(echo "$features / $photos" | bc -l)" "$threads"
done
