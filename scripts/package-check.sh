#!/usr/bin/env bash
# Builds the Debian package from a release build in build/pkg, unpacks it into
# a temporary directory (nothing is installed on this machine) and checks what
# it holds: the programs, their manual pages, declared dependencies, a vexmon
# that answers a bad argument with its usage text and status 1, and the site
# bridge's unit, example configuration and system user.
set -euo pipefail
cd "$(dirname "$0")/.."
# An existing release build may be given (the test run packages the build it
# has just tested); otherwise one is made in build/pkg.
dir=${1:-build/pkg}
if [ $# -eq 0 ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMON_TESTS=OFF -DVEXMON_BENCH=OFF \
    -DVEXMON_WERROR=ON >/dev/null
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
# Installed, not enabled: nothing in the package links the unit into a target.
[ -z "$(find "$work/root" -path '*wants*' -print -quit)" ] || fail "the package enables a unit"

echo "package-check: $(basename "$deb") ok (Depends: $depends)"
