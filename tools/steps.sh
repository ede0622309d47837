# The step runner of the test scripts (sourced): `step NAME CMD...` runs CMD
# with a heading, records its outcome and time, and returns its status;
# `steps_summary TITLE` prints the record, and `steps_ok` fails when any step
# did. STEP_PREFIX, when set, goes in front of every name.

STEP_RESULTS=()
STEP_FAILURES=0

step() {
  local name=${STEP_PREFIX:-}$1 t0=$SECONDS rc=0
  shift
  echo
  echo "=== $name"
  "$@" || rc=$?
  local dt=$((SECONDS - t0))
  if [ $rc -eq 0 ]; then
    STEP_RESULTS+=("$(printf '%-34s pass %5ds' "$name" "$dt")")
  else
    STEP_RESULTS+=("$(printf '%-34s FAIL %5ds  (exit %d)' "$name" "$dt" "$rc")")
    STEP_FAILURES=$((STEP_FAILURES + 1))
  fi
  return $rc
}

# fail_step NAME MESSAGE: records NAME as failed, with MESSAGE on stderr.
fail_step() {
  step "$1" sh -c 'echo "$1" >&2; exit 1' sh "$2" || true
}

steps_summary() {
  echo
  echo "=== $1"
  [ ${#STEP_RESULTS[@]} -eq 0 ] || printf '%s\n' "${STEP_RESULTS[@]}"
}

steps_ok() { [ "$STEP_FAILURES" -eq 0 ]; }
