#!/bin/sh
# A first run on a fresh machine: install, build, and show the tool at work.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh
echo
echo "\$ Updater -h"
build/Updater -h
