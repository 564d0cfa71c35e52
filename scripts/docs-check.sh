#!/bin/sh
# Checks that the docs still match the tree: every file or folder docs/*.md names in backticks or
# links to exists, and docs/architecture.md names every source folder and every script.
# Usage: scripts/docs-check.sh [source folder]. Exits with 1 and names what is missing.
set -eu
cd "${1:-$(dirname "$0")/..}"

problems=$(mktemp)
trap 'rm -f "$problems"' EXIT

# Whether a name stands for something here: the path itself, or a unit of that name with any
# ending (`store/AtomicFile` for AtomicFile.h and .cpp).
exists() {
  [ -e "$1" ] && return 0
  for candidate in "$1".*; do
    [ -e "$candidate" ] && return 0
  done
  return 1
}

# The tree's files, without build folders and git's own.
tree_files() {
  find . \( -path './build*' -o -path ./.git \) -prune -o -type f -print
}

# Names in backticks that read as paths in this tree: the first segment is a top-level folder
# (`common/vlink.h`, `scripts/test.sh`), or a lone file name with the ending of a source, script
# or document (`vbyteorder.h`), which must then exist somewhere below. Globs, placeholders and
# command lines are not names of files.
tops=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name 'build*' -printf '%f\n' | tr '\n' '|')
tops=${tops%|}
for doc in docs/*.md; do
  grep -o '`[^`]*`' "$doc" | tr -d '`' | grep -v '[][*<>{}$ |]' | sort -u | while read -r name; do
    name=${name#./}
    case "$name" in
      */*)
        echo "${name%%/*}" | grep -Eqx "$tops" || continue
        exists "${name%/}" || echo "$doc: \`$name\` does not exist" >>"$problems"
        ;;
      *.h | *.cpp | *.c | *.sh | *.cmake | *.md | CMakeLists.txt)
        tree_files | grep -q "/$name\$" || echo "$doc: \`$name\` is nowhere in the tree" >>"$problems"
        ;;
    esac
  done
  # Links to other files, [text](target), relative to docs/.
  grep -o '](\([^)#:]*\))' "$doc" | sed 's/^](\(.*\))$/\1/' | sort -u | while read -r target; do
    [ -e "docs/$target" ] || echo "$doc: a link to $target, which does not exist" >>"$problems"
  done
done

# Every folder that holds code (outside tests/, which docs/testing.md describes) is in the
# architecture notes, by its path (`common/usb/`) or, for a program or peer, by its name.
tree_files | grep -E '\.(cpp|c|h|sh)$' | grep -v '^\./tests/' | sed 's|^\./||; s|/[^/]*$||' | sort -u |
  while read -r folder; do
    grep -Fq "$folder/" docs/architecture.md && continue
    grep -Fq "\`${folder##*/}\`" docs/architecture.md && continue
    echo "docs/architecture.md: the folder $folder/ is not described" >>"$problems"
  done
for script in scripts/*.sh; do
  grep -Fq "$script" docs/architecture.md ||
    echo "docs/architecture.md: $script is not in the table of scripts" >>"$problems"
done

if [ -s "$problems" ]; then
  cat "$problems" >&2
  exit 1
fi
echo "docs match the tree"
