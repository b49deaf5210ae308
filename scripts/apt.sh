# Sourced by the scripts: apt_install PACKAGE... installs Debian packages (through sudo when
# not root) after one `apt-get update` per script run; it fails when there is no apt-get.
apt_install() {
  command -v apt-get >/dev/null 2>&1 || return 1
  local sudo_cmd=()
  if [ "$(id -u)" != "0" ] && command -v sudo >/dev/null 2>&1; then sudo_cmd=(sudo); fi
  if [ -z "${_quelm_apt_updated:-}" ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq || return 1
    _quelm_apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
