#!/bin/bash
# Builds the Debian packages from a built tree and checks what a user gets: lintian finds no
# error or warning, the programs are hardened, the package installs into a throwaway root
# (dpkg --root) with maintainer scripts that tell a running udev and systemd what changed, the
# programs run from there, the mirror serves the updater (also as its service's configuration
# starts it), the manual pages render and list every option, bash, zsh and fish complete every
# option, nothing of the test peers is inside, and removal and purge leave nothing behind.
#   tests/package/package_test.sh SOURCE_DIR BUILD_DIR
# Exit 77 (skipped) only where dpkg-deb is missing. Not as root, the package is unpacked with
# dpkg-deb -x instead of installed: dpkg --root makes root the owner of what it installs, and
# the maintainer-script checks need a mount namespace of their own.
set -u
export LC_ALL=C
source_dir=$1
build_dir=$2
here=$(cd "$(dirname "$0")" && pwd)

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
need() {  # tool: fails the test when a tool the checks need is missing
  command -v "$1" >/dev/null 2>&1 && return 0
  fail "$1 is not installed (scripts/install-deps.sh installs it)"
  return 1
}

# --- the packages -------------------------------------------------------------------------
if ! timeout 300 cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
debs=$(ls "$work"/out/*.deb 2>/dev/null)
deb=$(ls "$work"/out/tessellar-updater_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no tessellar-updater .deb made"; exit 1; }
echo "packages: $(echo $debs | xargs -n 1 basename | tr '\n' ' ')"

version=$(sed -n 's/^project(Updater VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
check "package version is the project's ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "package name" test "$(dpkg-deb -f "$deb" Package)" = tessellar-updater
check "the maintainer is a name and an address" \
  bash -c "dpkg-deb -f '$deb' Maintainer | grep -Eq '^[^<>]+ <[^@ <>]+@[^@ <>]+\.[a-z]+>$'"
check "bash completion is recommended" bash -c "dpkg-deb -f '$deb' Recommends | grep -qw bash-completion"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

dpkg-deb -c "$deb" | sed 's/ -> .*//' | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' > "$work/contents"
doc=/usr/share/doc/tessellar-updater
expected="/usr/bin/tessellar-updater /usr/bin/tessellar-mirror /usr/bin/tessellar-bird
  /usr/bin/tessellar-share /usr/lib/udev/rules.d/70-tessellar.rules
  /usr/lib/systemd/system/tessellar-mirror.service /etc/tessellar/mirror.conf /var/lib/tessellar-mirror
  /usr/share/zsh/vendor-completions/_tessellar $doc/copyright $doc/changelog.gz $doc/README.md"
for program in tessellar-updater tessellar-mirror tessellar-bird tessellar-share; do
  expected="$expected /usr/share/man/man1/$program.1.gz /usr/share/bash-completion/completions/$program
    /usr/share/fish/vendor_completions.d/$program.fish"
done
for file in "$source_dir"/docs/*; do expected="$expected $doc/docs/$(basename "$file")"; done
for file in "$source_dir"/packaging/schema/*.schema.json; do
  expected="$expected /usr/share/tessellar-updater/schema/$(basename "$file")"
done
for file in "$source_dir"/packaging/completion/fish/functions/*; do
  expected="$expected /usr/share/fish/vendor_functions.d/$(basename "$file")"
done
missing=""
for file in $expected; do grep -qx "$file" "$work/contents" || missing="$missing $file"; done
check "package holds every file it should${missing:+ (lacks$missing)}" test -z "$missing"
# The peers would be programs or libraries; the documentation does name them.
check "no test peer in the package" \
  bash -c "! grep -E '^/usr/(bin|lib)/' '$work/contents' | grep -E 'sim|preload|responder|simport|emulation|umockdev|/Updater$'"

dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./conffiles 2>/dev/null
check "the mirror's configuration is a conffile" grep -qx /etc/tessellar/mirror.conf "$work/conffiles"
dpkg-deb --fsys-tarfile "$deb" | tar -x -O ".$doc/changelog.gz" | gzip -dc > "$work/changelog"
check "the changelog's latest entry is this version" \
  test "$(head -n 1 "$work/changelog" | sed -n 's/^tessellar-updater (\([^)]*\)).*/\1/p')" = "$version"

# Lintian, on every package: no error, no warning.
if need lintian; then
  for package in $debs; do
    timeout 300 lintian --fail-on error,warning --tag-display-limit 0 "$package" > "$work/lintian.out" 2>&1
    status=$?
    check "lintian: no error or warning in $(basename "$package")" test $status -eq 0
    [ $status -eq 0 ] || sed 's/^/    /' "$work/lintian.out"
  done
fi

# --- installed into a throwaway root ------------------------------------------------------
root=$work/root
installed=""
if [ "$(id -u)" -eq 0 ]; then
  if timeout 120 unshare -m --propagation private bash "$here/maintainer_scripts.sh" install "$root" "$deb"; then
    installed=yes
  else
    fail "installing into a throwaway root"
  fi
else
  echo "note: not root: unpacked with dpkg-deb -x, not installed; the maintainer scripts, removal and purge are not checked"
  mkdir "$root"
  dpkg-deb -x "$deb" "$root"
fi
bin=$root/usr/bin
[ -x "$bin/tessellar-updater" ] || { echo "FAIL: no programs under $bin"; exit 1; }

if [ -n "$installed" ]; then
  timeout 120 unshare -m --propagation private bash "$here/maintainer_scripts.sh" scripts "$root" \
    || fail "the maintainer scripts"
fi

# Every shared library a program names (its NEEDED entries) comes from a package the package
# depends on; what those libraries pull in is their own packages' business.
for program in "$bin"/*; do
  ldd "$program" > "$work/ldd.out"
  for soname in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
    # "name => /path (address)", or "/path (address)" for the dynamic loader
    library=$(awk -v name="$soname" '$1 == name && $3 ~ /^\// {print $3}
      $1 ~ /^\// && substr($1, length($1) - length(name) + 1) == name {print $1}' "$work/ldd.out")
    [ -n "$library" ] || { fail "$(basename "$program"): $soname is not found"; continue; }
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || owner=$(dpkg -S "$library" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || { fail "$(basename "$program"): $library belongs to no package"; continue; }
    echo "$depends" | tr ',' '\n' | awk '{print $1}' | grep -qxF "$owner" \
      || fail "$(basename "$program") links $library of $owner, which Depends lacks"
  done
done
# libcurl is loaded on the first request, not linked, so no NEEDED entry names it.
check "Depends names libcurl4, which tessellar-updater loads on its first request" \
  bash -c "echo '$depends' | tr ',' '\n' | awk '{print \$1}' | grep -qx libcurl4"
check "programs are stripped" bash -c "! readelf -S '$bin/tessellar-updater' | grep -Eq '\.(symtab|debug_info)'"

# Debian's hardening: fortified libc calls, stack protector, PIE, relro and bindnow. Control-flow
# protection is not among the flags Debian 12 builds with.
if need hardening-check; then
  for program in "$bin"/*; do
    hardening-check --nocfprotection "$program" > "$work/hardening.out" 2>&1
    status=$?
    check "hardening-check $(basename "$program")" test $status -eq 0
    [ $status -eq 0 ] || sed 's/^/    /' "$work/hardening.out"
  done
fi

# --- the installed programs ---------------------------------------------------------------
# --help: exit 0 with the usage.
"$bin/tessellar-updater" --help > "$work/help.out" 2> "$work/help.err"
check "tessellar-updater --help exits 0" test $? -eq 0
check "tessellar-updater --help shows the usage" grep -q "Application Usage:" "$work/help.err"
check "tessellar-updater --help shows the commands" grep -q -- "-U                       - Update" "$work/help.err"
for program in tessellar-mirror tessellar-bird tessellar-share; do
  "$bin/$program" --help > "$work/help.out" 2> "$work/help.err"
  check "$program --help exits 0" test $? -eq 0
  check "$program --help prints the usage on standard output" \
    bash -c "grep -q '^Usage:' '$work/help.out' && test ! -s '$work/help.err'"
done
# --version: the programs named here print the project's version and exit 0. A program joins the
# list when it gets the option.
programs_with_version="tessellar-updater tessellar-mirror tessellar-bird tessellar-share"
for program in $programs_with_version; do
  "$bin/$program" --version > "$work/version.out" 2>&1
  check "$program --version exits 0" test $? -eq 0
  check "$program --version names $version" grep -qF "$version" "$work/version.out"
  check "$program --version prints its installed name and version, nothing else" \
    test "$(cat "$work/version.out")" = "$program $version"
done
"$bin/tessellar-updater" --version --json > "$work/version.json" 2> /dev/null
check "tessellar-updater --version --json is the version document" /usr/bin/python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
assert (d['command'], d['name'], d['version'], d['status']) == ('version', 'tessellar-updater', sys.argv[2], 0), d
" "$work/version.json" "$version"
# The mirror and the bird tool name themselves as installed, in their messages and usage.
"$bin/tessellar-mirror" --no-such-option > /dev/null 2> "$work/mirror.err"
check "tessellar-mirror names itself in its errors" grep -q "^tessellar-mirror: " "$work/mirror.err"
check "tessellar-mirror names itself in its usage" grep -q "^Usage: tessellar-mirror --root DIR" "$work/mirror.err"
"$bin/tessellar-bird" no-such-command > /dev/null 2> "$work/bird.err"
check "tessellar-bird names itself in its errors" grep -q "^tessellar-bird: unknown command" "$work/bird.err"
check "tessellar-bird names itself in its usage" grep -q "^  tessellar-bird show FILE" "$work/bird.err"
check "tessellar-bird names no other program" bash -c "! grep -q birdtool '$work/bird.err'"

# A release for one device, built with the installed bird tool and served by the installed mirror.
mkdir -p "$work/mirror/40F5849A" "$work/home"
head -c 4096 /dev/urandom > "$work/fw.bin"
head -c 512 /dev/urandom > "$work/loader.bin"
check "tessellar-bird builds a bird file" "$bin/tessellar-bird" build -o "$work/mirror/40F5849A/1400.bird" \
  --build 1400 --version 2.16.0 --serial 40F5849A --model Oak \
  --loader "0x10000000:$work/loader.bin" --firmware "0x00020000:$work/fw.bin"
check "tessellar-bird shows it" bash -c "'$bin/tessellar-bird' show '$work/mirror/40F5849A/1400.bird' | grep -q 2.16.0"

# start_mirror LOG PROGRAM ARGS...: starts the mirror on a free port (ARGS then --http-port N),
# sets server and port; port stays empty when it did not come up.
start_mirror() {
  local log=$1 attempt candidate
  shift
  port=""
  for attempt in 1 2 3 4 5 6 7 8; do
    candidate=$((20000 + (RANDOM % 30000)))
    "$@" --http-port "$candidate" > "$log" 2>&1 &
    server=$!
    for _ in $(seq 200); do
      grep -q "listening" "$log" && break
      kill -0 "$server" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q "listening" "$log"; then port=$candidate; return; fi
    kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=""
    grep -q "cannot listen" "$log" || return
  done
}
stop_mirror() {
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=""
}

start_mirror "$work/mirror.log" "$bin/tessellar-mirror" --root "$work/mirror"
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
  timeout 30 "$bin/tessellar-updater" -G -d 40F5849A -u "$url" -i "$work/home" --json > "$work/get.json" 2>/dev/null
  check "tessellar-updater --json validates against the installed schema" \
    /usr/bin/python3 "$source_dir/tests/support/validate_json.py" "$root/usr/share/tessellar-updater/schema" \
    < "$work/get.json"
  stop_mirror
fi

# --- the mirror's service -----------------------------------------------------------------
# systemd is not running here: the unit is checked by systemd-analyze where it is installed,
# and the mirror is started as the unit would start it, as a plain process: its program with
# the options of its environment file, with the installed bird-file directory under ROOT. Only
# the port is another, a free one.
unit=$root/usr/lib/systemd/system/tessellar-mirror.service
environment_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
check "the unit reads /etc/tessellar/mirror.conf" test "$environment_file" = /etc/tessellar/mirror.conf
check "the unit runs /usr/bin/tessellar-mirror" test "${exec_start%% *}" = /usr/bin/tessellar-mirror
check "the unit is not enabled by the package" test -z "$(find "$root/etc" -path '*systemd*' -name '*.service' 2>/dev/null)"
for setting in DynamicUser=yes ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes PrivateDevices=yes \
                CapabilityBoundingSet= WantedBy=multi-user.target; do
  check "the unit sets $setting" grep -qx "$setting" "$unit"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  # Against this system's units, with the program and configuration under ROOT.
  sed "s|=/usr/bin/|=$root/usr/bin/|; s|=/etc/|=$root/etc/|" "$unit" > "$work/tessellar-mirror.service"
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$work/tessellar-mirror.service" \
    > "$work/verify.out" 2>&1
  status=$?
  check "systemd-analyze verify passes the unit" test $status -eq 0 -a ! -s "$work/verify.out"
  sed 's/^/    /' "$work/verify.out"
else
  echo "note: systemd-analyze is not installed: the unit is not verified"
fi
mkdir -p "$root/var/lib/tessellar-mirror/40F5849A"
cp "$work/mirror/40F5849A/1400.bird" "$root/var/lib/tessellar-mirror/40F5849A/"
# As systemd does it: the file's assignments, then $MIRROR_OPTIONS split at blanks; the paths
# of the command line are taken under ROOT.
options=$(set -a; . "$root$environment_file"; set +a; eval "echo ${exec_start#* }")
program=$root${exec_start%% *}
start_mirror "$work/service.log" $program $(echo "$options" | sed "s| /| $root/|g")
if [ -z "$port" ]; then
  sed 's/^/    /' "$work/service.log"
  fail "the mirror did not start with the service's options ($options)"
else
  echo "ok: the mirror starts with the service's options ($options)"
  check "it listens on 127.0.0.1" grep -q "listening on http://127.0.0.1:$port/cgi/u" "$work/service.log"
  timeout 30 "$bin/tessellar-updater" -B -d 40F5849A -u "http://127.0.0.1:$port/cgi/u" -i "$work/home" \
    > "$work/builds.out" 2>&1
  check "it serves the installed directory's bird files" grep -q "^1400 .*2.16.0" "$work/builds.out"
  stop_mirror
fi
rm -rf "$root/var/lib/tessellar-mirror/40F5849A"

# --- manual pages -------------------------------------------------------------------------
man_text() {  # page name: the rendered text, warnings on standard error
  MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -l "$root/usr/share/man/man1/$1.1.gz" 2> "$work/$1.man.err" | col -b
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
for page in tessellar-updater tessellar-mirror tessellar-bird tessellar-share; do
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
mirror_options=$("$bin/tessellar-mirror" --help | grep -oE -- '--[a-z0-9-]+' | sort -u)
check "the mirror's usage was read" test "$(echo "$mirror_options" | wc -w)" -gt 10
check "tessellar-mirror(1) lists every option of its usage" lists_every tessellar-mirror $mirror_options
check "tessellar-mirror(1) describes the service" \
  bash -c "grep -q tessellar-mirror.service '$work/tessellar-mirror.txt' && grep -q /etc/tessellar/mirror.conf '$work/tessellar-mirror.txt'"
bird_options=$("$bin/tessellar-bird" --help | grep -oE -- '(^| )--?[a-z][a-z0-9-]*' | sort -u)
check "the bird tool's usage was read" test "$(echo "$bird_options" | wc -w)" -gt 10
check "tessellar-bird(1) lists every option of its usage" lists_every tessellar-bird $bird_options

# --- completion in bash, zsh and fish -----------------------------------------------------
bash "$here/completion_test.sh" "$root" "$source_dir" > "$work/completion.out" 2>&1
status=$?
grep -v '^ok:' "$work/completion.out"
check "completion in bash, zsh and fish" test $status -eq 0

# --- removal and purge --------------------------------------------------------------------
if [ -n "$installed" ]; then
  timeout 120 unshare -m --propagation private bash "$here/maintainer_scripts.sh" remove "$root" \
    || fail "removal and purge"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
