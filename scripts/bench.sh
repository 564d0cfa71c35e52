#!/bin/sh
# Builds (RelWithDebInfo, in build/) and runs every benchmark program in build/bench/, then prints
# one table of the lines they print in the shape
#   "<measure>: <ours> vs <anchor> = <ratio> (spread <low>-<high>x, <n> rounds) (goal <goal>)"
# where the ratio is the median of the per-round ratios and the spread their lowest and highest.
# Usage: scripts/bench.sh [name-pattern]   (e.g. scripts/bench.sh 'bird*' runs bird_load_bench only)
# Each program's whole output is kept in build/bench/results/<program>.txt.
set -u
cd "$(dirname "$0")/.."

pattern="${1:-*}"
scripts/build.sh -DUPDATER_BENCH=ON >/dev/null || { echo "bench.sh: build failed" >&2; exit 1; }

results=build/bench/results
mkdir -p "$results"
table="$results/table.txt"
: >"$table"
failed=0
for program in build/bench/*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=$(basename "$program")
  case "$name" in $pattern) ;; *) continue ;; esac
  # Helpers the benchmarks start themselves, not benchmarks.
  case "$name" in sdp_uart_load) continue ;; esac
  echo "== $name" >&2
  # Every benchmark ends on its own; the bound only guards against a hang.
  if ! timeout 1800 "$program" >"$results/$name.txt" 2>&1; then
    echo "bench.sh: $name failed (see $results/$name.txt)" >&2
    failed=1
  fi
  # Colour codes of a console reporter may lead a line; they are not part of it.
  sed 's/\x1b\[[0-9;]*m//g' "$results/$name.txt" | grep -E '^[^:]+: .+ vs .+ = -?[0-9.]+x (\(spread [^)]*\) )?\(goal .+\)$' |
    sed "s/^/$name | /" >>"$table"
done

echo
echo "Benchmark results (ours vs anchor or floor, measured in the same run; median of per-round ratios, spread):"
cat "$table"
exit $failed
