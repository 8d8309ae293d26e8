#!/usr/bin/env bash
# The photo view's rendering of a block-medium photo (2000 x 1500) with a mask
# into a 1280 x 800 view, fitted and at zoom 4, next to OpenCV's warpAffine
# (nearest neighbour) and addWeighted; and the photo's load next to
# cv::imread; all on one thread, in the same run, with the machine's load.
# Prints the median times of the repetitions and the ratios ours / OpenCV.
#   scripts/bench_image_view.sh [repetitions (5)]
# VARELTO_BENCH_NO_INSTALL=1 skips the dependency install (see env.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bench_build varelto_measure_bench
reps=${1:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-/work/shared/data} "$build/app/varelto_measure_bench" \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >/dev/null
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/python3 - "$out" "$load_before" "$load_after" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
ms = {r["run_name"]: r["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[r["time_unit"]]
      for r in runs if r.get("aggregate_name") == "median"}
load = f"load {sys.argv[2]} -> {sys.argv[3]}"
rows = [("render fitted", "BM_RenderView/0", "BM_OpenCvWarpAddWeighted/0", "warpAffine x2 + addWeighted"),
        ("render zoom 4", "BM_RenderView/1", "BM_OpenCvWarpAddWeighted/1", "warpAffine x2 + addWeighted"),
        ("photo load", "BM_LoadPhoto", "BM_OpenCvImread", "cv::imread + BGR->RGB")]
print(f"{'case':<15} {'ours ms':>9} {'peer ms':>9} {'ours/peer':>9}  peer, {load}")
for name, ours, peer, what in rows:
    a, b = ms[ours], ms[peer]
    print(f"{name:<15} {a:9.3f} {b:9.3f} {a / b:9.2f}  {what}")
PY
