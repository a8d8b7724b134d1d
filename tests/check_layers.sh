#!/usr/bin/env bash
# Checks the include graph between the folders of src/ against the layer
# order written in README.md ("Layers of src/": a numbered list, lowest
# layer first). A file may include its own folder and folders of lower
# layers; an include of a higher layer, of a folder missing from the list,
# or a folder of src/ that the list does not name, fails the check. With
# every folder on one layer of its own, no cycle between folders can pass.
# Usage: check_layers.sh SOURCE_DIR
set -euo pipefail
cd "$1"

declare -A rank=()
n=0
while read -r folder; do
  n=$((n + 1))
  rank[$folder]=$n
done < <(sed -n '/^### Layers of src\//,/^#/p' README.md | sed -n 's/^[0-9][0-9]*\. `\([a-z0-9_]*\)`.*/\1/p')
[ "$n" -gt 0 ] || { echo "layers: no layer list in README.md"; exit 1; }

bad=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]:-}" ]; then
    echo "layers: src/$folder is not in README.md's layer list"
    bad=1
  fi
done

while IFS=: read -r file line include; do
  from=$(echo "$file" | cut -d/ -f2)
  to=$(echo "$include" | sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z0-9_]*\)\/.*/\1/p')
  [ -n "$to" ] && [ "$to" != "$from" ] || continue
  if [ -z "${rank[$to]:-}" ] || [ -z "${rank[$from]:-}" ]; then
    echo "layers: $file:$line includes $to, which is not in the layer list"
    bad=1
  elif [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
    echo "layers: $file:$line: $from (layer ${rank[$from]}) includes $to (layer ${rank[$to]}), a higher layer"
    bad=1
  fi
done < <(git ls-files 'src/*.c' 'src/*.cpp' 'src/*.h' | xargs grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z0-9_]+/' || true)

[ "$bad" = 0 ] || exit 1
echo "layers: every include of src/ goes to its own folder or a lower layer ($n layers)"
