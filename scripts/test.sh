#!/bin/sh
# Install what is missing, build, and run the whole test suite.
# Usage: scripts/test.sh [--asan | --tsan] [ctest args...]
set -eu
cd "$(dirname "$0")/.."

dir=build
flag=""
case "${1:-}" in
  --asan) dir=build-asan; flag=--asan; shift ;;
  --tsan) dir=build-tsan; flag=--tsan; shift ;;
esac

scripts/install-deps.sh
scripts/build.sh $flag
cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
