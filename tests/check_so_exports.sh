#!/usr/bin/env bash
# Checks that the shared library exports exactly the functions of the
# export table (.def file), and nothing else of its own.
set -euo pipefail
so=$1; def=$2
want=$(awk '/^[[:space:]]+PP_/ {print $1}' "$def" | sort)
have=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TW]$/ {print $3}' | grep -v '^_' | sort)
if [ "$want" != "$have" ]; then
  echo "exports differ (want < > have):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "exports match: $(echo "$want" | wc -l) functions"
