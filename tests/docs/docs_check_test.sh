#!/bin/sh
# scripts/docs-check.sh on small trees: it passes a tree whose docs match, and names each kind of
# drift (a named file gone, a link that leads nowhere, a folder or script the architecture notes
# leave out) with exit status 1.
set -u
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A tree whose docs match: one source folder, one script, docs that name them.
make_tree() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/docs" "$scratch/tree/core" "$scratch/tree/scripts"
  cd "$scratch/tree"
  echo '// x' >core/part.cpp
  echo '// x' >core/part.h
  echo '#!/bin/sh' >scripts/run.sh
  printf '# Architecture\n\n`core/` holds `core/part.h` and `part.cpp`; `scripts/run.sh` runs it. See [other](other.md).\n' \
    >docs/architecture.md
  printf '# Other\n' >docs/other.md
}

# expect <case> <exit status> <text the report must hold, or "">
expect() {
  output=$(sh "$check" "$scratch/tree" 2>&1)
  status=$?
  if [ "$status" -ne "$2" ] || { [ -n "$3" ] && ! printf '%s' "$output" | grep -Fq "$3"; }; then
    echo "FAIL $1: exit $status, wanted $2 with \"$3\"; it said: $output"
    failures=$((failures + 1))
  fi
}

make_tree
expect "docs that match" 0 ""
make_tree && rm core/part.h
expect "a named path gone" 1 '`core/part.h` does not exist'
make_tree && mv core/part.cpp core/piece.cpp
expect "a named file gone from anywhere" 1 '`part.cpp` is nowhere in the tree'
make_tree && rm docs/other.md
expect "a link that leads nowhere" 1 'a link to other.md'
make_tree && mkdir -p extra && echo '// x' >extra/more.cpp
expect "a source folder left out" 1 'the folder extra/ is not described'
make_tree && echo '#!/bin/sh' >scripts/new.sh
expect "a script left out" 1 'scripts/new.sh is not in the table of scripts'

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
