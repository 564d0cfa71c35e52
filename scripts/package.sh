#!/bin/sh
# Build the Debian package of the programs users run and print the path of the .deb.
# Usage: scripts/package.sh [BUILD_DIR]        (default: build)
# Install it with: sudo apt install ./<printed path>
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build}

scripts/install-deps.sh >&2
if [ "$dir" = build ]; then
  scripts/build.sh >&2
else
  cmake --build "$dir" -j "$(nproc)" >&2
fi
out=$(cd "$dir" && pwd)/package
# cpack's own progress goes to standard error; standard output carries the path alone.
cpack --config "$dir/CPackConfig.cmake" -B "$out" >&2
deb=$(ls -t "$out"/*.deb | head -n 1)
echo "$deb"
