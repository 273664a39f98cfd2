#!/usr/bin/env bash
# Installs what the program needs on a fresh Debian 12 machine: to build it and to run it. With
# --tests, also what the tests need: the independent peers they run (test servers such as nginx,
# dnsmasq, v2ray), the virtual X server and the tools. Safe to run again.
#   scripts/setup.sh [--tests] [--list]
# --list prints the packages that would be installed (one a line) and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

RUN_PKGS=(
  build-essential g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libspdlog-dev libfmt-dev libmaxminddb-dev libldns-dev libjemalloc-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcurl4-openssl-dev libbrotli-dev
  gsettings-desktop-schemas fonts-wqy-microhei ca-certificates
)
# The front end is built with Node.js; one that is already there (not Debian's) is used as it is.
command -v node >/dev/null && command -v npm >/dev/null || RUN_PKGS+=(nodejs npm)

# Several of these ship a service that Debian would start at once and at every boot (a DNS server
# on port 53 of every interface, nginx on 80, a VMess proxy on 10086...). The tests run their own
# copies in a private network namespace: the machine's services are kept from starting and left
# disabled.
TEST_PKGS=(
  git clang-format libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps psmisc curl socat openssl python3 desktop-file-utils appstream
  xvfb xauth dbus-x11 at-spi2-core x11-utils
  dnsmasq nginx-light trojan v2ray microsocks dante-server shadowsocks-libev simple-obfs
  python3-cryptography python3-websockets
  chromium libkf5config-bin
)

tests=0 list=0
for arg in "$@"; do
  case $arg in
    --tests) tests=1 ;;
    --list) list=1 ;;
    *) echo "usage: scripts/setup.sh [--tests] [--list]" >&2; exit 2 ;;
  esac
done

if [ "$list" = 1 ]; then
  printf '%s\n' "${RUN_PKGS[@]}"
  [ "$tests" = 0 ] || printf '%s\n' "${TEST_PKGS[@]}"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# Every package installed now, one a line, sorted.
installed_packages() {
  dpkg-query -W -f='${Status} ${Package}\n' 2>/dev/null | sed -n 's/^install ok installed //p' | sort -u
}

updated=0
install() {
  [ $# -gt 0 ] || return 0
  if [ "$updated" = 0 ]; then
    $SUDO apt-get update -qq || true
    updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

mapfile -t missing < <(missing_of "${RUN_PKGS[@]}")
install "${missing[@]}"

if [ "$tests" = 1 ]; then
  mapfile -t missing < <(missing_of "${TEST_PKGS[@]}")
  if [ ${#missing[@]} -gt 0 ]; then
    # While they install, no service may start (invoke-rc.d asks this file; 101: not allowed). A
    # policy the machine already has is its own and stays as it is.
    policy=${VINTREL_POLICY_RC_D:-/usr/sbin/policy-rc.d}
    made_policy=0
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\n# Written by scripts/setup.sh while it installs test peers.\nexit 101\n' |
        $SUDO tee "$policy" >/dev/null
      $SUDO chmod 755 "$policy"
      made_policy=1
    fi
    mapfile -t before < <(installed_packages)
    status=0
    install "${missing[@]}" || status=$?
    [ "$made_policy" = 0 ] || $SUDO rm -f "$policy"
    [ "$status" = 0 ] || exit "$status"
    # Nor at the next boot: every unit that this install brought is disabled, of the packages
    # named and of those pulled in with them (nginx's unit comes with nginx-common), found by
    # comparing the installed packages before and after. A unit of a package the machine had
    # before is left as it was. Nothing is stopped.
    if command -v systemctl >/dev/null; then
      comm -13 <(printf '%s\n' "${before[@]}") <(installed_packages) | while read -r p; do
        dpkg -L "$p" 2>/dev/null | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer|path)$' || true
      done | xargs -r -n1 basename | sort -u | while read -r unit; do
        $SUDO systemctl disable --quiet "$unit" || echo "setup.sh: could not disable $unit" >&2
      done
    fi
  fi
fi

./scripts/web-packages.sh web
