#!/usr/bin/env bash
# The README's site box, as far as a machine without systemd running allows:
# the package built from the build tree and unpacked into a scratch root
# (dpkg-deb -x), its unit verified, a site's configuration written as the
# README says (line, broker, user, the password as a credential), and the
# bridge started from the unit's own ExecStart line with the configuration's
# variables put in as systemd puts them, against a real mosquitto with the
# README's ACL, its line a vexsim. Then what the journal and Home Assistant
# would see: the line open, the broker connected, the device and its
# entities. Usage: site_box_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
site=hilltop
work=$(mktemp -d)
pids=()
cleanup() {
  # The bridge ended first: it would retry vexsim's terminal once that is gone.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "site box: $*" >&2; exit 1; }
step() { echo "site box: $*"; }
# Polls a command for up to $1 seconds.
within() {
  local until=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $until ] || return 1; sleep 0.1; done
}

# 1-2. The package, from the build just made, unpacked into a scratch root.
(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/packages/vexmon_*.deb)
[ -f "${debs[0]}" ] || fail "no vexmon_*.deb built"
root=$work/root
dpkg-deb -x "${debs[0]}" "$root"
unit=$root/usr/lib/systemd/system/vexbridge@.service
[ -f "$unit" ] && [ -x "$root/usr/bin/vexbridge" ] && [ -f "$root/etc/vexbridge/example.conf" ] ||
  fail "the package lacks the unit, vexbridge or example.conf"
"$src/scripts/unit-check.sh" "$root/usr/bin/vexbridge" "$unit" >/dev/null || fail "the unit does not verify"
step "$(basename "${debs[0]}") unpacked, unit verified"

# A broker as the README's broker section has it: a user per bridge, the
# ACL's lines, a reader for the test; no anonymous clients.
for ((try = 0; ; try++)); do
  port=$((20000 + (RANDOM * 7 + $$) % 40000))
  mkdir -p "$work/broker"
  mosquitto_passwd -c -b "$work/broker/passwd" "vexbridge-$site" 'correct horse' 2>/dev/null
  mosquitto_passwd -b "$work/broker/passwd" reader 'reader pw' 2>/dev/null
  cat >"$work/broker/acl" <<EOF
user vexbridge-$site
topic readwrite vexmon/$site/#
topic readwrite homeassistant/+/vexmon_$site/#
topic read homeassistant/status

user reader
topic read #
EOF
  # As root the broker would change to a user that cannot read $work.
  cat >"$work/broker/mosquitto.conf" <<EOF
user $(id -un)
per_listener_settings false
allow_anonymous false
password_file $work/broker/passwd
acl_file $work/broker/acl
persistence false
log_dest file $work/broker/log
listener $port 127.0.0.1
EOF
  mosquitto -c "$work/broker/mosquitto.conf" >/dev/null 2>&1 &
  broker=$!
  if within 5 grep -q "Opening ipv4 listen socket on port $port" "$work/broker/log" 2>/dev/null; then break; fi
  kill $broker 2>/dev/null || true
  wait $broker 2>/dev/null || true
  [ $try -lt 5 ] || fail "no broker would start: $(cat "$work/broker/log" 2>/dev/null)"
done
pids+=("$broker")

# The controller: vexsim on a pseudo-terminal, the line the site names.
"$root/usr/bin/vexsim" --busy --seed 5 >"$work/vexsim.out" 2>"$work/vexsim.err" &
pids+=($!)
within 10 grep -q '^/dev/' "$work/vexsim.out" || fail "vexsim printed no line"
line=$(head -n 1 "$work/vexsim.out")

# 3. /etc/vexbridge/SITE.conf as the README writes it: example.conf with the
# line and the options set; a label with a space, quoted inside the options.
conf=$root/etc/vexbridge/$site.conf
sed -e "s|^VEXBRIDGE_LINE=.*|VEXBRIDGE_LINE=$line|" \
    -e "s|^VEXBRIDGE_OPTIONS=.*|VEXBRIDGE_OPTIONS=\"--mqtt mqtt://127.0.0.1:$port --mqtt-user vexbridge-$site --skip '1 Second,Phone Off Hook' --no-raw --discovery-prefix homeassistant --metrics off\"|" \
    "$root/etc/vexbridge/example.conf" >"$conf"
grep -q "^VEXBRIDGE_LINE=$line\$" "$conf" && grep -q "^VEXBRIDGE_OPTIONS=\"--mqtt " "$conf" ||
  fail "example.conf has no VEXBRIDGE_LINE= or VEXBRIDGE_OPTIONS= line to set"
# The password as systemd hands over LoadCredential=mqtt-password:...: a
# file in $CREDENTIALS_DIRECTORY.
mkdir -m 700 "$work/credentials"
printf 'correct horse\n' >"$work/credentials/mqtt-password"
chmod 600 "$work/credentials/mqtt-password"

# systemd's EnvironmentFile= for the simple forms a .conf uses: NAME=value,
# NAME="value" (\" \\ \$ \` escaped), NAME='value'; # and ; lines are notes.
declare -A env
while IFS= read -r l || [ -n "$l" ]; do
  [[ $l =~ ^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || continue
  name=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
  value=${value#"${value%%[![:space:]]*}"} value=${value%"${value##*[![:space:]]}"}
  if [[ $value == \"*\" ]]; then
    value=${value:1:${#value}-2}
    value=$(sed -e 's/\\\(["\\$`]\)/\1/g' <<<"$value")
  elif [[ $value == \'*\' ]]; then
    value=${value:1:${#value}-2}
  fi
  env[$name]=$value
done <"$conf"

# The unit's ExecStart=, %i the site; a word that is $NAME is the value split
# at whitespace, quotes honoured (systemd.service(5)), one that is ${NAME}
# the value as one word.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_line" ] || fail "the unit has no ExecStart="
argv=()
read -r -a words <<<"$exec_line"
for w in "${words[@]}"; do
  w=${w//%i/$site}
  if [[ $w =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    mapfile -d '' -t split < <(printf '%s' "${env[${BASH_REMATCH[1]}]-}" | xargs -r printf '%s\0')
    argv+=("${split[@]}")
  elif [[ $w =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    argv+=("${env[${BASH_REMATCH[1]}]-}")
  else
    argv+=("$w")
  fi
done
[ "${argv[0]}" = /usr/bin/vexbridge ] || fail "ExecStart does not start /usr/bin/vexbridge: ${argv[0]}"
argv[0]=$root/usr/bin/vexbridge
expected=("$root/usr/bin/vexbridge" --site "$site" --mqtt "mqtt://127.0.0.1:$port" --mqtt-user "vexbridge-$site"
          --skip "1 Second,Phone Off Hook" --no-raw --discovery-prefix homeassistant --metrics off "$line")
[ "${argv[*]@Q}" = "${expected[*]@Q}" ] || fail "ExecStart makes ${argv[*]@Q}, not ${expected[*]@Q}"
step "ExecStart: ${argv[*]@Q}"

# 4. systemctl enable --now, as far as it goes here: the unit's command in
# the service's environment, its standard error standing for the journal.
env -i PATH=/usr/bin:/bin CREDENTIALS_DIRECTORY="$work/credentials" "${argv[@]}" >"$work/journal" 2>&1 &
bridge=$!
pids+=("$bridge")
# The configuration read: the process runs with exactly those words.
runs_as_expected() {
  mapfile -d '' -t running <"/proc/$bridge/cmdline"
  [ "${running[*]@Q}" = "${expected[*]@Q}" ]
}
within 5 runs_as_expected || fail "vexbridge runs as ${running[*]@Q}"
journal_says() { grep -qF -- "$1" "$work/journal"; }
within 20 journal_says "connected to the MQTT broker 127.0.0.1:$port" || fail "not connected: $(cat "$work/journal")"
journal_says "vexbridge: $line is open" || fail "the journal does not say the line opened: $(cat "$work/journal")"

# 5. What Home Assistant and the displays see, read as a plain subscriber.
retained() {  # the retained messages under $1, "topic payload" a line
  mosquitto_sub -h 127.0.0.1 -p "$port" -u reader -P 'reader pw' -t "$1" --retained-only -v -W 3 2>/dev/null || true
}
lamp_published() { retained "vexmon/$site/lamp/#" | grep -q "^vexmon/$site/lamp/cor_main [ONF]*$"; }
within 20 lamp_published || fail "no lamp published: $(retained "vexmon/$site/#")"
[ "$(retained "vexmon/$site/availability")" = "vexmon/$site/availability online" ] || fail "the bridge is not online"
configs=$(retained "homeassistant/#")
count=$(grep -c "^homeassistant/[a-z_]*/vexmon_$site/[a-z0-9_]*/config {" <<<"$configs" || true)
devices=$(grep -o '"name":"VXT-9 controller '"$site"'"' <<<"$configs" | sort -u | wc -l)
[ "$devices" -eq 1 ] || fail "the discovery names no one device 'VXT-9 controller $site'"
# 56 lamps less the two skipped, and per path and the line what the README lists.
grep -q "binary_sensor/vexmon_$site/lamp_phone_off_hook/config\|binary_sensor/vexmon_$site/phone_off_hook/config" <<<"$configs" &&
  fail "a skipped lamp has a discovery config"
[ "$(grep -c "^homeassistant/binary_sensor/vexmon_$site/" <<<"$configs")" -eq 54 ] || fail "not 54 lamps discovered"
# The README's count is 92 with the default skip: 55 lamps, 12 sensors for
# each of the three paths, the line's.
[ "$count" -eq $((54 + 3 * 12 + 1)) ] || fail "$count entities discovered, not 91: the README's count is out of date"
[ -z "$(retained "vexmon/$site/panel")" ] || fail "a panel published with --no-raw"
step "Home Assistant sees one device, VXT-9 controller $site, with $count entities"

kill -TERM "$bridge"
wait "$bridge" && status=0 || status=$?
unset 'pids[-1]'
[ "$status" -eq 0 ] || fail "vexbridge ended with $status on SIGTERM: $(cat "$work/journal")"
[ "$(retained "vexmon/$site/availability")" = "vexmon/$site/availability offline" ] || fail "not offline after the stop"
step "ok"
