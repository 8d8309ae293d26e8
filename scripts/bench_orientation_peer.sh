#!/usr/bin/env bash
# The incremental orientation next to a peer, run by hand (never in CI): the
# engine's orientation benchmark (vexa_orientation_bench: features, matches
# and tracks made once beforehand, then vexa_orientation timed) and COLMAP's
# mapper on the same photos with the same thread count, in one run. COLMAP's
# features and exhaustive matches are made beforehand too; only its mapper
# is timed. Its registered photos and model statistics follow.
#
# COLMAP comes from the distribution's package and is installed for this run
# only; it is no dependency of the project. Usage (as root):
#   VARELTO_BENCH_THREADS=6 scripts/bench_orientation_peer.sh [block-small block-medium]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-6}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
blocks=("$@")
[ ${#blocks[@]} -gt 0 ] || blocks=(block-small block-medium)

if ! command -v colmap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends colmap >/dev/null
fi

"$repo/scripts/install-deps.sh"
build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target vexa_orientation_bench

export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data
filter=$(IFS='|'; echo "${blocks[*]//-/_}")
echo "== engine ($threads threads)"
"$(find "$build" -name vexa_orientation_bench -type f -executable | head -n1)" --benchmark_filter="$filter"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for b in "${blocks[@]}"; do
  images="$data/$b/images"
  [ -d "$images" ] || { echo "missing $images" >&2; continue; }
  db="$work/$b.db"
  colmap feature_extractor --database_path "$db" --image_path "$images" --ImageReader.single_camera 1 \
    --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads" >"$work/$b.log" 2>&1 ||
    { tail -n 20 "$work/$b.log" >&2; exit 1; }
  colmap exhaustive_matcher --database_path "$db" --SiftMatching.use_gpu 0 \
    --SiftMatching.num_threads "$threads" >>"$work/$b.log" 2>&1 || { tail -n 20 "$work/$b.log" >&2; exit 1; }
  mkdir -p "$work/$b.sparse"
  start=$(date +%s.%N)
  colmap mapper --database_path "$db" --image_path "$images" --output_path "$work/$b.sparse" \
    --Mapper.num_threads "$threads" >>"$work/$b.log" 2>&1 || { tail -n 20 "$work/$b.log" >&2; exit 1; }
  end=$(date +%s.%N)
  photos=$(find "$images" -maxdepth 1 -iname '*.jpg' | wc -l)
  printf "== COLMAP mapper %s: %s photos, %.1f s wall (%s threads)\n" "$b" "$photos" "$(echo "$end - $start" | bc)" \
    "$threads"
  python3 -c 'import json,sys
for i in json.load(open(sys.argv[1]))["images"]: print(i["name"], *i["center_local"])' "$data/$b/cameras.json" >"$work/$b.ref"
  for model in "$work/$b.sparse"/*/; do
    colmap model_analyzer --path "$model" 2>&1 | grep -E "Cameras|Images|Registered|Points|Mean reprojection" || true
    mkdir -p "$work/$b.aligned"
    colmap model_aligner --input_path "$model" --output_path "$work/$b.aligned" --ref_images_path "$work/$b.ref" \
      --ref_is_gps 0 --robust_alignment 1 --robust_alignment_max_error 5.0 2>&1 | grep -iE "error|align" || true
  done
done
