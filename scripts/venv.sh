# Sourced by the scripts: make_venv PYTHON EXTRAS -> prints the venv's python after
# creating the venv (once per interpreter) and installing quelm with the extras into it.
#
# The packages the extras name are installed once per machine, outside the clone, by
# shared_site (below); the venv finds them through a .pth file, and quelm alone is
# installed into the venv itself. A requirement they do not meet (a new one in
# pyproject.toml) is installed into the venv as before. QUELM_SHARED_SITE=0 installs
# everything into the venv.

# shared_site PYTHON REQUIREMENTS [PIP-OPTION...] -> prints a folder that holds the packages
# REQUIREMENTS (one a line) installed for PYTHON with the pip options. It lives in
# ${QUELM_CACHE:-$HOME/.cache/quelm}/site under a key made of the interpreter, the
# requirements, the options and the ISO week (so that each week picks up new releases),
# and counts once complete: it is installed into a temporary folder and renamed into place,
# under a lock. Folders not used for 8 days are removed.
shared_site() {
  local python="$1" requirements="$2" cache key dir tmp lock
  shift 2
  cache="${QUELM_CACHE:-$HOME/.cache/quelm}/site"
  key=$( { echo "recipe 1"; "$python" -c 'import sys; print(sys.version, sys.platform, sys.abiflags, sys.executable)'
           printf '%s\n' "$requirements" "$@"; date -u +%G-%V; } | sha256sum | cut -c1-24) || return 1
  dir="$cache/$("$python" -c 'import sys; print(sys.implementation.cache_tag + sys.abiflags)')-$key"
  mkdir -p "$cache" || return 1
  lock="$cache/.$(basename "$dir").lock"
  (
    flock 9
    if [ ! -f "$dir/complete" ]; then
      tmp="$cache/.tmp-$(basename "$dir")-$$"
      rm -rf "$tmp" "$dir"
      echo "=== installing the test packages for $("$python" --version) once for this machine ($dir)" >&2
      # shellcheck disable=SC2086  # one requirement a line, none with spaces
      if ! "$python" -m pip install -q --disable-pip-version-check --root-user-action=ignore --target "$tmp/site" "$@" $requirements >&2; then
        rm -rf "$tmp"
        exit 1
      fi
      touch "$tmp/complete"
      mv "$tmp" "$dir"
    fi
    touch "$dir/complete"  # used now
    local old
    for old in "$cache"/*-*/; do
      if [ -n "$(find "${old}complete" -mtime +8 2>/dev/null)" ]; then rm -rf "$old"; fi
    done
  ) 9>"$lock" || return 1
  echo "$dir/site"
}

# use_shared_site VENV-PYTHON FOLDER -> the venv imports the packages in FOLDER (after its own).
use_shared_site() {
  local purelib
  purelib=$("$1" -c 'import sysconfig; print(sysconfig.get_path("purelib"))') || return 1
  printf 'import site; site.addsitedir(%s)\n' "$("$1" -c 'import sys; print(repr(sys.argv[1]))' "$2")" \
    > "$purelib/_quelm_shared_site.pth"
}

# requirements_of PYTHON EXTRAS -> quelm's requirements with the extras ("[test]"), one a line.
requirements_of() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  "$1" - "$root/pyproject.toml" "$2" <<'PY'
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)["project"]
requirements = list(project.get("dependencies", []))
for extra in filter(None, sys.argv[2].strip("[]").split(",")):
    requirements += project["optional-dependencies"][extra.strip()]
print("\n".join(dict.fromkeys(requirements)))
PY
}

make_venv() {
  local python="$1" extras="$2" root ver dir requirements site
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  ver=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  dir="$root/.venv/py$ver"
  if [ ! -x "$dir/bin/python" ]; then
    "$python" -m venv "$dir" >&2 || return 1
  fi
  "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip >&2 || return 1
  if [ "${QUELM_SHARED_SITE:-1}" != 0 ] && requirements=$(requirements_of "$python" "$extras") &&
     [ -n "$requirements" ]; then
    if site=$(shared_site "$python" "$requirements"); then
      use_shared_site "$dir/bin/python" "$site" || return 1
    else
      echo "could not install the shared packages: installing them into $dir" >&2
    fi
  fi
  "$dir/bin/python" -m pip install -q --disable-pip-version-check "$root$extras" >&2 || return 1
  echo "$dir/bin/python"
}

# existing_venv PYTHON EXTRAS -> the python of the venv make_venv made for PYTHON, after
# making it (with quelm installed) when it does not exist yet.
existing_venv() {
  local python="$1" extras="$2" root ver dir
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  ver=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  dir="$root/.venv/py$ver"
  if [ -x "$dir/bin/python" ] && "$dir/bin/python" -c 'import quelm, pytest, xdist' >/dev/null 2>&1; then
    echo "$dir/bin/python"
  else
    make_venv "$python" "$extras"
  fi
}
