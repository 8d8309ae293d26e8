#!/usr/bin/env bash
# The scene tiles' reads next to peers, run by hand (never in CI), in the
# optimised build (osgdb_qvb_bench, osgdb_qvb/tile_reads_peer_bench.cpp):
# - every tile and level of the chain's texture step (block-small-tex,
#   VARELTO_BENCH_TEX) through the qvb plug-in, next to the scene graph's own
#   reader of the same tiles saved once as .osgb (images included);
# - the DSM tiles of the chain's ortho step (block-small-ortho,
#   VARELTO_BENCH_ORTHO) at levels 0 and 3 through the plug-in, next to
#   GDAL's decimated read (-outsize, nearest) of the same window from the
#   DSM's GeoTIFF: gdal_translate's library call into memory ("gdal") and the
#   gdal_translate program writing a GeoTIFF ("gdal_translate", its start-up
#   included).
# Both sides run in the same call, pinned to the same processor
# (VARELTO_BENCH_CPU, default 7), taking turns. Printed: each side's median
# seconds, ours over the peer's, the machine's load before, after and beside
# each figure, and where the textured reads spend their time (the plug-in's
# timing lines).
#
# The projects are copied into VARELTO_BENCH_OUT (build/bench-scene-tiles)
# and never changed; the .osgb files and the GeoTIFF stay there. Usage:
#   VARELTO_BENCH_CPU=7 scripts/bench_scene_tiles_peer.sh
# VARELTO_BENCH_NO_BUILD=1 uses the build as it is; VARELTO_BENCH_NO_INSTALL=1
# skips the dependency installation.
set -euo pipefail
export VARELTO_JOBS=${VARELTO_JOBS:-3}
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-scene-tiles}
out=$VARELTO_BENCH_OUT
export VARELTO_BENCH_TEX=${VARELTO_BENCH_TEX:-$repo/build/test/chain/block-small-tex}
export VARELTO_BENCH_ORTHO=${VARELTO_BENCH_ORTHO:-$repo/build/test/chain/block-small-ortho}
for p in "$VARELTO_BENCH_TEX" "$VARELTO_BENCH_ORTHO"; do
  [ -f "$p/local.qva" ] || {
    echo "no project in $p (run the chain's texture and ortho steps)" >&2
    exit 2
  }
done
cpu=${VARELTO_BENCH_CPU:-7}
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1 OSG_NOTIFY_LEVEL=WARN

bench_build osgdb_qvb_bench
mkdir -p "$out"

echo "processor $cpu; load before: $(cat /proc/loadavg)"
taskset -c "$cpu" "$build/osgdb_qvb/osgdb_qvb_bench" --benchmark_format=console --benchmark_counters_tabular=true \
  --benchmark_out="$out/tiles.json" --benchmark_out_format=json 2>"$out/tiles.log" |
  grep -vE '^(Run on|CPU|  L[123]|Load Average|\*\*\*)'
echo "load after: $(cat /proc/loadavg)"

/usr/bin/python3 - "$out/tiles.json" "$out/tiles.log" <<'EOF'
import json, re, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "error_occurred" in b:
        print("%s: %s" % (b["name"], b.get("error_message", "failed")))
        continue
    if b["name"].startswith("BM_TexturedTiles"):
        print("textured tiles: %d reads of %d tiles; qvb %.3f s, osgb %.3f s, ratio %.2f (load %.1f)" % (
            b["reads"], b["tiles"], b["qvb_s"], b["osgb_s"], b["ratio"], b["load"]))
    else:
        level = b["name"].split("/")[1]
        print("DSM level %s: %d tiles; qvb %.3f s, gdal %.3f s, ratio %.2f; gdal_translate %.3f s, ratio %.2f "
              "(load %.1f)" % (level, b["tiles"], b["qvb_s"], b["gdal_s"], b["ratio"], b["gdal_translate_s"],
                               b["ratio_cli"], b["load"]))
# The plug-in's timing lines of the textured reads: where the time goes.
stages = {"packed": 0.0, "geometry": 0.0, "decode": 0.0, "total": 0.0}
lines = 0
for line in open(sys.argv[2], errors="replace"):
    m = re.search(r"\[QVB texture load\].*seconds=\(packed:([\d.]+) geometry:([\d.]+) decode:([\d.]+) total:([\d.]+)\)", line)
    if m:
        lines += 1
        for k, v in zip(("packed", "geometry", "decode", "total"), m.groups()):
            stages[k] += float(v)
if lines and stages["total"] > 0:
    print("textured reads' own timing (%d reads): packed streams %.0f %%, geometry %.0f %%, texture decoding %.0f %%" % (
        lines, 100 * stages["packed"] / stages["total"], 100 * stages["geometry"] / stages["total"],
        100 * stages["decode"] / stages["total"]))
EOF
