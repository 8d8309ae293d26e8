#!/usr/bin/env bash
# The texture job's solvers beside their peers, run by hand (never in CI), in
# the optimised build: the bounded least squares beside Eigen's
# SimplicialLDLT on the two-tile lattice; the colour solve with its gauge on
# 2 and 14 tiles (gauge kept out of the factor, and folded into it); the
# skyline atlas packing beside a shelf packer. All use one thread; they run in one call on the same cores (2 and 3
# unless VARELTO_BENCH_CORES says otherwise), the machine's load printed
# before and after. Eigen is a build dependency already.
# The colour solve is also run on its own: each size in a process of its
# own, five times in turn, as a texture job calls it once (in the first
# process the 2-tile solve runs after benchmarks that have already faulted
# in the heap and warmed the same code, taking half its time alone, while
# the 14-tile one needs more memory than they left: that single figure
# compares a warm run with a cold one).
# The colour solve runs a third time with the C library's allocator keeping
# the memory it is given back: in one process, repetitions of a solve fault
# their memory in again or not depending on the allocator's thresholds, which
# the earlier benchmarks of the run move (the 14-tile solve after the 2-tile
# one paid thousands of page faults a repetition, run alone a few hundred);
# with the memory kept neither size faults after its first repetition, and
# the ratio is the solver's own.
# Usage: scripts/bench_lsq_peer.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-lsq}
cores=${VARELTO_BENCH_CORES:-2,3}
if [ -z "${VARELTO_BENCH_NO_BUILD:-}" ]; then
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
  cmake --build "$build" -j 2 --target vexa_mesh_bench
fi
mkdir -p "$out"
echo "load before: $(cat /proc/loadavg)"
taskset -c "$cores" "$build/libvexa/vexa_mesh_bench" \
  --benchmark_filter="${VARELTO_BENCH_FILTER:-LinearLsqTwoTiles|SimplicialLdltTwoTiles|ColourGauge|SkylinePacking|ShelfPacking}" \
  --benchmark_out="$out/lsq.json" --benchmark_out_format=json 2>"$out/lsq.log"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=4294967295:glibc.malloc.mmap_threshold=33554432 \
  taskset -c "$cores" "$build/libvexa/vexa_mesh_bench" --benchmark_filter='ColourGauge/(2|14)/1/' \
  --benchmark_repetitions=5 --benchmark_out="$out/lsq-kept.json" --benchmark_out_format=json 2>>"$out/lsq.log" >/dev/null
for round in 1 2 3 4 5; do
  for tiles in 2 14; do
    taskset -c "$cores" "$build/libvexa/vexa_mesh_bench" --benchmark_filter="ColourGauge/$tiles/1/" \
      --benchmark_out="$out/lsq-alone-$tiles-$round.json" --benchmark_out_format=json 2>>"$out/lsq.log" >/dev/null
  done
done
echo "load after: $(cat /proc/loadavg)"
python3 - "$out/lsq.json" "$out/lsq-kept.json" "$out"/lsq-alone-*.json <<'PY'
import json, statistics, sys
t = {b["name"].replace("/iterations:1", "").replace("/real_time", ""): b["real_time"]
     for b in json.load(open(sys.argv[1]))["benchmarks"]}
kept = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        kept.setdefault(b["run_name"].replace("/iterations:1", "").replace("/real_time", ""), []).append(b["real_time"])
kept = {name: statistics.median(times) for name, times in kept.items()}
alone = {}
for path in sys.argv[3:]:
    for b in json.load(open(path))["benchmarks"]:
        alone.setdefault(b["name"].replace("/iterations:1", "").replace("/real_time", ""), []).append(b["real_time"])
def ratio(a, b, what):
    if a in t and b in t:
        print(f"{what}: {t[a]:.1f} ms / {t[b]:.1f} ms = {t[a] / t[b]:.2f}")
ratio("BM_LinearLsqTwoTiles", "BM_SimplicialLdltTwoTiles", "linear_lsq / SimplicialLDLT, two tiles")
if "BM_ColourGauge/14/1" in alone and "BM_ColourGauge/2/1" in alone:
    a, b = (statistics.median(alone[f"BM_ColourGauge/{n}/1"]) for n in (14, 2))
    print(f"colour solve 14 tiles / 2 tiles, gauge as couplings, each in a process of its own "
          f"(median of {len(alone['BM_ColourGauge/2/1'])}): {a:.1f} ms / {b:.1f} ms = {a / b:.2f}")
ratio("BM_ColourGauge/14/1", "BM_ColourGauge/2/1",
      "colour solve 14 tiles / 2 tiles, gauge as couplings, after the benchmarks above in one process")
ratio("BM_ColourGauge/14/0", "BM_ColourGauge/2/0",
      "colour solve 14 tiles / 2 tiles, gauge folded into the factor")
if "BM_ColourGauge/14/1" in kept and "BM_ColourGauge/2/1" in kept:
    a, b = kept["BM_ColourGauge/14/1"], kept["BM_ColourGauge/2/1"]
    print(f"colour solve 14 tiles / 2 tiles, gauge as couplings, memory kept (median of 5): {a:.1f} ms / {b:.1f} ms = {a / b:.2f}")
for n in (5000, 20000):
    ratio(f"BM_SkylinePacking/{n}", f"BM_ShelfPacking/{n}", f"skyline / shelf packing, {n} rectangles")
PY
