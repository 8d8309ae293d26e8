#!/usr/bin/env bash
# Overlapping-image search next to a peer, run by hand (never in CI): COLMAP's
# spatial matcher chooses, by the recorded (EXIF) positions of block-medium's
# photos, the same number of partners per photo as our search proposes (64,
# the default, and 16); the pairs it tried go to files that the engine's
# benchmark (vexa_features_bench, BM_GenPairMedium) scores against the true
# footprint overlaps beside our own candidates. The same run times our
# vocabulary tree next to FLANN's hierarchical k-means index.
#
# COLMAP comes from the distribution's package and is installed for this run
# only; it is no dependency of the project. Our features of block-medium are
# extracted once into VARELTO_BENCH_CACHE (minutes). Usage (as root):
#   VARELTO_BENCH_THREADS=3 scripts/bench_pair_search_peer.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-3}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
images="$data/block-medium/images"
[ -d "$images" ] || { echo "missing $images" >&2; exit 1; }

peer_bench_setup vexa_features_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The peer matches only to record its choice: 1024 features per photo keep it short.
colmap feature_extractor --database_path "$work/base.db" --image_path "$images" \
  --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads" \
  --SiftExtraction.max_num_features 1024 >"$work/extract.log" 2>&1 ||
  { tail -n 20 "$work/extract.log" >&2; exit 1; }
for count in 64 16; do
  cp "$work/base.db" "$work/$count.db"
  colmap spatial_matcher --database_path "$work/$count.db" --SiftMatching.use_gpu 0 \
    --SiftMatching.num_threads "$threads" --SpatialMatching.max_num_neighbors "$count" \
    --SpatialMatching.max_distance 1000000 >"$work/match_$count.log" 2>&1 ||
    { tail -n 20 "$work/match_$count.log" >&2; exit 1; }
  python3 - "$work/$count.db" "$work/pairs_$count.txt" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
names = dict(db.execute("select image_id, name from images"))
with open(sys.argv[2], "w") as out:
    for (pair_id,) in db.execute("select pair_id from matches"):
        a, b = divmod(pair_id, 2147483647)
        out.write(f"{names[a]} {names[b]}\n")
PY
  echo "== COLMAP spatial matcher, $count per photo: $(wc -l <"$work/pairs_$count.txt") pairs tried"
done

export OMP_NUM_THREADS=$threads VARELTO_SHARED_DATA=$data VARELTO_PEER_PAIRS_DIR=$work
"$(find "$build" -name vexa_features_bench -type f -executable | head -n1)" \
  --benchmark_filter='VocabTree|FlannKMeans|GenPairMedium'
