#!/bin/sh
# Install what is missing, build, and run the whole test suite.
# Usage: scripts/test.sh [--asan | --tsan | --thread-safety] [ctest args...]
# --thread-safety builds with clang, whose check of the lock annotations (-Wthread-safety) fails
# the build on any finding, and runs the suite on that build. The plain run (no flag, no ctest
# arguments) also makes that clang build of everything but the suite, so CI checks the locks.
set -eu
cd "$(dirname "$0")/.."

dir=build
flag=""
case "${1:-}" in
  --asan) dir=build-asan; flag=--asan; shift ;;
  --tsan) dir=build-tsan; flag=--tsan; shift ;;
  --thread-safety) dir=build-thread-safety; flag=--thread-safety; shift ;;
esac
# Races ThreadSanitizer reports inside libraries it cannot see into; tests/tsan.supp says which.
if [ "$flag" = --tsan ]; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi

scripts/install-deps.sh
scripts/build.sh $flag
whole=no
[ -z "$flag" ] && [ $# -eq 0 ] && whole=yes
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@")
if [ "$whole" = yes ]; then
  scripts/build.sh --thread-safety -DUPDATER_TESTS=OFF
fi
