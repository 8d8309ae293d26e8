#!/usr/bin/env bash
# The 3D view's heaviest GUI scenarios, by hand: kept out of the CI run (whose
# GUI programs have a time budget on two cores) as disabled tests of
# varelto_scene_view_test, run here with every check they have. Built in the
# sanitizer test build as scripts/test.sh configures it, run under an X
# server of their own (app/testing/gui_run.sh) on copies of the block-small
# chain's projects (its steps must have run: README "The block-small chain").
#   scripts/view_scenarios.sh [GoogleTest filter]
# The filter defaults to every disabled scene-view scenario.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build=${VARELTO_TEST_BUILD:-$repo/build/test}
filter=${1:-'SceneView.DISABLED_*'}
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVARELTO_SANITIZE=ON -DVARELTO_TESTS=ON -DVARELTO_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs" --target varelto_scene_view_test
echo "load before: $(cat /proc/loadavg)"
start=$(date +%s)
status=0
"$repo/app/testing/gui_run.sh" "$build/app/varelto_scene_view_test" --gtest_also_run_disabled_tests \
  --gtest_filter="$filter" || status=$?
echo "view_scenarios.sh: $(( $(date +%s) - start )) s, load after: $(cat /proc/loadavg)"
exit $status
