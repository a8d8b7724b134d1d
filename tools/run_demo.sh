#!/usr/bin/env bash
# Runs the POS demo against padsim: starts the simulator with the demo
# scenario on a pseudo-terminal, points the library's configuration at it,
# runs padlink_demo and stops the simulator again.
set -euo pipefail
build=${1:-build/linux}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/padsim" --scenario "$root/sim/scenarios/demo.json" \
                --transcript "$work/transcript.jsonl" > "$work/padsim.out" 2>&1 &
sim_pid=$!
pty=
for _ in $(seq 100); do
  pty=$(awk '/^PTY /{print $2; exit}' "$work/padsim.out")
  [ -n "$pty" ] && break
  sleep 0.1
done
[ -n "$pty" ] || { echo "padsim did not start"; cat "$work/padsim.out"; exit 1; }
echo "padsim is the PIN pad on $pty"

printf '[PINPAD]\nDevice=%s\n' "$pty" > "$work/DEZIZI.INI"
PADLINK_CONFIG_DIR="$work" "$build/padlink_demo" --transcript "$work/transcript.jsonl"
