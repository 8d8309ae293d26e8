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
# COLMAP: feature extraction (one camera, as the engine's project has),
# exhaustive (up to 50 photos) or spatial matching, mapper, each stage timed
# under /usr/bin/time -v; then its largest model aligned to the true centres
# by a least-squares similarity (model_aligner, not robust) and the centre
# RMSE in GSD, once as the mapper left it and once after a bundle adjustment
# that also refines the principal point (untimed). That is COLMAP's default
# row (SIMPLE_RADIAL: f and k refined, cx, cy held). Its second row has the
# camera freedom of the engine's "extended" terms (fx, fy, cx, cy, k1, k2,
# k3, p1, p2): VARELTO_BENCH_COLMAP_MODEL (FULL_OPENCV, the smallest of
# COLMAP's models that holds all of them, with k4..k6 besides; OPENCV lacks
# k3), the principal point refined in the mapper. The two rows share
# extraction and matching: with the distortion at zero both models give a
# keypoint the same ray, so the verified matches are the same; the second
# row's total is the shared stages plus its own mapper. Each run ends with a
# table of every row (wall and processor seconds of the aerial triangulation,
# photos oriented, centre RMSE) and the ratios program / engine and program /
# COLMAP. A side or stage that fails is a row that says so (COLMAP's mapper
# finding no model, say); the other rows and the ratios are printed. Each
# engine row is followed by its centres' error after control in the map
# frame itself, with no similarity fit (a height bias shows there).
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
# ("0.12 0.04 0.02"), VARELTO_BENCH_TERMS ("wizard extended"),
# VARELTO_BENCH_NO_INSTALL=1 (COLMAP and the dependencies are there: install
# nothing); the logs and COLMAP's models stay in VARELTO_BENCH_OUT
# (build/bench-at). Both shared blocks at 4 threads on processors 4-7, the
# engine at the program's threshold with both sets of terms:
#   VARELTO_BENCH_THREADS=4 VARELTO_BENCH_CPUS=4-7 VARELTO_BENCH_THRESHOLDS=0.12 \
#     scripts/bench_aerial_triangulation_peer.sh block-small block-medium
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

# colmap_rmse <block> <work folder> <model> <variant>: the model aligned to the
# true centres (ref.txt in the work folder); prints its centre RMSE in GSD.
colmap_rmse() {
  local a="$2/aligned-$4"
  mkdir -p "$a"
  colmap model_aligner --input_path "$3" --output_path "$a" --ref_images_path "$2/ref.txt" \
    --ref_is_gps 0 --alignment_type custom --robust_alignment 0 >"$2/align-$4.log" 2>&1
  colmap model_converter --input_path "$a" --output_path "$a" --output_type TXT >>"$2/align-$4.log" 2>&1
  centre_rmse "$1" "$a" | awk '{ print $2 }'
}

# colmap_largest <sparse folder>: prints "<registered photos> <model folder>"
# of its largest model ("0 -" when there is none).
colmap_largest() {
  local model=- best=0 m n
  for m in "$1"/*/; do
    [ -d "$m" ] || continue
    n=$(colmap model_analyzer --path "$m" 2>&1 | awk '/Registered images/ { print $NF }') || n=0
    [ "${n:-0}" -gt "$best" ] && best=$n && model=$m
  done
  echo "$best $model"
}

# colmap_free_camera <database> <model>: the database's cameras (as the
# extraction left them: SIMPLE_RADIAL f, cx, cy, k) turned into <model>
# (OPENCV or FULL_OPENCV) with the same focal length and principal point.
colmap_free_camera() {
  python3 - "$1" "$2" <<'EOF'
import sqlite3, struct, sys
db, model = sqlite3.connect(sys.argv[1]), sys.argv[2]
ids = {"OPENCV": (4, 8), "FULL_OPENCV": (6, 12)}
if model not in ids:
    sys.exit("camera model %s: only OPENCV or FULL_OPENCV" % model)
mid, count = ids[model]
for cid, old, blob in db.execute("SELECT camera_id, model, params FROM cameras").fetchall():
    if old != 2:
        sys.exit("camera %d is model %d, not SIMPLE_RADIAL" % (cid, old))
    f, cx, cy, k = struct.unpack("<4d", blob)
    params = [f, f, cx, cy, k] + [0.0] * (count - 5)
    db.execute("UPDATE cameras SET model = ?, params = ? WHERE camera_id = ?",
               (mid, struct.pack("<%dd" % count, *params), cid))
db.commit()
EOF
}

peer() {
  local b dir images w
  dir=$(block_dir "$1") b=$(basename "$(block_dir "$1")")
  images="$dir/images" w="$out/colmap-$b"
  rm -rf "$w" && mkdir -p "$w/sparse" "$w/sparse-free"
  local photos matcher=exhaustive_matcher free_model=${VARELTO_BENCH_COLMAP_MODEL:-FULL_OPENCV}
  photos=$(find "$images" -maxdepth 1 -iname '*.jpg' | wc -l)
  [ "$photos" -le 50 ] || matcher=spatial_matcher
  local default_row="COLMAP default (SIMPLE_RADIAL)" free_row="COLMAP $free_model, pp refined"
  local t1="" m1="" c1="" t2="" m2="" c2="" t3="" m3="" c3="" t4="" m4="" c4=""
  # A stage that fails ends its rows with a row that says so; the other
  # sides and the table go on.
  read -r t1 m1 c1 < <(timed "$w/extract.log" taskset -c "$cpus" colmap feature_extractor --database_path "$w/db" --image_path "$images" \
    --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads") || true
  [ -z "$t1" ] || read -r t2 m2 c2 < <(timed "$w/match.log" taskset -c "$cpus" colmap "$matcher" --database_path "$w/db" \
    --SiftMatching.use_gpu 0 --SiftMatching.num_threads "$threads") || true
  if [ -z "$t2" ]; then
    local what=matching
    [ -n "$t1" ] || what=extraction
    echo "COLMAP $b: $what failed (log in $w)"
    rows+=("$default_row|-|-|-|failed: $what" "$free_row|-|-|-|failed: $what")
    return 0
  fi
  # A camera that cannot be freed leaves the second row failed.
  local freed=1
  cp "$w/db" "$w/db-free" && colmap_free_camera "$w/db-free" "$free_model" >"$w/free-camera.log" 2>&1 || freed=0
  echo "COLMAP $b: extraction $t1 s, matching $t2 s; load: $(cat /proc/loadavg)"
  read -r t3 m3 c3 < <(timed "$w/mapper.log" taskset -c "$cpus" colmap mapper --database_path "$w/db" --image_path "$images" \
    --output_path "$w/sparse" --Mapper.num_threads "$threads") || true
  [ "$freed" = 0 ] || read -r t4 m4 c4 < <(timed "$w/mapper-free.log" taskset -c "$cpus" colmap mapper --database_path "$w/db-free" \
    --image_path "$images" --output_path "$w/sparse-free" --Mapper.num_threads "$threads" \
    --Mapper.ba_refine_principal_point 1) || true
  python3 -c 'import json,sys
for i in json.load(open(sys.argv[1]))["images"]: print(i["name"], *i["center_local"])' "$dir/cameras.json" >"$w/ref.txt"
  local best=0 model=- best_free=0 model_free=- rmse="-" rmse_pp="-" rmse_free="-"
  [ -z "$t3" ] || read -r best model < <(colmap_largest "$w/sparse") || true
  [ -z "$t4" ] || read -r best_free model_free < <(colmap_largest "$w/sparse-free") || true
  if [ "$model" != - ]; then
    rmse=$(colmap_rmse "$1" "$w" "$model" mapper) || rmse="alignment failed"
    mkdir -p "$w/pp"
    if colmap bundle_adjuster --input_path "$model" --output_path "$w/pp" --BundleAdjustment.refine_principal_point 1 \
      >"$w/pp.log" 2>&1; then
      rmse_pp=$(colmap_rmse "$1" "$w" "$w/pp" pp) || rmse_pp="alignment failed"
    else
      rmse_pp="bundle adjustment failed"
    fi
  fi
  [ "$model_free" = - ] || rmse_free=$(colmap_rmse "$1" "$w" "$model_free" free) || rmse_free="alignment failed"
  local shared_t shared_c
  shared_t=$(echo "$t1 + $t2" | bc) shared_c=$(echo "$c1 + $c2" | bc)
  colmap_seconds="" colmap_cpu="" colmap_free_seconds="" colmap_free_cpu=""
  [ -z "$t3" ] || { colmap_seconds=$(echo "$shared_t + $t3" | bc); colmap_cpu=$(echo "$shared_c + $c3" | bc); }
  [ -z "$t4" ] || { colmap_free_seconds=$(echo "$shared_t + $t4" | bc); colmap_free_cpu=$(echo "$shared_c + $c4" | bc); }
  # What a row says when its mapper failed or left no model.
  [ -n "$t3" ] || rmse="failed: mapper"
  [ -z "$t3" ] || [ "$model" != - ] || rmse="failed: no model"
  [ -n "$t4" ] || rmse_free="failed: mapper"
  [ "$freed" = 1 ] || rmse_free="failed: camera not freed ($(tail -n 1 "$w/free-camera.log"))"
  [ -z "$t4" ] || [ "$model_free" != - ] || rmse_free="failed: no model"
  {
    printf "COLMAP %s (%s threads, %s): extraction %s s (cpu %s s) %s MiB | matching %s s (cpu %s s) %s MiB" \
      "$b" "$threads" "${matcher%_matcher}" "$t1" "$c1" "$m1" "$t2" "$c2" "$m2"
    printf " | mapper %s s (cpu %s s) %s MiB | total %s s (cpu %s s) | oriented %s/%s" "${t3:--}" "${c3:--}" "${m3:--}" \
      "${colmap_seconds:--}" "${colmap_cpu:--}" "$best" "$photos"
    printf " | centre RMSE %s GSD (principal point refined: %s GSD)\n" "$rmse" "$rmse_pp"
    printf "COLMAP %s %s, principal point refined (%s threads): mapper %s s (cpu %s s) %s MiB | total with the" \
      "$b" "$free_model" "$threads" "${t4:--}" "${c4:--}" "${m4:--}"
    printf " shared extraction and matching %s s (cpu %s s) | oriented %s/%s | centre RMSE %s GSD\n" \
      "${colmap_free_seconds:--}" "${colmap_free_cpu:--}" "$best_free" "$photos" "$rmse_free"
  } | tee "$w/summary.txt"
  rows+=("$default_row|$colmap_seconds|$colmap_cpu|$best/$photos|$rmse")
  rows+=("$free_row|$colmap_free_seconds|$colmap_free_cpu|$best_free/$photos|$rmse_free")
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
    rows+=("program from the ribbon (wizard, 0.12)|-|-|-|failed (log: $log)")
    return 0
  fi
  grep "^program " "$log" || true
  program_seconds=$(awk '/^program / { for (i = 1; i <= NF; ++i) if ($i == "batch") print $(i + 1) }' "$log")
  rows+=("program from the ribbon (wizard, 0.12)|$program_seconds|$(sed -n 's/^program .*batch [0-9.]* s (cpu \([0-9.]*\) s).*/\1/p' "$log")|$(
    sed -n 's/^program .*| oriented \([0-9/]*\) |.*/\1/p' "$log")|$(sed -n 's/^program .*centre RMSE \([0-9.]*\) GSD.*/\1/p' "$log")")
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
      if ! VARELTO_BENCH_BLOCKS="$1" timed "$log" taskset -c "$cpus" "$bench" --benchmark_filter="$filter" >/dev/null; then
        rows+=("engine batch alone ($terms_, $t)|-|-|-|failed (log: $log)")
        continue
      fi
      grep -E "^(priors|stage|result|map frame|camera)" "$log" | sed "s/^/engine $b $terms_ $t: /" || true
      local result
      result=$(sed -n 's/^result .*: AT \([0-9.]*\) s wall, \([0-9.]*\) s cpu.*; oriented \([0-9/]*\).*centre RMSE \([0-9.]*\) GSD.*/\1|\2|\3|\4/p' "$log")
      rows+=("engine batch alone ($terms_, $t)|${result:-|||failed: no result (log: $log)}")
      # After control, in the map frame with no fit (a bias stays visible).
      local map
      map=$(sed -n 's/^map frame .*: centre RMSE \([0-9.]*\) GSD (\([0-9.]*\) m) without a fit, mean height error \([-+0-9.]*\) m.*/\1 GSD (mean height error \3 m)/p' "$log")
      rows+=("  after control, map frame, no fit||||${map:-adjustment failed}")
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
elif [ "${VARELTO_BENCH_NO_INSTALL:-0}" != 1 ]; then
  command -v colmap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends colmap >/dev/null
fi
export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data
for b in "${blocks[@]}"; do
  [ -d "$(block_dir "$b")/images" ] || { echo "missing $(block_dir "$b")/images" >&2; continue; }
  name=$(basename "$(block_dir "$b")")
  engine_ratios=() colmap_ratios=()
  for ((run = 1; run <= runs; ++run)); do
    program_seconds="" engine_seconds="" colmap_seconds="" colmap_free_seconds="" rows=()
    echo "$name run $run/$runs ($threads threads on processors $cpus); load: $(cat /proc/loadavg)"
    if has_side program; then program "$b"; echo "load: $(cat /proc/loadavg)"; fi
    if has_side engine; then engine "$b"; echo "load: $(cat /proc/loadavg)"; fi
    if has_side peer; then peer "$b"; fi
    e=$(ratio "$program_seconds" "$engine_seconds") c=$(ratio "$program_seconds" "$colmap_seconds")
    f=$(ratio "$program_seconds" "$colmap_free_seconds")
    echo "table $name run $run ($threads threads on processors $cpus):"
    printf "  %-42s | %9s | %9s | %8s | %s\n" "row" "wall s" "cpu s" "oriented" "centre RMSE, GSD"
    for row in "${rows[@]}"; do
      IFS='|' read -r label wall cpu oriented rmse <<<"$row"
      printf "  %-42s | %9s | %9s | %8s | %s\n" "$label" "${wall:--}" "${cpu:--}" "${oriented:--}" "${rmse:--}"
    done
    echo "ratios $name run $run: program/engine $e, program/COLMAP $c (default), $f (camera freed)" \
      "(program ${program_seconds:--} s, engine ${engine_seconds:--} s, COLMAP ${colmap_seconds:--} s and" \
      "${colmap_free_seconds:--} s); load: $(cat /proc/loadavg)"
    [ "$e" = - ] || engine_ratios+=("$e")
    [ "$c" = - ] || colmap_ratios+=("$c")
  done
  echo "median ratios $name ($runs runs): program/engine $(printf '%s\n' "${engine_ratios[@]}" | grep . | median)," \
    "program/COLMAP $(printf '%s\n' "${colmap_ratios[@]}" | grep . | median); load: $(cat /proc/loadavg)"
done
