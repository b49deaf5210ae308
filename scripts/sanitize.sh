#!/usr/bin/env bash
# Runs the tests against sanitizer builds of the native module, with the newest CPython on
# this machine:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (QUELM_SANITIZE=address): the whole suite
#      but the type checks (mypy never loads the module), the Spark tests and the fork under
#      load (see below for both);
#   2. ThreadSanitizer (QUELM_SANITIZE=thread): the grouped, scheme, pool and thread tests
#      and the thread stress.
# The tests run in that interpreter's test environment (scripts/test.sh makes it, or this
# script when it is missing); each sanitized build is installed into a folder of its own
# that PYTHONPATH puts before the environment's own quelm, and has a CMake build
# directory of its own. The interpreter and the packages it loads are not instrumented, so
# the sanitizer runtime is preloaded. Every report goes to a log file; the script fails on
# any test failure and on any report, in the test process or in the processes it starts.
# Extra arguments go to both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/pythons.sh
source scripts/venv.sh
source scripts/sanitizers.sh

python="$NEWEST_PYTHON"
reports="$root/build/sanitize-reports"
rm -rf "$reports"
mkdir -p "$reports"

test_python=$(existing_venv "$python" "[test]")

status=0

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer: the whole test suite ($("$python" --version))"
asan_site=$(sanitized_site "$test_python" address "$root/build/sanitize-address")
# ASan's runtime must come first of all libraries.
preload="$(runtime_of "$asan_site" libasan) $(runtime_of "$asan_site" libubsan)"
asan_env=(PYTHONPATH="$asan_site" LD_PRELOAD="$preload"
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  PYTHONMALLOC=malloc ARROW_DEFAULT_MEMORY_POOL=system)
# Left out: the Spark tests (every tests/test_spark*.py). The JVM that PySpark starts inherits the preloaded runtime and
# does not come up under it (the launcher hangs); what those tests run of quelm's own code,
# quelm.rake on the cell table, the DuckDB tests run too. Also left out: fork() while other
# threads rake. This compiler's ASan runtime takes no lock of its own allocator across
# fork(), so a child forked while another thread is inside malloc can wait forever on the
# allocator's lock (seen: a child stuck in the runtime's GetFromAllocator, called from
# numpy's malloc); the test runs in the plain and the free-threaded builds.
if ! env "${asan_env[@]}" "$test_python" -c "$import_check" "$asan_site" ||
   ! env "${asan_env[@]}" "$test_python" -m pytest -q -n auto -p no:cacheprovider \
    --ignore=tests/test_typing.py --ignore-glob='tests/test_spark*.py' \
    --deselect tests/test_fork.py::test_fork_while_other_threads_rake "$@"; then
  status=1
fi

echo "=== ThreadSanitizer: grouped raking, the pool and threads"
tsan_site=$(sanitized_site "$test_python" thread "$root/build/sanitize-thread")
preload=$(runtime_of "$tsan_site" libtsan)
# polars' jemalloc starts a background thread the sanitizer cannot follow: keep it off.
tsan_env=(PYTHONPATH="$tsan_site" LD_PRELOAD="$preload"
  TSAN_OPTIONS="die_after_fork=0:suppressions=$root/tests/tsan.supp:log_path=$reports/tsan"
  _RJEM_MALLOC_CONF=background_thread:false)
if ! env "${tsan_env[@]}" "$test_python" -c "$import_check" "$tsan_site" ||
   ! env "${tsan_env[@]}" "$test_python" -m pytest -q -n auto -p no:cacheprovider \
    tests/test_grouped.py tests/test_by_scheme.py tests/test_pool.py tests/test_threads.py \
    tests/test_stress_threads.py "$@"; then
  status=1
fi

print_reports "$reports" || status=1
exit $status
