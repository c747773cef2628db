#!/usr/bin/env bash
# Checks the systemd unit offline: systemd-analyze verify on a copy whose
# ExecStart points at the given vexbridge binary (verify fails when the
# binary is missing). Usage: unit-check.sh VEXBRIDGE [UNIT]
set -euo pipefail
bin=$1
unit=${2:-$(dirname "$0")/../systemd/vexbridge@.service}
command -v systemd-analyze >/dev/null || { echo "unit-check: systemd-analyze is missing (apt-get install systemd)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/vexbridge|$bin|" "$unit" > "$work/vexbridge@.service"
cd "$work"
systemd-analyze verify --man=no 'vexbridge@site.service'
echo "unit-check: vexbridge@.service ok"
