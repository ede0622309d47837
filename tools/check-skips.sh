#!/bin/bash
# Runs the core tests and fails when a test was skipped for a reason that is
# not allowed here: a vector-driven test that skips because the vectors are
# missing must never pass silently.
#
#   tools/check-skips.sh ctest BUILD_DIR [CTEST_ARGS...]
#       run ctest in BUILD_DIR (no tests found is an error), then check skips
#   tools/check-skips.sh log BUILD_DIR [CTEST_OUTPUT]
#       check the skips of the last ctest run in BUILD_DIR, whose printed
#       output CTEST_OUTPUT holds
#   tools/check-skips.sh gtest LOG
#       check the captured output of a GoogleTest binary
#
# ALLOW_SKIP (environment, extended regex) names the skip messages that are
# acceptable on this machine, e.g. the one a test prints when the CPU lacks
# AES-NI; unset, no skip is acceptable. ALLOW_SKIP_TEST (extended regex)
# accepts skips of whole ctest tests by name (for tests that are not
# GoogleTest cases and so print no skip message in GoogleTest's format).
set -euo pipefail

usage() { sed -n '6,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

# Prints "NAME<TAB>MESSAGE" for every GoogleTest case that skipped in LOG,
# the message being the lines between the test's RUN and SKIPPED lines.
gtest_skips() {
  awk '
    /^\[ RUN      \] / { name = $4; msg = ""; inside = 1; next }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      if (inside) { gsub(/\t/, " ", msg); print $4 "\t" msg }
      inside = 0; next
    }
    /^\[       OK \] |^\[  FAILED  \] / { inside = 0; next }
    inside && !/: Skipped$/ && NF { msg = msg (msg == "" ? "" : " ") $0 }
  ' "$1"
}

# Prints the name of every test that ctest's LastTest.log records as skipped
# (its status lines after the output mention a skip).
ctest_skips() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; tail = 0; next }
    /^<end of output>$/ { tail = 1; next }
    tail && /[Ss]kip/ { if (name != "") print name; name = ""; tail = 0 }
  ' "$1"
}

# Reads "NAME<TAB>MESSAGE" lines; reports and counts the ones not allowed.
judge() {
  local bad=0 name msg
  while IFS=$'\t' read -r name msg; do
    if [ -n "${ALLOW_SKIP:-}" ] && printf '%s\n' "$msg" | grep -Eq -- "$ALLOW_SKIP"; then
      echo "skipped (allowed here): $name: $msg"
    else
      echo "SKIPPED, NOT ALLOWED: $name: ${msg:-no message}" >&2
      bad=$((bad + 1))
    fi
  done
  [ "$bad" -eq 0 ]
}

[ $# -ge 2 ] || usage
mode=$1; shift
case "$mode" in
  gtest)
    log=$1
    grep -q '^\[==========\] .* ran\.' "$log" || { echo "no GoogleTest summary in $log" >&2; exit 1; }
    gtest_skips "$log" | judge
    ;;
  ctest)
    build=$1; shift
    rc=0
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    ctest --test-dir "$build" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$out" || rc=$?
    "$0" log "$build" "$out" || rc=1
    exit "$rc"
    ;;
  log)
    build=$1 out=${2:-}
    log=$build/Testing/Temporary/LastTest.log
    [ -f "$log" ] || { echo "no ctest log at $log" >&2; exit 1; }
    details=$(gtest_skips "$log")
    bad=0
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      line=$(printf '%s\n' "$details" | awk -F'\t' -v n="$name" '$1 == n' | head -n 1)
      if [ -n "$line" ]; then
        printf '%s\n' "$line" | judge || bad=$((bad + 1))
      elif [ -n "${ALLOW_SKIP_TEST:-}" ] && printf '%s\n' "$name" | grep -Eq -- "$ALLOW_SKIP_TEST"; then
        echo "skipped (allowed here): $name"
      else
        echo "SKIPPED, NOT ALLOWED: $name" >&2
        bad=$((bad + 1))
      fi
    done < <({
      ctest_skips "$log"
      # ctest lists the tests that did not run as "  12 - Name (Skipped)"
      # (a SKIP_RETURN_CODE skip shows only there).
      [ -z "$out" ] || sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (Skipped)$/\1/p' "$out"
    } | sort -u)
    [ "$bad" -eq 0 ] || { echo "$bad test(s) skipped without an accepted reason" >&2; exit 1; }
    ;;
  *) usage ;;
esac
