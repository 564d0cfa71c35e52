#!/bin/bash
# Completion of the installed programs in bash, zsh and fish, each shell finding the files where
# the package installed them under ROOT. Every option a program has (its option table or its
# usage, read from the program) must be offered, and the values of the options are checked case
# by case. Prints "ok:"/"FAIL:" lines; exits 1 when a check failed.
#   tests/package/completion_test.sh ROOT SOURCE_DIR
set -u
export LC_ALL=C
root=$1
source_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
bin=$root/usr/bin

work=$(mktemp -d /tmp/completion-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- what the programs have ---------------------------------------------------------------
# tessellar-updater: the rows of its option table but -Y, which is always refused.
updater_options=$(sed -n 's/.*{OPTION_[A-Z]*, "\(-[^"]*\)".*/\1/p' "$source_dir/app/Options.cpp" | grep -vx -- -Y)
usage_options() {  # the options a usage text names
  grep -oE -- '(^|[][ ,|])--?[a-zA-Z][a-zA-Z0-9-]*' | sed 's/^[][ ,|]//' | sort -u
}
mirror_options=$("$bin/tessellar-mirror" --help | usage_options)
bird_options=$("$bin/tessellar-bird" --help | sed -n '/^Options of build/,/^$/p' | usage_options)
share_options=$("$bin/tessellar-share" --help | usage_options)
# The options that take a value: the table's rows that require an argument; in a usage text,
# an option followed by its value's name in capitals ("--root DIR", "-o, --output FILE").
updater_value_options=$(sed -n 's/.*{OPTION_[A-Z]*, "\(-[^"]*\)", OPTION_REQUIRES_ARGUMENT.*/\1/p' \
  "$source_dir/app/Options.cpp")
usage_value_options() {
  sed -E 's/(-[a-zA-Z]), (--[a-z][a-z0-9-]*) ([A-Z])/\1 \3 \2 \3/g' \
    | grep -oE -- '(^|[][ ,|])--?[a-zA-Z][a-zA-Z0-9-]* [A-Z][A-Z0-9_:,]*' | sed 's/^[][ ,|]//; s/ .*//' | sort -u
}
mirror_value_options=$("$bin/tessellar-mirror" --help | usage_value_options)
bird_value_options=$("$bin/tessellar-bird" --help | sed -n '/^Options of build/,/^$/p' | usage_value_options)
share_value_options=$("$bin/tessellar-share" --help | usage_value_options)
# Values the updater's help and the device library list.
bit_rates=$("$bin/tessellar-updater" -h 2>&1 | sed -n '/-o <baud rate>/,/)/p' | grep -oE '[0-9]{4,}')
# -X before -h: the help ends the scan, and -X is what shows the extended help with the masks.
log_masks=$("$bin/tessellar-updater" -X 1 -h 2>&1 | grep -oE 'DEBUG_[A-Za-z_]+ +0x[0-9A-F]{8}' | grep -oE '0x.*' | sort -u)
models=$(sed -n '/MODEL_NAMES\[\]/,/};/p' "$source_dir/common/vdefs.cpp" | grep -oE '"[A-Za-z]+"' | tr -d '"')
for list in updater_options mirror_options bird_options share_options updater_value_options \
  mirror_value_options bird_value_options share_value_options bit_rates log_masks models; do
  declare "$list=$(echo ${!list})"  # one line: a case of the table below
  [ "$(echo "${!list}" | wc -w)" -ge 2 ] || fail "could not read $list from the programs"
done

# --- a store, a second store and some files -------------------------------------------------
home=$work/home
store=$work/store
files=$work/files
mkdir -p "$home/.morvane/updater/40F5849A" "$home/.morvane/updater/0000ABCD" \
  "$home/.morvane/updater/not-a-serial" "$home/.morvane/updater/40f5849b" \
  "$store/updater/11223344" "$files/sub" "$work/xdg"
touch "$store/updater/11223344/1300.bird" "$store/updater/11223344/1400.bird" \
  "$store/updater/11223344/notes.bird" "$files/1400.bird" "$files/notes.txt"

# --- the cases ------------------------------------------------------------------------------
# line typed before Tab | how: is (exactly), has (at least), lacks (none of) | words
# A trailing "/" of a directory is not compared.
cases=$work/cases
cat > "$cases" <<EOF
tessellar-updater -|has|$updater_options
tessellar-updater -t |is|USB TCPIP RECOVER
tessellar-updater -U -d |is|0000ABCD 40F5849A all
tessellar-updater -U -d 40F5849A,|has|40F5849A,0000ABCD
tessellar-updater -U -d 40F5849A,|lacks|40F5849A,all
tessellar-updater -d=4|is|-d=40F5849A
tessellar-updater -i $store -L -d |is|11223344 all
tessellar-updater -r |is|0000ABCD 40F5849A
tessellar-updater -i $store -d 11223344 -b |is|1300 1400
tessellar-updater -d 0x11223344,40F5849A -i $store -U -b |is|1300 1400
tessellar-updater -N -s |has|USB
tessellar-updater -f $files/|is|$files/1400.bird $files/sub
tessellar-updater -i $files/|is|$files/sub
tessellar-updater -k $files/|has|$files/notes.txt
tessellar-updater -o |is|$bit_rates
tessellar-updater -X |is|$log_masks
tessellar-updater --model |is|$models
tessellar-updater -m |is|1 0 true false
tessellar-updater -u http|is|https://update.morvane.com/cgi/u http://127.0.0.1:8080/cgi/u
tessellar-updater -l |is|
tessellar-mirror -|has|$mirror_options
tessellar-mirror --root $files/|is|$files/sub
tessellar-mirror --cert $files/|has|$files/notes.txt
tessellar-mirror --fault-op |is|hi qu builds bird fix ent_jwt
tessellar-bird |has|build show help
tessellar-bird build -|has|$bird_options
tessellar-bird build --serial |is|0000ABCD 40F5849A
tessellar-bird build --model |is|$models
tessellar-bird build --loader 0x10000000:$files/n|is|0x10000000:$files/notes.txt
tessellar-bird show $files/|is|$files/1400.bird $files/sub
tessellar-share |has|0000ABCD 40F5849A
tessellar-share -|has|$share_options
tessellar-share -t |is|USB TCPIP
tessellar-share -s |lacks|USB
EOF
# After an option that takes a value comes its value, never another option.
for option in $updater_value_options; do echo "tessellar-updater $option |lacks|$updater_options"; done >> "$cases"
for option in $mirror_value_options; do echo "tessellar-mirror $option |lacks|$mirror_options"; done >> "$cases"
for option in $bird_value_options; do echo "tessellar-bird build $option |lacks|$bird_options"; done >> "$cases"
for option in $share_value_options; do echo "tessellar-share $option |lacks|$share_options"; done >> "$cases"
cut -d'|' -f1 "$cases" > "$work/queries"

# --- each shell -----------------------------------------------------------------------------
# The shells find the files under ROOT first, the programs on the PATH (fish completes only
# commands it can find), the user's own settings nowhere. The programs on the PATH log their
# runs: completing must run none (tessellar-share --list, say, sends discovery requests).
mkdir "$work/spies"
for program in "$bin"/*; do
  printf '#!/bin/sh\necho "$0 $*" >> "%s"\nexec "%s" "$@"\n' "$work/runs" "$program" \
    > "$work/spies/$(basename "$program")"
  chmod +x "$work/spies/$(basename "$program")"
done
export HOME=$home XDG_CONFIG_HOME=$work/xdg PATH=$work/spies:$PATH
export XDG_DATA_DIRS=$root/usr/share:/usr/share
export BASH_COMPLETION_USER_DIR=$root/usr/share/bash-completion
for shell in bash zsh fish; do
  command -v $shell > /dev/null || { fail "$shell is not installed (scripts/install-deps.sh installs it)"; continue; }
done
[ -r /usr/share/bash-completion/bash_completion ] || fail "bash-completion is not installed"
timeout 120 bash --norc "$here/complete_bash.sh" "$work/queries" > "$work/b.out" 2> "$work/b.err"
timeout 120 zsh -f "$here/complete_zsh.zsh" "$root/usr/share/zsh/vendor-completions" "$work/queries" \
  > "$work/z.out" 2> "$work/z.err"
timeout 120 fish "$here/complete_fish.fish" < "$work/queries" > "$work/f.out" 2> "$work/f.err"
for s in b z f; do
  if [ -s "$work/$s.err" ]; then
    fail "the $s shell's completion printed errors:"
    sed 's/^/    /' "$work/$s.err"
  fi
done

if [ -s "$work/runs" ]; then
  fail "completing ran programs:"
  sed 's/^/    /' "$work/runs"
fi

offered() {  # shell-letter case-number: the words offered, one a line, sorted
  awk -v n="$2" '/^### / { k++; next } k == n' "$work/$1.out" | sed 's|/$||' | sort -u
}
n=0
while IFS='|' read -r line how words; do
  n=$((n + 1))
  want=$(printf '%s\n' $words | sed 's|/$||' | sort -u | sed '/^$/d')
  for shell in bash zsh fish; do
    got=$(offered "${shell:0:1}" $n)
    case $how in
      is) [ "$got" = "$want" ] ;;
      has) [ -z "$(comm -13 <(echo "$got") <(echo "$want"))" ] ;;
      lacks) [ -z "$(comm -12 <(echo "$got") <(echo "$want"))" ] ;;
    esac
    if [ $? -eq 0 ]; then
      echo "ok: $shell: '$line' $how $(echo $want | cut -c1-60)"
    else
      fail "$shell: '$line' $how: $(echo $want)"
      echo "    offered: $(echo $got)"
      case $how in
        has) echo "    missing: $(comm -13 <(echo "$got") <(echo "$want") | tr '\n' ' ')" ;;
        lacks) echo "    unwanted: $(comm -12 <(echo "$got") <(echo "$want") | tr '\n' ' ')" ;;
      esac
    fi
  done
done < "$cases"

if [ "$failures" -ne 0 ]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "all completion checks passed"
