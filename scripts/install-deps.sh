#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and runs with.
# Quick when all is there: the package lists are refreshed only when something is missing.
set -euo pipefail
usage='usage: scripts/install-deps.sh
Installs every Debian 12 package the project builds, tests and runs with that is missing (as root
or through sudo).'
source "$(dirname "$0")/usage.sh"
case ${1:-} in
  "") ;;
  -h | --help) print_usage ;;
  -*) refuse "unknown option $1" ;;
  *) refuse "unexpected argument $1" ;;
esac
arguments_checked

packages=(
  g++ cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libsqlite3-dev libicu-dev libturbojpeg0-dev
  libjpeg62-turbo-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps
  libpng-dev
  # Drawing views: the browser, its fonts (sans, rounded, emoji) and the symbol icons.
  chromium fonts-inter fonts-quicksand fonts-dejavu-core fonts-noto-color-emoji bootstrap-icons
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
