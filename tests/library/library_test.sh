#!/bin/bash
# Builds the device library's -dev package from a built tree, unpacks it into a temporary root, and
# builds the example it ships with nothing but pkg-config and a compiler; then runs the example
# against a simulated module: directly over TCP/IP, and through tessellar-share. Run it inside a
# private network namespace (scripts/module-network.sh): the host address there is 198.51.100.1.
#   tests/library/library_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) only where dpkg-deb or pkg-config is missing.
set -u
export LC_ALL=C
source_dir=$1
build_dir=$2
for tool in dpkg-deb pkg-config c++; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d /tmp/library-test.XXXXXX)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
# Waits (bounded) until the file holds a line matching the pattern.
wait_for() {  # file pattern
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# --- the package ------------------------------------------------------------------------
if ! timeout 200 cpack --config "$build_dir/CPackConfig.cmake" -D CPACK_DEB_COMPONENT_INSTALL=ON \
     -D CPACK_COMPONENTS_ALL=dev -B "$work/out" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb made"; exit 1; }
check "package name" test "$(dpkg-deb -f "$deb" Package)" = libtessellar-dev
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
pc=$(find "$work/root" -name tessellar.pc | head -n 1)
check "the package holds the pkg-config file" test -n "$pc"
example=$(find "$work/root" -path '*/share/doc/*' -name module_name.cpp | head -n 1)
check "the package holds the example in /usr/share/doc" test -n "$example"
check "the package holds the shared library" bash -c "ls '$work'/root/usr/lib*/libtessellar.so.* >/dev/null 2>&1 || ls '$work'/root/usr/lib/*/libtessellar.so.* >/dev/null 2>&1"

# --- the example, with pkg-config alone -----------------------------------------------------
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs tessellar)
check "pkg-config names the unpacked headers and library" bash -c "echo '$flags' | grep -q -- '-I$work/root'"
check "the example builds" timeout 200 c++ -std=c++17 -Wall "$example" $flags -o "$work/module_name"
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir tessellar)
check "the example runs on the unpacked library" bash -c "ldd '$work/module_name' | grep -q '$work/root'"

# --- against a module -------------------------------------------------------------------------
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$build_dir/tools/peers/tessellar-sim/tessellar-sim" --serial-number 0BEEF004 --name "bench oak" \
  --tcp 198.51.100.1:0 --discovery 198.51.100.1 > "$work/sim.log" 2>&1 &
pids="$pids $!"
wait_for "$work/sim.log" "answering discovery" || fail "the simulated module did not start"
timeout 60 "$work/module_name" -t TCPIP 0BEEF004 > "$work/direct.out" 2>&1
check "the example reads the name directly" grep -qx "0BEEF004 (direct): bench oak" "$work/direct.out"

"$build_dir/tools/programs/tessellar-share/tessellar-share" -t TCPIP -d 0BEEF004 > "$work/share.log" 2>&1 &
pids="$pids $!"
wait_for "$work/share.log" "sharing module" || { cat "$work/share.log"; fail "the share did not start"; }
timeout 60 "$work/module_name" -t TCPIP 0BEEF004 > "$work/shared.out" 2>&1
check "the example reads the name through the share" grep -qx "0BEEF004 (shared): bench oak" "$work/shared.out"

if [ "$failures" -ne 0 ]; then
  cat "$work/direct.out" "$work/shared.out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all device library checks passed"
