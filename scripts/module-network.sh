#!/bin/sh
# Runs a command inside a private network namespace whose only link leads to a nested namespace
# holding simulated modules, so that multicast discovery can be tried without any packet reaching
# the machine's real interfaces. Needs root (or a user namespace that grants CAP_NET_ADMIN).
#
#   scripts/module-network.sh [--module 'COMMAND']... [--] COMMAND [ARGS...]
#
# The command runs with the host side address 198.51.100.1 on veth0; $MODULE_NETWORK_PEER holds
# the id of a process in the modules' network namespace, for `nsenter -t "$MODULE_NETWORK_PEER" -n`
# to run a program at the far end of the veth pair. Module N (counting from 1)
# runs its COMMAND through `sh -c` in the nested namespace, where veth1 carries 198.51.100.(N+1);
# it finds its address in $MODULE_ADDRESS. Each module must print a line on standard output when
# it is ready (a line matching the extended regular expression $MODULE_NETWORK_READY, when that is
# set); its output goes to $MODULE_NETWORK_LOGS/module-N.log when that folder is set.
# The exit status is the command's (128 + the signal when interrupted). Everything is torn down
# when the command ends, when it fails, and on Ctrl-C or SIGTERM: the command's process group,
# and every process of the modules (they live in a PID namespace of their own, which ends even
# when this script is killed outright).
set -eu

HOST_ADDRESS=198.51.100.1
PREFIX=198.51.100

if [ "${MODULE_NETWORK_INSIDE:-}" != "$$" ]; then
  # Outer step: start over inside a fresh network namespace (and let the inner step know it).
  exec unshare --net sh -c 'MODULE_NETWORK_INSIDE=$$ exec "$0" "$@"' "$0" "$@"
fi

modules=0
while [ $# -gt 0 ]; do
  case "$1" in
    --module)
      [ $# -ge 2 ] || { echo "module-network: --module needs a command" >&2; exit 2; }
      modules=$((modules + 1))
      eval "module_$modules=\$2"
      shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: module-network.sh [--module 'COMMAND']... [--] COMMAND [ARGS...]" >&2; exit 2; }

logs=${MODULE_NETWORK_LOGS:-}
scratch=$(mktemp -d)
[ -n "$logs" ] || logs=$scratch
holder=""    # the unshare process that made the modules' namespaces
init=""      # its child: process 1 of the modules' PID namespace
pids=""      # the nsenter processes that started the modules
command=""   # the command, leader of its own process group

# Polls (every 20 ms, at most $1 times) until "$2 ..." fails; true when it did.
gone_within() {
  tries=$1
  shift
  while "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.02
  done
}
group_running() { kill -0 "-$1" 2>/dev/null; }
# Sends signal $1 to every live process of the modules' PID namespace but its process 1; true
# when there was one. (Process 1 there reaps nothing, so ended modules stay as zombies.)
signal_modules() {
  found=1
  for process in /proc/[0-9]*; do
    [ "$process" != "/proc/$init" ] && [ "$process/ns/pid" -ef "/proc/$init/ns/pid" ] || continue
    state=$(cat "$process/stat" 2>/dev/null) || continue
    state=${state##*) }
    [ "${state%% *}" != Z ] || continue
    found=0
    kill "-$1" "${process#/proc/}" 2>/dev/null || true
  done
  return $found
}

cleanup() {
  trap '' INT TERM HUP
  if [ -n "$command" ] && group_running "$command"; then
    kill -TERM "-$command" 2>/dev/null || true
    gone_within 150 group_running "$command" || kill -KILL "-$command" 2>/dev/null || true
  fi
  if [ -n "$init" ]; then
    # Let the modules end on their own first (they may write logs); then end the namespace.
    signal_modules TERM || true
    gone_within 100 signal_modules 0 || true
    kill -KILL "$init" 2>/dev/null || true
  fi
  [ -z "$holder" ] || kill -KILL "$holder" 2>/dev/null || true
  for pid in $pids $holder; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

ip link set lo up
# The modules' namespaces live as long as their process 1. The holder dies with this script (even
# on SIGKILL) and takes process 1, and with it every module, along.
setpriv --pdeathsig KILL unshare --net --pid --fork --kill-child sleep 100000 2> "$scratch/holder.log" &
holder=$!
own=$(readlink /proc/$$/ns/net)
tries=0
while :; do
  [ -n "$init" ] || init=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null | tr -d ' ') || init=""
  [ -z "$init" ] || [ "$(readlink "/proc/$init/ns/net" 2>/dev/null || echo "$own")" = "$own" ] || break
  tries=$((tries + 1))
  if [ $tries -ge 500 ]; then
    echo "module-network: the modules' namespace did not come up" >&2
    cat "$scratch/holder.log" >&2
    exit 1
  fi
  sleep 0.01
done

ip link add veth0 type veth peer name veth1 netns "$init"
ip addr add "$HOST_ADDRESS/24" dev veth0
ip link set veth0 up
n=1
setup="ip link set lo up"
while [ $n -le $modules ]; do
  setup="$setup; ip addr add $PREFIX.$((n + 1))/24 dev veth1"
  n=$((n + 1))
done
[ $modules -gt 0 ] || setup="$setup; ip addr add $PREFIX.2/24 dev veth1"
nsenter -t "$init" -n sh -c "$setup; ip link set veth1 up"

n=1
while [ $n -le $modules ]; do
  eval "module=\$module_$n"
  MODULE_ADDRESS=$PREFIX.$((n + 1)) nsenter -t "$init" -n -p sh -c "$module" \
    > "$logs/module-$n.log" 2>&1 &
  pids="$pids $!"
  n=$((n + 1))
done
n=1
while [ $n -le $modules ]; do
  tries=0
  while ! grep -Eq "${MODULE_NETWORK_READY:-.}" "$logs/module-$n.log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -ge 500 ]; then
      echo "module-network: module $n did not get ready" >&2
      exit 1
    fi
    sleep 0.01
  done
  n=$((n + 1))
done

# The command gets a process group of its own, so that whatever it starts ends with it; it keeps
# this script's standard input (a background command would otherwise read /dev/null). A signal to
# this script ends the wait at once and the clean-up ends the command.
if [ -e "/proc/$$/fd/0" ]; then exec 3<&0; else exec 3</dev/null; fi
MODULE_NETWORK_PEER=$init setsid setpriv --pdeathsig TERM "$@" <&3 3<&- &
command=$!
exec 3<&-
status=0
wait "$command" || status=$?
exit $status
