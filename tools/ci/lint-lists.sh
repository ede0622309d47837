#!/bin/bash
# The lint of the lists the project keeps once (make lint-lists):
#   1. tools/matrix.mk reads the same through make and through tools/matrix.sh,
#      name for name, so a script never sees other words than the Makefile;
#   2. the apt-get lines of the README and of the docs' install sections name
#      the packages of APT_PYTHON and APT_BUILD (and, on the line marked "on
#      amd64 also", APT_BUILD_amd64), whatever their order;
#   3. every package a requirements/*.txt names has its pin in
#      requirements/constraints.txt (make constraints writes them).
# Needs make and awk only.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
. tools/matrix.sh

failed=0
fail() { echo "lint-lists: $*" >&2; failed=1; }

# ---- 1. make and the shell read tools/matrix.mk alike --------------------------
names=$(sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)[ \t]*[?:]\{0,1\}=.*/\1/p' tools/matrix.mk)
[ -n "$names" ] || fail "no NAME = value line in tools/matrix.mk"
# Without the calling make's flags, and with none of the names in the
# environment (a ?= would take its value from there).
unset_names=()
for n in $names; do unset_names+=(-u "$n"); done
from_make=$( { for n in $names; do printf '$(info %s=$(strip $(%s)))\n' "$n" "$n"; done; echo 'printed: ; @:'; } |
  env -u MAKEFLAGS -u MAKELEVEL "${unset_names[@]}" make -s --no-print-directory -f tools/matrix.mk -f - printed)
from_shell=$(for n in $names; do printf '%s=%s\n' "$n" "$(matrix "$n")"; done)
if [ "$from_make" != "$from_shell" ]; then
  fail "tools/matrix.mk reads differently through make and through tools/matrix.sh:"
  diff <(echo "$from_make") <(echo "$from_shell") >&2 || true
fi

# ---- 2. the documented apt-get lines name the sets -----------------------------
words() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | LC_ALL=C sort -u | tr '\n' ' '; }
want_build=$(words "$(matrix APT_PYTHON) $(matrix APT_BUILD)")
want_amd64=$(words "$(matrix APT_BUILD_amd64)")
for doc in README.md docs/index.md docs/platforms.md; do
  # Each apt-get install line with the lines its backslashes carry on.
  lines=$(awk '{ line = line $0 } /\\$/ { sub(/\\$/, " ", line); next } { print line; line = "" }' "$doc" |
    grep -E '^[[:space:]]*apt-get install .*lib(sodium|ipsec)' || true)
  [ -n "$lines" ] || { fail "$doc has no apt-get install line of the build's packages"; continue; }
  while IFS= read -r line; do
    packages=${line#*apt-get install}
    case "$line" in
      *"# on amd64 also"*) want=$want_amd64 name=APT_BUILD_amd64 ;;
      *) want=$want_build name="APT_PYTHON APT_BUILD" ;;
    esac
    got=$(words "${packages%%#*}")
    [ "$got" = "$want" ] ||
      fail "$doc: 'apt-get install$packages' names $got; tools/matrix.mk's $name: $want"
  done <<<"$lines"
done

# ---- 3. every package of requirements/ is pinned -------------------------------
pinned=$(sed -n 's/^\([^#=][^=]*\)==.*/\1/p' requirements/constraints.txt | tr 'A-Z_.' 'a-z--')
for f in requirements/*.txt; do
  [ "$f" != requirements/constraints.txt ] || continue
  for p in $(sed -e 's/#.*//' -e '/^[[:space:]]*-/d' "$f" | awk 'NF { print $1 }' | tr 'A-Z_.' 'a-z--'); do
    grep -qxF "$p" <<<"$pinned" || fail "$f names $p, which requirements/constraints.txt does not pin (make constraints)"
  done
done

[ $failed -eq 0 ] && echo "lint-lists: tools/matrix.mk, the apt-get lines and the pins agree"
exit $failed
