#!/bin/bash
# Writes OUT: MIB MiB (40 by default) of this machine's own executables and
# libraries, the content a real kernel's segments resemble.
# Usage: make_segment_blob.sh OUT [MIB]
set -euo pipefail
out=$1
target=$((${2:-40} * 1024 * 1024))
: > "$out.new"
total=0
for f in $(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +2M 2>/dev/null | sort); do
  head -c 4 "$f" | grep -q $'\x7fELF' || continue
  cat "$f" >> "$out.new"
  total=$((total + $(stat -c %s "$f")))
  [ "$total" -ge "$target" ] && break
done
head -c "$target" "$out.new" > "$out"
rm -f "$out.new"
