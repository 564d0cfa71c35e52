#!/bin/sh
# Build the Debian packages of the programs users run and print the path of each .deb.
# Usage: scripts/package.sh [--dev] [BUILD_DIR]
# With --dev, the device library's development package instead (libtessellar-dev, the install
# component dev: the shared library, its headers, pkg-config file and example).
# Without BUILD_DIR it installs only what building the package needs and builds only what the
# package holds, in build-package/ (scripts/build.sh --package); with it, it packs that build
# tree as it is configured (say build/, the tree the tests ran on).
# Install with: sudo apt install ./<printed path>
set -eu
cd "$(dirname "$0")/.."
components=""
if [ "${1:-}" = --dev ]; then components="-D CPACK_COMPONENTS_ALL=dev"; shift; fi

if [ $# -eq 0 ]; then
  dir=build-package
  scripts/install-deps.sh --package >&2
  scripts/build.sh --package >&2
else
  dir=$1
  cmake --build "$dir" -j "$(nproc)" >&2
fi
out=$(cd "$dir" && pwd)/package
rm -f "$out"/*.deb
# cpack's own progress goes to standard error; standard output carries the paths alone.
cpack --config "$dir/CPackConfig.cmake" $components -B "$out" >&2
ls "$out"/*.deb
