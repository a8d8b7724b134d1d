#!/usr/bin/env bash
# Runs the Windows build's tests under Wine:
#   1. the DLL's export table, imports, hardening and version resource, the
#      driver DLLs' imports and hardening (check_dll.sh);
#   2. the exports by ordinal and the closed connection (no PIN pad);
#   3. a caller linked with the import library;
#   4. the Win32 platform layer against a pseudo-terminal that echoes;
#   5. the connection and the device services against padsim, with checks
#      of what padsim received;
#   6. the trace file named in DEZIZI.INI, checked byte for byte, and a
#      trace file in a folder that does not exist;
#   7. card acquisition against padsim: two swipes and an EMV card, each
#      through both layouts of the card request record;
#   8. the EMV card acquisition again, with padsim --tcp and the TCP serial
#      driver tcpdrv.dll named in [General] HwLib; the online sale of an EMV
#      card (the sale record, PP_iGetChipData, PP_iFinishChip);
#   9. the purse calls against padsim's purse card and SAM, with the
#      substitute purse driver kcbdrv.dll: recognition, queries, debit,
#      the card's log and the invalidation;
#   9. where [General] HwLib is loaded from: a plain name only from the
#      Windows directory (not from the current folder, nor along PATH), an
#      absolute path as given, a relative path with folders never.
#
# Usage: run_wine_tests.sh WIN32_BUILD_DIR LINUX_BUILD_DIR
#   WIN32_BUILD_DIR holds padlink.dll and the test programs,
#   LINUX_BUILD_DIR holds padsim.
# Prints every check as "ok NAME" or "FAIL NAME: why" and a closing line
# "N passed, M failed"; exits 0 only when every check passed. Every wait is
# bounded; the temporary Wine prefix, padsim and the echo are cleaned up.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "${1:?usage: run_wine_tests.sh WIN32_BUILD_DIR LINUX_BUILD_DIR}" && pwd) || exit 2
linux=$(cd "${2:?usage: run_wine_tests.sh WIN32_BUILD_DIR LINUX_BUILD_DIR}" && pwd) || exit 2
padsim=$linux/padsim

PADSIM_PORT=7     # COM port mapped to padsim's pseudo-terminal
ECHO_PORT=8       # COM port mapped to the echoing pseudo-terminal
UNMAPPED_PORT=9   # COM port mapped to nothing
IDENT_TEXT="PADSIM-W1"   # identification of tests/wine/*.json (answer "87" minus 2)
STEP_TIMEOUT=${WINE_STEP_TIMEOUT:-180}

passed=0; failed=0
check() {  # name, status (0 = ok), detail
  if [ "$2" = 0 ]; then echo "ok $1"; passed=$((passed + 1))
  else echo "FAIL $1: $3"; failed=$((failed + 1)); fi
}
# Adds the "ok"/"FAIL" lines of a test program's output to the totals and
# fails the step when the program did not end with its closing line.
tally() {  # step name, output file, exit status[, prefix for the check names]
  local out=$2 rc=$3 prefix=${4:-} ok bad
  # Windows programs end their lines with CR LF.
  tr -d '\r' <"$out" | sed -E "s/^(ok|FAIL|value) /\1 $prefix/" >"$out.txt"
  grep -Ev '^[0-9]+ passed, [0-9]+ failed$' "$out.txt"
  ok=$(grep -c '^ok ' "$out.txt"); bad=$(grep -c '^FAIL ' "$out.txt")
  passed=$((passed + ok)); failed=$((failed + bad))
  if ! tail -n 1 "$out.txt" | grep -Eq '^[0-9]+ passed, [0-9]+ failed$'; then
    check "$1.completed" 1 "no closing line (exit status $rc)"
  elif [ "$bad" = 0 ] && [ "$rc" != 0 ]; then
    check "$1.exit_status" 1 "exit status $rc without a failed check"
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ] && exit 0
  exit 1
}

for tool in wine wineboot wineserver python3 timeout; do
  command -v "$tool" >/dev/null || { check "setup.tool_$tool" 1 "$tool not found"; finish; }
done
for f in "$win/padlink.dll" "$win/padlink_wine_client.exe" "$win/padlink_wine_platform.exe" \
         "$win/padlink_wine_implib.exe" "$win/libpadlink.dll.a" "$padsim"; do
  [ -e "$f" ] || { check setup.files 1 "missing $f"; finish; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/padlink-wine.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  [ -n "${WINEPREFIX:-}" ] && timeout 30 wineserver -k 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

wrun() {  # output file, program, arguments... (run in the current folder)
  local out=$1; shift
  timeout -k 10 "$STEP_TIMEOUT" wine "$@" >"$out" 2>"$out.err" </dev/null
}

# ---- Wine prefix with the COM ports mapped -------------------------------
if ! timeout 180 wineboot -i >"$tmp/wineboot.log" 2>&1; then
  check setup.wineboot 1 "$(tail -n 3 "$tmp/wineboot.log")"; finish
fi
map_port() {  # COM name, target path
  timeout 60 wine reg add 'HKLM\Software\Wine\Ports' /v "$1" /d "$2" /f >/dev/null 2>&1
  check "setup.map_$1" $? "wine reg add failed"
}
map_port "COM$PADSIM_PORT" "$tmp/pinpad-link"
map_port "COM$ECHO_PORT" "$tmp/echo-link"
timeout 30 wineserver -k 2>/dev/null   # the mount manager picks the ports up at the next start

# Starts a background program that prints "PTY <path>" when its pty is up
# (padsim --tcp: "TCP <host:port>" when it listens). Sets $started_pid and
# $started_pty (the path or the address); bounded wait.
start_pty_program() {  # log file, program, arguments...
  local log=$1; shift
  "$@" >"$log" 2>"$log.err" &
  started_pid=$!; pids+=("$started_pid")
  started_pty=""
  for _ in $(seq 100); do
    started_pty=$(sed -n 's/^\(PTY\|TCP\) //p' "$log" | head -n 1)
    [ -n "$started_pty" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
stop_program() {  # pid
  kill "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
}

# ---- 1. the DLL file -----------------------------------------------------
"$here/check_dll.sh" "$win/padlink.dll" "$here/../../src/connection/padlink.def" \
  "$win"/drivers/*.dll >"$tmp/dll.out" 2>&1
tally dll "$tmp/dll.out" $?
cmp -s "$win/padlink.def" "$here/../../src/connection/padlink.def"
check dll.def_shipped $? "padlink.def beside the DLL differs from the source"

# ---- 2. exports and the closed connection --------------------------------
mkdir -p "$tmp/client"; cd "$tmp/client" || finish
wrun "$tmp/exports.out" "$win/padlink_wine_client.exe" exports closed
tally exports "$tmp/exports.out" $?

# ---- 3. the import library -----------------------------------------------
wrun "$tmp/implib.out" "$win/padlink_wine_implib.exe"
tally implib "$tmp/implib.out" $?

# ---- 4. the platform layer -----------------------------------------------
if start_pty_program "$tmp/echo.log" python3 "$here/pty_echo.py" "$tmp/echo-link" 600; then
  # A local time zone three hours behind UTC, so that local and UTC differ.
  TZ=XYZ+3 wrun "$tmp/platform.out" "$win/padlink_wine_platform.exe" \
    --port "$UNMAPPED_PORT" --echo-port "$ECHO_PORT" --utc-offset -10800
  tally platform "$tmp/platform.out" $?
  stop_program "$started_pid"
else
  check platform.echo_started 1 "$(cat "$tmp/echo.log.err")"
fi

# ---- 5. against padsim ---------------------------------------------------
# Runs the client with the groups against padsim running the scenario, with
# DEZIZI.INI at the given path, then hands the transcript to
# transcript_checks.py for the step's checks. The client runs in the
# current folder. A non-empty $trace_name goes into DEZIZI.INI as
# [Debug] FileName; the array $ini_lines holds more lines of DEZIZI.INI;
# the array $trace_checks holds more arguments of transcript_checks.py.
# All three are emptied after the step.
# A non-empty $tcp_driver runs padsim with --tcp on a free port of
# 127.0.0.1 and names the driver in [General] HwLib, its address handed on
# in TCPDRV_ADDRESS; the COM port is then not used.
trace_name=""; ini_lines=(); trace_checks=(); tcp_driver=""
run_sim_step() {  # step, scenario, path of DEZIZI.INI, client groups...
  local step=$1 scenario=$2 ini=$3; shift 3
  local transcript=$tmp/$step.jsonl line=(--link "$tmp/pinpad-link")
  [ -n "$tcp_driver" ] && line=(--tcp 127.0.0.1:0)
  if ! start_pty_program "$tmp/$step.sim.log" "$padsim" --scenario "$scenario" \
         "${line[@]}" --transcript "$transcript"; then
    check "$step.padsim_started" 1 "$(tail -n 5 "$tmp/$step.sim.log.err")"
    return
  fi
  local sim=$started_pid ports=(--line-port "$PADSIM_PORT")
  printf '[PINPAD]\r\nPort=%d\r\n' "$PADSIM_PORT" >"$ini"
  if [ -n "$tcp_driver" ]; then
    printf '[General]\r\nHwLib=%s\r\n' "$(windows_path "$tcp_driver")" >>"$ini"
    ports=()
  fi
  [ -n "$trace_name" ] && printf '[Debug]\r\nFileName=%s\r\n' "$trace_name" >>"$ini"
  [ "${#ini_lines[@]}" -gt 0 ] && printf '%s\r\n' "${ini_lines[@]}" >>"$ini"
  TCPDRV_ADDRESS=$started_pty wrun "$tmp/$step.out" "$win/padlink_wine_client.exe" \
    --ident "$IDENT_TEXT" --bad-port "$UNMAPPED_PORT" --port "$PADSIM_PORT" "${ports[@]}" "$@"
  local rc=$? prefix=""
  case $step in connection|device|trace|getcard|purse|online) ;; *) prefix="$step." ;; esac
  tally "$step" "$tmp/$step.out" $rc "$prefix"
  rm -f "$ini"
  stop_program "$sim"
  python3 "$here/transcript_checks.py" "$step" "$transcript" "$tmp/$step.out.txt" \
    "${trace_checks[@]}" >"$tmp/$step.tr.out" 2>&1
  tally "$step.transcript" "$tmp/$step.tr.out" $?
  if [ "$failed" != 0 ] && [ -s "$tmp/$step.sim.log.err" ]; then
    echo "--- padsim said:"; tail -n 20 "$tmp/$step.sim.log.err"
  fi
  trace_name=""; ini_lines=(); trace_checks=(); tcp_driver=""
}
# The Windows name of a path of this machine: Wine's drive Z: is the root.
windows_path() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# DEZIZI.INI in the current folder; the client rewrites it to reach an
# unmapped port and back.
run_sim_step connection "$here/connection.json" "$tmp/client/DEZIZI.INI" connection unmapped
run_sim_step device "$here/device.json" "$tmp/client/DEZIZI.INI" device
# No DEZIZI.INI in the current folder: the one in the Windows directory.
mkdir -p "$tmp/noini"; cd "$tmp/noini" || finish
run_sim_step windir "$here/connection.json" "$WINEPREFIX/drive_c/windows/DEZIZI.INI" connection

# ---- 6. the trace file ---------------------------------------------------
# Full Windows names of a file in the client's folder and of one in a folder
# that is not there; the card functions must work the same with both.
cd "$tmp/client" || finish
trace_file=$tmp/client/padlink.trc
rm -f "$trace_file"
trace_name=$(windows_path "$trace_file")
trace_checks=(--trace-file "$trace_file")
run_sim_step trace "$here/trace.json" "$tmp/client/DEZIZI.INI" trace
rm -f "$trace_file"
trace_name=$(windows_path "$tmp/client/no-such-folder/padlink.trc")
trace_checks=(--trace-absent "$tmp/client/no-such-folder/padlink.trc" --client-folder "$tmp/client")
run_sim_step trace_nofolder "$here/trace.json" "$tmp/client/DEZIZI.INI" trace

# ---- 7. card acquisition -------------------------------------------------
# The terminal's one application matches the EMV card's; the CA keys of its
# certificates are the ones padsim signs with.
if capk=$("$padsim" --print-capk --scenario "$here/getcard.json" 2>"$tmp/capk.err") && [ -n "$capk" ]; then
  mapfile -t ini_lines <<<"$capk"
  ini_lines=("[EMV]" "AID01=C,CREDITO,A0000009991234,0" "${ini_lines[@]}")
  run_sim_step getcard "$here/getcard.json" "$tmp/client/DEZIZI.INI" getcard
else
  check getcard.capk 1 "padsim --print-capk: $(tail -n 3 "$tmp/capk.err")"
fi

# ---- 8. card acquisition over TCP ----------------------------------------
# The same EMV card acquisition with padsim's line over TCP and the TCP
# serial driver tcpdrv.dll in [General] HwLib, as a Windows developer runs
# it against a padsim on another machine.
if [ -e "$win/drivers/tcpdrv.dll" ] && [ -n "$capk" ]; then
  mapfile -t ini_lines <<<"$capk"
  ini_lines=("[EMV]" "AID01=C,CREDITO,A0000009991234,0" "${ini_lines[@]}")
  tcp_driver=$win/drivers/tcpdrv.dll
  run_sim_step tcp "$here/getcard.json" "$tmp/client/DEZIZI.INI" getcard
else
  check tcp.driver 1 "missing $win/drivers/tcpdrv.dll or the CA keys"
fi

# ---- 8b. the online sale --------------------------------------------------
# An EMV card sold twice through the sale layout of the card request
# record: PP_iGetChipData, then PP_iFinishChip with an approval the card
# takes without issuer authentication (a TC) and with no answer (an AAC).
ini_lines=("[EMV]" "AID01=C,CREDITO,A0000009991010,0")
run_sim_step online "$here/online.json" "$tmp/client/DEZIZI.INI" online

# ---- 9. the purse -------------------------------------------------------
# DEDOVADI.INI is read from the Windows directory and names the substitute
# purse driver; the driver finds its records through KCBDRV_RECORDS, which
# Wine hands to the Windows process with the rest of the environment.
purse_driver=$win/drivers/kcbdrv.dll
dedovadi=$WINEPREFIX/drive_c/windows/DEDOVADI.INI
if [ -e "$purse_driver" ]; then
  printf '[KCB]\r\nDriver32=%s\r\n' "$(windows_path "$purse_driver")" >"$dedovadi"
  KCBDRV_RECORDS=$(windows_path "$here/purse_records.txt")
  export KCBDRV_RECORDS
  run_sim_step purse "$here/purse.json" "$tmp/client/DEZIZI.INI" purse
  unset KCBDRV_RECORDS
  rm -f "$dedovadi"
else
  check purse.driver 1 "missing $purse_driver"
fi

# ---- 9. where libraries are loaded from -----------------------------------
# kcbdrv.dll stands in for a serial driver: the DLL must load it only from
# the places the configuration allows (the client checks its trace).
cd "$tmp/client" || finish
if [ -e "$purse_driver" ]; then
  wrun "$tmp/loading.out" "$win/padlink_wine_client.exe" --driver "$(windows_path "$purse_driver")" \
    loading
  tally loading "$tmp/loading.out" $?
else
  check loading.driver 1 "missing $purse_driver"
fi

cd / && finish
