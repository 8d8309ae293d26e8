#!/usr/bin/env bash
# The profile result window's CSV and DXF 3D exports of a 1,000,000-station
# profile (profile_export_bench.cpp, built here with -O2 from the texts'
# source alone) next to numpy's savetxt writing the same rows and ezdxf
# writing the same LINEs (python3-numpy is installed by this script only).
# Printed: median seconds of each side, the ratios and the load.
#
# Usage: scripts/bench_profile_export.sh [stations (1000000)] [repeats (3)]
# VARELTO_BENCH_OUT: the scratch folder (build/bench-profile-export).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
out=${VARELTO_BENCH_OUT:-$repo/build/bench-profile-export}
stations=${1:-1000000}
repeats=${2:-3}
mkdir -p "$out"
[ "${VARELTO_BENCH_NO_INSTALL:-0}" = 1 ] || install_missing_packages python3-numpy

bin=$out/profile_export_bench
${CXX:-g++} -O2 -DNDEBUG -std=c++17 -I"$repo/app" -I"$repo/libvexa" -I"$repo/libvexa/include" -I"$repo/common" \
  "$repo/app/measure/profiles/profile_export_bench.cpp" "$repo/app/measure/profiles/profile_texts.cpp" -o "$bin"

echo "load before: $(cat /proc/loadavg)"
ours=$("$bin" "$out" "$stations" "$repeats")
echo "$ours"
peers=$(/usr/bin/python3 - "$out" "$stations" "$repeats" <<'PY'
import math, sys, time
import numpy as np
import ezdxf

out, n, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
i = np.arange(n, dtype=np.float64)
station = i * 0.25
x = 319966.5857 + station * 0.6
y = 5163375.8903 + station * 0.8
z = 745.1034 + np.sin(i * 0.001) * 3.7
valid = (np.arange(n) % 97) != 96

def median(run):
    s = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        run()
        s.append(time.perf_counter() - t0)
    s.sort()
    return s[len(s) // 2]

def csv():
    rows = np.column_stack([station, x, y, z, np.zeros(n), np.full(n, 2.0), valid.astype(np.float64)])
    np.savetxt(out + "/numpy.csv", rows, fmt="%.15g", delimiter=",",
               header="# interval=0.25,width=0.75,offset=0,coordinates=project\nstation,x,y,z,lateral,source,valid",
               comments="")

def dxf():
    doc = ezdxf.new()
    msp = doc.modelspace()
    ok = valid[1:] & valid[:-1]
    for k in np.nonzero(ok)[0]:
        msp.add_line((x[k], y[k], z[k]), (x[k + 1], y[k + 1], z[k + 1]), dxfattribs={"layer": "DSM"})
    doc.saveas(out + "/ezdxf.dxf")

print("numpy csv %.3f s" % median(csv))
print("ezdxf dxf %.3f s" % median(dxf))
PY
)
echo "$peers"
echo "load after: $(cat /proc/loadavg)"
o_csv=$(awk '/ours csv/ {print $3}' <<<"$ours"); o_dxf=$(awk '/ours dxf/ {print $3}' <<<"$ours")
p_csv=$(awk '/numpy csv/ {print $3}' <<<"$peers"); p_dxf=$(awk '/ezdxf dxf/ {print $3}' <<<"$peers")
awk -v a="$o_csv" -v b="$p_csv" 'BEGIN {printf "csv: ours / numpy savetxt = %.3f\n", a / b}'
awk -v a="$o_dxf" -v b="$p_dxf" 'BEGIN {printf "dxf: ours / ezdxf = %.3f\n", a / b}'
# The same LINE count on both sides.
echo "LINEs: ours $(grep -c '^LINE$' "$out/ours.dxf"), ezdxf $(grep -c '^LINE$' "$out/ezdxf.dxf")"
