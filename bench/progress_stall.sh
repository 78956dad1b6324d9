#!/usr/bin/env bash
# How readable the progress is on a 100 MB mixed folder: the longest time the
# progress figures stand still while a job runs, and the longest time the
# bar stands full, for compression at each level and for extraction,
# sampled as the progress window does (qkrun --watch, every 0.08 s).
#
#   bench/progress_stall.sh BUILD_DIR [WORK_DIR] [LEVELS]
#
#   LEVELS   the compression levels to try, e.g. "4 5" (default "1 2 3 4 5");
#            extraction runs on the archive of the last one
#
# The folder holds generated text and binary records (gen_input.py), program
# files from /usr/bin, incompressible random bytes, Debian packages from
# apt's cache, and Debian's own gzip, PNG and ZIP files, so the
# preprocessing transforms run too. Output: one
# line per job, "JOB: W s wall, longest still S s, longest full bar F s",
# then what the progress record showed during that stillness.
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${2:-$(mktemp -d /tmp/qk-stall-XXXXXX)}
levels=${3:-"1 2 3 4 5"}
mkdir -p "$work"
trap 'rm -rf "$work/in" "$work/in.zpaq" "$work/out" "$work/watch.log"' EXIT

python3 "$here/gen_input.py" "$work/in" 64 --seed 7 >/dev/null
mkdir -p "$work/in/debian" "$work/in/bin"
# Deflate-compressed members users meet every day. `head` closes the pipes
# early, which pipefail would count as a failure of find.
set +o pipefail
find /usr/share/doc -name '*.gz' -size +8k 2>/dev/null | head -n 300 |
  while read -r f; do cp "$f" "$work/in/debian/$(echo "$f" | tr / _)"; done
find /usr/share -name '*.png' -size +20k 2>/dev/null | head -n 60 |
  while read -r f; do cp "$f" "$work/in/debian/$(echo "$f" | tr / _)"; done
find /usr/share /usr/lib -name '*.zip' -o -name '*.jar' 2>/dev/null | head -n 10 |
  while read -r f; do cp "$f" "$work/in/debian/$(echo "$f" | tr / _)"; done
# Executables, the largest that still fit first, up to about 12 MiB.
find /usr/bin -maxdepth 1 -type f -size +200k -printf '%s %p\n' 2>/dev/null | sort -rn |
  awk '{ if (sum + $1 > 12 * 1048576) next; sum += $1; print $2 }' |
  while read -r f; do cp "$f" "$work/in/bin/"; done
# Debian packages from apt's cache (xz or zstd inside an ar file), about 8 MiB.
find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -size +100k -printf '%s %p\n' 2>/dev/null |
  sort -k2 | awk '{ if (sum + $1 > 8 * 1048576) next; sum += $1; print $2 }' |
  while read -r f; do cp "$f" "$work/in/debian/"; done
set -o pipefail
head -c $((8 << 20)) /dev/urandom >"$work/in/random.bin"
echo "input: $(du -sm "$work/in" | cut -f1) MiB in $(find "$work/in" -type f | wc -l) files"

# Runs qkrun with --watch and prints the job's one-line summary.
watch_job() {
  local label=$1; shift
  /usr/bin/time -f "%e" -o "$work/time.txt" "$build/qkrun" "$@" --watch 2>"$work/watch.log" || {
    echo "$label failed:" >&2; cat "$work/watch.log" >&2; exit 1; }
  sed -n 's/^progress: longest still \([0-9.]*\) s, longest full bar \([0-9.]*\) s.*/\1 \2/p' \
    "$work/watch.log" | {
    read -r still full
    echo "$label: $(cat "$work/time.txt") s wall, longest still $still s, longest full bar $full s"
  }
  sed -n 's/^progress: longest still at /  still at /p' "$work/watch.log"
}

for level in $levels; do
  rm -f "$work/in.zpaq"
  watch_job "compress level $level" compress "$work/in" "$work/in.zpaq" --level "$level"
done
rm -rf "$work/out"
mkdir -p "$work/out"
watch_job "extract" extract "$work/in.zpaq" "$work/out"
