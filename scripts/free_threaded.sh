#!/usr/bin/env bash
# Runs the tests on the free-threaded CPython 3.13, which scripts/ft_python.sh builds once
# per machine (it is cached outside the clone):
#   1. the whole test suite (the long soak too with QUELM_SOAK=1), as far as the
#      interpreter's wheels allow;
#   2. ThreadSanitizer (QUELM_SANITIZE=thread): the thread stress, the thread, grouped and
#      scheme tests.
# The test environment is .venv/py3.13t, with binary wheels only for everything but quelm,
# which is built from this clone (those wheels are installed once per machine, outside the
# clone: shared_site in scripts/venv.sh). Left out: polars and DuckDB (no wheel for this
# interpreter), PySpark (published as source only), nanoarrow (its wheel turns the GIL
# back on for the whole process) and pyreadstat (no wheel for this interpreter); the tests
# that use them skip. Everything else the test
# extra names comes in.
#
# The interpreter is not instrumented, and its threads hand objects and memory to one
# another through atomics that ThreadSanitizer cannot see; the copies, compares and frees
# its own code makes would be reported as races between its threads, in the interpreter
# only. So the runtime checks the calls of instrumented code only
# (ignore_noninstrumented_modules): every access of quelm's, its memcpy and free calls
# included. Reports go to log files; the script fails on any test failure and any report.
# Extra arguments go to both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/sanitizers.sh
source scripts/venv.sh

started=$SECONDS
python=$(bash scripts/ft_python.sh)
echo "=== free-threaded interpreter: $("$python" --version) ($python), ready after $((SECONDS - started)) s"

venv="$root/.venv/py3.13t"
if ! grep -qxF "home = $(dirname "$python")" "$venv/pyvenv.cfg" 2>/dev/null; then
  rm -rf "$venv"  # none yet, or made with an interpreter that has been rebuilt since
  "$python" -m venv "$venv"
fi
venv_python="$venv/bin/python"
requirements=$("$venv_python" - <<'EOF'
import re
import tomllib

left_out = {"polars", "duckdb", "nanoarrow", "pyspark", "pyreadstat"}
with open("pyproject.toml", "rb") as f:
    test_extra = tomllib.load(f)["project"]["optional-dependencies"]["test"]
print("\n".join(r for r in test_extra if re.match(r"[\w.-]+", r).group(0).lower() not in left_out))
EOF
)
started=$SECONDS
pip=("$venv_python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" --upgrade pip
if [ "${QUELM_SHARED_SITE:-1}" != 0 ] && site=$(shared_site "$python" "$requirements" --only-binary=:all:); then
  use_shared_site "$venv_python" "$site"  # installed once per machine (scripts/venv.sh)
else
  # shellcheck disable=SC2086  # one requirement a line, none with spaces
  "${pip[@]}" --only-binary=:all: $requirements
fi
"${pip[@]}" --no-deps --force-reinstall "$root"
echo "=== test environment $venv ready after $((SECONDS - started)) s"

status=0
echo "=== tests with the free-threaded $("$venv_python" --version)"
if ! "$venv_python" -m pytest -q -n auto -p no:cacheprovider "$@"; then
  status=1
fi

reports="$root/build/free-threaded-reports"
rm -rf "$reports"
mkdir -p "$reports"
echo "=== ThreadSanitizer, free-threaded: the thread stress, threads, grouped raking"
tsan_site=$(sanitized_site "$venv_python" thread "$root/build/sanitize-thread-ft")
tsan_env=(PYTHONPATH="$tsan_site" LD_PRELOAD="$(runtime_of "$tsan_site" libtsan)"
  TSAN_OPTIONS="ignore_noninstrumented_modules=1:die_after_fork=0:suppressions=$root/tests/tsan.supp:log_path=$reports/tsan")
if ! env "${tsan_env[@]}" "$venv_python" -c "$import_check" "$tsan_site" ||
   ! env "${tsan_env[@]}" "$venv_python" -m pytest -q -n auto -p no:cacheprovider \
    tests/test_stress_threads.py tests/test_threads.py tests/test_grouped.py tests/test_by_scheme.py "$@"; then
  status=1
fi
print_reports "$reports" || status=1
exit $status
