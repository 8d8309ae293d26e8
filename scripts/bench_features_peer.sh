#!/usr/bin/env bash
# Feature extraction next to a peer, run by hand (never in CI): the engine's
# feature benchmarks (vexa_features_bench: our extraction and OpenCV's SIFT
# called directly) and COLMAP's CPU feature extraction on the same photos
# with the same thread count, in one run.
#
# COLMAP comes from the distribution's package and is installed for this run
# only; it is no dependency of the project. Usage (as root):
#   VARELTO_BENCH_THREADS=3 scripts/bench_features_peer.sh [block-small block-medium]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-3}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
blocks=("$@")
[ ${#blocks[@]} -gt 0 ] || blocks=(block-small block-medium)

peer_bench_setup vexa_features_bench

export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data
echo "== engine and OpenCV SIFT ($threads threads)"
"$(find "$build" -name vexa_features_bench -type f -executable | head -n1)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for b in "${blocks[@]}"; do
  images="$data/$b/images"
  [ -d "$images" ] || { echo "missing $images" >&2; continue; }
  start=$(date +%s.%N)
  colmap feature_extractor --database_path "$work/$b.db" --image_path "$images" \
    --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads" >"$work/$b.log" 2>&1 ||
    { tail -n 20 "$work/$b.log" >&2; exit 1; }
  end=$(date +%s.%N)
  photos=$(find "$images" -maxdepth 1 -iname '*.jpg' | wc -l)
  features=$(sqlite3 "$work/$b.db" "select sum(rows) from keypoints;" 2>/dev/null || echo "?")
  printf "== COLMAP %s: %s photos, %.1f s wall, %.3f s per photo, %s features (%s threads)\n" \
    "$b" "$photos" "$(echo "$end - $start" | bc)" "$(echo "($end - $start) / $photos" | bc -l)" "$features" "$threads"
done
