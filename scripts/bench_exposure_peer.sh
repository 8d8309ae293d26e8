#!/usr/bin/env bash
# The exposure solve (gain compensation of eight block-small photos) beside
# OpenCV's GainCompensator, run by hand (never in CI), in the optimised build
# (img_bench, img/gain_compensator_bench.cpp). For each thread count in
# VARELTO_BENCH_THREADS ("2 4" unless set) both run in one process pinned to
# that many processors (from 2 up, unless VARELTO_BENCH_FIRST_CPU says
# otherwise), OpenCV with that many threads; the machine's load is printed
# before and after each run, and the ratio ours / OpenCV beside it.
# VARELTO_BENCH_PROGRAM runs another img_bench (an earlier build) instead.
# Usage: scripts/bench_exposure_peer.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-exposure}
first=${VARELTO_BENCH_FIRST_CPU:-2}
bench_build img_bench
program=${VARELTO_BENCH_PROGRAM:-$build/img/img_bench}
mkdir -p "$out"
for threads in ${VARELTO_BENCH_THREADS:-2 4}; do
  cpus="$first-$((first + threads - 1))"
  echo "$threads threads on processors $cpus; load before: $(cat /proc/loadavg)"
  VARELTO_BENCH_THREADS=$threads taskset -c "$cpus" "$program" --benchmark_filter='BM_GainCompensation' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/gain-$threads.json" --benchmark_out_format=json >/dev/null 2>"$out/gain-$threads.log"
  echo "load after: $(cat /proc/loadavg)"
  python3 - "$out/gain-$threads.json" <<'PY'
import json, sys
t = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
     if b.get("aggregate_name") == "median"}
ours = next(v for k, v in t.items() if k.startswith("BM_GainCompensation_Img"))
peer = next(v for k, v in t.items() if k.startswith("BM_GainCompensation_OpenCV"))
print(f"gain compensation, median of 5: ours {ours:.2f} ms, GainCompensator {peer:.2f} ms, ratio {ours / peer:.2f}")
PY
done
