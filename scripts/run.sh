#!/bin/sh
# A first run on a fresh machine: install, build, and show the tool at work against simulated
# modules and the reference update server (scripts/demo.sh) until hardware is attached.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh
echo
scripts/demo.sh build
