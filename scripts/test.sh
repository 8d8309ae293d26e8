#!/usr/bin/env bash
# Installs everything, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite; then builds the
# threaded test programs with ThreadSanitizer and runs their threaded tests.
#   scripts/test.sh [ctest arguments...]
# Extra arguments go to the first ctest run (e.g. -R Packed). The data-race
# stage runs when no arguments are given (as .ci/run calls it) or when
# VARELTO_TSAN=1; VARELTO_TSAN=0 leaves it out.
# Every test gets one try: a test that fails now and then fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$repo/scripts/install-deps.sh"

tsan=${VARELTO_TSAN:-$([ $# -eq 0 ] && echo 1 || echo 0)}
build=${VARELTO_TEST_BUILD:-$repo/build/test}
configure "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVARELTO_SANITIZE=ON -DVARELTO_TESTS=ON -DVARELTO_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"
# The whole run starts each test program once per GoogleTest suite ("Suite.*");
# a run with ctest arguments (-R Suite.Name) registers every test alone.
export VARELTO_TEST_SUITES=${VARELTO_TEST_SUITES:-$([ $# -eq 0 ] && echo 1 || echo 0)}
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@"

[ "$tsan" = 1 ] || exit 0

# Data races: only the programs with threaded tests, in a folder of their own,
# each built of the test sources that hold those tests (VARELTO_THREAD_TESTS).
# GCC's OpenMP runtime is not instrumented, so parallel loops run on one
# thread here; every other thread (jobs, pools, channels, the cluster master
# and its nodes) is checked.
# Without GPU code (VARELTO_CUDA=OFF): the threaded tests check host threads,
# and with no device present every device call takes the processor's path.
tsan_build=${VARELTO_TSAN_BUILD:-$repo/build/tsan}
tsan_programs=(vexa_core_test vexa_runtime_test vexa_orientation_test vexa_densestore_test vexa_dense_test vexa_mesh_test dem_test varelto_commands_test osgdb_qvb_test varelto_photos_test varelto_measure_test)
tsan_tests='^(Threads|TaskPool|GuardedHeap|DbPool|Progress|Job|TaskQueue|FastIo|HttpClient|Ntrip|StreamChannel|TcpClientChannel|TcpServerChannel|UdpChannel|ScheduledDownload|VersionCheck|DownloadFile|Cluster|PairwiseStage|Orientation\.TheOrientationJob|OriLogTest|DepthStore\.ParallelReads|ViewCamera\.TwoTiePointsOnOnePixel|GeometricDepthMapCache|ImagePyramidCache|LzwCodec|JobNotices|ProductJobThreads|TextureImageCache|CudaDepthPool|FaceVisibility\.SameCandidates|QvbConcurrentReads|NeighbourLoader|ImageMaskLoader|ProfileThreads|SaveGeneration\.(SaveStoppedBetweenUnits|ReaderWithoutWritePermission))'
echo "test.sh: data-race stage (ThreadSanitizer, one OpenMP thread) in $tsan_build"
configure "$tsan_build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVARELTO_SANITIZE=ON -DVARELTO_SANITIZERS=thread -DVARELTO_TESTS=ON -DVARELTO_BENCHMARKS=OFF \
  -DVARELTO_THREAD_TESTS="$tsan_tests" -DVARELTO_CUDA=OFF
cmake --build "$tsan_build" -j "$jobs" --target "${tsan_programs[@]}"
TSAN_OPTIONS="suppressions=$repo/scripts/tsan_suppressions.txt ${TSAN_OPTIONS:-}" \
  OMP_NUM_THREADS=1 VARELTO_TEST_SUITES=0 ctest --test-dir "$tsan_build" --output-on-failure --no-tests=error -j "$jobs" -R "$tsan_tests"
