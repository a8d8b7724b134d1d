#!/bin/sh
# Writes the shipped copy of a document: the passages between the lines
# "<!-- source tree -->" and "<!-- end source tree -->", which speak of the
# source tree only, left out.
# Usage: packaging/shipped_doc.sh IN OUT
set -e
[ $# -eq 2 ] || { echo "usage: $0 IN OUT" >&2; exit 2; }
sed '/^<!-- source tree -->$/,/^<!-- end source tree -->$/d' "$1" > "$2"
