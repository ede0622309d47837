#!/bin/bash
# The host's wheel of one interpreter of tools/matrix.mk's HOST_PYTHONS, from
# dist/ (make dist), tested as it ships (tools/ci/wheel-test.sh): the
# version that is this machine's python3 with it, the others with pyenv's.
# python3's wheel runs the compiled module's tests (--module-only): make
# test runs the pure-Python suites and make check stubtest under that
# interpreter already, on the same bytes. The others run the whole suite
# but the servers' tests (marked servers: the same under every
# interpreter, run by make test and the amd64 root's newest) and stubtest,
# the only run of those under their versions.
#
#   tools/ci/wheel.sh TAG     (311 for 3.11, ...; make wheel-TAG)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
cd "$here"
. tools/matrix.sh
tag=${1:-}
host_pythons=$(matrix HOST_PYTHONS)
version=
for v in $host_pythons; do
  [ "${v//./}" != "$tag" ] || version=$v
done
[ -n "$version" ] || { echo "usage: tools/ci/wheel.sh TAG (one of: ${host_pythons//./}; tools/matrix.mk)" >&2; exit 2; }
py=$(host_python "$version")
[ -n "$py" ] || { echo "wheel: no CPython $version on this machine (pyenv)" >&2; exit 1; }
wheel=$(find dist -maxdepth 1 -name "ravezavod-*-cp$tag-cp$tag-manylinux*_x86_64.whl" 2>/dev/null | sort | tail -n 1) || true
[ -n "$wheel" ] || { echo "wheel: no cp$tag wheel in dist/ (make dist first)" >&2; exit 1; }
only=(--no-servers)
[ "$py" != python3 ] || only=(--module-only)
exec tools/ci/wheel-test.sh "${only[@]}" "$py" "$wheel" "build/wheel-test/cp$tag"
