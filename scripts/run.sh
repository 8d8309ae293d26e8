#!/usr/bin/env bash
# Installs everything, builds the optimised configuration and starts the
# program (arguments are passed on to it).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_RELEASE_BUILD:-$repo/build/release}
configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF
cmake --build "$build" -j "$jobs"
# The program finds the installed geoid grids through its geoid folder setting.
export VARELTO_GEOID_DIR=$(sed -n 's/^VARELTO_GEOID_DIR=//p' "$repo/.deps/deps.env")
# ... and the datum catalogue that the build made (datum/datum.db).
export VARELTO_DATUM_DIR=$build/datum
if [ -x "$build/app/varelto" ]; then
  exec "$build/app/varelto" "$@"
fi
echo "Built in $build. The program is not part of this build yet; what is there:"
find "$build" -maxdepth 3 \( -name '*.so' -o -name '*.so.*' \) -type f -printf '  %P\n' | sort
