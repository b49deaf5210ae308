#!/usr/bin/env bash
# Runs the whole test suite: builds and installs quelm with its test dependencies into a
# virtual environment per interpreter: the newest CPython on this machine and 3.11
# (QUELM_ALL_PYTHONS=1: every CPython 3.11+ it has). The tests are spread over one worker
# process per CPU, the Spark tests all on one worker so that they share one JVM (loadgroup);
# extra arguments go to pytest (`-n 0` runs them in one process).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/venv.sh
source scripts/ccache.sh
source scripts/r_survey.sh
source scripts/java.sh
source scripts/chromium.sh

status=0
for python in "${PYTHONS[@]}"; do
  echo "=== tests with $("$python" --version) ($python)"
  venv_python=$(make_venv "$python" "[test]")
  if ! "$venv_python" -m pytest -q -n auto --dist loadgroup "$@"; then status=1; fi
done
exit $status
