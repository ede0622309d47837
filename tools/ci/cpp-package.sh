#!/bin/bash
# Checks the C++ package as a consumer meets it: builds the core, installs it
# into a fresh temporary prefix, then builds examples/cpp against that prefix
# alone, once through find_package and once through pkg-config, and runs
# both builds.
#
#   tools/ci/cpp-package.sh
#
# The first build runs three times: with a generated key, with a key in
# RAVEZAVOD_EXAMPLE_KEY, and with an invalid key there (which must fail with
# the library's message). The pkg-config build compiles with the project's
# warnings as errors and links with both `--libs` and `--static --libs`.
# Everything happens in a temporary folder that is removed afterwards
# (KEEP=1 keeps it and prints where). Needs cmake, a C++23 compiler and
# pkg-config; `make deps` installs them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
jobs=${JOBS:-2}
cxx=${CXX:-c++}

for tool in cmake "$cxx" pkg-config; do
  command -v "$tool" >/dev/null || { echo "cpp-package: $tool not found (make deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ravezavod-cpp.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  trap 'echo "kept $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
prefix=$work/prefix

step() { echo; echo "== $*"; }

step "core: configure, build, install into $prefix"
cmake --preset release -S "$root" -B "$work/core" -DRAVEZAVOD_WERROR=ON >/dev/null
cmake --build "$work/core" -j"$jobs" >/dev/null
cmake --install "$work/core" --prefix "$prefix" --component cpp >/dev/null
(cd "$prefix" && find . -type f | sort)
# The archive's former name stays, as a link to it, for one release.
[ "$(readlink "$prefix/lib/libtarnwell_core.a")" = libravezavod_core.a ] ||
  { echo "lib/libtarnwell_core.a is not a link to libravezavod_core.a" >&2; exit 1; }

# The consumer sees the prefix and nothing else of the project.
step "examples/cpp through find_package"
cmake -S "$root/examples/cpp" -B "$work/example" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$work/example" >/dev/null
found=$(sed -n 's/^ravezavod_DIR:PATH=//p' "$work/example/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/ravezavod" ] ||
  { echo "find_package found the package at '$found', not in $prefix" >&2; exit 1; }
if grep -E -- "(-I|-isystem |-iquote )$root" "$work/example/compile_commands.json"; then
  echo "the example's include path reaches into the source tree" >&2
  exit 1
fi
demo=$work/example/token_demo

# run_demo EXPECTED_STATUS EXPECTED_LINE [VAR=VALUE]: runs the example with an
# empty environment plus VAR, and checks its status and one line of output.
run_demo() {
  local want=$1 line=$2 rc=0 out
  shift 2
  out=$(env -i "$@" "$demo" 2>&1) || rc=$?
  printf '%s\n' "$out" | sed 's/^/   /'
  [ "$rc" -eq "$want" ] || { echo "exit status $rc, expected $want" >&2; return 1; }
  grep -qxF "$line" <<<"$out" || { echo "no line '$line' in the output" >&2; return 1; }
}
echo "-- generated key"
run_demo 0 "refused (verify-email): token was not minted for the expected purpose"
echo "-- key from RAVEZAVOD_EXAMPLE_KEY"
run_demo 0 "refused (an hour later): token has expired" \
  RAVEZAVOD_EXAMPLE_KEY=340282366920938463463374607431768211455
echo "-- invalid key in RAVEZAVOD_EXAMPLE_KEY"
run_demo 1 "RAVEZAVOD_EXAMPLE_KEY: the value of key_env is invalid" RAVEZAVOD_EXAMPLE_KEY=12x

step "examples/cpp through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg-config --validate ravezavod
cflags=$(pkg-config --cflags ravezavod)
echo "   cflags: $cflags"
# shellcheck disable=SC2086  # $cflags is a list of flags
"$cxx" -std=c++23 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror \
  $cflags -c "$root/examples/cpp/main.cpp" -o "$work/main.o"
for form in "--libs" "--static --libs"; do
  # shellcheck disable=SC2086  # $form is one or two options
  libs=$(pkg-config $form ravezavod)
  echo "   pkg-config $form: $libs"
  # shellcheck disable=SC2086  # $libs is a list of flags
  "$cxx" "$work/main.o" -o "$work/token_demo_pc" $libs
  out=$("$work/token_demo_pc")
  grep -qxF "opened: user=42" <<<"$out" || { printf '%s\n' "$out"; echo "the pkg-config build did not open its token" >&2; exit 1; }
done

echo
echo "C++ package: installed, found by CMake and pkg-config, example ran"
