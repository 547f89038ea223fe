#!/bin/sh
# tests/structure_test.sh SOURCE_DIR: the folders' includes keep the
# layout doc/design.md draws.
#
# - A program's folder includes headers of its own, of the shared folders
#   and of the system, never of another program's folder; the shared
#   folders include no program's header. tests/, bench/ and fuzz/ may
#   include anything.
# - The probe's allocator stands in floors (FLOORS below): a file in
#   probe/guarded/ includes only files of lower floors, its own header, and
#   nothing of the probe's beside it. Every file there has a floor.
#
# An include is looked for as the compiler does: a quoted one beside the
# file first, then under each folder the build puts on the include path.
set -eu
cd "$1"

programs="viewer probe thumbnailer exporter"
shared="common mngwriter"

# The allocator's floors, lowest first: a unit's header and source share
# its floor. At the bottom, what every floor above may name: the types the
# face shares and the tunables, the size classes, the state; then the one
# unit that maps memory; the regions it maps; slabs and paged blocks, side
# by side; the quarantine, which tells them when what it holds may go; the
# face.
FLOORS='
shared tunables
classes
state
pages
regions
slabs blocks
quarantine
guarded
'

status=0
fail() {
  echo "$*"
  status=1
}

# The folder of the tree a path lies in, as its first component.
folder_of() {
  printf '%s\n' "${1%%/*}"
}

# FILE: each header FILE includes, one a line, as "quoted NAME" or
# "angled NAME".
includes_of() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/quoted \1/p
          s/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/angled \1/p' "$1"
}

# FILE KIND NAME: every file of the tree the include may find, one a line,
# relative to the tree: beside FILE for a quoted one, then under each
# folder on the include path.
candidates_of() {
  if [ "$2" = quoted ] && [ -f "$(dirname "$1")/$3" ]; then
    realpath -m --relative-to=. "$(dirname "$1")/$3"
  fi
  for root in $programs $shared; do
    [ -f "$root/$3" ] && realpath -m --relative-to=. "$root/$3"
  done
  return 0
}

# FILE FROM KIND NAME: a line for each header of another program's folder
# the include in FILE, of folder FROM, may find; none where FROM has one of
# that name.
crossing() {
  found=$(candidates_of "$1" "$3" "$4" | sort -u)
  for path in $found; do
    [ "$(folder_of "$path")" = "$2" ] && return 0
  done
  for path in $found; do
    to=$(folder_of "$path")
    case " $shared " in *" $to "*) continue ;; esac
    echo "$1 includes $path, a header of $to/"
  done
}

crossings=$(
  for from in $programs $shared; do
    [ -d "$from" ] || continue
    find "$from" -type f \( -name '*.cpp' -o -name '*.h' \) | sort | while read -r file; do
      includes_of "$file" | while read -r kind name; do
        crossing "$file" "$from" "$kind" "$name"
      done
    done
  done
)
if [ -n "$crossings" ]; then
  echo "includes of another program's headers:"
  echo "$crossings"
  status=1
fi

# UNIT: its floor, counted from 1 at the bottom; 0 for none.
floor_of() {
  printf '%s' "$FLOORS" | awk -v unit="$1" '
    NF { ++floor; for (i = 1; i <= NF; ++i) if ($i == unit) { print floor; found = 1 } }
    END { if (!found) print 0 }'
}

# The unit of a file of the allocator: its name without the suffix.
unit_of() {
  name=${1##*/}
  printf '%s\n' "${name%.*}"
}

allocator=probe/guarded
for file in "$allocator"/*; do
  [ -f "$file" ] || continue
  unit=$(unit_of "$file")
  floor=$(floor_of "$unit")
  if [ "$floor" -eq 0 ]; then
    fail "$file: on no floor of the allocator's (tests/structure_test.sh)"
    continue
  fi
  for found in $(includes_of "$file" | while read -r kind name; do
                   candidates_of "$file" "$kind" "$name" | head -n 1
                 done); do
    case $found in
      "$allocator"/*) ;;
      probe/*) fail "$file includes $found: the probe's, above the allocator"; continue ;;
      *) continue ;;
    esac
    to=$(unit_of "$found")
    if [ "$to" = "$unit" ] && [ "${file##*.}" = cpp ]; then
      continue # its own header
    fi
    to_floor=$(floor_of "$to")
    [ "$to_floor" -gt 0 ] && [ "$to_floor" -lt "$floor" ] && continue
    fail "$file (floor $floor) includes $found (floor $to_floor): not a floor below"
  done
done
# Every floor's unit is there: the floors say what the allocator is.
for unit in $FLOORS; do
  set -- "$allocator/$unit".*
  [ -f "$1" ] || fail "$allocator: no unit $unit, which FLOORS names"
done

exit $status
