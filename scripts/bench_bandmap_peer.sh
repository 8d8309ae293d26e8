#!/usr/bin/env bash
# Band maps and graph-cut seams of block-small's orthophoto next to GDAL and
# Boost, run by hand (never in CI), in the optimised build (dem_bench:
# dem/ortho/band_maps/band_maps_peer_bench.cpp and
# dem/ortho/graph_cut/seam_max_flow_peer_bench.cpp):
# - the layer "(nir-red)/(nir+red)" at 0.1 m next to gdal_calc.py on the
#   same bands of dom.tif, the cells compared;
# - the outlines of the layer's 5-class map next to gdal_polygonize.py (and
#   GDALPolygonize in process), the regions per class compared;
# - GraphMaxFlow next to Boost's Boykov-Kolmogorov on the seam graphs that
#   the graph-cut label maps build on the single orthos, the flows compared.
# The orthophoto is made from exact input (true poses and camera over the
# true DSM dsm.tif, at 0.1 m with exposure gains) once, and kept in
# VARELTO_BENCH_OUT (build/bench-bandmap)/dom for later runs with dom.tif;
# remove that folder to make it again. Both sides of each figure run in one
# process pinned to the same processors with the same threads; the
# machine's load is printed beside each figure. gdal-bin, python3-gdal and
# python3-numpy (which gdal_calc.py needs) come from the distribution's
# packages and are installed for this run only when missing; they are no
# dependency of the project. Usage (as root):
#   VARELTO_BENCH_THREADS=2 VARELTO_BENCH_CPUS=2,3 scripts/bench_bandmap_peer.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages gdal-bin python3-gdal python3-numpy

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
export VARELTO_BENCH_OUT=${VARELTO_BENCH_OUT:-$repo/build/bench-bandmap}
export VARELTO_BENCH_THREADS=${VARELTO_BENCH_THREADS:-2}
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export OMP_NUM_THREADS=$VARELTO_BENCH_THREADS
export GDAL_NUM_THREADS=$VARELTO_BENCH_THREADS
cpus=${VARELTO_BENCH_CPUS:-2,3}

bench_build dem_bench
mkdir -p "$VARELTO_BENCH_OUT"
echo "$VARELTO_BENCH_THREADS threads on processors $cpus; load before: $(cat /proc/loadavg)"
taskset -c "$cpus" "$build/dem/dem_bench" --benchmark_format=console \
  --benchmark_filter='BM_BandLayerPeer|BM_ClassPolygonsPeer|BM_SeamMaxFlowPeer' 2>"$VARELTO_BENCH_OUT/bench.log"
echo "load after: $(cat /proc/loadavg)"
