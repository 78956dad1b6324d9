#!/usr/bin/env bash
# A folder of photographs: archive size, compression and extraction wall
# time of qkrun (JPEG files recompressed by libjxl) with 1 and 2 threads,
# against zpaq -m4 and -m5, 7z -mx9 and xz -9. Not part of ctest.
#
#   bench/photos.sh [--runs N] [--workdir DIR] [--keep] [--no-m5]
#
#   --runs     timed runs of each configuration (default 1); the fastest counts
#   --workdir  where the photos, archives and outputs go (default: a new
#              directory under /tmp, removed at the end unless --keep)
#   --no-m5    leave out zpaq -m5, which takes many minutes on these photos
#
# The folder is assembled at run time from Debian's wallpaper packages
# mate-backgrounds and ukui-wallpapers (apt-get download, dpkg-deb -x): 21
# camera-like JPEG photographs, 48 MiB, baseline and progressive, 4:4:4 to
# 4:2:0. Nothing of it is committed.
#
# Targets:
#   qkrun archive <= 0.92 x the size of zpaq -m4 -t2's
#   qkrun compression (2 threads) no slower than zpaq a -m4 -t2
#   qkrun extraction (2 threads) no slower than zpaq x of the -m4 archive
#   qkrun with 2 threads at least 1.7 x faster than with 1, compressing and
#   extracting
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
runs=1
m5=1
bench_opts=([--runs]=runs)
bench_flags=([--no-m5]=m5=0)
bench_parse "[--runs N] [--workdir DIR] [--keep] [--no-m5]" "$@"

packages=(mate-backgrounds ukui-wallpapers)

# --- tools ----------------------------------------------------------------------
bench_install zpaq=zpaq 7z=p7zip-full xz=xz-utils /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

# --- photos ---------------------------------------------------------------------
if [ ! -d photos ]; then
  echo "bench: downloading ${packages[*]}"
  mkdir -p debs tree photos.part
  (cd debs && apt-get download "${packages[@]}" >/dev/null)
  for deb in debs/*.deb; do dpkg-deb -x "$deb" tree; done
  find tree -type f -name '*.jpg' -exec cp {} photos.part/ \;
  rm -rf tree
  mv photos.part photos
fi
bytes=$(du -sb photos | cut -f1)
echo "bench: $(find photos -type f | wc -l) photos, $bytes bytes; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- measuring ------------------------------------------------------------------
# timed LABEL PREP CMD...: runs PREP then CMD $runs times; the fastest wall
# time goes into $best and the table of times.
declare -A time_of size_of
timed() {
  local label=$1 prep=$2
  shift 2
  best=""
  for _ in $(seq "$runs"); do
    eval "$prep"
    /usr/bin/time -f "%e" -o time.txt "$@" >/dev/null 2>"$work/err.txt" || {
      echo "bench: '$label' failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
    local t
    read -r t <time.txt
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  time_of[$label]=$best
  echo "bench: $label: $best s"
}
# archive LABEL FILE COMPRESS-CMD... then extract with EXTRACT (a string).
pack() {
  local label=$1 out=$2
  shift 2
  timed "$label" "rm -rf $out" "$@"
  size_of[$label]=$(du -sb "$out" | cut -f1)
}

pack "qkrun -t1" q1.qk "$qkrun" compress photos q1.qk --threads 1
pack "qkrun -t2" q2.qk "$qkrun" compress photos q2.qk --threads 2
timed "qkrun x -t1" "rm -rf o1; mkdir o1" "$qkrun" extract q2.qk o1 --threads 1
timed "qkrun x -t2" "rm -rf o2; mkdir o2" "$qkrun" extract q2.qk o2 --threads 2
diff -r photos o2/photos >/dev/null && same=1 || same=0
pack "zpaq a -m4 -t2" z4.zpaq zpaq a z4.zpaq photos -m4 -t2
timed "zpaq x -m4 -t2" "rm -rf zx" sh -c 'mkdir zx && cd zx && zpaq x ../z4.zpaq -t2'
if [ "$m5" = 1 ]; then
  pack "zpaq a -m5 -t2" z5.zpaq zpaq a z5.zpaq photos -m5 -t2
fi
pack "7z a -mx9" p.7z 7z a -mx9 p.7z photos
pack "xz -9 -T2 (tar)" p.tar.xz sh -c 'tar -cf - photos | xz -9 -T2 > p.tar.xz'

# --- report ---------------------------------------------------------------------
echo
printf '%-20s %12s %8s %10s\n' "configuration" "bytes" "ratio" "wall s"
for label in "qkrun -t1" "qkrun -t2" "zpaq a -m4 -t2" "zpaq a -m5 -t2" "7z a -mx9" "xz -9 -T2 (tar)"; do
  [ -n "${size_of[$label]:-}" ] || continue
  printf '%-20s %12d %8.3f %10s\n' "$label" "${size_of[$label]}" \
    "$(awk -v s="${size_of[$label]}" -v b="$bytes" 'BEGIN { print s / b }')" "${time_of[$label]}"
done
for label in "qkrun x -t1" "qkrun x -t2" "zpaq x -m4 -t2"; do
  printf '%-20s %12s %8s %10s\n' "$label" "" "" "${time_of[$label]}"
done
echo "photos: $bytes bytes; load after: $(cut -d' ' -f1-3 /proc/loadavg)"

q=${size_of["qkrun -t2"]}
z4=${size_of["zpaq a -m4 -t2"]}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict "$q <= 0.92 * $z4" "qkrun / zpaq -m4 size = $(ratio "$q" "$z4") (target <= 0.92)"
verdict "${time_of["qkrun -t2"]} <= ${time_of["zpaq a -m4 -t2"]}" "compression qkrun -t2 / zpaq -m4 -t2 = $(ratio "${time_of["qkrun -t2"]}" "${time_of["zpaq a -m4 -t2"]}") (target <= 1)"
verdict "${time_of["qkrun x -t2"]} <= ${time_of["zpaq x -m4 -t2"]}" "extraction qkrun -t2 / zpaq x = $(ratio "${time_of["qkrun x -t2"]}" "${time_of["zpaq x -m4 -t2"]}") (target <= 1)"
verdict "${time_of["qkrun -t1"]} >= 1.7 * ${time_of["qkrun -t2"]}" "compression speedup 2 vs 1 thread = $(ratio "${time_of["qkrun -t1"]}" "${time_of["qkrun -t2"]}") (target >= 1.7)"
verdict "${time_of["qkrun x -t1"]} >= 1.7 * ${time_of["qkrun x -t2"]}" "extraction speedup 2 vs 1 thread = $(ratio "${time_of["qkrun x -t1"]}" "${time_of["qkrun x -t2"]}") (target >= 1.7)"
verdict "$same == 1" "extraction byte-identical"
bench_verdicts
