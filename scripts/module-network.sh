#!/bin/sh
# Runs a command inside a private network namespace whose only link leads to a nested namespace
# holding simulated modules, so that multicast discovery can be tried without any packet reaching
# the machine's real interfaces. Needs root (or a user namespace that grants CAP_NET_ADMIN).
#
#   scripts/module-network.sh [--module 'COMMAND']... [--] COMMAND [ARGS...]
#
# The command runs with the host side address 198.51.100.1 on veth0. Module N (counting from 1)
# runs its COMMAND through `sh -c` in the nested namespace, where veth1 carries 198.51.100.(N+1);
# it finds its address in $MODULE_ADDRESS. Each module must print a line on standard output when
# it is ready (a line matching the extended regular expression $MODULE_NETWORK_READY, when that is
# set); its output goes to $MODULE_NETWORK_LOGS/module-N.log when that folder is set.
# The exit status is the command's. Everything is torn down when the command ends.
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
holder=""
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip link set lo up
# The modules' namespace lives as long as this holder process.
unshare --net sleep 100000 &
holder=$!
own=$(readlink /proc/$$/ns/net)
tries=0
while [ "$(readlink /proc/$holder/ns/net 2>/dev/null || echo "$own")" = "$own" ]; do
  tries=$((tries + 1))
  [ $tries -lt 500 ] || { echo "module-network: the modules' namespace did not come up" >&2; exit 1; }
  sleep 0.01
done

ip link add veth0 type veth peer name veth1 netns "$holder"
ip addr add "$HOST_ADDRESS/24" dev veth0
ip link set veth0 up
n=1
setup="ip link set lo up"
while [ $n -le $modules ]; do
  setup="$setup; ip addr add $PREFIX.$((n + 1))/24 dev veth1"
  n=$((n + 1))
done
[ $modules -gt 0 ] || setup="$setup; ip addr add $PREFIX.2/24 dev veth1"
nsenter -t "$holder" -n sh -c "$setup; ip link set veth1 up"

n=1
while [ $n -le $modules ]; do
  eval "command=\$module_$n"
  MODULE_ADDRESS=$PREFIX.$((n + 1)) nsenter -t "$holder" -n sh -c "$command" \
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

status=0
"$@" || status=$?
exit $status
