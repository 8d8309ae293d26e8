#!/usr/bin/env bash
# Peak memory of feature extraction, run by hand (never in CI). The stage runs
# alone (vexa_features_bench's BM_ExtractFolder, the engine's default
# settings) and /usr/bin/time reports each run's peak resident size:
#   - the idle footprint (the project built, nothing extracted),
#   - one photo (its working set: that peak minus the idle one),
#   - the photos at 1 and at N threads, whose features must be equal;
# first on block-medium's photos, then on the first few of them upscaled to
# about 20 Mpx by ImageMagick (installed for the run only, no dependency of
# the project). Each N-thread peak is checked against the one-thread peak
# plus one photo's working set per extra worker.
#
# Usage (as root):
#   VARELTO_BENCH_THREADS=4 VARELTO_BENCH_PHOTOS=40 VARELTO_BENCH_LARGE_PHOTOS=8 \
#     scripts/bench_features_memory.sh
# VARELTO_BENCH_LARGE_PHOTOS=0 skips the 20 Mpx part.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-4}
photos=${VARELTO_BENCH_PHOTOS:-40}
large=${VARELTO_BENCH_LARGE_PHOTOS:-8}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
medium=$data/block-medium/images
[ -d "$medium" ] || { echo "missing $medium" >&2; exit 1; }

bench_build vexa_features_bench
bin=$(find "$build" -name vexa_features_bench -type f -executable | head -n1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VARELTO_SHARED_DATA=$data

# peak_kib <images> <photos> <threads> [digest]: the run's peak in KiB.
peak_kib() {
  VARELTO_BENCH_IMAGES=$1 VARELTO_BENCH_PHOTOS=$2 OMP_NUM_THREADS=$3 VARELTO_BENCH_DIGEST=${4:-} \
    /usr/bin/time -f %M -o "$work/peak" "$bin" --benchmark_filter='^BM_ExtractFolder' >"$work/run.log" 2>&1 ||
    { tail -n 20 "$work/run.log" >&2; exit 1; }
  cat "$work/peak"
}

# measure <label> <images> <photos>
measure() {
  local label=$1 images=$2 n=$3 idle one single many set limit
  idle=$(peak_kib "$images" 0 1)
  one=$(peak_kib "$images" 1 1)
  single=$(peak_kib "$images" "$n" 1 "$work/digest1")
  echo "== $label, $n photos (load $(cut -d' ' -f1-3 /proc/loadavg))"
  many=$(peak_kib "$images" "$n" "$threads" "$work/digestN")
  set=$((one - idle))
  limit=$((single + (threads - 1) * set))
  printf "  idle %d MiB, one photo %d MiB: working set %d MiB\n" $((idle / 1024)) $((one / 1024)) $((set / 1024))
  printf "  peak at 1 thread %d MiB, at %d threads %d MiB; goal at most %d MiB: %s (load %s)\n" \
    $((single / 1024)) "$threads" $((many / 1024)) $((limit / 1024)) \
    "$([ "$many" -le "$limit" ] && echo met || echo missed)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  if cmp -s "$work/digest1" "$work/digestN"; then
    echo "  features equal at 1 and $threads threads"
  else
    echo "  features differ between 1 and $threads threads" >&2
    exit 1
  fi
}

measure "block-medium" "$medium" "$photos"

[ "$large" -gt 0 ] || exit 0
install_missing_packages imagemagick
mkdir -p "$work/large"
# 2000 x 1500 scaled by 2.582: 5164 x 3873, 20.0 Mpx.
for f in $(find "$medium" -maxdepth 1 -iname '*.jpg' | sort | head -n "$large"); do
  convert "$f" -resize 258.2% -quality 92 "$work/large/$(basename "$f")"
done
echo "== upscaled: $(identify -format '%w x %h' "$(find "$work/large" -type f | sort | head -n1)")," \
  "$(free -g | awk '/^Mem:/ {print $2}') GiB of memory, $(free -g | awk '/^Mem:/ {print $7}') GiB available"
measure "block-medium at 20 Mpx" "$work/large" "$large"
