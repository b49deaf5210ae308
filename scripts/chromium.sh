# Sourced by scripts/test.sh: installs Debian's headless-capable Chromium when it is missing
# (the browser test of the HTML report renders the page with it: a screenshot and the DOM);
# where there is no apt-get, that test is skipped.
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
if ! command -v chromium >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    echo "=== installing Chromium for the browser test of the HTML report (Debian's chromium)"
    apt_install chromium fonts-dejavu-core || echo "could not install chromium: the browser test will be skipped" >&2
  else
    echo "apt-get not found: the browser test of the HTML report will be skipped" >&2
  fi
fi
