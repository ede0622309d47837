# shellcheck shell=bash
# Reads tools/matrix.mk for the shell scripts (sourced). `matrix NAME`
# prints NAME's value as make reads it (the words joined by single spaces)
# and fails when the file has no NAME. `debian_packages FILE` prints the
# Debian packages a requirements file names in its `# Debian: PACKAGE`
# notes, one for each package it lists, and fails on a package without one.
# `host_python VERSION` finds the interpreter of a version of HOST_PYTHONS.

MATRIX_FILE=${MATRIX_FILE:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/matrix.mk}

matrix() {
  awk -v name="$1" '
    # A line ending in a backslash goes on in the next one.
    { line = line $0 }
    /\\$/ { sub(/\\$/, " ", line); next }
    {
      sub(/#.*/, "", line)
      if (match(line, "^" name "[ \t]*[?:]?=")) {
        value = substr(line, RLENGTH + 1)
        gsub(/[ \t]+/, " ", value); sub(/^ /, "", value); sub(/ $/, "", value)
        found = 1
      }
      line = ""
    }
    END {
      if (!found) { print "tools/matrix.mk has no " name > "/dev/stderr"; exit 1 }
      print value
    }' "$MATRIX_FILE"
}

debian_packages() {
  awk '
    /^[ \t]*(#|-|$)/ { next }
    match($0, /# Debian: [^ \t]+/) { print substr($0, RSTART + 10, RLENGTH - 10); next }
    { print FILENAME ": no # Debian: note for " $1 > "/dev/stderr"; bad = 1 }
    END { exit bad }' "$1"
}

# `host_python VERSION` prints the interpreter of a version of HOST_PYTHONS
# on this machine: python3 when it is that version, otherwise pyenv's newest
# release of it (under PYENV_ROOT, ~/.pyenv by default). Prints nothing when
# there is none.
host_python() {
  local found
  if [ "$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$1" ]; then
    echo python3
    return 0
  fi
  found=$(find "${PYENV_ROOT:-$HOME/.pyenv}/versions" -maxdepth 3 -path "*/$1.*/bin/python3" 2>/dev/null |
    sort -V | tail -n 1) || true
  [ -z "$found" ] || echo "$found"
}
