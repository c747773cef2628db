#!/usr/bin/env bash
# Builds the Debian package from a release build in build/pkg, unpacks it into
# a temporary directory (nothing is installed on this machine) and checks what
# it holds: the programs, their manual pages, declared dependencies, a vexmon
# that answers a bad argument with its usage text and status 1, the site
# bridge's unit, example configuration and system user, the maintainer
# scripts that stop and restart the sites, the copyright file and changelog,
# and lintian's verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
# An existing release build may be given (the test run packages the build it
# has just tested); otherwise one is made in build/pkg.
dir=${1:-build/pkg}
if [ $# -eq 0 ]; then
  # -O2 as the tested build: GCC 12's -O3 warns falsely (-Wrestrict) inside std::string.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVEXMON_TESTS=OFF -DVEXMON_BENCH=OFF -DVEXMON_WERROR=ON >/dev/null
  # The programs alone do not need the tests' terminal emulator.
  ! grep -q '^VTERM_' "$dir/CMakeCache.txt" || { echo "package-check: a build without tests looks for libvterm" >&2; exit 1; }
fi
cmake --build "$dir" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log" >&2; exit 1; }
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$PWD/packages" >/dev/null)

shopt -s nullglob
debs=("$dir"/packages/vexmon_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "package-check: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"

fail() { echo "package-check: $*" >&2; exit 1; }

for f in usr/bin/vexmon usr/bin/vexsim usr/bin/vexbridge; do
  [ -x "$work/root/$f" ] || fail "$f missing or not executable"
done
for page in vexmon vexsim vexbridge; do
  f=usr/share/man/man1/$page.1.gz
  [ -f "$work/root/$f" ] || fail "$f missing"
  zcat "$work/root/$f" | grep -q "^\.TH ${page^^} 1" || fail "$f is not the $page(1) page"
  if command -v groff >/dev/null; then
    warnings=$(zcat "$work/root/$f" | groff -t -man -Tutf8 -ww -z 2>&1) || true
    [ -z "$warnings" ] || fail "$f has roff warnings: $warnings"
  fi
done

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libncursesw6 libtinfo6 libstdc++6 libmosquitto1 libmicrohttpd12 libsystemd0 adduser; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

usage="Format is 'vexmon x' where x is the comm port (1..4)"
status=0
out=$("$work/root/usr/bin/vexmon" 9 </dev/null 2>"$work/stderr") || status=$?
[ "$status" -eq 1 ] || fail "vexmon 9 exited with $status, not 1"
[ "$out" = "$usage" ] || fail "vexmon 9 printed '$out', not the usage text"
# $( ) drops trailing line ends: the byte count shows there was none.
bytes=$("$work/root/usr/bin/vexmon" 9 </dev/null 2>/dev/null | wc -c) || true
[ "$bytes" -eq ${#usage} ] || fail "the usage text is $bytes bytes, not ${#usage} without a line end"

"$work/root/usr/bin/vexsim" --help | grep -q '^Usage: vexsim' || fail "vexsim --help gives no usage"

"$work/root/usr/bin/vexbridge" --help | grep -q '^Usage: vexbridge' || fail "vexbridge --help gives no usage"

unit=usr/lib/systemd/system/vexbridge@.service
[ -f "$work/root/$unit" ] || fail "$unit missing"
grep -q '^ExecStart=/usr/bin/vexbridge ' "$work/root/$unit" || fail "$unit does not start /usr/bin/vexbridge"
scripts/unit-check.sh "$work/root/usr/bin/vexbridge" "$work/root/$unit" >/dev/null || fail "$unit does not verify"
[ -f "$work/root/etc/vexbridge/example.conf" ] || fail "/etc/vexbridge/example.conf missing"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/vexbridge/example.conf "$work/control/conffiles" || fail "example.conf is not a conffile"
grep -q 'adduser --system' "$work/control/postinst" || fail "the postinst makes no system user"
[ -x "$work/control/postinst" ] || fail "the postinst is not executable"
for script in prerm postrm; do
  [ -x "$work/control/$script" ] || fail "the $script is missing or not executable"
done
# The standard helpers act on named units: a template's instances are named
# by a pattern, stopped on removal and restarted after an upgrade.
grep -q "systemctl stop 'vexbridge@\*.service'" "$work/control/prerm" || fail "the prerm stops no running site"
grep -q "systemctl try-restart 'vexbridge@\*.service'" "$work/control/postinst" || fail "the postinst restarts no site"
grep -q 'rm -rf /var/log/vexbridge' "$work/control/postrm" || fail "a purge leaves /var/log/vexbridge"
version=$(dpkg-deb -f "$deb" Version)
doc=usr/share/doc/vexmon
[ -f "$work/root/$doc/copyright" ] || fail "$doc/copyright missing"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/root/$doc/copyright" ||
  fail "$doc/copyright is not in the machine-readable format"
[ -f "$work/root/$doc/changelog.gz" ] || fail "$doc/changelog.gz missing"
zcat "$work/root/$doc/changelog.gz" | head -n 1 | grep -q "^vexmon ($version) " ||
  fail "$doc/changelog.gz has no entry for $version at its top"

# Debian's own checks: warnings are printed, an error fails.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh --test installs it)"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges') || true
[ -z "$lintian_out" ] || printf '%s\n' "$lintian_out" | sed 's/^/package-check: lintian: /' >&2
! grep -q '^E: ' <<<"$lintian_out" || fail "lintian reports errors"

# Installed, not enabled: nothing in the package links the unit into a target.
[ -z "$(find "$work/root" -path '*wants*' -print -quit)" ] || fail "the package enables a unit"

echo "package-check: $(basename "$deb") ok (Depends: $depends)"
