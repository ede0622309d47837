#!/bin/sh
# Builds the libFuzzer targets in build-fuzz/ and runs each one for SECONDS
# (side by side when JOBS is 2 or more),
# starting from the committed corpus in fuzz/corpus/TARGET/ (read only; what
# the run adds goes to build-fuzz/corpus/TARGET/). Fails on any crash, leak,
# timeout, sanitizer report or broken property, and when a committed corpus
# is missing or empty; the reproducer is left in build-fuzz/artifacts/.
#
#   tools/ci/fuzz.sh SECONDS
#   tools/ci/fuzz.sh --refresh-corpus SECONDS
#
# --refresh-corpus rebuilds fuzz/corpus/: each target runs for SECONDS from
# the seeds that ravezavod_fuzz_make_corpus writes (valid tokens of both
# backends and a few edge texts), and libFuzzer's -merge=1 then keeps, in an empty folder,
# the smallest set of inputs that reaches the same coverage.
#
# Needs clang 16 or newer (libstdc++'s <expected>); make fuzz installs
# clang-16 (tools/matrix.mk's APT_CLANG).
set -eu

refresh=0
if [ "${1:-}" = --refresh-corpus ]; then
  refresh=1
  shift
fi
seconds=${1:?usage: tools/ci/fuzz.sh [--refresh-corpus] SECONDS}
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-fuzz"
jobs=${JOBS:-2}
targets="decode_token open"

find_clang() {
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null 2>&1 && command -v "clang-$v" >/dev/null 2>&1; then
      echo "$v"
      return 0
    fi
  done
  return 1
}

version=$(find_clang) || { echo "fuzz: no clang 16 or newer (make fuzz installs it)" >&2; exit 1; }
# Any llvm-symbolizer reads the reports' stacks; clang-16 ships none of its own.
if symbolizer=$(command -v "llvm-symbolizer-$version" || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"

cmake --preset fuzz -S "$root" -B "$build" \
  -DCMAKE_C_COMPILER="clang-$version" -DCMAKE_CXX_COMPILER="clang++-$version" >/dev/null
cmake --build "$build" -j"$jobs" --target ravezavod_fuzz_decode_token ravezavod_fuzz_open ravezavod_fuzz_make_corpus
mkdir -p "$build/artifacts"

# fuzz TARGET LOG DIR...: runs the target for $seconds over the corpus folders
# (new inputs go to the first) and judges its log.
fuzz() {
  target=$1 log=$2
  shift 2
  echo "== fuzz_$target for ${seconds}s (log: $log)"
  if "$build/fuzz/ravezavod_fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=33000 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$@" >"$log" 2>&1 &&
     ! grep -Eq 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property violated' "$log"; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^#[0-9]+.*DONE' "$log" || true
    echo "== fuzz_$target: no findings"
  else
    tail -n 40 "$log"
    echo "== fuzz_$target: FAILED" >&2
    return 1
  fi
}

status=0
if [ $refresh -eq 1 ]; then
  seeds="$build/seeds"
  rm -rf "$seeds" "$build/refresh"
  RAVEZAVOD_FUZZ_CORPUS="$seeds" "$build/fuzz/ravezavod_fuzz_make_corpus"
  for target in $targets; do
    grown="$build/refresh/$target"
    mkdir -p "$grown"
    fuzz "$target" "$build/refresh_$target.log" "$grown" "$seeds/$target" || { status=1; continue; }
    merged="$build/refresh/$target-merged"
    mkdir -p "$merged"
    "$build/fuzz/ravezavod_fuzz_$target" -merge=1 -max_len=33000 "$merged" "$grown" "$seeds/$target" \
      >"$build/merge_$target.log" 2>&1 || { tail -n 20 "$build/merge_$target.log"; status=1; continue; }
    rm -rf "$root/fuzz/corpus/$target"
    mkdir -p "$root/fuzz/corpus"
    cp -r "$merged" "$root/fuzz/corpus/$target"
    echo "== fuzz/corpus/$target: $(ls "$merged" | wc -l) files, $(du -sk "$merged" | cut -f1) KiB"
  done
  exit "$status"
fi

# The targets run side by side when JOBS allows (each for the whole
# SECONDS); each one's verdict is printed whole, in order, once all are done.
pids=""
for target in $targets; do
  committed="$root/fuzz/corpus/$target"
  if [ -z "$(ls -A "$committed" 2>/dev/null)" ]; then
    echo "== fuzz_$target: no committed corpus in $committed" >&2
    status=1
    continue
  fi
  work="$build/corpus/$target"
  mkdir -p "$work"
  if [ "$jobs" -ge 2 ]; then
    fuzz "$target" "$build/fuzz_$target.log" "$work" "$committed" >"$build/fuzz_$target.verdict" 2>&1 &
    pids="$pids $target:$!"
  else
    fuzz "$target" "$build/fuzz_$target.log" "$work" "$committed" || status=1
  fi
done
for entry in $pids; do
  wait "${entry#*:}" || status=1
  cat "$build/fuzz_${entry%%:*}.verdict"
done
exit "$status"
