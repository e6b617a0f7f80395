#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with. Safe to run again: it asks
# apt only for what is missing, and does nothing when everything is there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev ccache
  # agent core
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzip-dev libbrotli-dev zlib1g-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev webkit2gtk-driver
  # international host names of links (UTS #46)
  libicu-dev
  xvfb xauth dbus dbus-x11 at-spi2-core x11-utils libxtst-dev
  # native library
  openjdk-17-jdk-headless libexpat1-dev libxlsxwriter-dev libisal-dev libpng-dev libjpeg-dev libgif-dev libtiff-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-openpyxl python3-docx
  libreoffice-calc-nogui chromium unzip imagemagick
  # the fake update server and the update benchmark
  python3-cryptography curl
  # the update tests check the URL signature against the openssl command's HMAC
  openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
