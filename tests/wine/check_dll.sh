#!/usr/bin/env bash
# Checks the built padlink.dll without running it:
#  - a 32-bit PE DLL;
#  - its export table holds exactly the functions of the .def file, each at
#    its ordinal, under its undecorated name, with no export by ordinal only;
#  - it imports nothing but Windows system DLLs (the runtime is static);
#  - it is hardened: DYNAMIC_BASE with its relocation table, NX_COMPAT, and
#    the stack protector's handler linked in (libssp, statically);
#  - it carries a version resource.
# Each further DLL (the driver DLLs) gets the import and hardening checks.
# Usage: check_dll.sh padlink.dll padlink.def [DRIVER.dll...]
# Prints "ok NAME" / "FAIL NAME: why" and "N passed, M failed".
set -uo pipefail
dll=${1:?usage: check_dll.sh padlink.dll padlink.def}
def=${2:?usage: check_dll.sh padlink.dll padlink.def}
shift 2
OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}

passed=0; failed=0
check() {  # name, condition-result (0 ok), detail
  if [ "$2" = 0 ]; then echo "ok $1"; passed=$((passed + 1))
  else echo "FAIL $1: $3"; failed=$((failed + 1)); fi
}
finish() { echo "$passed passed, $failed failed"; [ "$failed" = 0 ]; exit $?; }

if ! dump=$("$OBJDUMP" -p "$dll" 2>&1); then
  check dll.readable 1 "$dump"; finish
fi
format=$("$OBJDUMP" -f "$dll" | sed -n 's/.*file format //p')
[ "$format" = pei-i386 ]; check dll.pe32_i386 $? "file format $format"
echo "$dump" | sed -n '/^Characteristics/,/^$/p' | grep -qx '[[:space:]]*DLL'
check dll.is_dll $? "no DLL characteristic"

# Wanted: "ordinal name" from the .def file.
want=$(awk '/^[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]+@[0-9]+/ {
              sub(/^@/, "", $2); print $2, $1 }' "$def" | sort -n)
[ -n "$want" ]; check def.has_exports $? "no exports found in $def"

# Have: "ordinal name" from the name table. Older objdump prints the name
# table index (ordinal - base), newer ones also print "+base[ordinal]".
base=$(echo "$dump" | sed -n 's/^Ordinal Base[[:space:]]*//p' | head -1)
have=$(echo "$dump" | awk -v base="${base:-1}" '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on {
    line = $0
    if (match(line, /\+base\[ *[0-9]+\]/)) {
      ord = substr(line, RSTART, RLENGTH); gsub(/[^0-9]/, "", ord)
    } else {
      match(line, /\[ *[0-9]+\]/); ord = substr(line, RSTART, RLENGTH)
      gsub(/[^0-9]/, "", ord); ord += base
    }
    print ord, $NF
  }' | sort -n)
[ "$want" = "$have" ]
check exports.table $? "$(diff <(echo "$want") <(echo "$have") | sed -n 's/^[<>]/&/p' | tr '\n' ';')"

decorated=$(echo "$have" | awk '$2 ~ /@|^_/')
[ -z "$decorated" ]; check exports.undecorated $? "decorated names: $decorated"

# Every address slot in use belongs to a named export of the table.
slots=$(echo "$dump" | awk '
  /^Export Address Table -- Ordinal Base/ { on = 1; next }
  on && /^[[:space:]]*$/ { on = 0 }
  on && /Export RVA|Forwarder RVA/ {
    match($0, /\+base\[ *[0-9]+\]/); ord = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", ord)
    if ($0 ~ /Forwarder/) print ord, "forwarder"; else print ord }' | sort -n)
[ "$slots" = "$(echo "$want" | awk '{print $1}')" ]
check exports.no_unnamed_or_forwarded $? "address slots: $(echo "$slots" | tr '\n' ' ')"

# Imports (Windows system DLLs only) and hardening of one DLL.
check_image() {  # check name prefix, DLL, its objdump -p output
  local prefix=$1 file=$2 dump=$3 imports bad runtime characteristics relocs
  local allowed='^(kernel32|user32|msvcrt|advapi32|ntdll|gdi32|ws2_32)\.dll$'
  imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
  bad=$(echo "$imports" | tr '[:upper:]' '[:lower:]' | grep -Ev "$allowed" || true)
  [ -n "$imports" ] && [ -z "$bad" ]
  check "${prefix}imports.system_only" $? "imports: $(echo "$imports" | tr '\n' ' ')"
  runtime=$(echo "$imports" | grep -Ei 'libgcc|libstdc|libssp|winpthread|mingw' || true)
  [ -z "$runtime" ]; check "${prefix}imports.static_runtime" $? "runtime DLLs imported: $runtime"

  characteristics=$(echo "$dump" | sed -n '/^DllCharacteristics/,/^[^[:space:]]/p')
  echo "$characteristics" | grep -qw DYNAMIC_BASE
  check "${prefix}hardening.dynamic_base" $? "no DYNAMIC_BASE"
  echo "$characteristics" | grep -qw NX_COMPAT
  check "${prefix}hardening.nx_compat" $? "no NX_COMPAT"
  relocs=$(echo "$dump" | awk '/Base Relocation Directory/ { print $3; exit }')
  [ -n "$relocs" ] && [ "$((16#$relocs))" -gt 0 ]
  check "${prefix}hardening.relocations" $? "relocation table size ${relocs:-missing}"
  # The stripped image names no symbols; the handler's message shows that
  # the stack protector's runtime is in it.
  [ "$(strings "$file" | grep -c 'stack smashing detected')" -gt 0 ]
  check "${prefix}hardening.stack_protector" $? "no stack protector runtime"
}
check_image "" "$dll" "$dump"

# The version resource: a VS_VERSION_INFO block in the resource section.
if command -v strings >/dev/null; then
  strings -el "$dll" | grep -qx 'VS_VERSION_INFO'
  check resource.version_info $? "no VS_VERSION_INFO"
  strings -el "$dll" | grep -qx 'padlink.dll'
  check resource.original_filename $? "no OriginalFilename padlink.dll"
fi

for driver in "$@"; do
  name=$(basename "$driver" .dll)
  if driver_dump=$("$OBJDUMP" -p "$driver" 2>&1); then
    check_image "$name." "$driver" "$driver_dump"
  else
    check "$name.readable" 1 "$driver_dump"
  fi
done

finish
