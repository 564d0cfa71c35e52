#!/bin/bash
# Randomised fault runs of the Updater against the simulated peers: "-G" against the update
# server, "-U" to a module over TCP/IP, through a router and over emulated USB, "-U -d all" to a
# module seen twice (on USB and over TCP/IP, or two modules with one serial number), and
# "-U -t RECOVER" for an LPC part and an i.MX part, each with fault switches of the peers drawn at
# random from the seed, and now and then a kill -9 of the Updater at a random moment. Some draws
# decide the ending: a damaged container (blocks missing) and two modules with one serial number
# must end as a clean failure with nothing sent; a loader that comes back late over TCP/IP must
# end verified.
#
#   scripts/fault-matrix.sh [RUNS [SEED]]        (defaults: 200 runs, a seed from the clock)
#
# Every run must end in one of two ways:
#   verified       exit 0, and the module's (or the flash's) firmware is the image, or the stored
#                  file is the server's; the store and its attribute files changed only as a
#                  successful command changes them, and no temporary is left. Every update or
#                  recovery attempt may add one whole record to the device's history.
#   clean failure  exit 1 with a message on standard error, the store and its attribute files
#                  byte for byte as before (recovery may keep a download that completed; the
#                  attempt's record is added to the device's history), no temporary left.
# A killed run is clean when the store holds no cut file and no torn attribute file, and the
# next run (the same command again) ends in one of the two ways. A run has a time bound
# (FAULT_MATRIX_RUN_SECONDS, default 240): a hang fails the matrix, and so do a crash, a success
# without the image, a failure without a message, a changed store, a temporary, or a peer
# process left running. The script prints a table (run, command, fault, outcome, seconds) and a
# summary, and exits 1 when any run ended neither way (2 on bad arguments, 77 when it cannot make
# its private namespaces).
#
# Everything runs inside private namespaces made here: a PID namespace (nothing outlives the
# script, even when it is killed), a network namespace with loopback for the update server and
# the emulated USB modules, and a nested one joined by veth (198.51.100.1 here, .2 and up there)
# for the TCP/IP modules, so that no packet reaches the machine's real interfaces.
#
# Environment: FAULT_MATRIX_BUILD (build folder, default build), FAULT_MATRIX_KINDS (a subset of
# "get tcp router usb twice lpc imx"), FAULT_MATRIX_ONLY (run numbers to run, e.g. "7 12": each run's
# draw depends only on the seed and its number), FAULT_MATRIX_RUN_SECONDS, FAULT_MATRIX_KEEP
# (folder for the files of every run that ended neither way; default: a new folder under /tmp),
# FAULT_MATRIX_QUICK=1 (leave out the faults that hold a run for long by design: slow replies,
# modules that never come back, trickling servers; for the sample in the test suite).
set -u
export LC_ALL=C

usage() {
  echo "usage: scripts/fault-matrix.sh [RUNS [SEED]]" >&2
  exit 2
}
[ $# -le 2 ] || usage
runs=${1:-200}
seed=${2:-$(($(date +%s) % 1000000))}
case "$runs" in '' | *[!0-9]*) usage ;; esac
case "$seed" in '' | *[!0-9]*) usage ;; esac

cd "$(dirname "$0")/.." || exit 2
root=$(pwd)
build=${FAULT_MATRIX_BUILD:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

updater=$build/Updater
sim=$build/tools/peers/tessellar-sim/tessellar-sim
server=$build/tools/programs/update-server/update-server
lpc=$build/tools/peers/lpc-isp-sim/lpc-isp-sim
imx=$build/tools/peers/imx-sdp-sim/imx-sdp-sim
birdtool=$build/tools/programs/birdtool/birdtool
usb_preload=$build/tools/peers/usb-emulation/libtessellar_usb_preload.so
imx_poll=$build/tools/peers/imx-sdp-sim/libimx-sdp-sim-poll.so
for file in "$updater" "$sim" "$server" "$lpc" "$imx" "$birdtool" "$usb_preload" "$imx_poll"; do
  [ -e "$file" ] || { echo "fault-matrix: $file is missing; run scripts/build.sh first" >&2; exit 2; }
done

if [ "${FAULT_MATRIX_INSIDE:-}" != 1 ]; then
  # Start over as process 1 of private PID, mount and network namespaces: whatever this script
  # starts ends with it. Without root, a user namespace grants what that needs.
  userns=""
  [ "$(id -u)" -eq 0 ] || userns="--map-root-user"
  if ! unshare $userns --net --pid --mount-proc --fork true 2>/dev/null; then
    echo "fault-matrix: cannot make private namespaces here (needs root or user namespaces)" >&2
    exit 77
  fi
  FAULT_MATRIX_INSIDE=1 exec unshare $userns --net --pid --mount-proc --kill-child=TERM "$0" "$runs" "$seed"
fi

# ---------------------------------------------------------------------------------------------
# Set-up and clean-up.

work=$(mktemp -d /tmp/fault-matrix.XXXXXX)
keep=${FAULT_MATRIX_KEEP:-}
bound=${FAULT_MATRIX_RUN_SECONDS:-240}
quick=${FAULT_MATRIX_QUICK:-}
[ "$quick" != 0 ] || quick=""
holder=""  # the process that keeps the modules' network namespace
peers=""   # processes of the current run
updater_pid=""

end_process() {  # pid: TERM, up to 3 s, then KILL; reaped
  local pid=$1 tries=60
  kill -TERM "$pid" 2>/dev/null || return 0
  while [ $tries -gt 0 ] && running "$pid"; do
    sleep 0.05
    tries=$((tries - 1))
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
# True while the process exists and is not a zombie.
running() {
  local stat
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
end_peers() {
  local pid
  for pid in $peers; do end_process "$pid"; done
  if [ -n "${dir:-}" ] && [ -s "$dir/loader.pid" ]; then
    end_process "$(cat "$dir/loader.pid")"
    rm -f "$dir/loader.pid"
  fi
  peers=""
}
cleanup() {
  trap '' INT TERM HUP
  [ -z "$updater_pid" ] || kill -KILL "$updater_pid" 2>/dev/null
  end_peers
  [ -z "$holder" ] || end_process "$holder"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "fault-matrix: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

ip link set lo up || exit 77
# The TCP/IP modules' namespace, joined to this one by veth, as scripts/module-network.sh makes it.
unshare --net sleep 1000000 &
holder=$!
own=$(readlink /proc/$$/ns/net)
tries=0
while [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null || echo "$own")" = "$own" ]; do
  tries=$((tries + 1))
  [ $tries -lt 500 ] || { echo "fault-matrix: the modules' namespace did not come up" >&2; exit 1; }
  sleep 0.01
done
ip link add veth0 type veth peer name veth1 netns "$holder" || exit 1
ip addr add 198.51.100.1/24 dev veth0 && ip link set veth0 up || exit 1
setup="ip link set lo up"
for n in 2 3 4 5 6 7 8 9; do setup="$setup; ip addr add 198.51.100.$n/24 dev veth1"; done
nsenter -t "$holder" -n sh -c "$setup; ip link set veth1 up" || exit 1

# Fault switches that the peers of this build know (newer switches are drawn only when there).
sim_help=$("$sim" --help 2>&1)
server_help=$("$server" --help 2>&1)
lpc_help=$("$lpc" --help 2>&1)
has() { case "$1" in *"$2"*) return 0 ;; esac; return 1; }

# ---------------------------------------------------------------------------------------------
# Small helpers. Draws use $RANDOM in this shell only (never in a subshell), so that a run's draw
# depends on the seed and its number alone.

pick() {  # sets P to one of the arguments
  local i=$((RANDOM % $# + 1))
  P=${!i}
}
# Like pick; values after a "/" are left out of a quick sample (they make a run long by design).
qpick() {
  local value fast=() all=() slow=""
  for value in "$@"; do
    if [ "$value" = / ]; then slow=1; continue; fi
    all+=("$value")
    [ -n "$slow" ] || fast+=("$value")
  done
  if [ -n "$quick" ]; then pick "${fast[@]}"; else pick "${all[@]}"; fi
}
chance() { [ $((RANDOM % 100)) -lt "$1" ]; }  # true with $1 percent
now_ms() { local t=${EPOCHREALTIME/./}; NOW=$((t / 1000)); }

wait_line() {  # file extended-regex [tenths of a second]: true once a line matches
  local tries=${3:-300}
  while ! grep -Eq -- "$2" "$1" 2>/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}

# 64-bit FNV-1a of a file, as the simulated module reports the firmware it holds.
fnv64() {
  local h=-3750763034362895579 b
  for b in $(od -An -v -tu1 "$1"); do h=$(((h ^ b) * 1099511628211)); done
  printf '%016X' "$h"
}

hex8le() {  # 32-bit value as 4 little-endian bytes in printf escapes
  printf '\\x%02X\\x%02X\\x%02X\\x%02X' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255))
}

# A firmware image of $2 bytes in $1, with random contents.
make_firmware() { head -c "$2" /dev/urandom > "$1"; }

# Starts a peer in the background with its output in a log; its pid is added to $peers.
start_peer() {  # log command...
  local log=$1
  shift
  "$@" > "$log" 2>&1 &
  peers="$peers $!"
}

start_server() {  # extra arguments...: the update server on this run's port
  start_peer "$dir/server.log" "$server" --root "$dir/mirror" --http-port "$http_port" "$@"
  wait_line "$dir/server.log" "listening" || { PEER_ERROR="the update server did not start"; return 1; }
}

# ---------------------------------------------------------------------------------------------
# Fault draws. Each sets FAULT (shown in the table), FAMILY (counted in the summary) and the
# switches for the peer.

draw_module_fault() {  # sets MODULE_ARGS; $1: "loader" for a recovery loader (no load drop)
  local families=(none drop drop drop-all delay delay garbage close no-heartbeat wrong-count-once
    wrong-count bad-sum sum-failures sum-failures refuse-prepare refuse-write block-size
    upgrade-delay reboot-keeps-link)
  [ "${1:-}" = loader ] || families+=(load-drop load-drop load-never-return load-serial)
  has "$sim_help" --close-down-ms && families+=(close-down)
  has "$sim_help" --garble-after && families+=(garble)
  has "$sim_help" --starting-ms && [ "${1:-}" != loader ] && families+=(starting)
  has "$sim_help" --pause-accepting && [ "${1:-}" != loader ] && families+=(pause-accepting)
  has "$sim_help" --late-reply && families+=(late-reply late-reply)
  if [ -n "$quick" ]; then
    # A quick sample leaves out the faults that hold a run for long by design: slow replies (each
    # of a thousand packets waits), a module that never comes back (fifteen tries to find it), and
    # for a recovery loader anything that keeps it from being found.
    families=($(printf "%s\n" "${families[@]}" | grep -vx "delay\|upgrade-delay\|load-never-return\|load-serial"))
    [ "${1:-}" != loader ] || families=(none sum-failures refuse-write wrong-count-once bad-sum refuse-prepare block-size)
  fi
  pick "${families[@]}"
  FAMILY=$P
  MODULE_ARGS=()
  case "$FAMILY" in
    none) ;;
    drop) MODULE_ARGS=(--drop-replies $((1 + RANDOM % 6))) ;;
    drop-all) MODULE_ARGS=(--drop-replies -1) ;;
    delay) pick 20 1500; MODULE_ARGS=(--reply-delay-ms "$P") ;;
    garbage) MODULE_ARGS=(--garbage $((1 + RANDOM % 300))) ;;
    close) MODULE_ARGS=(--close-after $((2 + RANDOM % 200))) ;;
    close-down) qpick 300 / 3000 -1; MODULE_ARGS=(--close-after $((2 + RANDOM % 200)) --close-down-ms "$P") ;;
    no-heartbeat) MODULE_ARGS=(--no-heartbeat) ;;
    wrong-count-once) MODULE_ARGS=(--wrong-count-once) ;;
    wrong-count) MODULE_ARGS=(--wrong-count) ;;
    bad-sum) MODULE_ARGS=(--bad-sum) ;;
    sum-failures) MODULE_ARGS=(--sum-failures $((1 + RANDOM % 6))) ;;
    refuse-prepare) MODULE_ARGS=(--refuse-prepare) ;;
    refuse-write) MODULE_ARGS=(--refuse-write) ;;
    block-size) pick 0 16 100 4096; MODULE_ARGS=(--block-size "$P") ;;
    upgrade-delay) pick 30 1200; MODULE_ARGS=(--upgrade-delay-ms "$P") ;;
    reboot-keeps-link) MODULE_ARGS=(--reboot-keeps-link) ;;
    load-drop) qpick 100 800 / 3000; MODULE_ARGS=(--load-drop --load-return-ms "$P") ;;
    load-never-return) MODULE_ARGS=(--load-drop --load-never-return) ;;
    load-serial) MODULE_ARGS=(--load-drop --load-serial DEADDEAD) ;;
    garble) MODULE_ARGS=(--garble-after $((2 + RANDOM % 100))) ;;
    starting) qpick 300 1500 / 6000; MODULE_ARGS=(--starting-ms "$P") ;;
    pause-accepting) MODULE_ARGS=(--pause-accepting) ;;
    late-reply)
      pick init data load prepare sum write
      local step=$P
      qpick 300 / 1200 2500
      MODULE_ARGS=(--late-reply "$step:$((1 + RANDOM % 3))" --late-reply-ms "$P") ;;
  esac
  FAULT="module ${MODULE_ARGS[*]:-(none)}"
}

draw_server_fault() {  # sets SERVER_ARGS; $1: the operations a fault may be limited to
  local ops=$1 families=(none status status error stall close-mid-body truncate corrupt)
  has "$server_help" --fault-trickle && families+=(trickle trickle-slow)
  has "$server_help" --fault-huge-body && families+=(huge-body)
  has "$server_help" --fault-control-bytes && families+=(control-bytes)
  has "$server_help" --fault-build && families+=(build build)
  has "$server_help" --fault-garbage && families+=(garbage)
  [ -z "$quick" ] || families=($(printf "%s\n" "${families[@]}" | grep -vx trickle-slow))
  pick "${families[@]}"
  FAMILY=server-$P
  SERVER_ARGS=()
  case "$P" in
    none) FAMILY=none ;;
    status) pick 302 404 500 503; SERVER_ARGS=(--fault-status "$P") ;;
    error) SERVER_ARGS=(--fault-error) ;;
    stall) qpick 1 / 2 4; SERVER_ARGS=(--fault-stall "$P") ;;
    close-mid-body) SERVER_ARGS=(--fault-close-mid-body) ;;
    truncate) SERVER_ARGS=(--fault-truncate-base64) ;;
    corrupt) SERVER_ARGS=(--fault-corrupt-base64) ;;
    trickle) qpick 100000 / 3000 20000; SERVER_ARGS=(--fault-trickle "$P") ;;
    trickle-slow) SERVER_ARGS=(--fault-trickle 40) ;;
    huge-body)
      qpick 70000000 / 400000000; SERVER_ARGS=(--fault-huge-body "$P")
      chance 50 && SERVER_ARGS+=(--fault-announce-length) ;;
    control-bytes) SERVER_ARGS=(--fault-control-bytes) ;;
    build) pick ../../x 0 abc 1300x 99999999999 -5; SERVER_ARGS=(--fault-build "$P") ;;
    garbage) SERVER_ARGS=(--fault-garbage) ;;
  esac
  if [ ${#SERVER_ARGS[@]} -gt 0 ]; then
    # shellcheck disable=SC2086
    pick "" $ops
    [ -z "$P" ] || SERVER_ARGS+=(--fault-op "$P")
  fi
  FAULT="server ${SERVER_ARGS[*]:-(none)}"
}

draw_lpc_fault() {  # sets CHIP_ARGS
  local families=(none resend read-checksum result result silent silent-command)
  has "$lpc_help" line-ends && families+=(line-ends)
  has "$lpc_help" "@N" && families+=(result-later result-later)
  pick "${families[@]}"
  FAMILY=lpc-$P
  CHIP_ARGS=()
  case "$P" in
    none) FAMILY=none ;;
    resend) CHIP_ARGS=(--fault "resend:$((1 + RANDOM % 5))") ;;
    read-checksum) CHIP_ARGS=(--fault "read-checksum:$((1 + RANDOM % 3))") ;;
    result)
      local letter
      pick U P E W C G A N; letter=$P
      pick 1 4 9 19; CHIP_ARGS=(--fault "result:$letter=$P") ;;
    result-later)
      local letter
      pick P W C; letter=$P
      pick 9 10 19; CHIP_ARGS=(--fault "result:$letter=$P@$((2 + RANDOM % 6))") ;;
    silent) CHIP_ARGS=(--fault silent) ;;
    # (no G: a part silent on its go command cannot be told from one that started)
    silent-command) pick U P E W C A N; CHIP_ARGS=(--fault "silent:$P") ;;
    line-ends) pick 1 20; CHIP_ARGS=(--fault "line-ends:$P") ;;
  esac
  FAULT="chip ${CHIP_ARGS[*]:-(none)}"
}

draw_imx_fault() {  # sets CHIP_ARGS
  pick none silent chatter babble write-status write-status
  FAMILY=imx-$P
  CHIP_ARGS=()
  case "$P" in
    none) FAMILY=none ;;
    write-status) pick 0x12345678 0 0x88888888; CHIP_ARGS=(--fault "write-status:$P") ;;
    *) CHIP_ARGS=(--fault "$P") ;;
  esac
  FAULT="rom ${CHIP_ARGS[*]:-(none)}"
}

# ---------------------------------------------------------------------------------------------
# The kinds of run. prepare_KIND makes the images, the store and the mirror and draws the fault;
# start_KIND starts the peers; verify_KIND checks what a success must have done. Each sets
# COMMAND (for the table), ARGS (the Updater's arguments) and ENV (extra environment).

serial=40F5849A
behind=11223344
uid="0x1A2B3C4D,0x55667788,0x99AABBCC,0x0F1E2D3C"
uid_words="1A2B3C4D 55667788 99AABBCC 0F1E2D3C"
loader_id="0A0B0C0D,11223344,55667788,99AABBCC"
loader_fingerprint="99AABBCC 55667788 11223344 0A0B0C0D"
attributes="CREATED_TIME=Mon Dec  1 10:00:00 2025
LATEST_DOWNLOAD=1300.bird
CUSTOM_KEY=kept by every run"

# A release: $dir/<name>.fw holds the firmware (as the module must receive it, serial number
# patched into generic images), $dir/<name>.bird the bird file, EXPECTED its digest.
make_release() {  # name serial build generic(0/1) [birdtool options...]
  local name=$1 for=$2 build=$3 generic=$4
  shift 4
  local size=$((4000 + RANDOM % 40000)) blocks=$((1 + RANDOM % 3)) fw=$dir/$name.fw
  make_firmware "$fw" "$size"
  local args=(build -o "$dir/$name.bird" --build "$build" --version 2.16.0 --serial "$for" --model Oak)
  [ "$generic" = 0 ] || args+=(--serial-offsets 0x00020100:0x00020200)
  local piece=$(((size + blocks - 1) / blocks)) at=0 k=0
  while [ $at -lt "$size" ]; do
    dd if="$fw" of="$dir/$name.part$k" bs=$piece skip=$k count=1 status=none
    args+=(--firmware "$(printf '0x%08X' $((0x00020000 + at))):$dir/$name.part$k")
    at=$((at + piece))
    k=$((k + 1))
  done
  head -c 700 /dev/urandom > "$dir/$name.loader"
  RELEASE_ARGS=("${args[@]}" --loader "0x10000000:$dir/$name.loader" "$@")
  "$birdtool" "${RELEASE_ARGS[@]}" > /dev/null || return 1
  if [ "$generic" != 0 ]; then
    # The module receives the image with the device's serial number in it.
    printf "$(hex8le $((0x$for)))" | dd of="$fw" bs=1 seek=$((0x100)) conv=notrunc status=none
    local i
    for i in 0 1 2 3 4 5 6 7; do
      printf '%s' "${for:$i:1}" | dd of="$fw" bs=1 seek=$((0x200 + 2 * i)) conv=notrunc status=none
    done
  fi
  EXPECTED=$(fnv64 "$fw")
}

# A release of $1 as a damaged file in $2: its container cut after its first blocks (the rest and
# the checksum gone) and compressed again, its count still naming them all. It inflates whole.
damage_release() {  # name path
  "$birdtool" "${RELEASE_ARGS[@]}" -o "$2" --keep-blocks 2 > /dev/null
}

store_entry() {  # serial [bird-file build]: a device entry with the usual attributes
  mkdir -p "$dir/base/updater/$1"
  printf '%s\n' "$attributes" > "$dir/base/updater/$1/.settings"
  [ $# -lt 3 ] || cp "$2" "$dir/base/updater/$1/$3.bird"
}

# "-G": download into the store.
prepare_get() {
  make_release get "$serial" 1300 0 || return 1
  mkdir -p "$dir/mirror/$serial"
  cp "$dir/get.bird" "$dir/mirror/$serial/1300.bird"
  make_release older "$serial" 1200 0 || return 1
  cp "$dir/older.bird" "$dir/mirror/$serial/1200.bird"
  pick empty entry entry-with-older other-device
  case "$P" in
    entry) store_entry "$serial" ;;
    entry-with-older) store_entry "$serial" "$dir/older.bird" 1200 ;;
    other-device) store_entry 0000ABCD "$dir/older.bird" 1200 ;;
  esac
  STORE_STATE=$P
  ARGS=(-G -d "$serial")
  GET_BUILD=1300 GET_SOURCE=1300
  pick none 1300 1200 999
  case "$P" in
    none) ;;
    # The server lists no 999: with -OVERRIDE only a server that answers some other build's bird
    # makes it succeed, and the file is stored under the number asked for.
    999) ARGS+=(-b 999); GET_BUILD=999; chance 50 && ARGS+=(-OVERRIDE) ;;
    *) ARGS+=(-b "$P"); GET_BUILD=$P GET_SOURCE=$P ;;
  esac
  ENV=()
  COMMAND="${ARGS[*]}"
  draw_server_fault "hi qu builds bird"
  if [ "$GET_SOURCE" = "$GET_BUILD" ] && chance 12; then
    # The server's file has blocks missing: it must never be stored (the only fault of the run).
    make_release get "$serial" "$GET_BUILD" 0 || return 1
    damage_release get "$dir/mirror/$serial/$GET_BUILD.bird" || return 1
    SERVER_ARGS=()
    FAULT="damaged container ($GET_BUILD.bird on the server)"
    FAMILY=damaged-container
    MUST=fail
  fi
}
start_get() { start_server "${SERVER_ARGS[@]}"; }
verify_get() {
  local entry=$dir/base/updater/$serial
  cmp -s "$entry/$GET_BUILD.bird" "$dir/mirror/$serial/$GET_SOURCE.bird" ||
    { REASON="exit 0, but $GET_BUILD.bird in the store is not the server's file"; return 1; }
  grep -qx "LATEST_DOWNLOAD=$GET_BUILD.bird" "$entry/.settings" 2>/dev/null &&
    grep -q '^LAST_DOWNLOAD_DATE=.' "$entry/.settings" ||
    { REASON="exit 0, but the attributes do not record the download"; return 1; }
  check_store download
}

# "-U" to a module: over TCP/IP (tcp), through a router (router), over emulated USB (usb).
prepare_update() {  # kind
  local target=$serial generic=0
  [ "$1" = router ] && target=$behind
  [ "$1" != router ] && chance 25 && generic=1
  make_release update "$target" 1300 "$generic" || return 1
  store_entry "$target" "$dir/update.bird" 1300
  STORE_STATE=entry
  TARGET=$target
  ARGS=(-U -d "$target")
  [ "$1" = router ] && ARGS+=(-r "$serial")
  draw_module_fault
  SERVER_ARGS=()
  if chance 50; then
    ARGS+=(-b 1300)
  else
    # The build comes from the server, or from the attributes when the server fails.
    mkdir -p "$dir/mirror/$target"
    cp "$dir/update.bird" "$dir/mirror/$target/1300.bird"
    if chance 30; then
      local module_fault=$FAULT module_family=$FAMILY module_args=("${MODULE_ARGS[@]}")
      draw_server_fault "hi qu"
      if [ "$FAMILY" = none ]; then
        FAULT=$module_fault
        FAMILY=$module_family
      elif [ "$module_family" != none ]; then
        FAULT="$module_fault; $FAULT"
        FAMILY="$module_family+$FAMILY"
      fi
      MODULE_ARGS=("${module_args[@]}")
    fi
    USE_SERVER=1
  fi
  # Draws that decide the ending replace the faults drawn above, so that nothing else decides it.
  if [ "$1" = tcp ] && chance 12; then
    # A loader that takes seconds to come back: it is looked for over TCP/IP, where it was.
    pick 2000 2500 3000 5000
    MODULE_ARGS=(--load-drop --load-return-ms "$P")
    SERVER_ARGS=()
    FAULT="module ${MODULE_ARGS[*]}"
    FAMILY=load-slow
    MUST=verify
  elif [ "$1" != router ] && chance 8; then
    # Blocks missing from the stored file: nothing may be sent.
    damage_release update "$dir/base/updater/$target/1300.bird" || return 1
    MODULE_ARGS=()
    SERVER_ARGS=()
    FAULT="damaged container (1300.bird)"
    FAMILY=damaged-container
    MUST=fail
  fi
  [ "$generic" = 0 ] || FAULT="$FAULT (generic image)"
  ENV=()
  case "$1" in
    tcp) COMMAND="${ARGS[*]} (TCP/IP)" ;;
    router) COMMAND="${ARGS[*]} (router)" ;;
    usb) COMMAND="${ARGS[*]} (USB)" ;;
  esac
}
start_update() {  # kind
  [ -z "${USE_SERVER:-}" ] || start_server "${SERVER_ARGS[@]}" || return 1
  local args=(--serial-number "$serial" --heartbeat-ms 1000 "${MODULE_ARGS[@]}")
  [ "$1" = router ] && args+=(--behind "8:$behind")
  if [ "$1" = usb ]; then
    start_peer "$dir/module.log" "$sim" --tcp 127.0.0.1:0 "${args[@]}"
    wait_line "$dir/module.log" "listening on 127.0.0.1:" || { PEER_ERROR="the module did not start"; return 1; }
    local port
    port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/module.log" | head -n 1)
    ENV=("LD_PRELOAD=libumockdev-preload.so.0 $usb_preload"
      "TESSELLAR_USB_MODULES=serial=$serial,product=0x001B,connect=127.0.0.1:$port,replug"
      "ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
  else
    # A new address each run, so that nothing of the last run's module is in the way.
    local address=198.51.100.$((2 + run % 8))
    start_peer "$dir/module.log" nsenter -t "$holder" -n -- "$sim" --tcp "$address:7000" --discovery "$address" "${args[@]}"
    wait_line "$dir/module.log" "answering discovery" || { PEER_ERROR="the module did not start"; return 1; }
  fi
}
verify_update() {
  local prefix="\\[0x06\\] "
  [ "$TARGET" = "$behind" ] && prefix="\\[0x08\\] "
  wait_line "$dir/module.log" "^${prefix}firmware digest " 100 ||
    { REASON="exit 0, but the module reports no new firmware"; return 1; }
  grep -Eq "^${prefix}firmware digest $EXPECTED" "$dir/module.log" ||
    { REASON="exit 0, but the module's firmware digest is not the image's ($EXPECTED)"; return 1; }
  local attributes=$dir/base/updater/$TARGET/.settings
  grep -qx "LATEST_TRANSFER=1300.bird" "$attributes" && grep -q '^LAST_TRANSFER_DATE=.' "$attributes" ||
    { REASON="exit 0, but the attributes do not record the transfer"; return 1; }
  check_store transfer
}

# "-U -d all" to a module seen twice: one module on USB and over TCP/IP (it is one target, updated
# once, over USB), or two modules with one serial number (neither may be touched).
prepare_twice() {
  make_release update "$serial" 1300 0 || return 1
  store_entry "$serial" "$dir/update.bird" 1300
  STORE_STATE=entry
  TARGET=$serial
  SERVER_ARGS=()
  ARGS=(-U -d all -b 1300)
  pick one one two
  TWICE=$P
  if [ "$TWICE" = one ]; then
    draw_module_fault
    COMMAND="${ARGS[*]} (USB + TCP/IP)"
  else
    MODULE_ARGS=()
    FAMILY=two-modules-one-serial
    FAULT="two modules with serial number $serial"
    MUST=fail
    ARGS+=(-t TCPIP)
    COMMAND="${ARGS[*]} (two modules)"
  fi
  ENV=()
}
start_twice() {
  local address=198.51.100.$((2 + run % 4)) second=198.51.100.$((6 + run % 4))
  local args=(--serial-number "$serial" --heartbeat-ms 1000 "${MODULE_ARGS[@]}")
  start_peer "$dir/module.log" nsenter -t "$holder" -n -- "$sim" --tcp "$address:7000" --discovery "$address" "${args[@]}"
  wait_line "$dir/module.log" "answering discovery" || { PEER_ERROR="the module did not start"; return 1; }
  if [ "$TWICE" = one ]; then
    ENV=("LD_PRELOAD=libumockdev-preload.so.0 $usb_preload"
      "TESSELLAR_USB_MODULES=serial=$serial,product=0x001B,connect=$address:7000,replug"
      "ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
  else
    start_peer "$dir/module2.log" nsenter -t "$holder" -n -- "$sim" --tcp "$second:7000" --discovery "$second" "${args[@]}"
    wait_line "$dir/module2.log" "answering discovery" || { PEER_ERROR="the second module did not start"; return 1; }
  fi
}
verify_twice() {
  verify_update || return 1
  local loads
  loads=$(grep -c 'loader started' "$dir/module.log")
  [ "$loads" -eq 1 ] || { REASON="exit 0, but the module seen twice was updated $loads times"; return 1; }
}

# "-U -t RECOVER" for an LPC part in its ISP boot loader on a pseudo-terminal.
prepare_lpc() {
  local size=$((3000 + RANDOM % 30000))
  make_firmware "$dir/lpc.fw" "$size"
  printf '\377\377\377\377' > "$dir/end.bin"
  "$birdtool" build -o "$dir/lpc.bird" --build 1500 --version 2.18.0 --serial "$serial" --model Oak \
    --firmware "0x00010000:$dir/lpc.fw" --firmware "0x00060000:$dir/end.bin" \
    --scramble "${uid_words// /,}" > /dev/null || return 1
  mkdir -p "$dir/mirror/$serial"
  cp "$dir/lpc.bird" "$dir/mirror/$serial/1500.bird"
  echo "$uid_words $serial 1500" > "$dir/fingerprints"
  # The flash it must hold: erased, with the image at 0x10000.
  head -c 524288 /dev/zero | tr '\0' '\377' > "$dir/expected-flash"
  dd if="$dir/lpc.fw" of="$dir/expected-flash" bs=65536 seek=1 conv=notrunc status=none
  EXPECTED=$(sha256sum < "$dir/expected-flash" | cut -c1-64)
  # It starts with junk in its flash, which the recovery must erase.
  head -c 524288 /dev/urandom > "$dir/flash-in"
  STORE_STATE=empty
  chance 40 && { store_entry "$serial" "$dir/lpc.bird" 1500; STORE_STATE=entry; }
  ARGS=(-U -t RECOVER -s "$dir/ttyLPC")
  ENV=()
  COMMAND="-U -t RECOVER (LPC) -s PORT"
  SERVER_ARGS=()
  draw_lpc_fault
  if chance 25; then
    local chip_fault=$FAULT chip_family=$FAMILY
    draw_server_fault "fix bird"
    [ "$chip_family" = none ] || { FAULT="$chip_fault; $FAULT"; FAMILY="$chip_family+$FAMILY"; }
  fi
}
start_lpc() {
  start_server --fingerprints "$dir/fingerprints" "${SERVER_ARGS[@]}" || return 1
  start_peer "$dir/chip.log" "$lpc" --uid "$uid" --link "$dir/ttyLPC" --flash-in "$dir/flash-in" \
    --flash-out "$dir/flash.bin" "${CHIP_ARGS[@]}"
  wait_line "$dir/chip.log" "^port " || { PEER_ERROR="the LPC part did not start"; return 1; }
}
verify_lpc() {
  # The flash as the part holds it now (it prints its digest on SIGUSR2).
  local chip
  chip=$(echo $peers | awk '{print $NF}')
  local before
  before=$(grep -c '^flash sha256=' "$dir/chip.log")
  kill -USR2 "$chip" 2>/dev/null
  local tries=100
  while [ "$(grep -c '^flash sha256=' "$dir/chip.log")" -le "$before" ]; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || { REASON="the LPC part did not report its flash"; return 1; }
    sleep 0.1
  done
  grep '^flash sha256=' "$dir/chip.log" | tail -n 1 | grep -q "=$EXPECTED" ||
    { REASON="exit 0, but the part's flash is not the erased flash with the image at 0x10000"; return 1; }
  grep -q '^go ' "$dir/chip.log" || { REASON="exit 0, but the part was never started"; return 1; }
  check_store download
}

# "-U -t RECOVER" for an i.MX part in serial-download mode, over its UART or its USB boot mode;
# the recovery loader it starts is the simulated module in loader mode on emulated USB.
prepare_imx() {
  mkdir -p "$dir/mirror/default" "$dir/mirror/$serial"
  head -c 3000 /dev/urandom > "$dir/recovery.loader"
  "$birdtool" build -o "$dir/mirror/default/900.bird" --build 900 --version 1.0.0 --serial DEADDEAD --model Oak \
    --loader "0x20000000:$dir/recovery.loader" > /dev/null || return 1
  local size=$((4000 + RANDOM % 40000))
  make_firmware "$dir/imx.fw" "$size"
  "$birdtool" build -o "$dir/mirror/$serial/1500.bird" --build 1500 --version 2.18.0 --serial "$serial" \
    --model Oak --firmware "0x00020000:$dir/imx.fw" > /dev/null || return 1
  EXPECTED=$(fnv64 "$dir/imx.fw")
  echo "$loader_fingerprint $serial 1500" > "$dir/fingerprints"
  STORE_STATE=empty
  if chance 40; then
    mkdir -p "$dir/base/updater/DEADDEAD"
    cp "$dir/mirror/default/900.bird" "$dir/base/updater/DEADDEAD/900.bird"
    printf 'LATEST_DOWNLOAD=900.bird\n' > "$dir/base/updater/DEADDEAD/.settings"
    STORE_STATE=loader-stored
  fi
  pick uart usb
  IMX_FACE=$P
  if [ "$IMX_FACE" = usb ]; then ARGS=(-U -t RECOVER -s USB); else ARGS=(-U -t RECOVER -s "$dir/ttyIMX"); fi
  COMMAND="-U -t RECOVER (i.MX $IMX_FACE) -s ${ARGS[4]/$dir\//}"
  SERVER_ARGS=()
  MODULE_ARGS=()
  pick rom loader server
  local source=$P
  case "$source" in
    rom) draw_imx_fault ;;
    loader) draw_module_fault loader; FAULT="loader ${FAULT#module }"; [ "$FAMILY" = none ] || FAMILY=loader-$FAMILY ;;
    server) draw_server_fault "fix bird" ;;
  esac
  [ "$source" = rom ] || CHIP_ARGS=()
  ENV=()
}
start_imx() {
  start_server --fingerprints "$dir/fingerprints" "${SERVER_ARGS[@]}" || return 1
  local lport=$((30000 + run % 20000))
  cat > "$dir/start-loader.sh" <<HOOK
#!/bin/sh
echo \$\$ > "$dir/loader.pid"
exec "$sim" --serial-number DEADDEAD --model 27 --in-loader --tcp 127.0.0.1:$lport --identifier $loader_id ${MODULE_ARGS[*]} > "$dir/module.log" 2>&1
HOOK
  chmod +x "$dir/start-loader.sh"
  local item="serial=DEADDEAD,product=0x001B,connect=127.0.0.1:$lport,replug"
  if [ "$IMX_FACE" = usb ]; then
    start_peer "$dir/chip.log" "$imx" --usb --on-jump "$dir/start-loader.sh" --loader-usb "$item" "${CHIP_ARGS[@]}"
    wait_line "$dir/chip.log" "^hidraw " || { PEER_ERROR="the i.MX part did not start"; return 1; }
    ENV=("UMOCKDEV_DIR=$(sed -n 's/^umockdev-dir //p' "$dir/chip.log" | head -n 1)"
      "LD_PRELOAD=libumockdev-preload.so.0 $imx_poll")
  else
    start_peer "$dir/chip.log" "$imx" --uart --link "$dir/ttyIMX" --on-jump "$dir/start-loader.sh" "${CHIP_ARGS[@]}"
    wait_line "$dir/chip.log" "^port " || { PEER_ERROR="the i.MX part did not start"; return 1; }
    ENV=("LD_PRELOAD=libumockdev-preload.so.0 $usb_preload" "TESSELLAR_USB_MODULES=$item")
  fi
  ENV+=("ASAN_OPTIONS=verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
}
verify_imx() {
  wait_line "$dir/module.log" "^\\[0x06\\] firmware digest " 100 ||
    { REASON="exit 0, but the recovery loader reports no new firmware"; return 1; }
  grep -q "^\\[0x06\\] firmware digest $EXPECTED" "$dir/module.log" ||
    { REASON="exit 0, but the firmware digest is not the image's ($EXPECTED)"; return 1; }
  check_store download
}

# ---------------------------------------------------------------------------------------------
# The store after a run, against its copy from before the run.
#   check_store MODE [KILLED_PID]
# MODE names what the command may have changed: "none", "download" (bird files that are the
# server's, with LATEST_DOWNLOAD and LAST_DOWNLOAD_DATE), "transfer" (LATEST_TRANSFER and
# LAST_TRANSFER_DATE). Right after a kill (KILLED set): its temporaries may stay, and each attribute
# file is either the old one or a whole new one. In the run after it (OLD_TMP set to the killed
# pid), those temporaries may stay only in a directory whose attribute file it did not write.
check_store() {
  local mode=$1 killed=$KILLED path name old file keys key allowed
  local before=$dir/before after=$dir/base
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    name=${path##*/}
    file=$after/$path
    old=$before/$path
    if [ -d "$file" ]; then
      # The store folder itself is made at the start of every run; a device folder only with a download.
      [ -d "$old" ] || [ "$path" = updater ] || [ "$mode" = download ] || { REASON="a new directory in the store: $path"; return 1; }
      continue
    fi
    if [ "$name" != .settings ] && [ "$name" != .history ] && [ "${name#.}" != "$name" ]; then
      if [ -n "$killed" ] && [ "${name%.tmp$killed}" != "$name" ]; then continue; fi
      if [ -n "$OLD_TMP" ] && [ "${name%.tmp$OLD_TMP}" != "$name" ] &&
        same_file "$before/${path%/*}/.settings" "$after/${path%/*}/.settings"; then continue; fi
      REASON="a temporary is left in the store: $path"
      return 1
    fi
    [ -f "$old" ] && cmp -s "$old" "$file" && continue
    case "$name" in
      *.bird)
        local device=${path%/*}
        device=${device##*/}
        [ "$device" != DEADDEAD ] || device=default
        local source=$name
        [ "$name" = "${GET_BUILD:-}.bird" ] && source=$GET_SOURCE.bird
        if [ "$mode" = download ] && cmp -s "$file" "$dir/mirror/$device/$source"; then continue; fi
        REASON="a cut or changed bird file in the store: $path"
        return 1 ;;
      .settings)
        allowed=""
        case "$mode" in
          download) allowed="LATEST_DOWNLOAD LAST_DOWNLOAD_DATE UPDATED_TIME"; [ -f "$old" ] || allowed="$allowed CREATED_TIME" ;;
          transfer) allowed="LATEST_TRANSFER LAST_TRANSFER_DATE UPDATED_TIME" ;;
        esac
        keys=$(changed_keys "$old" "$file")
        for key in $keys; do
          case " $allowed " in
            *" $key "*) ;;
            *) REASON="attributes changed in $path ($key)"; return 1 ;;
          esac
        done
        if grep -q '^LATEST_DOWNLOAD=' "$file" && [ "$mode" = download ]; then
          local latest
          latest=$(sed -n 's/^LATEST_DOWNLOAD=//p' "$file" | tail -n 1)
          [ -f "${file%/*}/$latest" ] || { REASON="$path names a download that is not there: $latest"; return 1; }
        fi
        if [ "$mode" = download ] && [ -z "$killed" ]; then
          # A completed download records itself; an attribute file that changed records one.
          grep -q '^LAST_DOWNLOAD_DATE=.' "$file" || { REASON="$path changed without a download date"; return 1; }
        fi ;;
      .history)
        # Every attempt adds one whole record and keeps the earlier ones as they were.
        if [ -f "$old" ] && [ "$(head -c "$(stat -c %s "$old")" "$file" | cmp -s - "$old"; echo $?)" != 0 ]; then
          REASON="earlier records changed in $path"; return 1
        fi
        local added
        added=$(( $(wc -l < "$file") - $( [ -f "$old" ] && wc -l < "$old" || echo 1) ))
        [ "$added" -le 1 ] || { REASON="$added records added to $path in one run"; return 1; }
        awk -F '\t' '!/^#/ && NF != 11 && NF != 14 { bad = 1 } END { exit bad }' "$file" ||
          { REASON="a torn record in $path"; return 1; } ;;
      *)
        REASON="a file in the store changed: $path"
        return 1 ;;
    esac
  done < <(cd "$after" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | sort)
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    [ -e "$after/$path" ] || { REASON="gone from the store: $path"; return 1; }
  done < <(cd "$before" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | sort)
  return 0
}

# True when both files are missing or both hold the same bytes.
same_file() {
  if [ -e "$1" ] || [ -e "$2" ]; then cmp -s "$1" "$2"; fi
}

# The keys whose lines differ between two attribute files (either may be missing); "!torn" for a
# line that is not KEY=VALUE.
changed_keys() {
  local old=$1 new=$2
  [ -f "$old" ] || old=/dev/null
  awk -v oldfile="$old" '
    BEGIN {
      while ((getline line < oldfile) > 0) { i = index(line, "="); if (i) was[substr(line, 1, i - 1)] = substr(line, i + 1) }
    }
    { i = index($0, "="); if (i < 2) { print "!torn"; next }
      k = substr($0, 1, i - 1); v = substr($0, i + 1); now[k] = v
      if (!(k in was) || was[k] != v) print k }
    END { for (k in was) if (!(k in now)) print k }' "$new"
}

# ---------------------------------------------------------------------------------------------
# One run of the Updater, with the kill -9 at KILL_MS when that is set.
#   updater_run LABEL: sets STATUS, HUNG, KILLED (the pid, when it was killed), SECONDS_TAKEN

updater_run() {
  local label=$1 start watcher
  HUNG=""
  KILLED=""
  now_ms
  start=$NOW
  # A subshell waits for it and keeps its status, so that this shell has no killed job to report.
  rm -f "$dir/$label.pid" "$dir/$label.status"
  (
    env HOME="$dir/home" "${ENV[@]}" "$updater" "${ARGS[@]}" -i "$dir/base" -u "$url" \
      > "$dir/$label.out" 2> "$dir/$label.err" < /dev/null &
    echo $! > "$dir/$label.pid"
    wait $!
    echo $? > "$dir/$label.status"
  ) 2> /dev/null &
  watcher=$!
  local tries=500
  until [ -s "$dir/$label.pid" ] || [ $tries -eq 0 ]; do sleep 0.01; tries=$((tries - 1)); done
  updater_pid=$(cat "$dir/$label.pid")
  while running "$updater_pid"; do
    now_ms
    if [ -n "${KILL_MS:-}" ] && [ -z "$KILLED" ] && [ $((NOW - start)) -ge "$KILL_MS" ]; then
      kill -KILL "$updater_pid" 2>/dev/null && KILLED=$updater_pid
    fi
    if [ $((NOW - start)) -ge $((bound * 1000)) ]; then
      HUNG=1
      kill -KILL "$updater_pid" 2>/dev/null
      break
    fi
    sleep 0.05
  done
  wait "$watcher"
  STATUS=$(cat "$dir/$label.status" 2>/dev/null || echo lost)
  updater_pid=""
  now_ms
  SECONDS_TAKEN=$(((NOW - start) / 100))
  # A run that ended on its own before the kill was not killed.
  [ -z "$KILLED" ] || [ "$STATUS" = 137 ] || KILLED=""
}

# What a run ended as: sets OUTCOME ("verified", "clean failure") or REASON (and returns 1).
judge() {  # label kind
  local label=$1 kind=$2 err=$dir/$1.err
  REASON=""
  if [ -n "$HUNG" ]; then REASON="no end within $bound s (killed)"; return 1; fi
  if grep -Eq 'Sanitizer|runtime error:|terminate called|Segmentation fault|Aborted' "$err"; then
    REASON="crash or sanitizer report on standard error: $(grep -Em1 'Sanitizer|runtime error:|terminate called|Segmentation|Aborted' "$err")"
    return 1
  fi
  case "$STATUS" in
    0)
      if [ "$MUST" = fail ]; then REASON="exit 0, but this fault ($FAMILY) must fail"; return 1; fi
      case "$kind" in
        tcp | router | usb) verify_update || return 1 ;;
        *) "verify_$kind" || return 1 ;;
      esac
      OUTCOME="verified" ;;
    1)
      if [ "$MUST" = verify ] && [ -z "$OLD_TMP" ]; then
        REASON="exit 1, but this fault ($FAMILY) must end verified: $(grep -Ev '^[[:space:]]*$|^==' "$err" | tail -n 1)"
        return 1
      fi
      if [ "$MUST" = fail ] && grep -qs 'loader started' "$dir/module.log" "$dir/module2.log"; then
        REASON="this fault ($FAMILY) must fail before anything is sent, but a loader was started"
        return 1
      fi
      if ! grep -Ev '^[[:space:]]*$|^==' "$err" | grep -q .; then
        REASON="exit 1 without a message on standard error (last output: $(tail -n 1 "$dir/$label.out"))"
        return 1
      fi
      MESSAGE=$(grep -Ev '^[[:space:]]*$|^==' "$err" | tail -n 1 | tr -cd '[:print:]' | cut -c1-80)
      check_store "$([ "$kind" = lpc ] || [ "$kind" = imx ] && echo download || echo none)" || return 1
      OUTCOME="clean failure" ;;
    *) REASON="exit status $STATUS"; return 1 ;;
  esac
}

# After a kill: nothing cut or torn in the store (temporaries of the killed run may stay until
# the next write to their directory).
judge_killed() {  # kind
  REASON=""
  local mode=download
  [ "$1" = get ] || [ "$1" = lpc ] || [ "$1" = imx ] || mode=transfer
  check_store "$mode" "$KILLED"
}

# Before the run after a kill: a part in a boot loader is reset into it again (as a user would).
reset_for_next() {  # kind
  case "$1" in
    lpc)
      local chip
      chip=$(echo $peers | awk '{print $NF}')
      kill -USR1 "$chip" 2>/dev/null
      wait_line "$dir/chip.log" "^reset" 50 ;;
    imx)
      end_peers
      if ! { "start_$1"; }; then return 1; fi ;;
  esac
  return 0
}

# No process of the run may outlive it.
leftovers() {
  local process comm stat found=""
  for process in /proc/[0-9]*; do
    [ "${process#/proc/}" != 1 ] && [ "${process#/proc/}" != "$holder" ] || continue
    read -r stat 2>/dev/null < "$process/stat" || continue
    comm=${stat#*(}
    comm=${comm%%)*}
    stat=${stat##*) }
    [ "${stat%% *}" != Z ] || continue
    case "$comm" in
      tessellar-sim | update-server | lpc-isp-sim | imx-sdp-sim | Updater | nsenter) found="$found $comm(${process#/proc/})" ;;
    esac
  done
  [ -z "$found" ] || { REASON="left running after the run:$found"; return 1; }
}

# ---------------------------------------------------------------------------------------------
# The matrix.

kinds=(${FAULT_MATRIX_KINDS:-get tcp router usb twice lpc imx})
results=$work/results
: > "$results"
failed=0
[ -n "$keep" ] || keep=""
started=$EPOCHSECONDS

printf 'Fault matrix: %s runs, seed %s, build %s, %s s a run at most\n\n' "$runs" "$seed" "$build" "$bound"
printf '%4s  %-44s  %-60s  %-26s %7s  %s\n' run command fault outcome seconds "message (failures)"
only=" ${FAULT_MATRIX_ONLY:-} "

for ((run = 1; run <= runs; run++)); do
  [ "$only" = "  " ] || [ "${only/ $run /}" != "$only" ] || continue
  RANDOM=$((seed * 1000 + run))
  kind=${kinds[$(((seed + run - 1) % ${#kinds[@]}))]}
  dir=$work/run-$run
  mkdir -p "$dir/home" "$dir/base" "$dir/mirror"
  http_port=$((20000 + run % 10000))
  url=http://127.0.0.1:$http_port/cgi/u
  USE_SERVER=""
  MUST=""
  TWICE=""
  SERVER_ARGS=()
  MODULE_ARGS=()
  CHIP_ARGS=()
  PEER_ERROR=""
  OLD_TMP=""
  KILLED=""
  MESSAGE=""
  OUTCOME=""
  REASON=""
  case "$kind" in
    get) prepare_get ;;
    tcp | router | usb) prepare_update "$kind" ;;
    twice) prepare_twice ;;
    lpc) prepare_lpc ;;
    imx) prepare_imx ;;
  esac || PEER_ERROR="could not make the run's files"
  KILL_MS=""
  if chance 15; then
    case "$kind" in
      # Within about the time the command takes without faults.
      get) KILL_MS=$((RANDOM % 500)) ;;
      tcp | router) KILL_MS=$((RANDOM % 1200)) ;;
      twice) KILL_MS=$((RANDOM % 3000)) ;;
      usb) KILL_MS=$((RANDOM % 3500)) ;;
      lpc) KILL_MS=$((RANDOM % 700)) ;;
      imx) KILL_MS=$((RANDOM % 7000)) ;;
    esac
    FAULT="$FAULT; kill -9 at ${KILL_MS} ms"
  fi
  {
    echo "kind=$kind store=$STORE_STATE"
    echo "fault: $FAULT"
    echo "server: ${SERVER_ARGS[*]:-}"
    echo "module: ${MODULE_ARGS[*]:-}"
    echo "chip: ${CHIP_ARGS[*]:-}"
    echo "Updater ${ARGS[*]:-}"
  } > "$dir/run.txt"
  rm -rf "$dir/before"
  cp -a "$dir/base" "$dir/before"

  if [ -z "$PEER_ERROR" ]; then
    case "$kind" in
      tcp | router | usb) start_update "$kind" ;;
      *) "start_$kind" ;;
    esac
  fi
  seconds=0
  if [ -n "$PEER_ERROR" ]; then
    REASON="set-up: $PEER_ERROR"
  else
    updater_run first
    seconds=$SECONDS_TAKEN
    if [ -n "$KILLED" ]; then
      if judge_killed "$kind"; then
        # The same command again, on the store the kill left.
        rm -rf "$dir/before"
        cp -a "$dir/base" "$dir/before"
        OLD_TMP=$KILLED
        KILL_MS=""
        if reset_for_next "$kind"; then
          updater_run next
          seconds=$((seconds + SECONDS_TAKEN))
          if judge next "$kind"; then
            # Its temporaries may stay only where the next run wrote nothing.
            OUTCOME="killed, then $OUTCOME"
          fi
        else
          REASON="set-up after the kill: $PEER_ERROR"
        fi
      fi
    else
      judge first "$kind"
    fi
  fi
  end_peers
  [ -n "$REASON" ] || [ -n "$OUTCOME" ] || REASON="no outcome (a fault of this script)"
  [ -n "$REASON" ] || leftovers
  if [ -n "$REASON" ]; then
    OUTCOME="FAILED"
    failed=$((failed + 1))
    [ -n "$keep" ] || keep=$(mktemp -d /tmp/fault-matrix-failed.XXXXXX)
    echo "$REASON" >> "$dir/run.txt"
    cp -a "$dir" "$keep/" 2>/dev/null
  fi
  printf '%4s  %-44s  %-60s  %-26s %5d.%d  %s\n' "$run" "$COMMAND" "$FAULT" "$OUTCOME" $((seconds / 10)) $((seconds % 10)) "$MESSAGE"
  [ -z "$REASON" ] || printf '      -> %s (files: %s/run-%s)\n' "$REASON" "$keep" "$run"
  case "$kind" in
    get) label="-G" ;;
    tcp) label="-U over TCP/IP" ;;
    router) label="-U through a router" ;;
    usb) label="-U over USB" ;;
    twice) label="-U -d all, one serial seen twice" ;;
    lpc) label="-U -t RECOVER (LPC)" ;;
    imx) label="-U -t RECOVER (i.MX)" ;;
  esac
  printf '%s\t%s\t%s\t%s\n' "$label" "$FAMILY" "$OUTCOME" "$seconds" >> "$results"
  rm -rf "$dir"
done

# ---------------------------------------------------------------------------------------------
# Summary: outcome counts by command and by fault family.

# cross_table COLUMN TITLE: one row per value of the results' column, one column per outcome.
cross_table() {
  awk -F'\t' -v col="$1" -v title="$2" '
    BEGIN {
      split("verified|clean failure|killed, then verified|killed, then clean failure|FAILED", names, "|")
      split("verified|clean failure|kill+verified|kill+clean fail|FAILED", heads, "|")
    }
    { n[$col, $3]++; rows[$col] = 1; sum[$3]++ }
    END {
      printf "%-34s", title
      for (i = 1; i <= 5; i++) printf " %16s", heads[i]
      printf " %6s\n", "total"
      count = 0
      for (r in rows) order[++count] = r
      for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (order[j] < order[i]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= count; i++) {
        r = order[i]; total = 0
        printf "%-34s", r
        for (k = 1; k <= 5; k++) { printf " %16d", n[r, names[k]]; total += n[r, names[k]] }
        printf " %6d\n", total
      }
      printf "%-34s", "all"
      total = 0
      for (k = 1; k <= 5; k++) { printf " %16d", sum[names[k]]; total += sum[names[k]] }
      printf " %6d\n", total
    }' "$results"
}

echo
cross_table 1 "command"
echo
cross_table 2 "fault"
echo
total=$(wc -l < "$results")
killed=$(grep -c 'killed, then' "$results")
printf '%d runs (seed %s) in %d s: %d ended verified or as a clean failure (%d of them killed with -9 and run again), %d FAILED\n' \
  "$total" "$seed" $((EPOCHSECONDS - started)) $((total - failed)) "$killed" "$failed"
[ "$failed" -eq 0 ] || echo "The files of the failed runs are in $keep"
[ "$failed" -eq 0 ]
