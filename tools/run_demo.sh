#!/usr/bin/env bash
# Runs the POS demo against padsim: starts the simulator with the demo
# scenario on a pseudo-terminal, writes the library's DEZIZI.INI for it
# (padsim --print-ini: the line, the cards' applications and their CA keys)
# and DEDOVADI.INI for the purse driver, runs padlink_demo and stops the
# simulator again. The demo reads the scenario too, for its issuer host.
set -euo pipefail
build=$(cd "${1:-build/linux}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
scenario=$root/sim/scenarios/demo.json
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/padsim" --scenario "$scenario" --link "$work/pinpad" \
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

# The whole DEZIZI.INI from the scenario: the line, the cards' applications
# and their CA keys.
"$build/padsim" --print-ini --scenario "$scenario" --link "$work/pinpad" > "$work/DEZIZI.INI"
# The purse parameter driver and its records, for the purse customer.
printf '[KCB]\nDriver32=%s\n' "$build/drivers/libkcbdrv.so" > "$work/DEDOVADI.INI"
KCBDRV_RECORDS="$root/tools/demo_records.txt" PADLINK_CONFIG_DIR="$work" \
  "$build/padlink_demo" --transcript "$work/transcript.jsonl" --scenario "$scenario"
