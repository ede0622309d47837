#!/bin/sh
# Builds the libFuzzer targets in build-fuzz/, writes the seed corpus, and runs
# each target for SECONDS. Fails on any crash, leak, timeout or sanitizer
# report; the reproducer is left in build-fuzz/artifacts/.
#
#   tools/run-fuzz.sh SECONDS
#
# Needs clang 16 or newer (libstdc++'s <expected>); installs clang-16 through
# tools/install-deps.sh when none is found.
set -eu

seconds=${1:?usage: tools/run-fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
jobs=${JOBS:-2}

find_clang() {
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null 2>&1 && command -v "clang-$v" >/dev/null 2>&1; then
      echo "$v"
      return 0
    fi
  done
  return 1
}

if ! version=$(find_clang); then
  "$root/tools/install-deps.sh" clang-16 libclang-rt-16-dev
  version=$(find_clang)
fi
# Any llvm-symbolizer reads the reports' stacks; clang-16 ships none of its own.
if symbolizer=$(command -v "llvm-symbolizer-$version" || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="clang-$version" -DCMAKE_CXX_COMPILER="clang++-$version" \
  -DRAVEZAVOD_FUZZ=ON -DRAVEZAVOD_TESTS=OFF -DRAVEZAVOD_BENCH=OFF -DRAVEZAVOD_PYTHON=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_decode_token fuzz_open fuzz_make_corpus

seeds="$build/seeds"
rm -rf "$seeds"
RAVEZAVOD_FUZZ_CORPUS="$seeds" "$build/fuzz/fuzz_make_corpus"
mkdir -p "$build/artifacts"

status=0
for target in decode_token open; do
  corpus="$build/corpus/$target"
  log="$build/fuzz_$target.log"
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s (log: $log)"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=33000 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
       "$corpus" "$seeds/$target" >"$log" 2>&1 &&
     ! grep -Eq 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property violated' "$log"; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+.*DONE' "$log" || true
    echo "== fuzz_$target: no findings"
  else
    tail -n 40 "$log"
    echo "== fuzz_$target: FAILED" >&2
    status=1
  fi
done
exit "$status"
