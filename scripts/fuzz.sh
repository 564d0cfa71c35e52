#!/bin/sh
# Build the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and run each
# for a bounded time. Findings (crash-*, leak-*, timeout-*) land in build-fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh [seconds per target, default 120] [target ...]
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-120}
[ $# -gt 0 ] && shift
scripts/build.sh --fuzz

targets="$*"
if [ -z "$targets" ]; then
  for source in fuzz/*_fuzz.cpp; do
    targets="$targets $(basename "$source" .cpp)"
  done
fi

# Seeds for the bird-file reader, written by birdtool: whole files and bare containers.
seed_birdfile() {
  dir=$1
  tool=build-fuzz/tools/birdtool/birdtool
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

status=0
for target in $targets; do
  program=build-fuzz/fuzz/$target
  [ -x "$program" ] || { echo "no fuzz target $target" >&2; status=1; continue; }
  corpus=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  [ "$target" = birdfile_fuzz ] && seed_birdfile "$corpus"
  echo "== $target for ${seconds}s"
  if ! "$program" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus"; then
    echo "== $target FOUND A PROBLEM: see $findings/" >&2
    status=1
  fi
done
exit $status
