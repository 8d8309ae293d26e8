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
