#!/usr/bin/env bash
# The PATB export's undistortion of block-small's 28 photos next to OpenCV's
# initUndistortRectifyMap + remap with the same camera
# (dem/export/orientation/patb_undistort_peer_bench.cpp), run by hand (never
# in CI), in the optimised build (dem_bench), both sides in this one call and
# pinned to one processor (VARELTO_BENCH_CPU, default 7) with one thread.
# Printed: each side's seconds per photo, ours over OpenCV's, the mean grey
# difference of the two results, and the machine's load before, after and
# beside each figure.
#   VARELTO_BENCH_CPU=7 scripts/bench_patb_undistort_peer.sh
# VARELTO_BENCH_ORIENTED: the chain's oriented project folder (default
# build/test/chain/block-small-oriented); VARELTO_BENCH_NO_BUILD=1 uses the
# build as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

export VARELTO_BENCH_ORIENTED=${VARELTO_BENCH_ORIENTED:-$repo/build/test/chain/block-small-oriented}
[ -f "$VARELTO_BENCH_ORIENTED/local.qva" ] || {
  echo "no oriented project in $VARELTO_BENCH_ORIENTED (run the chain's oriented step)" >&2
  exit 2
}
cpu=${VARELTO_BENCH_CPU:-7}
export OMP_NUM_THREADS=1 OPENCV_FOR_THREADS_NUM=1

bench_build dem_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpu" "$build/dem/dem_bench" --benchmark_filter='BM_PatbUndistort' \
  --benchmark_out="$out/result.json" --benchmark_out_format=json
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$out/result.json" <<'PY'
import json, sys
rows = {b['name'].split('/')[0]: b for b in json.load(open(sys.argv[1]))['benchmarks']}
ours, peer = rows['BM_PatbUndistort'], rows['BM_PatbUndistortOpenCv']
print('ours   %.4f s/photo (load %.2f)' % (ours['s_per_photo'], ours['load']))
print('OpenCV %.4f s/photo (load %.2f)' % (peer['s_per_photo'], peer['load']))
print('ours / OpenCV: %.2f' % (ours['s_per_photo'] / peer['s_per_photo']))
print('mean grey difference where both fill: %.2f' % ours['mean_abs_diff'])
PY
