#!/usr/bin/env bash
# The 3D Tiles converter next to peers, run by hand (never in CI), on the
# chain's texture step (block-small-tex, VARELTO_BENCH_TEX):
# - every level file of the model tiles converted to a GLB by our tile model
#   builder (dem_tiles3d_convert_tool) next to gltfpack -noq on the same
#   level as OBJ with its PNG pages (osgconv);
# - our Draco option next to draco_encoder -qp 11 -qn 10 -qt 12 -cl 5 on the
#   same OBJ;
# - our simplification next to gltfpack -si 0.5 -noq: index ratio and CGAL's
#   approximate Hausdorff distance (scripts/mesh_hausdorff.cpp) of each
#   simplified mesh to its plain mesh;
# - the whole export (dem_tiles3d_export_tool), seconds and bytes, next to
#   the sum of gltfpack's conversions;
# - 3d-tiles-tools' b3dmToGlb on every b3dm file of the export as a
#   cross-check of the block layout (its GLB = the bytes after our header).
# Every program runs on the same processor (VARELTO_BENCH_CPU, default 7),
# one thread, each timing the median wall time of VARELTO_BENCH_RUNS runs
# (default 3), start-up and file reading included on both sides. The
# machine's load is printed beside the figures.
#
# The peers (Debian's gltfpack, draco and openscenegraph; the npm package
# 3d-tiles-tools, pinned, into VARELTO_BENCH_OUT/npm) are installed by this
# script only; VARELTO_BENCH_NO_INSTALL=1 skips that. VARELTO_BENCH_NO_BUILD=1
# uses the build in VARELTO_BENCH_BUILD as it stands. Usage:
#   VARELTO_BENCH_CPU=7 scripts/bench_3dtiles_peer.sh
set -euo pipefail
export VARELTO_JOBS=${VARELTO_JOBS:-2}
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

out=${VARELTO_BENCH_OUT:-$repo/build/bench-3dtiles}
tex=${VARELTO_BENCH_TEX:-$repo/build/test/chain/block-small-tex}
[ -f "$tex/local.qva" ] || { echo "no project in $tex (run the chain's texture step)" >&2; exit 2; }
cpu=${VARELTO_BENCH_CPU:-7}
runs=${VARELTO_BENCH_RUNS:-3}
export OMP_NUM_THREADS=1 GDAL_NUM_THREADS=1 OSG_NOTIFY_LEVEL=WARN
tiles_tools=3d-tiles-tools@0.5.4

mkdir -p "$out"
if [ "${VARELTO_BENCH_NO_INSTALL:-0}" != 1 ]; then
  install_missing_packages gltfpack draco openscenegraph
  if [ ! -x "$out/npm/node_modules/.bin/3d-tiles-tools" ]; then
    npm install --silent --no-audit --no-fund --prefix "$out/npm" "$tiles_tools" >/dev/null
  fi
fi
bench_build dem_tiles3d_convert_tool
[ -n "${VARELTO_BENCH_NO_BUILD:-}" ] || cmake --build "$build" -j "$jobs" --target dem_tiles3d_export_tool
convert=$build/dem/dem_tiles3d_convert_tool
exporter=$build/dem/dem_tiles3d_export_tool
source "$repo/.deps/deps.env"
export BASISU_EXECUTABLE

hausdorff=$out/mesh_hausdorff
if [ ! -x "$hausdorff" ] || [ "$repo/scripts/mesh_hausdorff.cpp" -nt "$hausdorff" ]; then
  g++ -O2 -std=c++17 -DNDEBUG -o "$hausdorff" "$repo/scripts/mesh_hausdorff.cpp" -lgmp -lmpfr
fi

# GLB figures and conversions (python3 with numpy).
glb=$out/glb_tool.py
cat > "$glb" <<'EOF'
import json, struct, sys
import numpy as np
def read(path, at=0):
    b = open(path, 'rb').read()
    if b[:4] == b'b3dm':
        at = 28 + sum(struct.unpack_from('<4I', b, 12))
    length = struct.unpack_from('<I', b, at + 8)[0]
    b = b[at:at + length]
    n = struct.unpack_from('<I', b, 12)[0]
    doc = json.loads(b[20:20 + n])
    binary = b[20 + n + 8:] if len(b) > 20 + n + 8 else b''
    return doc, binary
SIZES = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
TYPES = {5121: np.uint8, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}
COMPONENTS = {'SCALAR': 1, 'VEC2': 2, 'VEC3': 3, 'VEC4': 4}
def accessor(doc, binary, i):
    a = doc['accessors'][i]
    v = doc['bufferViews'][a['bufferView']]
    n = COMPONENTS[a['type']]
    size = SIZES[a['componentType']] * n
    stride = v.get('byteStride', size)
    start = v.get('byteOffset', 0) + a.get('byteOffset', 0)
    rows = [np.frombuffer(binary, TYPES[a['componentType']], n, start + k * stride) for k in range(a['count'])] \
        if stride != size else [np.frombuffer(binary, TYPES[a['componentType']], a['count'] * n, start)]
    return np.concatenate(rows).reshape(-1, n) if a['count'] else np.zeros((0, n))
def mesh(path):
    doc, binary = read(path)
    points, faces, base = [], [], 0
    for m in doc['meshes']:
        for p in m['primitives']:
            pos = accessor(doc, binary, p['attributes']['POSITION']).astype(np.float64)
            idx = accessor(doc, binary, p['indices']).reshape(-1) if 'indices' in p else np.arange(len(pos))
            points.append(pos)
            faces.append(idx.reshape(-1, 3).astype(np.int64) + base)
            base += len(pos)
    return np.concatenate(points), np.concatenate(faces)
cmd = sys.argv[1]
if cmd == 'indices':  # index count and vertex count of a GLB
    p, f = mesh(sys.argv[2])
    print(f.size, len(p))
elif cmd == 'off':  # the GLB's triangles as OFF
    p, f = mesh(sys.argv[2])
    with open(sys.argv[3], 'w') as o:
        o.write('OFF\n%d %d 0\n' % (len(p), len(f)))
        np.savetxt(o, p, fmt='%.6f')
        np.savetxt(o, np.hstack([np.full((len(f), 1), 3), f]), fmt='%d')
elif cmd == 'draco_bytes':  # bytes of the Draco blocks of a GLB
    doc, binary = read(sys.argv[2])
    views = {p['extensions']['KHR_draco_mesh_compression']['bufferView'] for m in doc['meshes'] for p in m['primitives']
             if 'KHR_draco_mesh_compression' in p.get('extensions', {})}
    print(sum(doc['bufferViews'][v]['byteLength'] for v in views))
elif cmd == 'b3dm_glb':  # the GLB bytes inside a b3dm block equal a file's bytes
    b = open(sys.argv[2], 'rb').read()
    at = 28 + sum(struct.unpack_from('<4I', b, 12))
    inner = b[at:at + struct.unpack_from('<I', b, at + 8)[0]]
    other = open(sys.argv[3], 'rb').read()
    print('same' if inner == other else 'differs (%d / %d bytes)' % (len(inner), len(other)))
EOF

# median <command...>: the median wall seconds of $runs runs on the processor.
median() {
  local t=() i s e
  for ((i = 0; i < runs; ++i)); do
    s=$(date +%s.%N)
    taskset -c "$cpu" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    e=$(date +%s.%N)
    t+=("$(echo "$e - $s" | bc -l)")
  done
  printf '%s\n' "${t[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p"
}
bytes() { stat -c %s "$1"; }

echo "load before: $(cat /proc/loadavg)"
rm -rf "$out/p" "$out/tiles" "$out/obj" "$out/glb" "$out/tileset"
cp -r "$tex" "$out/p"
read -r _ ox oy oz < <("$exporter" "$out/p/local.qva" origin)
read -r lon lat h < <(echo "$ox $oy $oz" | gdaltransform -s_srs EPSG:32632 -t_srs EPSG:4979)
echo "tiling origin $ox $oy $oz -> $lon $lat $h"
"$exporter" "$out/p/local.qva" tiles "$out/tiles" >/dev/null
mkdir -p "$out/obj" "$out/glb"
mapfile -t levels < <(find "$out/tiles" -name '*.osgb' ! -name model.osgb | sort)
echo "${#levels[@]} level files"

printf '%-34s %9s %9s %9s %6s %10s %10s | %9s %9s %6s %9s %9s | %9s %9s %6s %7s %7s %9s %9s\n' \
  level ours_in ours_s gltfpk_s ratio ours_B gltfpk_B draco_s dr_enc_s ratio drc_blk_B dr_enc_B simp_s gp_si_s ratio \
  ours_ir gp_ir ours_hd gp_hd >"$out/table.txt"
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }
tot_in=0 tot_ours=0 tot_gp=0 tot_ob=0 tot_gb=0 tot_dr=0 tot_de=0 tot_db=0 tot_eb=0 tot_si=0 tot_gs=0
for f in "${levels[@]}"; do
  name=$(basename "$f" .osgb)
  # The level as OBJ with PNG pages for the peers.
  (cd "$out/obj" && osgconv -O OutputTextureFiles "$f" "$name.obj" >/dev/null 2>&1)
  [ -f "$out/obj/$name.obj" ] || { echo "osgconv made no OBJ of $f" >&2; exit 1; }
  for img in "$out"/obj/*.jpg "$out"/obj/*.rgb "$out"/obj/*.tga; do
    [ -f "$img" ] || continue
    /usr/bin/python3 -c "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])" \
      "$img" "${img%.*}.png" && sed -i "s|$(basename "$img")|$(basename "${img%.*}").png|" "$out/obj/$name.mtl" \
      && rm -f "$img"
  done
  g=$out/glb/$name
  s_ours=$(median "$convert" "$f" "$g.ours.glb")
  in_ours=$("$convert" "$f" "$g.ours.glb" | sed -n 's/^seconds \([^ ]*\).*/\1/p')
  s_gp=$(median gltfpack -noq -i "$out/obj/$name.obj" -o "$g.gltfpack.glb")
  s_dr=$(median "$convert" --draco "$f" "$g.draco.glb")
  s_de=$(median draco_encoder -i "$out/obj/$name.obj" -o "$g.drc" -qp 11 -qn 10 -qt 12 -cl 5)
  s_si=$(median "$convert" --simplify "$f" "$g.simplify.glb")
  s_gs=$(median gltfpack -noq -si 0.5 -i "$out/obj/$name.obj" -o "$g.gltfpack_si.glb")
  read -r drb < <(/usr/bin/python3 "$glb" draco_bytes "$g.draco.glb")
  read -r i_plain _ < <(/usr/bin/python3 "$glb" indices "$g.ours.glb")
  read -r i_simp _ < <(/usr/bin/python3 "$glb" indices "$g.simplify.glb")
  read -r i_gp _ < <(/usr/bin/python3 "$glb" indices "$g.gltfpack.glb")
  read -r i_gs _ < <(/usr/bin/python3 "$glb" indices "$g.gltfpack_si.glb")
  for m in ours simplify gltfpack gltfpack_si; do /usr/bin/python3 "$glb" off "$g.$m.glb" "$g.$m.off"; done
  read -r _ _ _ _ _ hd_ours < <("$hausdorff" "$g.ours.off" "$g.simplify.off")
  read -r _ _ _ _ _ hd_gp < <("$hausdorff" "$g.gltfpack.off" "$g.gltfpack_si.off")
  # Draco bytes: the blocks inside our GLB (the GLB's size) next to the .drc file.
  printf '%-34s %9.4f %9.4f %9.4f %6.2f %10d %10d | %9.4f %9.4f %6.2f %9d %9d | %9.4f %9.4f %6.2f %7.3f %7.3f %9.4f %9.4f\n' \
    "$name" "$in_ours" "$s_ours" "$s_gp" "$(echo "$s_ours / $s_gp" | bc -l)" "$(bytes "$g.ours.glb")" "$(bytes "$g.gltfpack.glb")" \
    "$s_dr" "$s_de" "$(echo "$s_dr / $s_de" | bc -l)" "$drb" "$(bytes "$g.drc")" \
    "$s_si" "$s_gs" "$(echo "$s_si / $s_gs" | bc -l)" "$(echo "$i_simp / $i_plain" | bc -l)" \
    "$(echo "$i_gs / $i_gp" | bc -l)" "$hd_ours" "$hd_gp" >>"$out/table.txt"
  tot_ours=$(sum "$tot_ours" "$s_ours"); tot_gp=$(sum "$tot_gp" "$s_gp")
  tot_ob=$((tot_ob + $(bytes "$g.ours.glb"))); tot_gb=$((tot_gb + $(bytes "$g.gltfpack.glb")))
  tot_dr=$(sum "$tot_dr" "$s_dr"); tot_de=$(sum "$tot_de" "$s_de")
  tot_db=$((tot_db + drb)); tot_in=$(sum "$tot_in" "$in_ours"); tot_eb=$((tot_eb + $(bytes "$g.drc")))
  tot_si=$(sum "$tot_si" "$s_si"); tot_gs=$(sum "$tot_gs" "$s_gs")
done
cat "$out/table.txt"
echo "load after the levels: $(cat /proc/loadavg)"
echo "conversion, all levels: ours $tot_ours s (in the process: $tot_in s), gltfpack -noq $tot_gp s (wall);" \
  "ratio in the process $(echo "$tot_in / $tot_gp" | bc -l | cut -c1-5)"
echo "conversion, all levels (wall): ours $tot_ours s, gltfpack -noq $tot_gp s, ratio $(echo "$tot_ours / $tot_gp" | bc -l | cut -c1-5);" \
  "bytes ours $tot_ob, gltfpack $tot_gb (ratio $(echo "$tot_ob / $tot_gb" | bc -l | cut -c1-5); ours JPEG q80 pages, gltfpack the PNG pages)"
echo "draco, all levels: ours (conversion with Draco) $tot_dr s, draco_encoder $tot_de s, ratio $(echo "$tot_dr / $tot_de" | bc -l | cut -c1-5);" \
  "Draco bytes: our blocks $tot_db, draco_encoder's files $tot_eb (ratio $(echo "$tot_db / $tot_eb" | bc -l | cut -c1-5))"
echo "simplify, all levels: ours $tot_si s, gltfpack -si 0.5 $tot_gs s, ratio $(echo "$tot_si / $tot_gs" | bc -l | cut -c1-5)"

# The whole export.
echo "export: load before $(cat /proc/loadavg)"
s_export=$(median "$exporter" "$out/p/local.qva" export "$out/tileset" "$lon" "$lat" "$h")
b_export=$(du -sb "$out/tileset" | cut -f1)
echo "export: $s_export s, $b_export bytes in $(find "$out/tileset" -name '*.b3dm' | wc -l) b3dm files;" \
  "ratio to gltfpack's conversions of all levels $(echo "$s_export / $tot_gp" | bc -l | cut -c1-5); load $(cat /proc/loadavg)"

# b3dmToGlb on every b3dm as a cross-check.
same=0 total=0
if [ -x "$out/npm/node_modules/.bin/3d-tiles-tools" ]; then
  mkdir -p "$out/b3dm_glb"
  for b in "$out"/tileset/*.b3dm; do
    total=$((total + 1))
    o=$out/b3dm_glb/$(basename "$b" .b3dm).glb
    "$out/npm/node_modules/.bin/3d-tiles-tools" b3dmToGlb -i "$b" -o "$o" -f >/dev/null 2>&1 || { echo "b3dmToGlb failed on $b"; continue; }
    r=$(/usr/bin/python3 "$glb" b3dm_glb "$b" "$o")
    [ "$r" = same ] && same=$((same + 1)) || echo "b3dmToGlb $b: $r"
  done
  echo "b3dmToGlb ($tiles_tools): $same of $total b3dm files give our GLB byte for byte"
else
  echo "3d-tiles-tools is not installed (VARELTO_BENCH_NO_INSTALL=1?)"
fi
echo "load after: $(cat /proc/loadavg)"
