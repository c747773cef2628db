#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing; quick when all are present.
# Further packages may be named as arguments (the benchmarks add their reference).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libncurses-dev libgtest-dev libgmock-dev
          libbenchmark-dev libvterm-dev clang libclang-rt-14-dev lld ser2net
          libmosquitto-dev mosquitto mosquitto-clients openssl
          nlohmann-json3-dev libmicrohttpd-dev libsystemd-dev systemd prometheus curl jq "$@")
# Home Assistant's templates rendered by Jinja2 itself in the discovery tests.
packages+=(python3-jinja2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null || [ -t 0 ] && command -v sudo >/dev/null; then
  sudo apt-get update -q >/dev/null && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
else
  echo "setup: cannot install packages (not root, no sudo). Run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
