#!/bin/bash
# ThreadSanitizer over the core and the module's shared state:
#   1. the core built with -fsanitize=thread (RAVEZAVOD_SANITIZE=thread) in
#      BUILD_DIR, then tests/tsan/core_stress.cpp: 8 threads on one key per
#      engine this CPU runs and per backend, CALLS mixed calls each;
#   2. tests/tsan/first_use.cpp started RUNS times, each a fresh process whose
#      very first seal 8 threads make at once;
#   3. tests/tsan/nonce_pool.cpp: the nonce source's pool of vDSO states,
#      with threads drawing, short threads made and ended and forks;
#   4. tests/tsan/module_shared_state.cpp: the extension module's once-only
#      guard (python/binding/once.hpp) and per-instance hold count
#      (python/binding/borrow.hpp), hammered from many threads; both headers
#      are free of the interpreter, so no Python is needed;
#   5. the nonce source's threading edges from the core's test program, on
#      every forced path: forks racing a thread that makes the choice again
#      and again, and a thread jumped out of a draw by its signal handler.
#      (Its other edge cases run where the sanitizer cannot follow: children
#      sharing memory, a seccomp filter, destructors running after the
#      sanitizer's own at thread exit.)
# The first four are the programs of tests/tsan, all built by the tsan preset.
#
#   tools/ci/tsan.sh [BUILD_DIR]      (default: build-tsan)
#
# RAVEZAVOD_STRESS_CALLS (default 100000) lowers the call count for slow
# machines; RAVEZAVOD_FIRST_USE_RUNS (default 20) the number of processes.
# libsodium, BearSSL and IPsec-MB are not instrumented, so races inside them
# are out of sight; nothing is suppressed. Fails, never skips, when a tool is
# missing, and on any race report or wrong result.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
out=${1:-$here/build-tsan}
runs=${RAVEZAVOD_FIRST_USE_RUNS:-20}
export RAVEZAVOD_STRESS_CALLS=${RAVEZAVOD_STRESS_CALLS:-100000}
jobs=${JOBS:-2}

for tool in cmake "${CXX:-c++}"; do
  command -v "$tool" >/dev/null || { echo "tsan: $tool not found" >&2; exit 1; }
done

cmake --preset tsan -S "$here" -B "$out" >/dev/null
cmake --build "$out" -j"$jobs" --target ravezavod_core_stress ravezavod_first_use ravezavod_nonce_pool \
  ravezavod_module_shared_state ravezavod_core_tests

# halt_on_error: the first race ends the run with exit code 66.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
t0=$SECONDS
"$out/tests/tsan/ravezavod_core_stress"
echo "tsan: stress took $((SECONDS - t0)) s"

t0=$SECONDS
for i in $(seq 1 "$runs"); do
  "$out/tests/tsan/ravezavod_first_use" || { echo "tsan: first use failed in process $i of $runs" >&2; exit 1; }
done
echo "tsan: first use clean in $runs fresh processes ($((SECONDS - t0)) s)"

t0=$SECONDS
"$out/tests/tsan/ravezavod_nonce_pool"
echo "tsan: nonce pool took $((SECONDS - t0)) s"

t0=$SECONDS
"$out/tests/tsan/ravezavod_module_shared_state"
echo "tsan: module shared state took $((SECONDS - t0)) s"

t0=$SECONDS
"$out/tests/core/ravezavod_core_tests" \
  --gtest_filter='EveryPath/NonceEdgeTest.ForkWhileAnotherThreadMakesTheFirstChoice/*:EveryPath/NonceEdgeTest.AJumpOutOfADrawLeavesItsStateBehind/*'
echo "tsan: nonce source edges took $((SECONDS - t0)) s"
