#!/usr/bin/env bash
# Checks that every tracked C and C++ file is in the house format (.clang-format).
# Usage: check_format.sh SOURCE_DIR
set -euo pipefail
cd "$1"
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "house format: every file formatted"
