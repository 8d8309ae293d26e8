#!/usr/bin/env bash
# Block-medium's whole chain by hand (never in CI): oriented, dense (level 2),
# TIN, texture, DSM and orthophoto, each stage in a process of its own with
# the program's own jobs and their default settings, for one or more
# optimised builds side by side (an older commit's and this one's), stage by
# stage alternately, pinned to the same processors with the same threads.
#
# Stages and what runs them:
# - oriented: vexa_dense_bench BM_DenseProjects/1, block-medium oriented from
#   its photos as the block-small chain's first step orients block-small
#   (features, matching, orientation, control points, adjustment); its
#   seconds are those the benchmark prints for the orientation alone (the
#   process also writes the truth project the dense benchmark compares with).
# - dense: vexa_dense_bench BM_DenseJob/1/2/0, the engine's dense job at
#   level 2 on a copy of that project with the context's defaults otherwise
#   (at least 3 photos), as the dense benchmark runs it; its seconds are the
#   job's own (the process then writes its points out as text).
# - tin, tex: varelto_road_bench library <stage> (the engine's job as the
#   window starts it).
# - dsm, dom: varelto_road_bench library <stage> with the request the ribbon's
#   dialogs make untouched: DSM from the dense points, inverse distance,
#   plane normal (0, 0, 1), up (0, 1, 0), centre 0, cell, search and hole
#   radius left to the job (2^level x g, 256 x the cell, 16 x the cell: the
#   dialog's pre-filled 2^level x g, 1024 x g and 16 x 2^level x g at level 2,
#   without the rounding of its texts); orthophoto on the DSM at 1.5 x g, no
#   exposure compensation.
# Every stage continues in the same project folder of its side.
#
# Printed: the load before and after every stage; then a table of seconds,
# processor seconds and peak resident memory (both from /usr/bin/time, of the
# whole process) per stage and side, the ratio of
# each side to the first, the totals, each side's overall peak and the stage
# that dominates it; then each stage's result of the last side against the
# first (varelto_road_bench compare: dense points, TIN triangles, textured
# triangles and pages, DSM heights, orthophoto pixels) with the judges'
# figures against block-medium's truth (the judges read the data set under
# the name block-small, so the folder given to them links that name to
# block-medium; the judges' bounds are block-small's).
#
# Usage: sides as name=build (optimised builds, Release with
# -DVARELTO_BENCHMARKS=ON; each is brought up to date unless
# VARELTO_BENCH_NO_BUILD=1). An older commit's build comes from a worktree of
# its own, for example:
#   git worktree add --detach ../before <commit> && ln -s "$PWD/.deps" ../before/.deps
#   (cd ../before && source scripts/env.sh &&
#    configure build/bench -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON)
#   VARELTO_BENCH_THREADS=4 VARELTO_BENCH_CPUS=4-7 \
#     scripts/bench_chain_medium.sh before=../before/build/bench after=build/bench
# With no side given: after=build/bench alone. VARELTO_BENCH_OUT
# (build/bench-chain-medium) holds each side's project, logs and the table;
# VARELTO_BENCH_STAGES picks stages ("oriented dense tin tex dsm dom"; a
# later stage alone continues from the project the earlier ones left);
# VARELTO_BENCH_COMPARE=0 skips the comparison. VARELTO_BENCH_ONCE names
# stages run by the last side alone, whose project the other sides then
# continue from (a stage whose code is the same in every build, when its run
# is too long to repeat: the table shows its seconds under the last side only).
# VARELTO_BENCH_TOGETHER=1 runs the sides of a stage at the same time on the
# same processors (each its threads; on a busy shared machine both then see
# the same load, and their processor seconds compare better than their
# seconds). VARELTO_BENCH_PERF names stages sampled by `perf record -F 99 -g` (low
# rate, little overhead) into <side>/<stage>.perf.data, with the top lines of
# `perf report --no-children` printed after the stage.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
threads=${VARELTO_BENCH_THREADS:-4}
cpus=${VARELTO_BENCH_CPUS:-4-7}
data=${VARELTO_SHARED_DATA:-$repo/../shared/data}
out=$(realpath -m "${VARELTO_BENCH_OUT:-$repo/build/bench-chain-medium}")
read -r -a stages <<<"${VARELTO_BENCH_STAGES:-oriented dense tin tex dsm dom}"
all_stages=(oriented dense tin tex dsm dom)
[ -d "$data/block-medium/images" ] || { echo "no block-medium in $data" >&2; exit 1; }
[ -x /usr/bin/time ] || install_missing_packages time

names=() builds=()
specs=("$@")
[ ${#specs[@]} -gt 0 ] || specs=("after=$repo/build/bench")
for spec in "${specs[@]}"; do
  case $spec in *=*) ;; *) echo "a side is name=build, not $spec" >&2; exit 2 ;; esac
  names+=("${spec%%=*}")
  builds+=("$(realpath "${spec#*=}")")
done
if [ -z "${VARELTO_BENCH_NO_BUILD:-}" ]; then
  for b in "${builds[@]}"; do
    cmake --build "$b" -j "$jobs" --target vexa_dense_bench varelto_road_bench
  done
fi

export OMP_NUM_THREADS=$threads VARELTO_BENCH_THREADS=$threads VARELTO_SHARED_DATA=$data LP_NUM_THREADS=1
mkdir -p "$out"

# The request files of the product stages, as prd_job_t lays them out
# (dem/dem.h; 248 bytes on x86-64), read back by varelto_road_bench.
write_requests() {
  /usr/bin/python3 - "$1" <<'EOF'
import ctypes as C, sys
D, I, P = C.c_double, C.c_int, C.c_void_p
class Request(C.Structure):
    _fields_ = ([("kind", I), ("ctx", P), ("dsm_cell", D), ("dsm_source", I), ("grid_method", I),
                 ("search_radius", D), ("fill_radius", D)] + [("proj%d" % i, D) for i in range(1, 10)] +
                [("filter_cell", D), ("filter_slope", D), ("filter_max_distance", D), ("filter_max_window", I),
                 ("dom_cell", D), ("dom_source", I), ("dom_gain", I), ("contour_source", I), ("interval", D),
                 ("merge_threshold", D), ("simp_threshold", D), ("dsm", P), ("dom", P), ("dem", P),
                 ("contour", P), ("do_dsm", I), ("do_dem", I), ("do_dom", I), ("do_contour", I)])
assert C.sizeof(Request) == 248
dsm = Request(kind=0, dsm_source=1, grid_method=1, proj3=1.0, proj5=1.0)
dom = Request(kind=2, dom_source=0, dom_gain=0)
for name, r in (("dsm", dsm), ("dom", dom)):
    open("%s/%s.request" % (sys.argv[1], name), "wb").write(bytes(r))
EOF
}

# run_stage <side index> <stage>: one stage of a side, timed; appends
# "<stage> <seconds> <peak KiB> <ok>" to the side's figures.
run_stage() {
  local i=$1 s=$2 name=${names[$1]} b=${builds[$1]}
  local dir=$out/$name log=$out/$name/$2.log timing=$out/$name/$2.time ok=1 seconds
  mkdir -p "$dir"
  touch "$timing.start"
  echo "$name $s: load before $(cat /proc/loadavg)"
  case $s in
    oriented)
      rm -rf "$dir/orient"
      VARELTO_BENCH_OUT=$dir/orient taskset -c "$cpus" /usr/bin/time -v -o "$timing" \
        "$b/libvexa/vexa_dense_bench" --benchmark_filter='^BM_DenseProjects/1/' --benchmark_format=console \
        >"$log" 2>&1 || ok=0
      grep -q "oriented by our aerial triangulation" "$log" || ok=0
      rm -rf "$dir/project"
      [ $ok = 0 ] || cp -a "$dir/orient/block-medium/at" "$dir/project"
      seconds=$(sed -n 's/.*oriented by our aerial triangulation in \([0-9.]*\) s.*/\1/p' "$log" | head -n1)
      grep "block-medium, at project" "$log" || true
      ;;
    dense)
      if [ -f "$dir/orient/block-medium/at/project.done" ]; then
        VARELTO_BENCH_OUT=$dir/orient taskset -c "$cpus" /usr/bin/time -v -o "$timing" \
          "$b/libvexa/vexa_dense_bench" --benchmark_filter='^BM_DenseJob/1/2/0/' --benchmark_format=console \
          >"$log" 2>&1 || ok=0
      else
        echo "no oriented project" >"$log"
      fi
      grep -q "^ours (at project), block-medium level 2" "$log" || ok=0
      seconds=$(sed -n 's/^ours (at project), block-medium level 2.*, total \([0-9.]*\) s.*/\1/p' "$log" | head -n1)
      grep "^ours (at project)" "$log" || true
      rm -rf "$dir/project"
      [ $ok = 0 ] || cp -a "$dir/orient/block-medium/level-2/at" "$dir/project"
      ;;
    *)
      local request=""
      case $s in dsm | dom) write_requests "$dir" && request=$dir/$s.request ;; esac
      local perf=()
      case " ${VARELTO_BENCH_PERF:-} " in *" $s "*) perf=(perf record -F 99 -g -q -o "$dir/$s.perf.data" --) ;; esac
      if [ -f "$dir/project/local.qva" ]; then
        taskset -c "$cpus" /usr/bin/time -v -o "$timing" "${perf[@]}" \
          "$b/app/varelto_road_bench" library "$s" "$dir/project/local.qva" $request >"$log" 2>&1 || ok=0
      else
        echo "no project (the oriented stage did not complete)" >"$log"
        ok=0
      fi
      seconds=$(sed -n "s/^library $s: \([0-9.]*\) s.*/\1/p" "$log")
      ;;
  esac
  if [ -f "$dir/$s.perf.data" ] && [ "$dir/$s.perf.data" -nt "$timing.start" ]; then
    perf report -i "$dir/$s.perf.data" --no-children -g none --percent-limit 1.5 --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -n 15 | sed "s/^/    $name $s perf: /"
  fi
  local peak
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$timing" 2>/dev/null || true)
  if [ $ok = 0 ]; then
    echo "$name $s: FAILED (log $log):"
    grep -v "^\s*$" "$log" | tail -n 8 | sed 's/^/    /'
  fi
  echo "$name $s: ${seconds:-?} s, peak ${peak:-?} KiB; load after $(cat /proc/loadavg)"
  local cpu
  cpu=$(awk -F': ' '/User time|System time/ { t += $2 } END { if (NR) printf "%.1f", t }' "$timing" 2>/dev/null || true)
  echo "$s ${seconds:--} ${peak:--} $ok ${cpu:--}" >>"$dir/figures.txt"
}

echo "block-medium chain, $threads threads on processors $cpus; sides: ${specs[*]}; load $(cat /proc/loadavg)"
for i in "${!names[@]}"; do
  d=$out/${names[$i]}
  mkdir -p "$d"
  for s in "${stages[@]}"; do sed -i "/^$s /d" "$d/figures.txt" 2>/dev/null || true; done
done
# Stage by stage, the sides alternately (the first side first on even
# stages), or together.
k=0
for s in "${stages[@]}"; do
  order=("${!names[@]}")
  if [ $((k % 2)) = 1 ]; then
    order=()
    for ((j = ${#names[@]} - 1; j >= 0; --j)); do order+=("$j"); done
  fi
  case " ${VARELTO_BENCH_ONCE:-} " in
    *" $s "*)
      last=$((${#names[@]} - 1))
      run_stage "$last" "$s"
      for ((j = 0; j < last; ++j)); do
        rm -rf "$out/${names[$j]}/project"
        cp -a "$out/${names[$last]}/project" "$out/${names[$j]}/project"
        echo "${names[$j]} $s: continues from ${names[$last]}'s project (the stage run once)"
        echo "$s once - 2" >>"$out/${names[$j]}/figures.txt"
      done
      ;;
    *)
      if [ "${VARELTO_BENCH_TOGETHER:-0}" = 1 ]; then
        for i in "${order[@]}"; do run_stage "$i" "$s" & done
        wait
      else
        for i in "${order[@]}"; do run_stage "$i" "$s"; done
      fi
      ;;
  esac
  k=$((k + 1))
done

# figure <side> <stage> <column 2|3|4>
figure() { awk -v s="$2" -v c="$3" '$1 == s { v = $c } END { print (v == "" ? "-" : v) }' "$out/$1/figures.txt"; }

{
  echo
  echo "block-medium chain, $threads threads on processors $cpus; load at the end $(cat /proc/loadavg)"
  header="  stage    "
  for n in "${names[@]}"; do header+=$(printf "| %10s s | %8s cpu s | %9s MiB " "$n" "$n" "$n"); done
  [ ${#names[@]} -lt 2 ] || header+="| ratio s (last/first) "
  echo "$header"
  declare -A total peak top topsec
  common_first=0 common_last=0
  for n in "${names[@]}"; do total[$n]=0 peak[$n]=0 top[$n]=- topsec[$n]=0; done
  for s in "${all_stages[@]}"; do
    line=$(printf "  %-8s " "$s")
    for n in "${names[@]}"; do
      sec=$(figure "$n" "$s" 2) kib=$(figure "$n" "$s" 3) ok=$(figure "$n" "$s" 4)
      mib=-
      [ "$kib" = - ] || mib=$((kib / 1024))
      [ "$ok" != 0 ] || sec="FAILED"
      [ "$ok" != 2 ] || sec="(${names[-1]}'s)"
      line+=$(printf "| %12s | %14s | %13s " "$sec" "$(figure "$n" "$s" 5)" "$mib")
      if [ "$ok" = 1 ] && [[ $sec =~ ^[0-9.]+$ ]]; then
        total[$n]=$(echo "${total[$n]} + $sec" | bc)
        if [ "$(echo "$sec > ${topsec[$n]}" | bc)" = 1 ]; then topsec[$n]=$sec top[$n]=$s; fi
      fi
      [ "$mib" = - ] || [ "$mib" -le "${peak[$n]}" ] || peak[$n]=$mib
    done
    if [ ${#names[@]} -ge 2 ]; then
      a=$(figure "${names[0]}" "$s" 2) z=$(figure "${names[-1]}" "$s" 2) r=-
      if [ "$(figure "${names[0]}" "$s" 4)$(figure "${names[-1]}" "$s" 4)" = 11 ] && [[ $a =~ ^[0-9.]+$ ]] &&
        [[ $z =~ ^[0-9.]+$ ]] && [ "$(echo "$a > 0" | bc)" = 1 ]; then
        r=$(echo "scale=3; $z / $a" | bc)
        common_first=$(echo "$common_first + $a" | bc) common_last=$(echo "$common_last + $z" | bc)
      fi
      line+=$(printf "| %8s" "$r")
    fi
    echo "$line"
  done
  line=$(printf "  %-8s " total)
  for n in "${names[@]}"; do line+=$(printf "| %12s | %14s | %13s " "${total[$n]}" "" "${peak[$n]}"); done
  echo "$line (seconds summed over the stages each side completed; MiB: the largest stage peak)"
  if [ ${#names[@]} -ge 2 ] && [ "$(echo "$common_first > 0" | bc)" = 1 ]; then
    echo "  stages both ${names[0]} and ${names[-1]} completed: $common_first s and $common_last s, ratio" \
      "$(echo "scale=3; $common_last / $common_first" | bc)"
  fi
  for n in "${names[@]}"; do
    share=0
    [ "$(echo "${total[$n]} > 0" | bc)" != 1 ] || share=$(echo "scale=1; 100 * ${topsec[$n]} / ${total[$n]}" | bc)
    echo "  $n: dominated by ${top[$n]} (${topsec[$n]} s, $share % of the total)"
  done
} | tee "$out/table.txt"

# Each stage's result of the last side against the first's, with the judges'
# figures against block-medium's truth.
if [ "${VARELTO_BENCH_COMPARE:-1}" = 1 ] && [ ${#names[@]} -ge 2 ]; then
  judge_data=$out/judge-data
  mkdir -p "$judge_data"
  ln -sfn "$(realpath "$data/block-medium")" "$judge_data/block-small"
  first=$out/${names[0]}/project/local.qva last=$out/${names[-1]}/project/local.qva
  bench=${builds[-1]}/app/varelto_road_bench
  : >"$out/compare.txt"
  for s in dense tin tex dsm dom; do
    echo "compare $s (${names[0]} against ${names[-1]}); load $(cat /proc/loadavg)" | tee -a "$out/compare.txt"
    VARELTO_SHARED_DATA=$judge_data taskset -c "$cpus" "$bench" compare "$s" "$first" "$last" "$out/pages" \
      2>"$out/compare-$s.log" | tee -a "$out/compare.txt" || true
  done
fi
echo "load at the end: $(cat /proc/loadavg)"
