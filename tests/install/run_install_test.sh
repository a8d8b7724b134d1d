#!/usr/bin/env bash
# Installs the .deb packages (padlink and padlink-sim) into a temporary root
# (dpkg-deb -x: no root rights, the machine is left alone), builds
# consumer/padlink_hello.c against it once with pkg-config and once with
# CMake, and runs both against the packaged padsim with its demo scenario.
# With DOC (the integrator's README; "" for none), its Linux Python example
# then runs against the packaged library and a padsim configured as the
# README's "Trying it without a PIN pad" says (--print-ini, --link).
# Usage: run_install_test.sh CONSUMER_DIR DOC DEB...
# Prints "ok NAME" or "FAIL NAME: why" per check and "N passed, M failed".
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: $0 CONSUMER_DIR DOC DEB..." >&2; exit 2; }
consumer=$(cd "$1" && pwd)
doc=$2
shift 2
work=$(mktemp -d)
sim_pid=
passed=0
failed=0
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # name, why, command...
  local name=$1 why=$2
  shift 2
  if "$@"; then
    echo "ok $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name: $why"
    failed=$((failed + 1))
    return 1
  fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
  exit
}

root=$work/root
for deb in "$@"; do
  check "install.extract.$(basename "$deb" .deb)" "dpkg-deb -x $deb failed" \
    dpkg-deb -x "$deb" "$root" || finish
done
pc=$(find "$root" -name padlink.pc -print -quit)
check install.pkgconfig_file "no padlink.pc in the package" test -n "$pc" || finish

# pkg-config sees only the package's folder, so that a padlink installed on
# the machine cannot stand in for it.
export PKG_CONFIG_LIBDIR=${pc%/*}
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
flags=$(pkg-config --cflags --libs padlink)
libdir=$(pkg-config --variable=libdir padlink)
check install.pkgconfig_into_root "pkg-config gave '$flags'" \
  test "$(cd "$libdir" 2>/dev/null && pwd -P)" = "$(cd "$root/usr/lib" && pwd -P)"
# shellcheck disable=SC2086
check build.pkgconfig "the C program did not build with pkg-config" \
  cc -Wall -Werror "$consumer/padlink_hello.c" -o "$work/hello_pkgconfig" $flags \
     -Wl,-rpath,"$libdir"

logged() {  # log, command...: the command's output into the log, shown on failure
  local log=$1
  shift
  "$@" > "$log" 2>&1 || { cat "$log"; return 1; }
}
check build.cmake_configure "find_package(padlink) failed" \
  logged "$work/cmake.log" cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
         -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
check build.cmake "the C program did not build with CMake" \
  logged "$work/cmake-build.log" cmake --build "$work/cmake"
check build.cmake_package_from_root "CMake found another padlink package" \
  grep -q "^padlink_DIR:PATH=$root/" "$work/cmake/CMakeCache.txt"

# The packaged padsim with a packaged scenario is the PIN pad.
scenario=$root/usr/share/padlink/scenarios/demo.json
identity=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identity"])' "$scenario")
"$root/usr/bin/padsim" --scenario "$scenario" --transcript "$work/transcript.jsonl" \
  > "$work/padsim.out" 2> "$work/padsim.err" &
sim_pid=$!
pty=
for _ in $(seq 300); do  # the first line, within 30 s
  pty=$(awk '/^PTY /{print $2; exit}' "$work/padsim.out")
  [ -n "$pty" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
check sim.started "padsim printed no PTY line: $(cat "$work/padsim.err")" test -n "$pty" || finish
mkdir -p "$work/cfg" "$work/run"
printf '[PINPAD]\nDevice=%s\n' "$pty" > "$work/cfg/DEZIZI.INI"

for build in pkgconfig cmake; do
  prog=$work/hello_$build
  [ "$build" = cmake ] && prog=$work/cmake/padlink_hello
  [ -x "$prog" ] || continue
  lib=$(ldd "$prog" | awk '/libpadlink/{print $3}')
  check "run.$build.library_from_root" "libpadlink resolves to '$lib'" \
    test "$(readlink -f "$lib")" = "$(readlink -f "$root/usr/lib/libpadlink.so.1")"
  (cd "$work/run" && PADLINK_CONFIG_DIR=$work/cfg timeout 60 "$prog") > "$work/$build.out" 2>&1
  rc=$?
  check "run.$build.exit" "exit $rc: $(tr '\n' ' ' < "$work/$build.out")" test "$rc" -eq 0
  check "run.$build.identification" "printed: $(tr '\n' ' ' < "$work/$build.out")" \
    grep -qx "identification: $identity" "$work/$build.out"
done
[ -n "$doc" ] || finish

# The README's Linux Python example, as written, against a fresh padsim:
# the scenario's first customer swipes a card.
kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=
python3 - "$doc" "$work/read_one_card.py" <<'EOT'
import re, sys
blocks = [b for b in re.findall(r"```python\n(.*?)```", open(sys.argv[1]).read(), re.S) if "CDLL(" in b]
open(sys.argv[2], "w").write(blocks[0] if blocks else "")
EOT
check python.linux_example "no Python block with CDLL in $doc" test -s "$work/read_one_card.py" || finish
mkdir -p "$work/pycfg"
"$root/usr/bin/padsim" --print-ini --scenario "$scenario" --link "$work/pycfg/pinpad" \
  > "$work/pycfg/DEZIZI.INI" 2> "$work/print-ini.err"
check python.print_ini "padsim --print-ini: $(cat "$work/print-ini.err")" \
  grep -q '^AID01=' "$work/pycfg/DEZIZI.INI"
"$root/usr/bin/padsim" --scenario "$scenario" --link "$work/pycfg/pinpad" \
  --transcript "$work/py-transcript.jsonl" > "$work/padsim2.out" 2> "$work/padsim2.err" &
sim_pid=$!
for _ in $(seq 300); do
  grep -q '^PTY ' "$work/padsim2.out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
(cd "$work/run" && LD_LIBRARY_PATH=$root/usr/lib PADLINK_CONFIG_DIR=$work/pycfg \
   timeout 90 python3 "$work/read_one_card.py") > "$work/python.out" 2>&1
rc=$?
check python.exit "exit $rc: $(tr '\n' ' ' < "$work/python.out")" test "$rc" -eq 0
check python.identification "printed: $(tr '\n' ' ' < "$work/python.out")" \
  grep -qx "PIN pad: $identity" "$work/python.out"
check python.card_read "printed: $(tr '\n' ' ' < "$work/python.out")" \
  grep -qx "card kind 1" "$work/python.out"
finish
