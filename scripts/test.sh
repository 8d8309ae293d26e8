#!/usr/bin/env bash
# Installs everything, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"
build=${VARELTO_TEST_BUILD:-$repo/build/test}
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVARELTO_SANITIZE=ON -DVARELTO_TESTS=ON -DVARELTO_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"
if ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"; then
  exit 0
fi
# The cluster tests run real nng peers over loopback. Debian 12's nng (1.5.2)
# has rare races when a peer closes (a crash or a hang inside the library,
# fixed in later releases), so those tests alone get one more try; any other
# failure stands.
failed="$build/Testing/Temporary/LastTestsFailed.log"
if [ -s "$failed" ] && ! grep -qv ':Cluster' "$failed"; then
  echo "test.sh: cluster tests failed; running them once more:"
  cat "$failed"
  ctest --test-dir "$build" --output-on-failure --rerun-failed
else
  exit 1
fi
