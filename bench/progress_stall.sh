#!/usr/bin/env bash
# How readable the progress is on a 100 MB mixed folder: the longest time the
# progress figures stand still while a job runs, and the longest time the
# bar stands full, for compression and extraction, sampled as the progress
# window does (qkrun --watch, every 0.08 s).
#
#   bench/progress_stall.sh BUILD_DIR [WORK_DIR]
#
# The folder is generated text and binary data (gen_input.py) plus Debian's
# own gzip, PNG and ZIP files, so the preprocessing transforms run too.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${2:-$(mktemp -d /tmp/qk-stall-XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work/in" "$work/in.zpaq" "$work/out"' EXIT

python3 "$here/gen_input.py" "$work/in" 88 --seed 7 >/dev/null
mkdir -p "$work/in/debian"
# Deflate-compressed members users meet every day. `head` closes the pipes
# early, which pipefail would count as a failure of find.
set +o pipefail
find /usr/share/doc -name '*.gz' -size +8k 2>/dev/null | head -n 300 |
  while read -r f; do cp "$f" "$work/in/debian/$(echo "$f" | tr / _)"; done
find /usr/share -name '*.png' -size +20k 2>/dev/null | head -n 60 |
  while read -r f; do cp "$f" "$work/in/debian/$(echo "$f" | tr / _)"; done
find /usr/share /usr/lib -name '*.zip' -o -name '*.jar' 2>/dev/null | head -n 10 |
  while read -r f; do cp "$f" "$work/in/debian/$(echo "$f" | tr / _)"; done
set -o pipefail
echo "input: $(du -sm "$work/in" | cut -f1) MiB in $(find "$work/in" -type f | wc -l) files"

/usr/bin/time -f "compress: %e s, %M KiB peak" \
  "$build/qkrun" compress "$work/in" "$work/in.zpaq" --watch
mkdir -p "$work/out"
/usr/bin/time -f "extract: %e s, %M KiB peak" \
  "$build/qkrun" extract "$work/in.zpaq" "$work/out" --watch
