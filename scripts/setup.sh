#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential g++ cmake ninja-build pkg-config ccache git clang-format
  libboost1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libspdlog-dev libfmt-dev libmaxminddb-dev libldns-dev libjemalloc-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcurl4-openssl-dev libbrotli-dev brotli gsettings-desktop-schemas fonts-wqy-microhei
  iproute2 util-linux procps psmisc curl socat openssl ca-certificates python3 desktop-file-utils
  dnsmasq nginx-light trojan v2ray xvfb xauth dbus-x11 at-spi2-core
  microsocks dante-server shadowsocks-libev simple-obfs python3-cryptography python3-websockets
  chromium
)

SUDO_CMD=""; [ "$(id -u)" -eq 0 ] || SUDO_CMD=sudo
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian may start nginx, dnsmasq, trojan, v2ray or danted on install. They are left alone: the
# tests run their own copies in a private network namespace, where no service of the machine can
# hold their ports.

command -v node >/dev/null || $SUDO_CMD apt-get install -y -qq nodejs npm
./scripts/web-packages.sh web
