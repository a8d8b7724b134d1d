#!/usr/bin/env bash
# Checks the link between the folders of src/ against the layer order of
# README.md ("Layers of src/"), as check_layers.sh checks the includes: a
# symbol that an object file of one folder uses must be defined in the
# same folder or a lower layer. A global defined in a higher folder and
# reached through a declaration in a lower one passes the include check
# but fails this one. Weak definitions (inline functions, templates) are
# no dependency and are left out; symbols of no object of src/ (the C and
# C++ runtime) too.
# Usage: check_link_layers.sh SOURCE_DIR OBJECT_FILE...
set -euo pipefail
export LC_ALL=C
source_dir=$1
shift
[ "$#" -gt 0 ] || { echo "link layers: no object files given"; exit 1; }

declare -A rank=()
n=0
while read -r folder; do
  n=$((n + 1))
  rank[$folder]=$n
done < <(sed -n '/^### Layers of src\//,/^#/p' "$source_dir/README.md" |
  sed -n 's/^[0-9][0-9]*\. `\([a-z0-9_]*\)`.*/\1/p')
[ "$n" -gt 0 ] || { echo "link layers: no layer list in README.md"; exit 1; }

folder_of() {  # object file path: the folder of src/ it was compiled from
  echo "$1" | sed -n 's|.*/src/\([a-z0-9_]*\)/.*|\1|p'
}

# Where each strong symbol is defined: "symbol folder" lines.
defined=$(mktemp)
used=$(mktemp)
trap 'rm -f "$defined" "$used"' EXIT
for object in "$@"; do
  folder=$(folder_of "$object")
  [ -n "$folder" ] || { echo "link layers: $object is not below a folder of src/"; exit 1; }
  nm -P --defined-only "$object" | awk -v f="$folder" '$2 ~ /^[BDGRST]$/ { print $1, f }' >> "$defined"
  nm -P --undefined-only "$object" | awk -v f="$folder" -v o="$object" '{ print $1, f, o }' >> "$used"
done

bad=0
while read -r symbol to from object; do
  if [ -z "${rank[$from]:-}" ] || [ -z "${rank[$to]:-}" ]; then
    echo "link layers: $from or $to is not in README.md's layer list"
    bad=1
  elif [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
    echo "link layers: $(basename "$object") in $from (layer ${rank[$from]}) uses" \
      "$(echo "$symbol" | c++filt) of $to (layer ${rank[$to]}), a higher layer"
    bad=1
  fi
done < <(sort -u "$defined" | join -o 1.1,1.2,2.2,2.3 - <(sort "$used") || true)

[ "$bad" = 0 ] || exit 1
echo "link layers: every symbol that src/ uses is defined in its own folder or a lower layer ($# objects)"
