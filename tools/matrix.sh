# shellcheck shell=bash
# Reads tools/matrix.mk for the shell scripts (sourced). `matrix NAME`
# prints NAME's value as make reads it (the words joined by single spaces)
# and fails when the file has no NAME. `debian_packages FILE` prints the
# Debian packages a requirements file names in its `# Debian: PACKAGE`
# notes, one for each package it lists, and fails on a package without one.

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
