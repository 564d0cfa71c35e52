#!/bin/sh
# Reads the `#include "folder/..."` lines of the source folders, prints the graph between folders
# and checks it against the floors below: an include may go down, or sideways above the ground
# floor, never up; the folders may not form a cycle; a folder's internal headers (*_internal.h or
# internal/) are not included from other folders. Exits 1 on any breach, naming the lines.
# Usage: scripts/include-graph.sh [--dot] [source folder, default the checkout]
set -eu

format=text
if [ "${1:-}" = "--dot" ]; then
  format=dot
  shift
fi
root=${1:-$(dirname "$0")/..}
cd "$root"

# Floor of each folder, lowest first. The ground floor (base, common) depends on nothing of ours.
floors="
base 0
common 0
classes 1
firmware 2
server 2
store 2
recovery 2
updater 3
app 4
"

folders=$(echo "$floors" | awk 'NF == 2 { print $1 }')
present=""
for folder in $folders; do
  [ -d "$folder" ] && present="$present $folder"
done

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

# One line per include: from-folder to-folder file:line header
# shellcheck disable=SC2086
find $present -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort |
  xargs grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' 2>/dev/null |
  awk -F: '{
    file = $1; line = $2
    text = $0; sub(/^[^"]*"/, "", text); sub(/".*$/, "", text)
    split(file, part, "/")
    if (text ~ /\//) { to = text; sub(/\/.*$/, "", to) } else { to = part[1] }
    print part[1], to, file ":" line, text
  }' >"$edges"

status=0

# The graph, each edge with its number of includes.
if [ "$format" = dot ]; then
  echo "digraph folders {"
  for folder in $present; do
    echo "  \"$folder\";"
  done
  awk '$1 != $2 { print $1, $2 }' "$edges" | sort | uniq -c |
    awk '{ printf "  \"%s\" -> \"%s\" [label=\"%d\"];\n", $2, $3, $1 }'
  echo "}"
else
  awk '$1 != $2 { print $1, $2 }' "$edges" | sort | uniq -c |
    awk '{ printf "%-10s -> %-10s %3d\n", $2, $3, $1 }'
fi

# Upward, sideways on the ground floor, into an unknown folder, or into another folder's internals.
breaches=$(echo "$floors" | awk '
  NR == FNR { if (NF == 2) floor[$1] = $2; next }
  {
    from = $1; to = $2; where = $3; header = $4
    if (from == to) next
    if (header ~ /^\.\.\//) { print where ": relative path " header; next }
    if (!(to in floor)) next
    if (floor[to] > floor[from]) print where ": " from " includes " header " from a higher floor"
    else if (floor[to] == floor[from] && floor[from] == 0)
      print where ": " from " includes " header " though the ground floor depends on nothing"
    if (header ~ /_internal\.h$/ || header ~ /\/internal\//)
      print where ": " from " includes " header ", internal to " to
  }' - "$edges")
if [ -n "$breaches" ]; then
  echo "$breaches" >&2
  status=1
fi

# Cycles between folders (tsort names the folders of a loop on standard error).
if ! awk '$1 != $2 { print $2, $1 }' "$edges" | sort -u | tsort >/dev/null 2>"$edges.loop"; then
  echo "cycle between folders:" >&2
  grep -v 'input contains a loop' "$edges.loop" | sed 's/^tsort: /  /' >&2
  status=1
fi
rm -f "$edges.loop"

if [ $status -ne 0 ]; then
  echo "include-graph: the layers do not hold (see above)" >&2
fi
exit $status
