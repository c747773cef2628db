#!/usr/bin/env bash
# The package's maintainer scripts, run as dpkg runs them, each in a mount
# namespace of its own: /run and /var/log are empty there, /run/systemd/system
# exists only where systemd is meant to run, and systemctl, adduser and
# getent are stand-ins that write down how they were called.
set -euo pipefail
scripts=${1:?the packaging folder}
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "maintainer scripts: skipped (needs root and a mount namespace)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in systemctl adduser; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
done
# The vexbridge user exists when USER_EXISTS is set.
printf '#!/bin/sh\n[ -n "$USER_EXISTS" ]\n' >"$work/bin/getent"
chmod 755 "$work/bin"/*
failed=0

# systemd (yes/no), user exists (yes/no), script and its arguments; then the
# calls expected, one a line, and what became of /var/log/vexbridge.
check() {
  local systemd=$1 user=$2 script=$3 args=$4 expected=$5 calls=$work/calls
  : >"$calls"
  CALLS=$calls USER_EXISTS=$([ "$user" = yes ] && echo 1 || true) PATH="$work/bin:$PATH" \
    unshare -m sh -c '
      mount -t tmpfs none /run && mount -t tmpfs none /var/log || exit 90
      [ "$1" = no ] || mkdir -p /run/systemd/system
      mkdir -p /var/log/vexbridge && : >/var/log/vexbridge/hilltop.events
      shift
      sh "$@" || echo "exit $?" >>"$CALLS"
      if [ -d /var/log/vexbridge ]; then echo "log kept" >>"$CALLS"; else echo "log removed" >>"$CALLS"; fi
    ' sh "$systemd" "$scripts/$script" $args
  local got
  got=$(cat "$calls")
  if [ "$got" != "$expected" ]; then
    printf 'FAIL: %s %s (systemd %s, user %s)\n--- expected\n%s\n--- got\n%s\n' \
      "$script" "$args" "$systemd" "$user" "$expected" "$got"
    failed=1
  fi
}

check yes no postinst "configure" \
"adduser --system --group --no-create-home --home /nonexistent --quiet vexbridge
systemctl daemon-reload
log kept"
check yes yes postinst "configure 4.16" \
"systemctl daemon-reload
systemctl try-restart vexbridge@*.service
log kept"
check no yes postinst "configure 4.16" "log kept"
check yes yes prerm "remove" \
"systemctl stop vexbridge@*.service
log kept"
check yes yes prerm "upgrade 4.18" "log kept"
check no yes prerm "remove" "log kept"
check yes yes postrm "remove" \
"systemctl daemon-reload
log kept"
check yes yes postrm "upgrade 4.18" "log kept"
check yes yes postrm "purge" \
"systemctl daemon-reload
log removed"
check no yes postrm "purge" "log removed"

[ "$failed" -eq 0 ] && echo "maintainer scripts: ok"
exit "$failed"
