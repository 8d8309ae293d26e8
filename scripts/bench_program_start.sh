#!/usr/bin/env bash
# Processor time of starting a test program (loading and relocating its
# shared libraries, the sanitizer's set-up, the leak check at exit): every
# test of a sanitizer run pays it once. Two builds of the same tree, e.g.
# before and after a link change, are compared program by program, their
# runs alternated in one call to cancel load drift.
#   scripts/bench_program_start.sh <old build> <new build> [program...]
# Programs are paths inside the builds (default: a console, an engine and a
# GUI test program). Each start lists the program's tests and exits. Prints
# per program the libraries loaded, the median user + sys seconds of
# VARELTO_START_RUNS starts (default 7) and new / old, with the load.
# Pinned to VARELTO_BENCH_CPUS (default 6,7).
set -euo pipefail
old=${1:?old build}
new=${2:?new build}
shift 2
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(libvexa/vexa_core_test app/varelto_commands_test app/varelto_app_test)
runs=${VARELTO_START_RUNS:-7}
cpus=${VARELTO_BENCH_CPUS:-6,7}
t=$(mktemp)
trap 'rm -f "$t"' EXIT

# start_seconds <program>: user + sys seconds of one start.
start_seconds() {
  /usr/bin/time -f '%U %S' -o "$t" taskset -c "$cpus" "$1" --gtest_list_tests >/dev/null 2>&1
  awk '{printf "%.3f\n", $1 + $2}' "$t"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %9s %9s %9s %7s\n' program "old libs" "new libs" "old s" "new s" ratio
for p in "${programs[@]}"; do
  a=() b=()
  for ((i = 0; i < runs; ++i)); do
    a+=("$(start_seconds "$old/$p")")
    b+=("$(start_seconds "$new/$p")")
  done
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  printf '%-34s %9d %9d %9.3f %9.3f %7.2f\n' "$(basename "$p")" "$(ldd "$old/$p" | wc -l)" "$(ldd "$new/$p" | wc -l)" \
    "$ma" "$mb" "$(awk -v a="$ma" -v b="$mb" 'BEGIN {print b / a}')"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
