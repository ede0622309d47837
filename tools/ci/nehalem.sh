#!/bin/bash
# The core test binary on a CPU without AES-NI and PCLMULQDQ (qemu-x86_64
# -cpu Nehalem): IPsec-MB does not start there and BearSSL's AES-NI engine
# cannot run, so the core must choose BearSSL's constant-time AES and
# libsodium's XChaCha20-Poly1305. The tests of the hardware engines and the
# cross-checks of the AVX2 base64url path (the portable path is the one
# chosen there) skip by design; everything else must pass.
#
#   tools/ci/nehalem.sh [BUILD]     (default: build, as make build leaves it)
set -euo pipefail
build=${1:-build}
bin=$build/tests/core/ravezavod_core_tests
out=$build/nehalem-gtest.txt
rc=0
[ -x "$bin" ] || { echo "nehalem: no $bin (make build first)" >&2; exit 1; }
# Skips are expected here: the all-engines rule of CI does not hold. Under
# emulation the longest loops run a quarter of their rounds, as on arm64
# (each thread the nonce tests start costs a millisecond or more there).
env -u RAVEZAVOD_REQUIRE_ALL_ENGINES RAVEZAVOD_TEST_ITERATION_SCALE=0.25 qemu-x86_64 -cpu Nehalem "$bin" >"$out" 2>&1 || rc=$?
grep -E '^\[(==========|  PASSED  |  FAILED  )\] |^\[  SKIPPED \] [0-9]+ tests?,' "$out" || tail -n 20 "$out"
if [ $rc -ne 0 ]; then
  grep -E '^\[  FAILED  \]' "$out" >&2 || true
  echo "nehalem: the test binary exited $rc (output: $out)" >&2
  exit 1
fi
grep -qx 'chosen engines: aes256gcm=aes256gcm-bearssl-ct xchacha20poly1305=xchacha20poly1305-sodium' "$out" || {
  echo "nehalem: the engines chosen are not BearSSL's constant-time AES and libsodium's XChaCha20:" >&2
  grep '^chosen engines:' "$out" >&2 || echo "(no 'chosen engines' line)" >&2
  exit 1
}
# qemu-user's vDSO has no getrandom: the nonces come from the system call.
grep -qx 'nonce source: syscall' "$out" || {
  echo "nehalem: the nonce source under qemu-user is not the system call:" >&2
  grep '^nonce source:' "$out" >&2 || echo "(no 'nonce source' line)" >&2
  exit 1
}
