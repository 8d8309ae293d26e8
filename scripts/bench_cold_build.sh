#!/usr/bin/env bash
# Times a cold build of the test configurations as CI's two processors see
# it: the sanitizer build that scripts/test.sh makes, then the data-race
# build of the programs it runs there; no compiler cache, pinned to
# VARELTO_BUILD_CPUS (default 6,7) with two jobs. Each tree is built in turn
# in one call, so that two trees compare under the same load.
#   scripts/bench_cold_build.sh [rev...]    (default: the working tree)
# Prints per tree and build the processor-seconds (user + sys of the whole
# build), the wall time and the machine's load before and after, then the 20
# slowest units and the link steps from ninja's log. The trees and builds go
# to VARELTO_COLD_DIR (default: a temporary folder, left for inspection).
# VARELTO_COLD_TSAN=0 leaves the data-race build out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cpus=${VARELTO_BUILD_CPUS:-6,7}
out=${VARELTO_COLD_DIR:-$(mktemp -d /tmp/varelto-cold.XXXXXX)}
revs=("$@")
[ ${#revs[@]} -gt 0 ] || revs=(worktree)

# slowest <build dir>: the 20 slowest units and the link steps (ninja's log,
# its last entry per output).
slowest() {
  python3 - "$1/.ninja_log" <<'PY'
import sys
steps = {}
for line in open(sys.argv[1]):
    if line.startswith('#'):
        continue
    start, end, _, output, _ = line.rstrip('\n').split('\t')
    steps[output] = (int(end) - int(start)) / 1000
units = sorted(((s, o) for o, s in steps.items() if o.endswith('.o')), reverse=True)
links = sorted(((s, o) for o, s in steps.items() if not o.endswith('.o') and not o.endswith('.gch')
                and ('/' in o and not o.startswith('/'))), reverse=True)
print(f'  {len(steps)} steps, {sum(steps.values()):.0f} s of steps ({sum(s for s, _ in units):.0f} s units)')
print('  slowest units (s):')
for s, o in units[:20]:
    print(f'    {s:7.1f}  {o}')
print(f'  link and archive steps: {sum(s for s, _ in links):.0f} s, slowest:')
for s, o in links[:10]:
    print(f'    {s:7.1f}  {o}')
PY
}

# timed <label> <command...>: runs the command pinned, prints its figures.
timed() {
  local label=$1; shift
  local load0 load1 t log=$out/${label// /-}.log
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  t=$(mktemp)
  /usr/bin/time -f '%e %U %S' -o "$t" taskset -c "$cpus" "$@" >"$log" 2>&1 ||
    { echo "$label: build failed, see $log" >&2; rm -f "$t"; return 1; }
  load1=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r wall user sys <"$t"; rm -f "$t"
  printf '%s: %.0f processor-s (user %.0f + sys %.0f), wall %.0f s on processors %s; load %s -> %s\n' \
    "$label" "$(echo "$user + $sys" | bc)" "$user" "$sys" "$wall" "$cpus" "$load0" "$load1"
}

for rev in "${revs[@]}"; do
  tree=$out/$rev/src
  rm -rf "$out/$rev"; mkdir -p "$tree"
  if [ "$rev" = worktree ]; then
    (cd "$repo" && git ls-files -z | xargs -0 tar -c) | tar -x -C "$tree"
  else
    git -C "$repo" archive "$rev" | tar -x -C "$tree"
  fi
  ln -s "$repo/.deps" "$tree/.deps"
  # The tree's own test script gives the configurations and the data-race programs.
  tsan_tests=$(sed -n "s/^tsan_tests='\(.*\)'$/\1/p" "$tree/scripts/test.sh")
  tsan_programs=$(sed -n 's/^tsan_programs=(\(.*\))$/\1/p' "$tree/scripts/test.sh")
  (
    export CCACHE_DISABLE=1
    repo=$tree
    configure "$out/$rev/test" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVARELTO_SANITIZE=ON -DVARELTO_TESTS=ON -DVARELTO_BENCHMARKS=OFF
    timed "$rev sanitizer build" cmake --build "$out/$rev/test" -j 2
    slowest "$out/$rev/test"
    [ "${VARELTO_COLD_TSAN:-1}" = 1 ] || exit 0
    configure "$out/$rev/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVARELTO_SANITIZE=ON -DVARELTO_SANITIZERS=thread -DVARELTO_TESTS=ON \
      -DVARELTO_BENCHMARKS=OFF -DVARELTO_THREAD_TESTS="$tsan_tests" -DVARELTO_CUDA=OFF
    # shellcheck disable=SC2086
    timed "$rev data-race build" cmake --build "$out/$rev/tsan" -j 2 --target $tsan_programs
    slowest "$out/$rev/tsan"
  )
done
echo "trees and builds: $out"
