#!/usr/bin/env bash
# Checks that every ELF file of the Linux packages is hardened:
#  - position-independent (a shared object or PIE, no text relocations);
#  - RELRO with immediate binding (GNU_RELRO, BIND_NOW);
#  - a stack that is not executable (GNU_STACK without E);
#  - built with the stack protector or _FORTIFY_SOURCE: it calls
#    __stack_chk_fail or a checked __*_chk function.
# Usage: check_elf_hardening.sh DEB...
# Prints "ok NAME" or "FAIL NAME: why" per check and "N passed, M failed".
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DEB..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0; failed=0
check() {  # name, status (0 = ok), detail
  if [ "$2" = 0 ]; then echo "ok $1"; passed=$((passed + 1))
  else echo "FAIL $1: $3"; failed=$((failed + 1)); fi
}

check_elf() {  # check name, file
  local name=$1 file=$2 header dynamic segments symbols
  header=$(readelf -hW "$file") dynamic=$(readelf -dW "$file") segments=$(readelf -lW "$file")
  symbols=$(nm -D --undefined-only "$file" 2>/dev/null)
  echo "$header" | grep -Eq 'Type:[[:space:]]+DYN'
  check "$name.pic" $? "$(echo "$header" | grep 'Type:')"
  ! echo "$dynamic" | grep -q TEXTREL
  check "$name.no_text_relocations" $? "TEXTREL in the dynamic section"
  echo "$segments" | grep -q GNU_RELRO
  check "$name.relro" $? "no GNU_RELRO segment"
  echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW'
  check "$name.bind_now" $? "no BIND_NOW"
  local stack
  stack=$(echo "$segments" | awk '$1 == "GNU_STACK" { print $(NF - 1) }')
  [ -n "$stack" ] && [[ "$stack" != *E* ]]
  check "$name.stack_not_executable" $? "GNU_STACK flags '${stack:-missing}'"
  echo "$symbols" | grep -Eq '(__stack_chk_fail|__[a-z_]+_chk)(@|$)'
  check "$name.protected" $? "neither __stack_chk_fail nor a __*_chk function"
}

for deb in "$@"; do
  package=$(basename "$deb" .deb)
  package=${package%%_*}
  root=$work/$package
  if ! dpkg-deb -x "$deb" "$root" 2>"$work/err"; then
    check "$package.extract" 1 "$(cat "$work/err")"
    continue
  fi
  mapfile -t elves < <(cd "$root" && find . -type f -print0 | xargs -0 file | awk -F: '/ELF/{print $1}' |
                       sed 's|^\./||' | LC_ALL=C sort)
  [ ${#elves[@]} -gt 0 ]; check "$package.has_elf_files" $? "no ELF file in $deb"
  for f in "${elves[@]}"; do
    check_elf "$package:$f" "$root/$f"
  done
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
