#!/bin/sh
# Build the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and run each
# for a bounded time, one after another at the lowest priority. Findings (crash-*, leak-*,
# timeout-*, oom-*) land in build-fuzz/findings/<target>/, the whole fuzzer output in
# build-fuzz/logs/<target>.log, the growing corpus in build-fuzz/corpus/<target>/ (seeded from
# fuzz/corpus/<target>/). Ends with a table of the runs; exits 1 when any target found a problem.
# Usage: scripts/fuzz.sh [seconds per target, default 120] [target ...]
#   A target is named as its program (cobs_fuzz) or without the suffix (cobs); none means all.
#   scripts/fuzz.sh --list names the targets.
set -eu
cd "$(dirname "$0")/.."

all_targets() {
  for source in fuzz/*_fuzz.cpp; do
    basename "$source" .cpp
  done
}

if [ "${1:-}" = "--list" ]; then
  all_targets
  exit 0
fi

seconds=${1:-120}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: the time per target must be a number of seconds, not '$seconds'" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && shift

targets=""
for name in "$@"; do
  case "$name" in
    *_fuzz) ;;
    *) name=${name}_fuzz ;;
  esac
  [ -f "fuzz/$name.cpp" ] || { echo "fuzz.sh: no fuzz target $name (see scripts/fuzz.sh --list)" >&2; exit 2; }
  targets="$targets $name"
done
[ -n "$targets" ] || targets=$(all_targets)

scripts/build.sh --fuzz

# Seeds for the bird-file reader, written by birdtool: whole files and bare containers.
seed_birdfile() {
  dir=$1
  tool=build-fuzz/tools/programs/birdtool/birdtool
  [ -x "$tool" ] || return 0
  scratch=$(mktemp -d)
  head -c 200 /dev/urandom > "$scratch/image"
  printf 'loader' > "$scratch/loader"
  for mode in "" --container-only; do
    name=seed${mode:+-container}
    "$tool" build -o "$dir/$name-plain" $mode --build 100 --version 1.2.3 --model Elm \
      --firmware 0x8000:"$scratch/image" >/dev/null
    "$tool" build -o "$dir/$name-generic" $mode --build 7 --model Oak --serial 40F5849A \
      --loader 0x100:"$scratch/loader" --flags 5 --firmware 0:"$scratch/image" \
      --serial-offsets 0x10:0x40 --start 0x100 --block 9:"$scratch/loader" >/dev/null
  done
  rm -rf "$scratch"
}

artifacts() {
  find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) 2>/dev/null | wc -l
}

stat_of() {
  sed -n "s/^stat::$1: *//p" "$2" | tail -n 1
}

mkdir -p build-fuzz/logs
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
status=0
for target in $targets; do
  program=build-fuzz/fuzz/$target
  [ -x "$program" ] || { echo "no fuzz target $target" >&2; status=1; continue; }
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  log=build-fuzz/logs/$target.log
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  [ "$target" = birdfile_fuzz ] && seed_birdfile "$corpus"
  before=$(artifacts "$findings")
  echo "== $target for ${seconds}s (output in $log)"
  result=clean
  if ! nice -n 19 "$program" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" \
      >"$log" 2>&1; then
    result="PROBLEM, see $findings/"
    status=1
  fi
  found=$(( $(artifacts "$findings") - before ))
  [ "$found" -gt 0 ] && result="$found finding(s) in $findings/"
  tail -n 3 "$log" | sed 's/^/   /'
  printf '%-22s %8s %12s %10s %8s  %s\n' "$target" "$seconds" \
    "$(stat_of number_of_executed_units "$log")" "$(stat_of average_exec_per_sec "$log")" \
    "$(find "$corpus" -type f | wc -l)" "$result" >>"$summary"
done

echo
printf '%-22s %8s %12s %10s %8s  %s\n' target seconds execs exec/s corpus result
cat "$summary"
exit $status
