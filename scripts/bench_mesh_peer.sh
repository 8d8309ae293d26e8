#!/usr/bin/env bash
# The engine's mesh generators next to peers, run by hand (never in CI): the
# exports of the optimised shared library are called through ctypes beside
# scikit-image's marching cubes (Lorensen's tables) on sphere distance grids of
# 64^3 and 256^3, and beside Open3D's ball pivoting on a jittered planar grid
# and a jittered unit sphere. Printed: counts, distances between the meshes,
# triangles per point, border-edge shares, times and our time over the peer's,
# with the machine's load. Every call runs on one thread.
#
# scikit-image and Open3D come from the distribution's packages and are
# installed for this run only; they are no dependency of the project.
# Usage (as root): scripts/bench_mesh_peer.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

install_missing_packages python3-numpy python3-skimage python3-open3d

build=${VARELTO_BENCH_BUILD:-$repo/build/bench}
if [ -z "${VARELTO_MESH_LIB:-}" ]; then
  "$repo/scripts/install-deps.sh"
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON
  cmake --build "$build" -j "$jobs" --target vexa
fi
lib=${VARELTO_MESH_LIB:-$build/libvexa/libvexa.so}

# The distribution's interpreter, where its packages are installed.
OMP_NUM_THREADS=1 /usr/bin/python3 "$repo/scripts/mesh_peer.py" "$lib"
