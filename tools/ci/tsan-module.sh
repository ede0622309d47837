#!/bin/bash
# Builds tests/tsan/module_shared_state.cpp with ThreadSanitizer and runs it:
# the extension module's once-only guard (python/binding/once.hpp) and per-instance
# hold count (python/binding/borrow.hpp), hammered from many threads. Both headers are
# free of the interpreter, so no Python is needed.
#
#   tools/ci/tsan-module.sh [BUILD_DIR]      (default: build-tsan-module)
#
# CXX picks the compiler (default: clang++-16 where present, else clang++,
# else g++). Fails, never skips, when the compiler or its ThreadSanitizer
# runtime is missing, and on any race report or failed check.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
out=${1:-$here/build-tsan-module}

if [ -z "${CXX:-}" ]; then
  for c in clang++-16 clang++ g++; do
    if command -v "$c" >/dev/null; then CXX=$c; break; fi
  done
fi
[ -n "${CXX:-}" ] && command -v "$CXX" >/dev/null || { echo "tsan-module: no C++ compiler (set CXX)" >&2; exit 1; }

# C++23 (c++2b is the name that older compilers, clang 16 among them, know).
mkdir -p "$out"
bin=$out/module_shared_state
echo "tsan-module: $("$CXX" --version | head -n 1)"
"$CXX" -std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=thread -pthread \
  -Wall -Wextra -Werror -I"$here/python/binding" \
  "$here/tests/tsan/module_shared_state.cpp" -o "$bin"

# halt_on_error: the first race ends the run with exit code 66.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$bin"
