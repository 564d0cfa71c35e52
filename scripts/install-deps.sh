#!/bin/sh
# The one place that installs what the project needs on Debian. A no-op when all is present.
set -eu

PACKAGES="
  build-essential cmake pkg-config git
  libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev zlib1g-dev libczmq-dev libzmq3-dev libssl-dev
  nlohmann-json3-dev libsodium-dev minisign
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libudev-dev libcpp-httplib-dev openssl
  socat lpc21isp imx-usb-loader iproute2 util-linux procps strace
  dpkg-dev man-db groff-base bsdextrautils
  clang libclang-rt-14-dev
"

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
