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
# timing lines, per level). A second pass runs the same with glibc keeping
# freed memory (no fresh mapping, so no page faults, per large buffer).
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

# run <name> [environment...]: the benchmark on the processor, its figures
# printed and summed up.
run() {
  local name=$1; shift
  echo "$name: processor $cpu; load before: $(cat /proc/loadavg)"
  env "$@" taskset -c "$cpu" "$build/osgdb_qvb/osgdb_qvb_bench" --benchmark_format=console \
    --benchmark_counters_tabular=true --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    2>"$out/$name.log" | grep -vE '^(Run on|CPU|  L[123]|Load Average|\*\*\*)'
  echo "load after: $(cat /proc/loadavg)"
  summary "$out/$name.json" "$out/$name.log"
}

summary() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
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
# The plug-in's timing lines of the textured reads, per level (medians):
# where the time goes.
levels = {}
for line in open(sys.argv[2], errors="replace"):
    m = re.search(r"\[QVB texture load\].*level=(\d+).*faces=(\d+).*atlas:(\d+)\) "
                  r"seconds=\(packed:([\d.]+) geometry:([\d.]+) decode:([\d.]+) total:([\d.]+)\)", line)
    if m:
        levels.setdefault(int(m.group(1)), []).append([int(m.group(2)), int(m.group(3))] + [float(x) for x in m.groups()[3:]])
for level, rows in sorted(levels.items()):
    rows.sort(key=lambda r: r[5])
    r = rows[len(rows) // 2]
    print("  textured level %d: %d faces, atlas %.1f MB; store read %.3f s, geometry %.3f s, texture decoding %.3f s, "
          "total %.3f s" % (level, r[0], r[1] / 1e6, r[2], r[3], r[4], r[5]))
EOF
}

run tiles
# The same with the allocator keeping what it freed: large buffers are then
# not mapped afresh for every read, whose page faults are dear on some
# virtual machines and weigh on both sides.
run tiles-kept-heap GLIBC_TUNABLES=glibc.malloc.mmap_threshold=2147483647:glibc.malloc.trim_threshold=4294967295
