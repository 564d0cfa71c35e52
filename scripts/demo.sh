#!/bin/sh
# Shows the Updater at work without hardware: a simulated router module (with a second module on
# its I2C network) answers on a private network, and the reference update server offers a newer
# firmware for both. Runs what a new user would: discover, list builds, download, update, and
# discover again; then two more modules join for a fleet update of every module on the network. Nothing leaves this machine: the modules live in network namespaces made here.
#
#   scripts/demo.sh [BUILD_DIR]        (default: build; run scripts/build.sh first)
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ "$(id -u)" -ne 0 ] && [ "${DEMO_USER_NAMESPACE:-}" != 1 ]; then
  # Network namespaces need CAP_NET_ADMIN; a user namespace grants it without root.
  DEMO_USER_NAMESPACE=1 exec unshare --map-root-user "$0" "$@"
fi

for program in Updater tools/peers/tessellar-sim/tessellar-sim tools/programs/update-server/update-server tools/programs/birdtool/birdtool; do
  [ -x "$build/$program" ] || { echo "demo: $build/$program is missing; run scripts/build.sh first" >&2; exit 1; }
done

work=$(mktemp -d)
# The modules and the update server run under scripts/module-network.sh, which ends them with the
# session, on failure and when it is told to stop; a signal to this script tells it.
network=""
cleanup() {
  trap '' INT TERM HUP
  if [ -n "$network" ]; then
    kill -TERM "$network" 2>/dev/null || true
    wait "$network" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A new firmware release for each module. The simulated module reads "TESSELLAR-FIRMWARE:" in an
# image to know which version it runs after the update.
make_release() {  # serial model build version
  dir="$work/mirror/$1"
  mkdir -p "$dir"
  printf 'TESSELLAR-FIRMWARE:%s:%s\000' "$4" "$3" > "$work/fw-$1.bin"
  head -c 48000 /dev/urandom >> "$work/fw-$1.bin"
  head -c 2048 /dev/urandom > "$work/loader-$1.bin"
  "$build/tools/programs/birdtool/birdtool" build -o "$dir/$3.bird" --build "$3" --version "$4" --serial "$1" \
    --model "$2" --loader "0x10000000:$work/loader-$1.bin" --firmware "0x00020000:$work/fw-$1.bin" > /dev/null
}
make_release 40F5849A Oak 1400 2.16.0
make_release 11223344 Elm 1402 2.16.0
make_release 5A5A0001 Oak 1400 2.16.0
make_release 5A5A0002 Oak 1400 2.16.0

cat > "$work/session.sh" <<SESSION
set -e
"$build/tools/programs/update-server/update-server" --root "$work/mirror" --http-port 8080 > "$work/server.log" 2>&1 &
server=\$!
trap 'kill \$server 2>/dev/null || true; wait \$server 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
tries=0
until grep -q "listening" "$work/server.log" 2>/dev/null; do
  tries=\$((tries + 1)); [ \$tries -lt 500 ] || { echo "demo: the update server did not start" >&2; exit 1; }
  sleep 0.01
done
# An update ends once the module has gone to restart into the new firmware; the next command
# waits until module N (its log) listens again for the Nth time, as a user would wait for it.
back() {
  tries=0
  until [ "\$(grep -c 'listening again' "$work/module-\$1.log" 2>/dev/null)" -ge "\$2" ]; do
    tries=\$((tries + 1)); [ \$tries -lt 2000 ] || { echo "demo: module \$1 did not come back" >&2; exit 1; }
    sleep 0.01
  done
}
updater() {
  echo
  echo "\\\$ Updater \$*"
  "$build/Updater" "\$@" -i "$work/home" -u http://127.0.0.1:8080/cgi/u
}
updater -D -t TCPIP
updater -D -r 40F5849A
updater -B -d 40F5849A
updater -G -d 40F5849A
updater -L -d 40F5849A
updater -U -d 40F5849A
back 1 1
updater -G -d 11223344
updater -U -d 11223344 -r 40F5849A
updater -D -t TCPIP
updater -D -r 40F5849A
updater -G -d 5A5A0001,5A5A0002
updater -U -d all -t TCPIP -l "demo fleet"
updater -I -d 5A5A0001
SESSION

echo "Simulated router module 40F5849A (firmware 2.15.0) with module 11223344 behind it at I2C address 0x08;"
echo "two more modules, 5A5A0001 and 5A5A0002, on the same network for the fleet update at the end;"
echo "the update server offers firmware 2.16.0 for all of them."
MODULE_NETWORK_READY="answering discovery" MODULE_NETWORK_LOGS="$work" \
  scripts/module-network.sh \
  --module "'$build/tools/peers/tessellar-sim/tessellar-sim' --tcp \$MODULE_ADDRESS:9000 --discovery \$MODULE_ADDRESS --name 'Bench router' --firmware 2.15.0 --build 1300 --behind 8:11223344:19" \
  --module "'$build/tools/peers/tessellar-sim/tessellar-sim' --tcp \$MODULE_ADDRESS:9000 --discovery \$MODULE_ADDRESS --serial-number 5A5A0001 --name 'Rack A' --firmware 2.15.0 --build 1300" \
  --module "'$build/tools/peers/tessellar-sim/tessellar-sim' --tcp \$MODULE_ADDRESS:9000 --discovery \$MODULE_ADDRESS --serial-number 5A5A0002 --name 'Rack B' --firmware 2.15.0 --build 1300" \
  -- sh "$work/session.sh" &
network=$!
status=0
wait "$network" || status=$?
network=""
exit $status
