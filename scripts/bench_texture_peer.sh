#!/usr/bin/env bash
# Texturing next to peers, run by hand (never in CI), in the optimised build:
# - one view of block-medium's 250,000-face tile: our CPU z-buffer next to
#   Embree casting one ray per pixel of the same window (face-id agreement
#   per pixel, times, both on one thread), and the whole visibility stage's
#   seconds per view;
# - the labelling by belief propagation next to the greedy one on
#   block-small's test tile and that block-medium tile (energy, patches,
#   seconds).
# Embree comes from the distribution's package and is installed for this
# run only; it is no dependency of the project. The project's own
# dependencies must be installed (scripts/install-deps.sh). The machine's
# load is printed before and after, and beside each figure. Our time over
# the peer's is printed at the end.
# Usage (as root): scripts/bench_texture_peer.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

if ! dpkg -s libembree-dev >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    libembree-dev >/dev/null
fi

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-texture}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
cmake --build "$build" -j "$jobs" --target vexa_mesh_bench
mkdir -p "$out"
echo "before: $(cat /proc/loadavg)"
"$build/libvexa/vexa_mesh_bench" --benchmark_filter='BM_(ZBuffer|Embree)OneView|BM_VisibilityStage|BM_Labelling' \
  --benchmark_out="$out/texture.json" --benchmark_out_format=json 2>"$out/texture.log"
echo "after: $(cat /proc/loadavg)"
# The labelling once more on one thread (its parallel sums wait on each
# other when the machine is busy).
OMP_NUM_THREADS=1 "$build/libvexa/vexa_mesh_bench" --benchmark_filter='BM_Labelling' \
  --benchmark_out="$out/labels-1thread.json" --benchmark_out_format=json 2>"$out/labels-1thread.log"
echo "after: $(cat /proc/loadavg)"
python3 - "$out/texture.json" "$out/labels-1thread.json" <<'PY'
import json, sys
for path, threads in ((sys.argv[1], "default threads"), (sys.argv[2], "one thread")):
    runs = {b["name"]: b for b in json.load(open(path))["benchmarks"]}
    z, e = runs.get("BM_ZBufferOneView/min_time:3.000"), runs.get("BM_EmbreeOneView/min_time:3.000")
    if z and e:
        peer = e["build_ms"] + e["rays_ms"]
        print(f"one view (photo {z['photo']:.0f}, {z['window_px']:.0f} window px, {z['faces_hit']:.0f} faces hit), one thread:"
              f" z-buffer {z['real_time']:.1f} ms, Embree {peer:.1f} ms (build {e['build_ms']:.1f}, rays {e['rays_ms']:.1f});"
              f" ratio ours/Embree {z['real_time'] / peer:.3f} (against the rays alone {z['real_time'] / e['rays_ms']:.3f});"
              f" agreement {e['agreement_pct']:.3f} % of {e['hit_px']:.0f} px; load {e['load']:.2f}")
    s = runs.get("BM_VisibilityStage/iterations:1/manual_time")
    if s:
        print(f"visibility stage: {s['s_per_view']:.3f} s per view over {s['views']:.0f} views; load {s['load']:.2f}")
    for arg, name in ((0, "block-small tile"), (1, "block-medium tile")):
        bp = runs.get(f"BM_LabellingBeliefPropagation/{arg}/iterations:1/real_time")
        gr = runs.get(f"BM_LabellingGreedy/{arg}/iterations:1/real_time")
        if bp and gr:
            print(f"{name}, {bp['faces']:.0f} faces, {threads}: belief propagation energy {bp['energy']:.6g},"
                  f" {bp['patches']:.0f} patches, {bp['real_time'] / 1e3:.2f} s; greedy energy {gr['energy']:.6g},"
                  f" {gr['patches']:.0f} patches, {gr['real_time'] / 1e3:.2f} s; energy ratio"
                  f" {bp['energy'] / gr['energy']:.3f}, patch ratio {bp['patches'] / gr['patches']:.3f}, time ratio"
                  f" {bp['real_time'] / gr['real_time']:.1f}; load {bp['load']:.2f}")
PY
