#!/usr/bin/env bash
# The ground and point tools next to the Point Cloud Library and GDAL on
# block-small, run by hand (never in CI): the morphological point filter and
# the cloth filter beside PCL's progressive morphological filter (accuracy
# against the truth labels, wall time), the height-outlier removal beside
# PCL's statistical outlier removal (8 neighbours, 3 sigma: lifted points
# removed, good points lost, time), and the grid core beside GDAL's gridding
# in the same process and beside the gdal_grid program on the same points and
# node lattice (time). Every call runs on one thread; the run is pinned to two
# cores (VARELTO_BENCH_CORES, default 2,3) and prints the machine's load.
#
# PCL comes from the distribution's libpcl-dev, installed for this run only;
# it is no dependency of the project.
#   VARELTO_BENCH_REPETITIONS=3 scripts/bench_ground_peer.sh   (as root)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

if ! dpkg -s libpcl-dev >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    libpcl-dev >/dev/null
fi
command -v gdal_grid >/dev/null || {
  echo "gdal_grid not found (the distribution's gdal-bin)" >&2
  exit 1
}

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
out=${VARELTO_BENCH_OUT:-$repo/build/bench-ground}
cores=${VARELTO_BENCH_CORES:-2,3}
repetitions=${VARELTO_BENCH_REPETITIONS:-3}
export VARELTO_BENCH_REPETITIONS=$repetitions
export VARELTO_SHARED_DATA=${VARELTO_SHARED_DATA:-$repo/../shared/data}
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1

"$repo/scripts/install-deps.sh"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
taskset -c "$cores" cmake --build "$build" -j 2 --target dem_ground_peer_bench
[ -x "$build/dem/dem_ground_peer_bench" ] || {
  echo "the benchmark build did not find PCL" >&2
  exit 1
}

mkdir -p "$out"
echo "cores $cores; load before: $(cat /proc/loadavg)"
taskset -c "$cores" "$build/dem/dem_ground_peer_bench" "$out"

# The gdal_grid program on the points the benchmark wrote, with the node
# lattice of each of its grid cases: the median of the repetitions per
# algorithm (reading the points and writing the GeoTIFF included).
now() { date +%s.%N; }
echo
while read -r cell radius nx ny xmin xmax ymin ymax ours; do
  echo "[gdal_grid] cell $cell, radius $radius, $nx x $ny nodes; load $(cat /proc/loadavg)"
  total=0 total_nn=0
  circle="radius1=$radius:radius2=$radius:nodata=-99999"
  for alg in "minimum:$circle" "maximum:$circle" "average:$circle" "invdist:power=2:smoothing=0:$circle" \
    "invdistnn:power=2:smoothing=0:radius=$radius:max_points=1000000:nodata=-99999"; do
    times=()
    for ((r = 0; r < repetitions; ++r)); do
      rm -f "$out/grid.tif"
      t0=$(now)
      taskset -c "$cores" gdal_grid -q --config GDAL_NUM_THREADS 1 -l grid_points -ot Float64 -of GTiff \
        -a "$alg" \
        -txe "$xmin" "$xmax" -tye "$ymin" "$ymax" -outsize "$nx" "$ny" "$out/grid_points.vrt" "$out/grid.tif"
      t1=$(now)
      times+=("$(echo "$t1 - $t0" | bc -l)")
    done
    median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((repetitions + 1) / 2))p")
    case $alg in
      invdistnn:*) total_nn=$(echo "$total_nn + $median" | bc -l) ;;
      invdist:*) total=$(echo "$total + $median" | bc -l) ;;
      *) total=$(echo "$total + $median" | bc -l) total_nn=$(echo "$total_nn + $median" | bc -l) ;;
    esac
    printf '  gdal_grid %-40s %9.4f s  ours/peer %.3f\n' "${alg%%:radius*}" "$median" "$(echo "$ours / $median" | bc -l)"
  done
  printf '  gdal_grid, the four with invdist   %15s %9.4f s  ours/peer %.3f (ours %.4f s, one pass)\n' "" "$total" \
    "$(echo "$ours / $total" | bc -l)" "$ours"
  printf '  gdal_grid, the four with invdistnn %15s %9.4f s  ours/peer %.3f\n' "" "$total_nn" "$(echo "$ours / $total_nn" | bc -l)"
done <"$out/grid_cases.txt"
rm -f "$out/grid.tif"
echo "load after: $(cat /proc/loadavg)"
