#!/bin/sh
# Configure and build.
# Usage: scripts/build.sh [--asan | --tsan | --fuzz | --thread-safety | --package] [extra cmake args...]
# The build folder is build/ for the plain build, build-asan/, build-tsan/, build-fuzz/,
# build-thread-safety/ or build-package/ otherwise. --thread-safety builds with clang and turns
# its lock-annotation warnings (-Wthread-safety) into errors. --package builds only what the Debian package holds: no tests,
# benchmarks or simulated peers, and no debug information (the package is stripped).
set -eu
cd "$(dirname "$0")/.."

dir=build
args=""
case "${1:-}" in
  --asan) dir=build-asan; args="-DUPDATER_SANITIZE=ON -DUPDATER_BENCH=OFF"; shift ;;
  --tsan) dir=build-tsan; args="-DUPDATER_TSAN=ON -DUPDATER_BENCH=OFF"; shift ;;
  --thread-safety)
    dir=build-thread-safety
    args="-DUPDATER_THREAD_SAFETY=ON -DUPDATER_BENCH=OFF -DUPDATER_HARDENING=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
    shift
    ;;
  --fuzz) dir=build-fuzz; args="-DUPDATER_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"; shift ;;
  --package)
    dir=build-package
    shift
    # Optimised as the tested build is (-O2).
    set -- -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF -DUPDATER_PEERS=OFF -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "$@"
    ;;
esac

# A compiler cache, when installed, makes rebuilds in several checkouts cheap.
if command -v ccache >/dev/null 2>&1; then
  args="$args -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo $args "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
