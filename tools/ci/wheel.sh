#!/bin/bash
# The host's wheel of one CPython, from dist/ (make dist), tested as it
# ships (tools/ci/wheel-test.sh): CPython 3.11 is this machine's python3, 3.12
# and 3.13 come from pyenv.
#
#   tools/ci/wheel.sh TAG     (311, 312 or 313)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
cd "$here"
tag=${1:-}
case "$tag" in
  311) py=python3 ;;
  312|313)
    version=3.${tag#3}
    py=$(find "${PYENV_ROOT:-$HOME/.pyenv}/versions" -maxdepth 3 -path "*/$version.*/bin/python3" 2>/dev/null |
      sort -V | tail -n 1) ;;
  *) echo "usage: tools/ci/wheel.sh 311|312|313" >&2; exit 2 ;;
esac
[ -n "$py" ] || { echo "wheel: no CPython 3.${tag#3} on this machine (pyenv)" >&2; exit 1; }
wheel=$(find dist -maxdepth 1 -name "ravezavod-*-cp$tag-cp$tag-manylinux*_x86_64.whl" 2>/dev/null | sort | tail -n 1)
[ -n "$wheel" ] || { echo "wheel: no cp$tag wheel in dist/ (make dist first)" >&2; exit 1; }
exec tools/ci/wheel-test.sh "$py" "$wheel" "build/wheel-test/cp$tag"
