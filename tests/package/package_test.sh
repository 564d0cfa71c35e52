#!/bin/bash
# Builds the Debian package from a built tree, unpacks it into a temporary root and checks what
# a user gets: the programs run from there, the mirror serves the updater, the manual pages
# render and list every option, the completion offers the commands, and nothing of the test
# peers is inside.
#   tests/package/package_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) only where dpkg-deb is missing.
set -u
export LC_ALL=C
source_dir=$1
build_dir=$2

command -v dpkg-deb >/dev/null 2>&1 || { echo "SKIP: dpkg-deb is not installed"; exit 77; }

work=$(mktemp -d /tmp/package-test.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# --- the package --------------------------------------------------------------------------
if ! timeout 120 cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no .deb made"; exit 1; }
echo "package: $(basename "$deb")"

version=$(sed -n 's/^project(Updater VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
check "package version is the project's ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "package name" test "$(dpkg-deb -f "$deb" Package)" = tessellar-updater
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' > "$work/contents"
for file in /usr/bin/tessellar-updater /usr/bin/tessellar-mirror /usr/bin/tessellar-bird \
            /usr/share/man/man1/tessellar-updater.1.gz /usr/share/man/man1/tessellar-mirror.1.gz \
            /usr/share/man/man1/tessellar-bird.1.gz \
            /usr/share/bash-completion/completions/tessellar-updater \
            /usr/lib/udev/rules.d/70-tessellar.rules /usr/share/doc/tessellar-updater/copyright; do
  check "package holds $file" grep -qx "$file" "$work/contents"
done
if [ -e "$build_dir/tools/programs/tessellar-share/tessellar-share" ]; then
  for file in /usr/bin/tessellar-share /usr/share/man/man1/tessellar-share.1.gz; do
    check "package holds $file" grep -qx "$file" "$work/contents"
  done
fi
check "no test peer in the package" \
  bash -c "! grep -E 'sim|preload|responder|simport|emulation|umockdev|/Updater$' '$work/contents'"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin

# Every shared library a program names (its NEEDED entries) comes from a package the package
# depends on; what those libraries pull in is their own packages' business.
for program in "$bin"/*; do
  ldd "$program" > "$work/ldd.out"
  for soname in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
    library=$(awk -v name="$soname" '$1 == name && $3 ~ /^\// {print $3}' "$work/ldd.out")
    [ -n "$library" ] || { fail "$(basename "$program"): $soname is not found"; continue; }
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || owner=$(dpkg -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || { fail "$(basename "$program"): $library belongs to no package"; continue; }
    echo "$depends" | tr ',' '\n' | awk '{print $1}' | grep -qxF "$owner" \
      || fail "$(basename "$program") links $library of $owner, which Depends lacks"
  done
done
check "programs are stripped" bash -c "! readelf -S '$bin/tessellar-updater' | grep -Eq '\.(symtab|debug_info)'"

# --- the unpacked programs ----------------------------------------------------------------
"$bin/tessellar-updater" -h > "$work/help.out" 2> "$work/help.err"
check "unpacked tessellar-updater -h exits 0" test $? -eq 0
check "tessellar-updater -h shows the usage" grep -q "Application Usage:" "$work/help.err"
check "tessellar-updater -h shows the commands" grep -q -- "-U                       - Update" "$work/help.err"

# A release for one device, built with the unpacked bird tool and served by the unpacked mirror.
mkdir -p "$work/mirror/40F5849A" "$work/home"
head -c 4096 /dev/urandom > "$work/fw.bin"
head -c 512 /dev/urandom > "$work/loader.bin"
check "tessellar-bird builds a bird file" "$bin/tessellar-bird" build -o "$work/mirror/40F5849A/1400.bird" \
  --build 1400 --version 2.16.0 --serial 40F5849A --model Oak \
  --loader "0x10000000:$work/loader.bin" --firmware "0x00020000:$work/fw.bin"
check "tessellar-bird shows it" bash -c "'$bin/tessellar-bird' show '$work/mirror/40F5849A/1400.bird' | grep -q 2.16.0"

port=""
for attempt in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + (RANDOM % 30000)))
  "$bin/tessellar-mirror" --root "$work/mirror" --http-port "$candidate" > "$work/mirror.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q "listening" "$work/mirror.log" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q "listening" "$work/mirror.log"; then port=$candidate; break; fi
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=""
done
if [ -z "$port" ]; then
  cat "$work/mirror.log"
  fail "tessellar-mirror did not start"
else
  url=http://127.0.0.1:$port/cgi/u
  timeout 30 "$bin/tessellar-updater" -B -d 40F5849A -u "$url" -i "$work/home" > "$work/builds.out" 2>&1
  check "tessellar-updater -B lists the mirror's build" grep -q "^1400 .*2.16.0" "$work/builds.out"
  timeout 30 "$bin/tessellar-updater" -G -d 40F5849A -u "$url" -i "$work/home" > "$work/get.out" 2>&1
  check "tessellar-updater -G stores the mirror's bird file" \
    cmp -s "$work/mirror/40F5849A/1400.bird" "$work/home/updater/40F5849A/1400.bird"
  check "the mirror logged the requests" grep -q "bird" "$work/mirror.log"
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=""
fi

# --- manual pages -------------------------------------------------------------------------
man_text() {  # page name: the rendered text, warnings on standard error
  MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -l "$work/root/usr/share/man/man1/$1.1.gz" 2> "$work/$1.man.err" | col -b
}
lists_every() {  # page, options...
  local page=$1 missing=""
  shift
  for option in "$@"; do
    grep -Eq -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|$)" "$work/$page.txt" || missing="$missing $option"
  done
  [ -z "$missing" ] || echo "  $page lacks:$missing"
  [ -z "$missing" ]
}
pages="tessellar-updater tessellar-mirror tessellar-bird"
[ -e "$work/root/usr/share/man/man1/tessellar-share.1.gz" ] && pages="$pages tessellar-share"
for page in $pages; do
  man_text "$page" > "$work/$page.txt"
  check "man page $page renders" test "$(wc -l < "$work/$page.txt")" -gt 20
  check "man page $page renders without warnings" test ! -s "$work/$page.man.err"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES; do
    check "man page $page has $section" grep -q "^$section" "$work/$page.txt"
  done
done
# The options the updater's scanner knows (its table), the mirror's and the bird tool's usage.
updater_options=$(sed -n 's/.*{OPTION_[A-Z]*, "\(-[^"]*\)".*/\1/p' "$source_dir/app/Options.cpp")
check "the scanner's option table was read" test "$(echo "$updater_options" | wc -w)" -gt 20
check "tessellar-updater(1) lists every option of the scanner" lists_every tessellar-updater $updater_options
check "tessellar-updater(1) lists the environment" \
  lists_every tessellar-updater UPDATER_HTTP_CONNECT_TIMEOUT UPDATER_HTTP_LOW_SPEED_TIME \
  UPDATER_HTTP_LOW_SPEED_LIMIT UPDATER_HTTP_MAX_RESPONSE_BYTES UPDATER_CA_BUNDLE
check "tessellar-updater(1) names the store and .settings" \
  bash -c "grep -q '~/.morvane/updater' '$work/tessellar-updater.txt' && grep -q '\.settings' '$work/tessellar-updater.txt'"
mirror_options=$("$bin/tessellar-mirror" --no-such-option 2>&1 | grep -v 'unknown option' \
  | grep -oE -- '--[a-z0-9-]+' | sort -u)
check "the mirror's usage was read" test "$(echo "$mirror_options" | wc -w)" -gt 10
check "tessellar-mirror(1) lists every option of its usage" lists_every tessellar-mirror $mirror_options
bird_options=$("$bin/tessellar-bird" --help | grep -oE -- '(^| )--?[a-z][a-z0-9-]*' | sort -u)
check "the bird tool's usage was read" test "$(echo "$bird_options" | wc -w)" -gt 10
check "tessellar-bird(1) lists every option of its usage" lists_every tessellar-bird $bird_options

# --- bash completion ----------------------------------------------------------------------
completion=$work/root/usr/share/bash-completion/completions/tessellar-updater
complete_words() {  # home words...: the completions offered for the last word
  local home=$1
  shift
  HOME=$home bash --norc -c '
    source "$0"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tessellar_updater
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@"
}
mkdir -p "$work/home/updater/0000ABCD" "$work/home/updater/not-a-serial" "$work/store2/updater/11223344"
complete_words "$work/home" tessellar-updater "" > "$work/c.commands"
check "completion offers the commands" \
  bash -c "for c in -D -B -L -G -U -N -J -C -I -OVERRIDE; do grep -qx -- \"\$c\" '$work/c.commands' || exit 1; done"
complete_words "$work/home" tessellar-updater -D -t "" > "$work/c.t"
check "completion offers the transports for -t" test "$(sort "$work/c.t" | tr '\n' ' ')" = "RECOVER TCPIP USB "
mkdir -p "$work/fakehome/.morvane/updater/40F5849A" "$work/fakehome/.morvane/updater/0000ABCD"
complete_words "$work/fakehome" tessellar-updater -U -d "" > "$work/c.d"
check "completion offers the stored serial numbers for -d" \
  test "$(sort "$work/c.d" | tr '\n' ' ')" = "0000ABCD 40F5849A "
complete_words "$work/fakehome" tessellar-updater -i "$work/store2" -L -d "" > "$work/c.di"
check "completion follows -i for -d" test "$(cat "$work/c.di")" = 11223344
complete_words "$work/fakehome" tessellar-updater -N -s "" > "$work/c.s"
check "completion offers serial ports for -s" grep -qx USB "$work/c.s"
check "completion is registered for tessellar-updater" \
  bash --norc -c "source '$completion'; complete -p tessellar-updater >/dev/null"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
