#!/bin/sh
# Shows a recovery without hardware: a simulated LPC part in its serial ISP boot loader (on a
# pseudo-terminal) and the reference update server, which knows the part by its fingerprint and
# serves its firmware scrambled with that fingerprint. Runs -N, then -U -t RECOVER, then checks
# that the part's flash holds the firmware. The server listens on a loopback of its own. Both
# simulated peers end with the script: on success, on failure and on Ctrl-C.
#
#   scripts/recovery-demo.sh [BUILD_DIR]        (default: build; run scripts/build.sh first)
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if [ "${RECOVERY_DEMO_INSIDE:-}" != 1 ]; then
  userns=""
  [ "$(id -u)" -eq 0 ] || userns="--map-root-user"
  RECOVERY_DEMO_INSIDE=1 exec unshare $userns --net "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=""
# Whether process $1 still runs (an ended child that was not waited for is a zombie).
alive() {
  state=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  state=${state##*) }
  [ "${state%% *}" != Z ]
}
# Ends the processes named: SIGTERM, then SIGKILL for any still running after about 3 s.
stop() {
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    tries=0
    while alive "$pid" && [ $tries -lt 150 ]; do
      tries=$((tries + 1))
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  trap '' INT TERM HUP
  stop $pids
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The part, reset into its boot loader: a fresh simulated chip each time, on the same port name.
port="$work/ttyLPC"
chip=""
reset_part() {
  if [ -n "$chip" ]; then
    stop "$chip"
    remaining=""
    for pid in $pids; do [ "$pid" = "$chip" ] || remaining="$remaining $pid"; done
    pids=$remaining
  fi
  rm -f "$work/chip.log"
  "$build/tools/peers/lpc-isp-sim/lpc-isp-sim" --uid 0x1A2B3C4D,0x55667788,0x99AABBCC,0x0F1E2D3C --link "$port" \
    --flash-out "$work/flash.bin" > "$work/chip.log" 2>&1 &
  chip=$!
  pids="$pids $chip"
  tries=0
  until grep -q "^port " "$work/chip.log" 2>/dev/null; do
    tries=$((tries + 1)); [ $tries -lt 500 ] || { echo "recovery-demo: the simulated part did not start" >&2; exit 1; }
    sleep 0.01
  done
}
reset_part
head -c 20000 /dev/urandom > "$work/firmware.bin"
# LPC recovery images end with a block whose image is 4 bytes long: it marks the end and is not written.
printf '\377\377\377\377' > "$work/end.bin"
mkdir -p "$work/mirror/40F5849A"
"$build/tools/programs/birdtool/birdtool" build -o "$work/mirror/40F5849A/1500.bird" --build 1500 --version 2.18.0 \
  --serial 40F5849A --model Oak --firmware "0x00010000:$work/firmware.bin" --firmware "0x00060000:$work/end.bin" \
  --scramble 1A2B3C4D,55667788,99AABBCC,0F1E2D3C > /dev/null
echo "1A2B3C4D 55667788 99AABBCC 0F1E2D3C 40F5849A 1500" > "$work/fingerprints"
"$build/tools/programs/update-server/update-server" --root "$work/mirror" --fingerprints "$work/fingerprints" \
  --http-port 8080 > "$work/server.log" 2>&1 &
pids="$pids $!"
tries=0
until grep -q listening "$work/server.log"; do
  tries=$((tries + 1)); [ $tries -lt 500 ] || { echo "recovery-demo: the update server did not start" >&2; exit 1; }
  sleep 0.01
done

echo "Simulated LPC part in its ISP boot loader on $port; the update server knows its fingerprint."
updater() {
  echo
  echo "\$ Updater $*"
  "$build/Updater" "$@" -i "$work/home" -u http://127.0.0.1:8080/cgi/u
}
updater -N -s "$port"
echo
echo "(the part is reset into its boot loader again)"
reset_part
updater -U -t RECOVER -s "$port"

# The part's flash now holds the unscrambled firmware at 0x10000.
tries=0
until grep -q "^go" "$work/chip.log"; do
  tries=$((tries + 1)); [ $tries -lt 500 ] || break
  sleep 0.01
done
echo
if dd if="$work/flash.bin" bs=4096 skip=16 count=5 2>/dev/null | head -c 20000 | cmp -s - "$work/firmware.bin"; then
  echo "The part's flash holds the firmware at 0x00010000."
else
  echo "The part's flash does not hold the firmware." >&2
  exit 1
fi
