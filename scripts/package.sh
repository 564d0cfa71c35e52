#!/bin/sh
# Build the Debian package of the programs users run and print the path of the .deb.
# Usage: scripts/package.sh [--dev] [BUILD_DIR]        (default: build)
# With --dev, the device library's development package (libtessellar-dev) instead.
# Install it with: sudo apt install ./<printed path>
set -eu
cd "$(dirname "$0")/.."
component=""
if [ "${1:-}" = --dev ]; then component=dev; shift; fi
dir=${1:-build}

scripts/install-deps.sh >&2
if [ "$dir" = build ]; then
  scripts/build.sh >&2
else
  cmake --build "$dir" -j "$(nproc)" >&2
fi
out=$(cd "$dir" && pwd)/package
# cpack's own progress goes to standard error; standard output carries the path alone.
if [ -n "$component" ]; then
  cpack --config "$dir/CPackConfig.cmake" -D CPACK_DEB_COMPONENT_INSTALL=ON -D CPACK_COMPONENTS_ALL=$component \
    -B "$out" >&2
  deb=$(ls -t "$out"/libtessellar-dev*.deb | head -n 1)
  echo "$deb"
  exit 0
fi
cpack --config "$dir/CPackConfig.cmake" -B "$out" >&2
deb=$(ls -t "$out"/*.deb | head -n 1)
echo "$deb"
