#!/usr/bin/env bash
# Checks ./dev's command line without running any command: help, -h and
# --help print the usage on standard output and exit 0; no command prints
# it on standard error and exits 2; an unknown command says so first, then
# the usage, on standard error, and exits 2.
# Usage: check_dev_usage.sh PATH_OF_DEV
# Prints "ok NAME" or "FAIL NAME: why" and "N passed, M failed".
set -uo pipefail
dev=${1:?usage: check_dev_usage.sh PATH_OF_DEV}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0; failed=0
check() {  # name, status (0 = ok), detail
  if [ "$2" = 0 ]; then echo "ok $1"; passed=$((passed + 1))
  else echo "FAIL $1: $3"; failed=$((failed + 1)); fi
}
run() {  # arguments...: status in $rc, output in $tmp/out and $tmp/err
  timeout 30 "$dev" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  rc=$?
}
for arg in help -h --help; do
  run "$arg"
  check "$arg.exit_0" "$([ "$rc" = 0 ]; echo $?)" "exit status $rc"
  check "$arg.usage_on_stdout" "$(head -n 1 "$tmp/out" | grep -q '^usage: ./dev COMMAND$'; echo $?)" \
    "first line: $(head -n 1 "$tmp/out")"
  check "$arg.lists_commands" "$(grep -Eq '^  test ' "$tmp/out" && grep -Eq '^  demo ' "$tmp/out"; echo $?)" \
    "no command list"
  check "$arg.no_comment_marks" "$(! grep -q '^#' "$tmp/out"; echo $?)" "a line starts with #"
  check "$arg.stderr_empty" "$([ ! -s "$tmp/err" ]; echo $?)" "$(head -n 3 "$tmp/err")"
done
run frobnicate
check unknown.exit_2 "$([ "$rc" = 2 ]; echo $?)" "exit status $rc"
check unknown.says_so_first "$(head -n 1 "$tmp/err" | grep -qx 'unknown command: frobnicate'; echo $?)" \
  "first line: $(head -n 1 "$tmp/err")"
check unknown.usage_follows "$(sed -n 2p "$tmp/err" | grep -q '^usage: '; echo $?)" \
  "second line: $(sed -n 2p "$tmp/err")"
check unknown.stdout_empty "$([ ! -s "$tmp/out" ]; echo $?)" "$(head -n 3 "$tmp/out")"
run
check none.exit_2 "$([ "$rc" = 2 ]; echo $?)" "exit status $rc"
check none.usage_on_stderr "$(head -n 1 "$tmp/err" | grep -q '^usage: '; echo $?)" \
  "first line: $(head -n 1 "$tmp/err")"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
