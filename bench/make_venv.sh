#!/usr/bin/env bash
# Makes the benchmark environment .venv/bench (or $QUELM_BENCH_VENV): CPython 3.13 (the
# version the peers in bench/requirements.txt were measured with; another 3.11+ interpreter
# when this machine has no 3.13), the pinned peers, and quelm built from this work tree.
# Run it again after a change to quelm to reinstall it (the CMake build dir is reused).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${QUELM_BENCH_VENV:-.venv/bench}
source scripts/pythons.sh
python=$(find_python 3.13 || echo "$NEWEST_PYTHON")
if [ ! -x "$venv"/bin/python ]; then
  "$python" -m venv "$venv"
fi
"$venv"/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements.txt
"$venv"/bin/python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall .
"$venv"/bin/python -c 'import quelm, ipfn, balance, weightipy; print("bench environment ready:", quelm.__file__)'
