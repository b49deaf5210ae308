# Sourced by the scripts that run the tests against sanitizer builds of the native module
# (scripts/sanitize.sh, scripts/free_threaded.sh).
source "$(dirname "${BASH_SOURCE[0]}")/ccache.sh"

# sanitized_site PYTHON KIND DIR -> prints the folder into which quelm, built for PYTHON with
# QUELM_SANITIZE=KIND in the CMake build directory DIR/cmake (kept between runs), has been
# installed (DIR/site, without dependencies). PYTHONPATH puts it before the environment's
# own quelm.
sanitized_site() {
  local python="$1" kind="$2" dir="$3" root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  rm -rf "$dir/site"
  QUELM_SANITIZE="$kind" "$python" -m pip install -q --disable-pip-version-check --no-deps \
    -C build-dir="$dir/cmake" --target "$dir/site" "$root" >&2 || return 1
  echo "$dir/site"
}

# Run first in each sanitizer's environment, with the site folder as argument: the tests
# must load the sanitized build in that folder, not the environment's own.
import_check='import quelm, sys; sys.exit(not quelm.__file__.startswith(sys.argv[1]))'

# runtime_of SITE LIBRARY -> the path of the sanitizer runtime LIBRARY (libasan, libubsan,
# libtsan) that the module installed in SITE links, as the dynamic loader resolves it.
runtime_of() {
  local module
  module=$(ls "$1"/quelm/_quelm_engine*.so)
  ldd "$module" | awk -v lib="$2" 'index($1, lib ".so") == 1 { print $3 }'
}

# print_reports DIR -> prints every sanitizer report file in DIR; fails when there is one.
print_reports() {
  local f
  compgen -G "$1/*" >/dev/null || return 0
  echo "=== sanitizer reports:"
  for f in "$1"/*; do
    echo "--- $f"
    cat "$f"
  done
  return 1
}
