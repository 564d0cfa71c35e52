#!/bin/sh
# The one place that installs what the project needs on Debian. A no-op when all is present.
# Usage: scripts/install-deps.sh             everything: build, tests, benchmarks, fuzzing
#        scripts/install-deps.sh --package   only what building the Debian package needs
set -eu

# Building the programs users run and their Debian package (scripts/package.sh): compilers, the
# libraries the programs link, dpkg-shlibdeps (dpkg-dev) and file for cpack's dependency scan.
PACKAGE_SET="
  build-essential cmake pkg-config dpkg-dev file
  libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev zlib1g-dev libczmq-dev libzmq3-dev libssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libsodium-dev
"

# On top of that: the test suite and its simulated peers, the package checks (lintian,
# hardening-check from devscripts, the three shells the completions are for, man and col for the
# manual pages), benchmarks (zlib-flate from qpdf and pigz, the anchors of loading a bird file)
# and fuzzing (clang).
TEST_SET="
  git minisign qpdf pigz
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libudev-dev openssl
  socat lpc21isp imx-usb-loader iproute2 util-linux procps strace
  man-db groff-base bsdextrautils
  lintian devscripts bash-completion zsh fish
  clang libclang-rt-14-dev
"

case "${1:-}" in
  "") PACKAGES="$PACKAGE_SET $TEST_SET" ;;
  --package) PACKAGES=$PACKAGE_SET ;;
  *)
    echo "usage: scripts/install-deps.sh [--package]" >&2
    exit 2
    ;;
esac

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
