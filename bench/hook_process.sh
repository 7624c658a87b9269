#!/usr/bin/env bash
# Whole-process timing of nimbet-hook for one Claude Code "PreToolUse" event (a state event:
# one POST to /state), against `nimbet --headless` and with nothing listening, next to the
# floor of starting /bin/true the same way. Needs hyperfine (scripts/install-deps).
#
#   bench/hook_process.sh            # uses ./build
#   BUILD=out bench/hook_process.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
HOOK="$BUILD/bin/nimbet-hook"
NIMBET="$BUILD/bin/nimbet"
DATA="$ROOT/bench/data/claude-pretooluse.json"
RUNS="${RUNS:-300}"
WARMUP="${WARMUP:-30}"

for f in "$HOOK" "$NIMBET"; do
  [ -x "$f" ] || { echo "hook_process: $f is missing; build first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hook_process: hyperfine is missing (scripts/install-deps)" >&2; exit 1; }

TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# nimbet always listens on 127.0.0.1:7337; share the tests' machine-wide lock so runs never overlap.
exec 9>/tmp/nimbet-port-7337.lock
flock 9

port_open() { (exec 3<>/dev/tcp/127.0.0.1/7337) 2>/dev/null; }

if port_open; then
  echo "hook_process: something else already listens on 127.0.0.1:7337" >&2
  exit 1
fi

mkdir -p "$TMP/home" "$TMP/data"
HOME="$TMP/home" XDG_DATA_HOME="$TMP/data" "$NIMBET" --headless >"$TMP/nimbet.out" 2>"$TMP/nimbet.err" &
SERVER_PID=$!
LISTENING=0
for _ in $(seq 200); do
  if port_open; then LISTENING=1; break; fi
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "hook_process: nimbet --headless exited:" >&2; cat "$TMP/nimbet.err" >&2; exit 1; }
  sleep 0.05
done

export HOME="$TMP/home"
export NIMBET_SERVER="http://127.0.0.1:7337"
export NIMBET_HOOK_LOG="$TMP/hook.log"
unset NT_TMUX_SESSION

STATE_NOTE="nimbet --headless did not listen on 127.0.0.1:7337 within 10 s: the hook intake server has not landed yet"
if [ "$LISTENING" = 1 ]; then
  # One run first: what did /state answer?
  "$HOOK" --source claude <"$DATA" >/dev/null
  STATE_NOTE="/state answered 2xx"
  if grep -q 'POST /state failed: HTTP 404' "$NIMBET_HOOK_LOG"; then
    STATE_NOTE="/state answered 404: the hook intake server has not landed yet, so each run timed a 404 round trip"
  elif failed="$(grep -o 'POST /state failed: .*' "$NIMBET_HOOK_LOG" | head -1)" && [ -n "$failed" ]; then
    STATE_NOTE="$failed"
  fi
fi

bench() {  # name, command, json file
  hyperfine --style none --warmup "$WARMUP" --runs "$RUNS" --export-json "$3" "$2" >/dev/null 2>"$TMP/hyperfine.err" ||
    { cat "$TMP/hyperfine.err" >&2; exit 1; }
}

field() {  # json file, key -> milliseconds
  grep -o "\"$2\": *[0-9.eE+-]*" "$1" | head -1 | sed 's/.*: *//' | awk '{ printf "%.3f", $1 * 1000 }'
}

report() {  # title, json file
  printf '%-34s median %8s ms  mean %8s ms  sd %7s ms  min %8s ms  max %8s ms\n' "$1" \
    "$(field "$2" median)" "$(field "$2" mean)" "$(field "$2" stddev)" "$(field "$2" min)" "$(field "$2" max)"
}

[ "$LISTENING" = 1 ] && bench "up" "$HOOK --source claude < $DATA" "$TMP/up.json"

kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""
for _ in $(seq 100); do port_open || break; sleep 0.05; done

bench "down" "$HOOK --source claude < $DATA" "$TMP/down.json"
bench "floor" "/bin/true < $DATA" "$TMP/floor.json"

echo "nimbet-hook --source claude < bench/data/claude-pretooluse.json ($RUNS runs, $WARMUP warm-up; shell start subtracted)"
if [ "$LISTENING" = 1 ]; then
  report "nimbet --headless listening" "$TMP/up.json"
else
  echo "nimbet --headless listening       not timed (nothing accepted on 127.0.0.1:7337)"
fi
report "nothing listening" "$TMP/down.json"
report "floor: /bin/true" "$TMP/floor.json"
echo "note: $STATE_NOTE"
