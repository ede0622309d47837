# shellcheck shell=bash
# The step runner of CI and of the test scripts (sourced). `step NAME CMD...`
# runs CMD under a heading, records its outcome and time, and returns its
# status; with STEP_LOG_DIR set, the output is also kept in a file of that
# folder named for the step. `skip_step NAME REASON` records a step that was
# not run, `fail_step NAME MESSAGE` one that failed before it could run.
# `steps_summary TITLE` prints the record, and `steps_ok` fails when any step
# did. `steps_save` and `steps_load` carry the record of a run in the
# background over to the script that started it; `steps_in_background` and
# `steps_gather` start such runs and collect them. STEP_PREFIX, when set,
# goes in front of every name.

STEP_NAMES=()
STEP_TIMES=()
STEP_STATES=()
STEP_FAILURES=0

# Every record goes through here, which counts the failures.
_step_record() {
  STEP_NAMES+=("$1") STEP_TIMES+=("$2") STEP_STATES+=("$3")
  case "$3" in FAIL*) STEP_FAILURES=$((STEP_FAILURES + 1)) ;; esac
}

step() {
  local name=${STEP_PREFIX:-}$1 t0=$SECONDS rc=0
  shift
  echo
  echo "=== $name"
  if [ -n "${STEP_LOG_DIR:-}" ]; then
    local log=$STEP_LOG_DIR/${name//[^A-Za-z0-9._+-]/-}.log
    # The status comes through a file: a pipeline's own is tee's.
    { rc=0; "$@" 2>&1 || rc=$?; echo $rc >"$log.rc"; } | tee "$log"
    rc=$(cat "$log.rc")
    rm -f "$log.rc"
  else
    "$@" || rc=$?
  fi
  if [ "$rc" -eq 0 ]; then
    _step_record "$name" $((SECONDS - t0)) pass
  else
    _step_record "$name" $((SECONDS - t0)) "FAIL (exit $rc)"
  fi
  return "$rc"
}

skip_step() {
  _step_record "${STEP_PREFIX:-}$1" 0 "not run: $2"
  echo
  echo "=== ${STEP_PREFIX:-}$1: not run: $2"
}

# `steps_save FILE` writes the steps recorded so far, one a line (NAME, TIME,
# STATE, tab-separated), for a run in a subshell to hand them over;
# `steps_load FILE` records the steps of such a file.
steps_save() {
  local i
  for i in "${!STEP_NAMES[@]}"; do
    printf '%s\t%s\t%s\n' "${STEP_NAMES[$i]}" "${STEP_TIMES[$i]}" "${STEP_STATES[$i]}"
  done >"$1"
}

steps_load() {
  local name time state
  while IFS=$'\t' read -r name time state; do
    _step_record "$name" "$time" "$state"
  done <"$1"
}

# `steps_in_background LOG NAME CMD...` runs CMD (a function, perhaps) in
# the background with a record of its own, its output into LOG;
# `steps_gather` waits for every such run in the order they began, shows
# its LOG whole and records its steps, or fails a step NAME when the run
# ended without handing any over.
STEPS_BG_PIDS=()
STEPS_BG_LOGS=()
STEPS_BG_NAMES=()
steps_in_background() {
  local log=$1 name=$2
  shift 2
  rm -f "$log" "$log.steps"
  _steps_apart "$log.steps" "$@" >"$log" 2>&1 &
  STEPS_BG_PIDS+=($!) STEPS_BG_LOGS+=("$log") STEPS_BG_NAMES+=("$name")
}

# `_steps_apart FILE CMD...`: CMD with a record of its own, saved into FILE.
_steps_apart() {
  local saved=$1
  shift
  local STEP_NAMES=() STEP_TIMES=() STEP_STATES=() STEP_FAILURES=0
  "$@" || true
  steps_save "$saved"
}

steps_gather() {
  local i log
  for i in "${!STEPS_BG_PIDS[@]}"; do
    log=${STEPS_BG_LOGS[$i]}
    wait "${STEPS_BG_PIDS[$i]}" || true
    cat "$log"
    if [ -s "$log.steps" ]; then
      steps_load "$log.steps"
    else
      fail_step "${STEPS_BG_NAMES[$i]}" "its run ended without recording its steps (log: $log)"
    fi
    rm -f "$log.steps"
  done
  STEPS_BG_PIDS=() STEPS_BG_LOGS=() STEPS_BG_NAMES=()
}

fail_step() {
  step "$1" sh -c 'echo "$1" >&2; exit 1' sh "$2" || true
}

steps_summary() {
  local i passed=0
  echo
  echo "=== $1"
  for i in "${!STEP_NAMES[@]}"; do
    printf '%-34s %6ds  %s\n' "${STEP_NAMES[$i]}" "${STEP_TIMES[$i]}" "${STEP_STATES[$i]}"
    [ "${STEP_STATES[$i]}" != pass ] || passed=$((passed + 1))
  done
  echo "steps: $passed passed, $STEP_FAILURES failed"
}

steps_ok() { [ "$STEP_FAILURES" -eq 0 ]; }
