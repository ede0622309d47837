#!/bin/bash
# The sdist built from source, as pip does for a user without a wheel (it
# links the system's shared libraries), into a fresh venv holding the test
# packages of requirements/; then the whole suite against it (the suites of
# pyproject.toml's testpaths), with the project's folder kept off the path
# (python -P), so that no source tree can shadow the installed packages.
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
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/pip" install -q -r requirements/test.txt -c requirements/constraints.txt
CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2} "$venv/bin/pip" install -q "$sdist"
"$venv/bin/python" -P -m pytest -q -n "${JOBS:-2}"
