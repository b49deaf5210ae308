#!/usr/bin/env bash
# Prints the path of a free-threaded CPython 3.13 (built with --disable-gil), building it
# first when this machine has none yet. No package registry here serves such an
# interpreter, so it is built from the upstream source tarball that Debian's python3.13
# source package carries (Debian trixie, fetched with apt-get through a configuration of its
# own, so the machine's package sources stay as they are), against the machine's own -dev
# packages, which it installs when they are missing (apt-get, as root).
#
# The build lives outside the clone, in ${QUELM_CACHE:-$HOME/.cache/quelm}, under a name
# made of the CPython series, the build recipe's revision and the operating system: a later
# run on the same machine, from any clone, finds it, and a change of any of these builds
# anew (builds under other names are removed then). A build counts only once it is complete
# and its interpreter runs with the GIL off; a lock keeps two runs from building at once.
# Progress goes to stderr, the interpreter's path alone to stdout.
set -euo pipefail

series=3.13
# Raise it whenever the build below changes, so that no machine keeps the old build.
recipe=2
# The Debian release whose source package carries the tarball, and its mirror.
source_suite=trixie
mirror=http://deb.debian.org/debian
build_packages=(gcc g++ make pkg-config xz-utils ca-certificates libssl-dev zlib1g-dev libffi-dev
  libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev)

cache=${QUELM_CACHE:-$HOME/.cache/quelm}
os=$(. /etc/os-release && echo "${ID}${VERSION_ID:-}")
key="cpython-$series-ft-r$recipe-$os-$(uname -m)"
home="$cache/$key"
prefix="$home/install"
python="$prefix/bin/python${series}t"

log() { echo "ft_python: $*" >&2; }

usable() {
  [ -f "$home/complete" ] && [ -x "$python" ] &&
    "$python" -c 'import sys, ssl, ctypes, sqlite3, lzma, bz2, zlib; sys.exit(sys._is_gil_enabled())' >/dev/null 2>&1
}

install_build_packages() {
  local missing=() p
  for p in "${build_packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

# fetch_tarball DIR -> downloads Debian's python$series source package into DIR and prints
# the path of its upstream tarball. apt-get checks every file against the signed index.
fetch_tarball() {
  local dir="$1" apt="$1/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $source_suite main" \
    > "$apt/sources.list"
  local opts=(-q -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update >&2
  (cd "$dir" && apt-get "${opts[@]}" source --download-only "python$series" >&2)
  ls "$dir"/python"$series"_*.orig.tar.xz
}

build() {
  local work="$home/work" tarball source
  rm -rf "$home"
  mkdir -p "$work"
  install_build_packages
  log "fetching the CPython $series source from Debian $source_suite"
  tarball=$(fetch_tarball "$work")
  tar -xJf "$tarball" -C "$work"
  source=$(ls -d "$work"/Python-"$series".*/)
  log "building $(basename "$source") with --disable-gil into $prefix"
  (
    cd "$source"
    ./configure -q --disable-gil --disable-test-modules --prefix="$prefix" --with-ensurepip=install >&2
    make -s -j2 >&2
    make -s install >&2
  ) > "$home/build.log" 2>&1 || { tail -n 40 "$home/build.log" >&2; return 1; }
  rm -rf "$work"
  "$python" -c 'import sys, ssl, ctypes, sqlite3, lzma, bz2, zlib; sys.exit(sys._is_gil_enabled())' >&2 || {
    log "the new interpreter does not run with the GIL off"
    return 1
  }
  "$python" --version > "$home/complete"
}

mkdir -p "$cache"
exec 9>"$cache/.$key.lock"
flock 9
if ! usable; then
  for old in "$cache"/cpython-*-ft-*; do
    if [ -d "$old" ] && [ "$old" != "$home" ]; then
      log "removing the build under an old name: $old"
      rm -rf "$old"
      rm -f "$cache/.$(basename "$old").lock"
    fi
  done
  started=$SECONDS
  build
  log "built $(cat "$home/complete") in $((SECONDS - started)) s"
fi
echo "$python"
