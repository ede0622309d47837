#!/bin/bash
# The sdist built from source, as pip does for a user without a wheel (it
# links the system's shared libraries), into a fresh venv holding the
# compiled module's test packages (requirements/test-module.txt); then the
# compiled module's tests against it (MODULE_TESTS of tools/matrix.mk), with
# the project's folder kept off the path (python -P), so that no source tree
# can shadow the installed packages, after the round trips and the
# `ravezavod` command of tools/ci/smoke-installed.py. What the sdist builds
# differently from the wheels is the module (shared system libraries); the
# pure-Python suites run under this python3 in make test.
#
#   tools/ci/sdist-test.sh [SDIST]     (default: the sdist in dist/, from make dist)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
cd "$here"
sdist=${1:-$(find dist -maxdepth 1 -name 'ravezavod-*.tar.gz' 2>/dev/null | sort | tail -n 1)}
[ -n "$sdist" ] && [ -f "$sdist" ] || { echo "sdist-test: no sdist in dist/ (make dist first)" >&2; exit 1; }
sdist=$(realpath "$sdist")
venv=$here/build/sdist-test
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
. tools/matrix.sh
read -ra suites <<<"$(matrix MODULE_TESTS)"
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/pip" install -q -r requirements/test-module.txt -c requirements/constraints.txt
CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2} "$venv/bin/pip" install -q "$sdist"
(cd / && "$venv/bin/python" -X dev -W error "$here/tools/ci/smoke-installed.py")
"$venv/bin/python" -P -m pytest -q -n "${JOBS:-2}" "${suites[@]}"
