#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing; quick when all are present.
#   scripts/setup.sh            what building and running the programs needs (the demo's)
#   scripts/setup.sh --test     also what the tests, the package check and the benchmarks need
# Further packages may be named as arguments (the benchmarks add their reference).
# Nothing recommended comes along, and a service that a test package would start
# (a broker, Prometheus, ser2net) is kept from starting and left disabled: the
# tests start their own, on ports of their own.
set -euo pipefail
build=(g++ cmake ninja-build pkg-config lld libncurses-dev libmosquitto-dev nlohmann-json3-dev
       libmicrohttpd-dev libsystemd-dev)
tests=(libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev clang libclang-rt-14-dev
       libasan8 libubsan1 libtsan2 mosquitto mosquitto-clients openssl ser2net prometheus
       systemd dpkg-dev lintian curl jq
       python3-jinja2   # Home Assistant's templates, rendered by Jinja2 in the discovery tests
       chromium chromium-driver python3-selenium python3-pyte)  # the bridge's page in a real browser
# The test packages whose installation would start a service, and its unit.
declare -A services=([mosquitto]=mosquitto.service [ser2net]=ser2net.service [prometheus]=prometheus.service)

packages=("${build[@]}")
if [ "${1:-}" = --test ]; then
  shift
  packages+=("${tests[@]}")
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "setup: installing ${missing[*]}" >&2

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
  as_root=(sudo)
else
  echo "setup: cannot install packages (not root, no sudo). Run as root:" >&2
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

# Another apt (an unattended upgrade, a second session) may hold the package
# manager's locks: waited for, up to a bound, instead of failing at once.
lock_wait=${VEXMON_SETUP_LOCK_WAIT:-300}
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
lock_held() {
  local f inode
  for f in "${locks[@]}"; do
    inode=$(stat -c %i "$f" 2>/dev/null) || continue
    grep -Eq " [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks 2>/dev/null && return 0
  done
  return 1
}
wait_for_lock() {
  local waited=0
  if lock_held; then
    echo "setup: another program holds the package manager's lock; waiting up to ${lock_wait}s" >&2
    while lock_held; do
      if [ "$waited" -ge "$lock_wait" ]; then
        echo "setup: the package manager's lock is still held after ${lock_wait}s; try again later" >&2
        exit 1
      fi
      sleep 2
      waited=$((waited + 2))
    done
  fi
}
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o "DPkg::Lock::Timeout=$lock_wait")

starts=()
for p in "${missing[@]}"; do
  [ -n "${services[$p]:-}" ] && starts+=("$p")
done
# policy-rc.d answering 101 tells the packages' scripts not to start their
# services; one that was there already is the machine's and stays.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ${#starts[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Left by vexmon scripts/setup.sh during an installation.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=true
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi

wait_for_lock
"${as_root[@]}" "${apt[@]}" update >/dev/null
wait_for_lock
"${as_root[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"

if $own_policy; then
  "${as_root[@]}" rm -f "$policy"
  trap - EXIT
fi
if [ ${#starts[@]} -gt 0 ]; then
  units=()
  for p in "${starts[@]}"; do units+=("${services[$p]}"); done
  if [ -d /run/systemd/system ]; then
    "${as_root[@]}" systemctl disable --now "${units[@]}" >/dev/null 2>&1 || true
  fi
  echo "setup: ${starts[*]} installed for the tests only: kept from starting and disabled" \
       "(systemctl enable --now ${units[*]} to use them)" >&2
fi
