#!/usr/bin/env bash
# Aerial triangulation from the photos to the oriented, georeferenced block,
# run by hand (never in CI): the program's, started from the ribbon, next to
# the engine's batch alone and to COLMAP on the same photos with the same
# thread count in one run; each run prints the ratios program / engine and
# program / COLMAP with the machine's load, and several runs their medians.
#
# Program: varelto_at_bench under an X server of its own (testing/gui_run.sh)
# on the project the engine's benchmark makes (local mode, wizard terms, the
# default peak threshold 0.12), opened with "Open", "AT" pressed: seconds
# from the press to the batch's end, pinned as the engine. The software
# renderer of the X server gets one thread, as in the GUI tests.
# Engine: vexa_orientation_bench's BM_AerialTriangulation (a new project
# generated from the photo folder, local mode, features, matching,
# orientation, then the control points and the network adjustment), one
# process per block, threshold and set of free terms, pinned to as many
# processors as threads; it reports time and peak memory per stage itself.
# COLMAP: feature extraction, exhaustive (up to 50 photos) or spatial matching,
# mapper, each stage timed under /usr/bin/time -v; then its largest model
# aligned to the true centres by a least-squares similarity (model_aligner,
# not robust) and the centre RMSE in GSD, once as the mapper left it and once
# after a bundle adjustment that also refines the principal point (untimed).
#
# COLMAP comes from the distribution's package and is installed for this run
# only; it is no dependency of the project. Usage (as root):
#   VARELTO_BENCH_THREADS=4 scripts/bench_aerial_triangulation_peer.sh [block...]
# A block is a folder in the shared data layout (images/, cameras.json,
# dataset.json, gcp.ctrl, ...), named under the shared data or by its path;
# without arguments every such folder of the shared data runs. Its map
# projection comes from the folder itself (dataset.json's crs, else the EPSG
# code in pos_projected_opk.txt or gcp.txt).
# VARELTO_BENCH_SIDES: any of program, engine, peer (all three; "both" is
# engine and peer), VARELTO_BENCH_RUNS (1), VARELTO_BENCH_CPUS (the
# processors of the program, the engine and COLMAP, 0-<threads - 1>),
# VARELTO_BENCH_THRESHOLDS
# ("0.12 0.04 0.02"), VARELTO_BENCH_TERMS ("wizard extended"); the logs and
# COLMAP's models stay in VARELTO_BENCH_OUT (build/bench-at).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-4}
cpus=${VARELTO_BENCH_CPUS:-0-$((threads - 1))}
sides=" ${VARELTO_BENCH_SIDES:-program engine peer} "
sides=${sides/ both / engine peer }
runs=${VARELTO_BENCH_RUNS:-1}
has_side() { case $sides in *" $1 "*) return 0 ;; esac; return 1; }
thresholds=${VARELTO_BENCH_THRESHOLDS:-0.12 0.04 0.02}
terms=${VARELTO_BENCH_TERMS:-wizard extended}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-at}
blocks=("$@")
if [ ${#blocks[@]} -eq 0 ]; then
  for d in "$data"/*/; do
    [ -d "$d/images" ] && [ -f "$d/cameras.json" ] && blocks+=("$(basename "$d")")
  done
fi
# block_dir <block>: the folder of a block named under the shared data or by path.
block_dir() { case $1 in */*) echo "${1%/}" ;; *) echo "$data/$1" ;; esac; }
mkdir -p "$out"

# timed <log> <command...>: runs the command under /usr/bin/time -v with its
# output in <log>; prints "<wall seconds> <peak MiB> <processor seconds>".
timed() {
  local log=$1; shift
  if ! /usr/bin/time -v -o "$log.time" "$@" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    return 1
  fi
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i] }
              /Maximum resident set size/ { m = $2 / 1024 }
              /User time|System time/ { c += $2 }
              END { printf "%.1f %.0f %.1f\n", s, m, c }' "$log.time"
}

# centre_rmse <block> <text model>: RMSE of the model's centres against the
# true ones (model already aligned), in GSD; and the photos it holds.
centre_rmse() {
  python3 - "$(block_dir "$1")" "$2/images.txt" <<'EOF'
import json, math, sys
block, images = sys.argv[1], sys.argv[2]
truth = {i["name"]: i["center_local"] for i in json.load(open(block + "/cameras.json"))["images"]}
gsd = json.load(open(block + "/dataset.json"))["gsd_m_at_flight_height"]
lines = [l for l in open(images) if not l.startswith("#")]
sq, n = 0.0, 0
for l in lines[0::2]:
    f = l.split()
    if len(f) < 10:
        continue
    w, x, y, z = map(float, f[1:5])
    t = list(map(float, f[5:8]))
    R = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
         [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
         [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
    c = [-sum(R[r][k] * t[r] for r in range(3)) for k in range(3)]
    sq += sum((c[k] - truth[f[9]][k]) ** 2 for k in range(3))
    n += 1
print("%d %.2f" % (n, math.sqrt(sq / max(n, 1)) / gsd))
EOF
}

peer() {
  local b dir images w
  dir=$(block_dir "$1") b=$(basename "$(block_dir "$1")")
  images="$dir/images" w="$out/colmap-$b"
  rm -rf "$w" && mkdir -p "$w/sparse"
  local photos matcher=exhaustive_matcher
  photos=$(find "$images" -maxdepth 1 -iname '*.jpg' | wc -l)
  [ "$photos" -le 50 ] || matcher=spatial_matcher
  read -r t1 m1 c1 < <(timed "$w/extract.log" taskset -c "$cpus" colmap feature_extractor --database_path "$w/db" --image_path "$images" \
    --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads")
  read -r t2 m2 c2 < <(timed "$w/match.log" taskset -c "$cpus" colmap "$matcher" --database_path "$w/db" --SiftMatching.use_gpu 0 \
    --SiftMatching.num_threads "$threads")
  read -r t3 m3 c3 < <(timed "$w/mapper.log" taskset -c "$cpus" colmap mapper --database_path "$w/db" --image_path "$images" \
    --output_path "$w/sparse" --Mapper.num_threads "$threads")
  # The largest model, aligned to the true centres (local frame).
  local model="" best=0 m n
  for m in "$w"/sparse/*/; do
    n=$(colmap model_analyzer --path "$m" 2>&1 | awk '/Registered images/ { print $NF }')
    [ "${n:-0}" -gt "$best" ] && best=$n && model=$m
  done
  python3 -c 'import json,sys
for i in json.load(open(sys.argv[1]))["images"]: print(i["name"], *i["center_local"])' "$dir/cameras.json" >"$w/ref.txt"
  local rmse="-" rmse_pp="-"
  if [ -n "$model" ]; then
    for variant in mapper pp; do
      local src=$model
      if [ $variant = pp ]; then
        mkdir -p "$w/pp" && src="$w/pp"
        colmap bundle_adjuster --input_path "$model" --output_path "$src" --BundleAdjustment.refine_principal_point 1 \
          >"$w/pp.log" 2>&1
      fi
      mkdir -p "$w/aligned-$variant"
      colmap model_aligner --input_path "$src" --output_path "$w/aligned-$variant" --ref_images_path "$w/ref.txt" \
        --ref_is_gps 0 --alignment_type custom --robust_alignment 0 >"$w/align-$variant.log" 2>&1
      colmap model_converter --input_path "$w/aligned-$variant" --output_path "$w/aligned-$variant" \
        --output_type TXT >>"$w/align-$variant.log" 2>&1
      read -r _ r < <(centre_rmse "$1" "$w/aligned-$variant")
      [ $variant = pp ] && rmse_pp=$r || rmse=$r
    done
  fi
  {
    printf "COLMAP %s (%s threads, %s): extraction %s s (cpu %s s) %s MiB | matching %s s (cpu %s s) %s MiB" \
      "$b" "$threads" "${matcher%_matcher}" "$t1" "$c1" "$m1" "$t2" "$c2" "$m2"
    printf " | mapper %s s (cpu %s s) %s MiB | total %.1f s (cpu %.1f s) | oriented %s/%s" "$t3" "$c3" "$m3" \
      "$(echo "$t1 + $t2 + $t3" | bc)" "$(echo "$c1 + $c2 + $c3" | bc)" "$best" "$photos"
    printf " | centre RMSE %s GSD (principal point refined: %s GSD)\n" "$rmse" "$rmse_pp"
  } | tee "$w/summary.txt"
  colmap_seconds=$(echo "$t1 + $t2 + $t3" | bc)
}

# The map projection of a block as the engine's benchmark takes it: the EPSG
# code of dataset.json's crs, else the one in pos_projected_opk.txt or gcp.txt.
block_projection() {
  python3 - "$(block_dir "$1")" <<'EOF'
import re, sys
code = 0
try:
    m = re.search(r'"crs"[^0-9]{0,40}?(?:EPSG:|"epsg":\s*)\s*(\d+)', open(sys.argv[1] + "/dataset.json").read())
    code = int(m.group(1)) if m else 0
except OSError:
    pass
for name in ("pos_projected_opk.txt", "gcp.txt"):
    if code:
        break
    try:
        m = re.search(r'(?:EPSG:|"epsg":)\s*(\d+)', open(sys.argv[1] + "/" + name).read(1024))
        code = int(m.group(1)) if m else 0
    except OSError:
        pass
if 32600 < code <= 32660:
    print("+proj=utm +zone=%d +datum=WGS84 +units=m +no_defs" % (code - 32600))
elif 32700 < code <= 32760:
    print("+proj=utm +zone=%d +south +datum=WGS84 +units=m +no_defs" % (code - 32700))
elif code:
    print("EPSG:%d" % code)
EOF
}

# The program's aerial triangulation from the ribbon; sets program_seconds.
program() {
  local b log
  b=$(basename "$(block_dir "$1")") log="$out/program-$b.log"
  program_seconds=""
  if ! LP_NUM_THREADS=1 taskset -c "$cpus" "$repo/app/testing/gui_run.sh" "$build/app/varelto_at_bench" \
      "$(block_dir "$1")" "$(block_projection "$1")" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    return 0
  fi
  grep "^program " "$log"
  program_seconds=$(awk '/^program / { for (i = 1; i <= NF; ++i) if ($i == "batch") print $(i + 1) }' "$log")
}

engine() {
  local b bench t terms_ filter log
  b=$(basename "$(block_dir "$1")")
  bench=$(find "$build" -name vexa_orientation_bench -type f -executable | head -n1)
  for terms_ in $terms; do
    for t in $thresholds; do
      filter="BM_AerialTriangulation/${b//-/_}/$terms_/$t/"
      log="$out/engine-$b-$terms_-$t.log"
      # Pinned to as many processors as threads: a few engine stages size
      # their worker pools by the machine's processor count.
      VARELTO_BENCH_BLOCKS="$1" timed "$log" taskset -c "$cpus" "$bench" \
        --benchmark_filter="$filter" >/dev/null || continue
      grep -E "^(priors|stage|result|camera)" "$log" | sed "s/^/engine $b $terms_ $t: /"
      # The program runs with the wizard's terms at the default threshold.
      if [ "$terms_" = wizard ] && [ "$t" = 0.12 ]; then
        engine_seconds=$(awk '/^result / { for (i = 1; i <= NF; ++i) if ($i == "AT") print $(i + 1) }' "$log")
      fi
    done
  done
}

# ratio <numerator> <denominator>: their quotient, or "-" when one is missing.
ratio() {
  if [ -n "$1" ] && [ -n "$2" ] && [ "$(echo "$2 > 0" | bc)" = 1 ]; then printf "%.3f\n" "$(echo "scale=6; $1 / $2" | bc)"; else echo -; fi
}

# median of the numbers on standard input ("-" when there are none).
median() {
  sort -g | awk '{ v[++n] = $1 } END { if (!n) print "-"; else if (n % 2) print v[(n + 1) / 2]; else printf "%.2f\n", (v[n / 2] + v[n / 2 + 1]) / 2 }'
}

if has_side engine || has_side program; then
  peer_bench_setup vexa_orientation_bench
  if has_side program; then cmake --build "$build" -j "$jobs" --target varelto_at_bench; fi
else
  command -v colmap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends colmap >/dev/null
fi
export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data
for b in "${blocks[@]}"; do
  [ -d "$(block_dir "$b")/images" ] || { echo "missing $(block_dir "$b")/images" >&2; continue; }
  name=$(basename "$(block_dir "$b")")
  engine_ratios=() colmap_ratios=()
  for ((run = 1; run <= runs; ++run)); do
    program_seconds="" engine_seconds="" colmap_seconds=""
    echo "$name run $run/$runs ($threads threads on processors $cpus); load: $(uptime)"
    if has_side program; then program "$b"; fi
    if has_side engine; then engine "$b"; fi
    if has_side peer; then peer "$b"; fi
    e=$(ratio "$program_seconds" "$engine_seconds") c=$(ratio "$program_seconds" "$colmap_seconds")
    echo "ratios $name run $run: program/engine $e, program/COLMAP $c (program ${program_seconds:--} s, engine" \
      "${engine_seconds:--} s, COLMAP ${colmap_seconds:--} s); load: $(uptime)"
    [ "$e" = - ] || engine_ratios+=("$e")
    [ "$c" = - ] || colmap_ratios+=("$c")
  done
  echo "median ratios $name ($runs runs): program/engine $(printf '%s\n' "${engine_ratios[@]}" | grep . | median)," \
    "program/COLMAP $(printf '%s\n' "${colmap_ratios[@]}" | grep . | median); load: $(uptime)"
done
