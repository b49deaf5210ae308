#!/usr/bin/env bash
# Coverage-guided fuzzing of the native code (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer; clang and its runtime from Debian, installed when missing).
#
#   scripts/fuzz.sh [SECONDS]    builds the fuzz targets (build/fuzz) and runs each for
#                                SECONDS (default 60) on its committed corpus
#                                (fuzz/corpus/<target>) and its cache corpus
#                                (${QUELM_CACHE:-$HOME/.cache/quelm}/fuzz/<target>, outside
#                                the clone, where new inputs go, so later runs on the same
#                                machine start from what earlier runs found); prints the
#                                executions of each; fails on the first fault, whose input
#                                is kept under build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh --coverage   builds the targets with coverage instrumentation
#                                (build/fuzz-coverage), replays both corpora of every target
#                                and prints the line and branch coverage of src/arrow,
#                                src/arrow_adapter and src/engine (llvm-cov).
#
# QUELM_FUZZ_TARGETS chooses targets (default: "import layouts cells"). To reproduce a fault:
# QUELM_FUZZ_VERBOSE=1 build/fuzz/fuzz_import INPUT prints the decoded input and each error.
# The targets (fuzz/fuzz_<target>.cpp) are built by the QUELM_FUZZ part of CMakeLists.txt; the
# seed corpora are written by fuzz/make_corpus.py.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

targets=(${QUELM_FUZZ_TARGETS:-import layouts cells})
cache_root="${QUELM_CACHE:-$HOME/.cache/quelm}/fuzz"
mode=run
seconds=60
case "${1:-}" in
  --coverage) mode=coverage ;;
  "") ;;
  *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS | --coverage]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

# clang with libFuzzer (and, for coverage, llvm-profdata/llvm-cov of the same version).
toolchain_ok() {
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/t.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  if [ "$mode" = coverage ] && ! { command -v llvm-profdata && command -v llvm-cov; } >/dev/null; then ok=1; fi
  return $ok
}
if ! command -v clang++ >/dev/null || ! command -v cmake >/dev/null || ! toolchain_ok; then
  echo "=== installing clang, its runtime (libFuzzer, sanitizers), llvm and CMake from Debian"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-dev llvm cmake >/dev/null
fi

source scripts/ccache.sh

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

build() {  # build DIR EXTRA-CMAKE-ARGS...
  local dir="$1"
  shift
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" "${generator[@]}" -DQUELM_FUZZ=ON "$@" >/dev/null
  cmake --build "$dir" --parallel 2 --target "${targets[@]/#/fuzz_}" >/dev/null
}

if [ "$mode" = run ]; then
  echo "=== building the fuzz targets (build/fuzz)"
  build "$root/build/fuzz" -DQUELM_FUZZ_COVERAGE=OFF
  status=0
  for target in "${targets[@]}"; do
    cache="$cache_root/$target"
    artifacts="$root/build/fuzz/artifacts/$target/"
    mkdir -p "$cache" "$artifacts"
    log="$root/build/fuzz/$target.log"
    echo "=== fuzz_$target for ${seconds}s (corpus fuzz/corpus/$target, cache $cache)"
    if "$root/build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -max_len=16384 \
        -print_final_stats=1 -artifact_prefix="$artifacts" "$cache" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
      execs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
      rate=$(awk '/stat::average_exec_per_sec/ { print $2 }' "$log")
      cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
      echo "fuzz_$target: $execs executions, $rate per second, $cov edges, $(ls "$cache" | wc -l) inputs in the cache"
      # A cache that has grown large is cut down to the inputs that add coverage, so that
      # the next run fuzzes rather than replays.
      if [ "$(ls "$cache" | wc -l)" -gt 2500 ]; then
        rm -rf "$cache.merged"
        mkdir -p "$cache.merged"
        if "$root/build/fuzz/fuzz_$target" -merge=1 -timeout=30 -max_len=16384 "$cache.merged" "$cache" \
            >"$root/build/fuzz/$target.merge.log" 2>&1; then
          rm -rf "$cache"
          mv "$cache.merged" "$cache"
          echo "fuzz_$target: cache cut down to $(ls "$cache" | wc -l) inputs"
        else
          rm -rf "$cache.merged"
        fi
      fi
    else
      status=1
      echo "fuzz_$target: FAULT (log: $log)"
      grep -E -A25 'FAULT|ERROR|runtime error|MISMATCH' "$log" | head -60 || tail -40 "$log"
    fi
  done
  exit $status
fi

echo "=== building the fuzz targets with coverage instrumentation (build/fuzz-coverage)"
dir="$root/build/fuzz-coverage"
build "$dir" -DQUELM_FUZZ_COVERAGE=ON
rm -rf "$dir/profiles"
mkdir -p "$dir/profiles"
objects=()
for target in "${targets[@]}"; do
  cache="$cache_root/$target"
  mkdir -p "$cache"
  inputs=$(( $(ls "$cache" | wc -l) + $(ls "$root/fuzz/corpus/$target" | wc -l) ))
  echo "replaying $inputs inputs of fuzz_$target"
  LLVM_PROFILE_FILE="$dir/profiles/$target-%p.profraw" "$dir/fuzz_$target" -runs=0 "$cache" "$root/fuzz/corpus/$target" \
    >"$dir/$target.log" 2>&1
  if [ ${#objects[@]} -eq 0 ]; then objects+=("$dir/fuzz_$target"); else objects+=(-object "$dir/fuzz_$target"); fi
done
llvm-profdata merge -sparse "$dir"/profiles/*.profraw -o "$dir/merged.profdata"
printf '%-18s %22s %22s\n' "unit" "lines" "branches"
for unit in src/arrow src/arrow_adapter src/engine; do
  files=$(ls "$root/$unit"/*.cpp "$root/$unit"/*.hpp)
  # The TOTAL row: ... Lines, Missed Lines, Cover, Branches, Missed Branches, Cover.
  # (Both targets define LLVMFuzzerTestOneInput; llvm-cov warns of it, which is no concern.)
  llvm-cov report "${objects[@]}" -instr-profile="$dir/merged.profdata" $files 2>/dev/null | awk -v unit="$unit" '
    $1 == "TOTAL" {
      n = NF
      printf "%-18s %6s of %6s %7s %6s of %6s %7s\n", unit, $(n-5) - $(n-4), $(n-5), $(n-3), $(n-2) - $(n-1), $(n-2), $n
    }'
done
