#!/usr/bin/env bash
# Installs everything, builds the optimised configuration and starts the
# program (arguments are passed on to it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_RELEASE_BUILD:-$repo/build/release}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF
cmake --build "$build" -j "$jobs"
# The program finds the installed geoid grids through its geoid folder setting;
# its datum catalogue, icons, manual and catalogues lie beside it.
export VARELTO_GEOID_DIR=$(sed -n 's/^VARELTO_GEOID_DIR=//p' "$repo/.deps/deps.env")
# Without a display the program says so and ends with status 2.
exec "$build/app/varelto" "$@"
