#!/usr/bin/env bash
# Every command in the README's and the manual pages' examples is in
# commands.tsv, and does what the table says: so the documents cannot drift
# from the programs. A command is a line of a code block (with the lines it
# continues onto) whose program is found on PATH or under scripts/; notes
# (# ...) are not commands. Each is run with bash in a temporary directory
# holding a small recording and event log, the built programs first on PATH,
# bounded in time, in a process group of its own that is killed afterwards;
# then the table's check runs there with $status and $out (run:N: killed
# after N seconds, as one that waits for a reader is). Commands marked
# "syntax" (they install, need root, a terminal, a controller or a broker)
# are only parsed with bash -n.
# Usage: commands_test.sh SOURCE_DIR BIN_DIR...
set -euo pipefail
src=${1:?source dir}
shift
table=$src/tests/docs/commands.tsv
bins=$(realpath "$@" | paste -sd:)
export PATH="$bins:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
bad() { echo "FAIL: $*"; failed=1; }

# The code blocks of a markdown file, each line prefixed with the block's
# number: indented blocks after a blank line (in lists too) and fenced ones.
markdown_blocks() {
  awk '
    /^```/ { fenced = !fenced; if (fenced) n++; next }
    fenced { print n "\t" $0; next }
    /^ *$/ { blank = 1; if (inside) pending++; next }
    {
      match($0, /^ */); ind = RLENGTH
      if (!inside && blank && ind >= 4 && ind >= text_ind + 4) { inside = 1; n++; base = ind; pending = 0 }
      else if (inside && ind < base) inside = 0
      if (inside) { for (; pending > 0; pending--) print n "\t"; print n "\t" substr($0, base + 1) }
      else text_ind = ind
      blank = 0
    }' "$1"
}

# The examples of a manual page: each .RS ... .RE block of EXAMPLES, roff
# escapes and .B taken away.
man_blocks() {
  awk '
    /^\.SH/ { examples = ($0 ~ /EXAMPLES/); next }
    !examples { next }
    /^\.RS/ { inside = 1; n++; next }
    /^\.RE/ { inside = 0; next }
    inside && /^\.(nf|fi)/ { next }
    inside {
      line = $0; sub(/^\.B /, "", line)
      gsub(/\\-/, "-", line); gsub(/\\\(aq/, "\047", line); gsub(/\\&/, "", line)
      gsub(/\\e/, "\\", line)
      print n "\t" line
    }' "$1"
}

# "first line<TAB>whole command" for each command of a source's blocks.
commands_of() {
  local file=$1 kind=$2
  local -A block_is_command=()
  local lines
  if [ "$kind" = man ]; then lines=$(man_blocks "$file"); else lines=$(markdown_blocks "$file"); fi
  local n text cmd="" first="" current=""
  while IFS=$'\t' read -r n text; do
    if [ "$n" != "$current" ]; then
      [ -z "$cmd" ] || printf '%s\t%s\0' "$first" "$cmd"
      cmd="" current=$n
    fi
    if [ -z "$cmd" ]; then
      [[ $text =~ ^[[:space:]]*(#|$) ]] && continue
      if [ -z "${block_is_command[$n]+x}" ]; then
        # The program: past VAR=value words and a sudo or a subshell's "(".
        local w prog=""
        for w in $text; do
          w=${w#(}
          [[ $w =~ ^[A-Za-z_][A-Za-z0-9_]*= || $w = sudo ]] && continue
          prog=$w; break
        done
        if [[ $prog == scripts/* ]] || { [ -n "$prog" ] && type -P -- "$prog" >/dev/null; }; then
          block_is_command[$n]=1
        else
          block_is_command[$n]=0
        fi
      fi
      [ "${block_is_command[$n]}" = 1 ] || continue
      first=$text cmd=$text
    else
      cmd+=$'\n'$text
    fi
    # A line ending in "\" or inside a quote goes on.
    local quotes=${cmd//[^\']/}
    if [[ $text != *\\ ]] && (( ${#quotes} % 2 == 0 )); then
      printf '%s\t%s\0' "$first" "$cmd"
      cmd=""
    fi
  done <<<"$lines"
  [ -z "$cmd" ] || printf '%s\t%s\0' "$first" "$cmd"
}

# The table: source, first line, run or syntax, check.
declare -A mode check used
while IFS=$'\t' read -r where first how what || [ -n "$where" ]; do
  [[ -z $where || $where == \#* ]] && continue
  mode["$where"$'\t'"$first"]=$how
  check["$where"$'\t'"$first"]=$what
done <"$table"

# What the runnable ones find in their directory.
fixture=$work/fixture
mkdir "$fixture"
cp "$src/tests/docs/events.log" "$fixture/events.log"
cat >"$fixture/incident.rec" <<'EOF'
vexmon-recording 1
# 2025-03-01T10:00:00.000000Z COM1 opened
2025-03-01T10:00:00.104211Z [00020000000000]
2025-03-01T10:00:01.937005Z {05}{07}
2025-03-01T10:00:02.512874Z [00000000000000]
# 2025-03-01T10:00:03.000000Z COM1 closed
EOF
cp "$fixture/incident.rec" "$fixture/night.rec"

count=0 ran=0
for source in README.md man/vexmon.1 man/vexsim.1 man/vexbridge.1; do
  kind=markdown
  [[ $source == man/* ]] && kind=man
  while IFS=$'\t' read -r -d '' first cmd; do
    count=$((count + 1))
    key="$source"$'\t'"$first"
    used[$key]=1
    how=${mode[$key]-}
    if [ -z "$how" ]; then
      bad "$source: a command not in commands.tsv (add it, run or syntax): $first"
      continue
    fi
    if ! bash -n -c "$cmd" 2>"$work/syntax"; then
      bad "$source: $first: $(cat "$work/syntax")"
      continue
    fi
    [ "$how" = syntax ] && continue
    limit=20
    [[ $how =~ ^run:([0-9]+)$ ]] && limit=${BASH_REMATCH[1]} how=run
    [ "$how" = run ] || { bad "commands.tsv: '$how' is neither run, run:SECONDS nor syntax: $first"; continue; }
    dir=$work/run$count
    cp -r "$fixture" "$dir"
    # A session of its own, so that what it leaves running is found and
    # ended; HOME too is the directory, so that nothing lands outside it.
    (cd "$dir" && HOME=$dir exec setsid bash -c "$cmd") </dev/null >"$dir/.out" 2>&1 &
    pid=$!
    for ((t = 0; t < limit * 10; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" && status=0 || status=$?
    sleep 0.1
    kill -KILL -- "-$pid" 2>/dev/null || true
    out=$(cat "$dir/.out")
    ran=$((ran + 1))
    if ! (cd "$dir" && status=$status out=$out bash -c "${check[$key]}"); then
      bad "$source: $first: check '${check[$key]}' fails (status $status), its output ending:
$(tail -n 20 <<<"$out")"
    fi
  done < <(commands_of "$src/$source" "$kind")
done
# A row for a command no longer in the documents is a row to remove.
for key in "${!mode[@]}"; do
  [ -n "${used[$key]-}" ] || bad "commands.tsv: no such command in the documents: ${key/$'\t'/: }"
done
[ $count -gt 0 ] || bad "no command found at all"
[ $failed -eq 0 ] && echo "documented commands: $count, $ran run, all as the table says"
exit $failed
