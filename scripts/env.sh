# Sourced by the build scripts: compiler cache outside the checkout, shared by
# every clone on this machine (base dir and no cwd hashing make hits portable
# between clones).
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/varelto-ccache}
export CCACHE_BASEDIR=$repo
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
jobs=${VARELTO_JOBS:-$(nproc)}

# configure <build-dir> <cmake args...>
configure() {
  local dir=$1; shift
  cmake -S "$repo" -B "$dir" -G Ninja \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache \
    -DVARELTO_DEPS_DIR="$repo/.deps" "$@" >/dev/null
}

# install_missing_packages <package...>: for the benchmark scripts' peers,
# installs from the distribution those of the packages that are not there
# yet (no dependency of the project).
install_missing_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

# bench_build <target> [configure arguments...]: the optimised benchmark build
# in $build (if unset: VARELTO_BENCH_BUILD, else build/bench): installs the
# dependencies (unless VARELTO_BENCH_NO_INSTALL=1), configures and builds the
# target, unless VARELTO_BENCH_NO_BUILD is set (a build made by hand is used as
# it stands).
bench_build() {
  local target=$1; shift
  build=${build:-${VARELTO_BENCH_BUILD:-$repo/build/bench}}
  [ -z "${VARELTO_BENCH_NO_BUILD:-}" ] || return 0
  [ "${VARELTO_BENCH_NO_INSTALL:-0}" = 1 ] || "$repo/scripts/install-deps.sh"
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DVARELTO_TESTS=OFF -DVARELTO_BENCHMARKS=ON "$@"
  cmake --build "$build" -j "$jobs" --target "$target"
}

# peer_bench_setup <target>: for the scripts that run a benchmark next to
# COLMAP: installs the distribution's COLMAP for the run (no dependency of the
# project), then bench_build <target>. VARELTO_BENCH_NO_INSTALL=1 skips both
# installs (a machine already set up, or a dependency folder shared with other
# checkouts).
peer_bench_setup() {
  if [ "${VARELTO_BENCH_NO_INSTALL:-0}" != 1 ] && ! command -v colmap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends colmap >/dev/null
  fi
  bench_build "$1"
}
