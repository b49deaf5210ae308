# Sourced by the scripts that build quelm: every CMake build (the pip installs, the sanitizer
# and free-threaded builds, the fuzz targets) compiles through ccache, installed from Debian
# where missing. Its cache lives outside the clone (QUELM_CACHE, default ~/.cache/quelm), so
# a later run on the same machine, from any clone, reuses the objects; within one run, the
# units that do not include Python.h (engine, arrow, pool, adapter) are compiled once for
# all interpreters. Where ccache cannot be had, or with QUELM_NO_CCACHE=1, builds compile
# everything as before.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"

if [ -z "${QUELM_NO_CCACHE:-}" ]; then
  if ! command -v ccache >/dev/null 2>&1; then
    echo "=== installing ccache (Debian)" >&2
    apt_install ccache || echo "ccache not installed: builds compile everything" >&2
  fi
  if command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR="${CCACHE_DIR:-${QUELM_CACHE:-$HOME/.cache/quelm}/ccache}"
    # Paths under the clone are hashed relative to it, and the working directory not at all,
    # so that clones in other places share the objects.
    export CCACHE_BASEDIR
    CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    export CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-3G}"
  fi
fi
