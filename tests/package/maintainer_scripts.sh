#!/bin/bash
# Installs, runs and removes the package's maintainer scripts as dpkg does, and checks what they
# do to a running system. Runs as root in a private mount namespace that package_test.sh makes
# (unshare -m): /run gets a tmpfs of its own, with what a running udev and systemd leave there,
# and udevadm, systemctl and deb-systemd-invoke are stand-ins that log their calls, so nothing
# reaches this machine's udev or systemd.
#   maintainer_scripts.sh install ROOT DEB   dpkg --root installs into ROOT
#   maintainer_scripts.sh scripts ROOT       the installed scripts, run as for this system
#   maintainer_scripts.sh remove ROOT        dpkg --root removes, then purges
# Prints "ok:"/"FAIL:" lines; exits 1 when a check failed.
set -u
export LC_ALL=C
phase=$1
root=$2
package=tessellar-updater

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

mount -t tmpfs tmpfs /run || { echo "FAIL: cannot mount a tmpfs on /run in the namespace"; exit 1; }
mkdir -p /run/udev /run/systemd/system
tools=$(mktemp -d /tmp/maintainer-tools.XXXXXX)
trap 'rm -rf "$tools"' EXIT
calls=$tools/calls
for tool in udevadm systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" > "$tools/$tool"
  chmod +x "$tools/$tool"
done
export PATH=$tools:$PATH
: > "$calls"

# dpkg with its database in ROOT; the scripts run here (not chrooted: ROOT has no shell) and are
# told the root by DPKG_ROOT.
root_dpkg() {
  dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@" \
    > "$tools/dpkg.out" 2>&1
  local status=$?
  [ $status -eq 0 ] || sed 's/^/    /' "$tools/dpkg.out"
  return $status
}
status_of() {
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | tr -d ' '
}

case $phase in
  install)
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    check "dpkg --root installs the package" root_dpkg -i "$3"
    check "the package is installed and configured" test "$(status_of)" = ii
    check "installing into another root leaves this system's udev and systemd alone" test ! -s "$calls"
    ;;

  scripts)
    # script | arguments | calls that must be made (one pattern a call, ';' between) | calls that must not
    info=$root/var/lib/dpkg/info/$package
    while IFS='|' read -r script arguments made unmade; do
      : > "$calls"
      # shellcheck disable=SC2086  # the arguments are words
      env -u DPKG_ROOT sh "$info.$script" $arguments > /dev/null 2>&1
      result=$?
      missing="" unwanted=""
      IFS=';' read -ra patterns <<< "$made"
      for pattern in "${patterns[@]}"; do
        [ -n "$pattern" ] && ! grep -qx -- "$pattern" "$calls" && missing="$missing [$pattern]"
      done
      IFS=';' read -ra patterns <<< "$unmade"
      for pattern in "${patterns[@]}"; do
        [ -n "$pattern" ] && grep -qx -- "$pattern" "$calls" && unwanted="$unwanted [$pattern]"
      done
      if [ $result -eq 0 ] && [ -z "$missing$unwanted" ]; then
        echo "ok: $script $arguments: ${made:-no call}"
      else
        fail "$script $arguments (exit $result)${missing:+, not called:$missing}${unwanted:+, called:$unwanted}"
        sed 's/^/    called: /' "$calls"
      fi
    done <<'EOF'
postinst|configure|udevadm control --reload-rules;udevadm trigger --subsystem-match=usb --attr-match=idVendor=24ff;systemctl --system daemon-reload|deb-systemd-invoke .*
postinst|configure 2.11.0|udevadm control --reload-rules;systemctl --system daemon-reload;deb-systemd-invoke try-restart tessellar-mirror.service|deb-systemd-invoke start.*;systemctl enable.*
prerm|remove|deb-systemd-invoke stop tessellar-mirror.service|
prerm|upgrade 2.13.0||deb-systemd-invoke .*;udevadm .*
postrm|remove|udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw;systemctl --system daemon-reload|
postrm|purge|udevadm control --reload-rules;systemctl --system daemon-reload|
postrm|upgrade 2.13.0||udevadm .*;systemctl .*
EOF
    # Without a running udev or systemd (a container, a chroot) there is nothing to tell.
    rmdir /run/udev /run/systemd/system
    for run in "postinst configure" "prerm remove" "postrm remove"; do
      : > "$calls"
      set -- $run
      env -u DPKG_ROOT sh "$info.$1" "$2" > /dev/null 2>&1
      check "$run without udev and systemd running exits 0 and calls nothing" \
        test $? -eq 0 -a ! -s "$calls"
    done
    ;;

  remove)
    check "dpkg --root removes the package" root_dpkg -r "$package"
    check "the programs are gone" test ! -e "$root/usr/bin/tessellar-updater"
    check "the udev rule is gone" test ! -e "$root/usr/lib/udev/rules.d/70-tessellar.rules"
    check "the mirror's configuration stays until the purge" test -f "$root/etc/tessellar/mirror.conf"
    check "dpkg --root purges the package" root_dpkg -P "$package"
    check "the purge takes the configuration" test ! -e "$root/etc/tessellar"
    check "nothing of the package is left" \
      test -z "$(find "$root/usr" "$root/etc" "$root/var/lib/tessellar-mirror" ! -type d 2>/dev/null)"
    check "the mirror's empty directory is gone" test ! -e "$root/var/lib/tessellar-mirror"
    check "removing from another root leaves this system's udev and systemd alone" test ! -s "$calls"
    ;;
esac

[ "$failures" -eq 0 ]
