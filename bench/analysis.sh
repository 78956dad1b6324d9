#!/usr/bin/env bash
# Benchmark of the per-block analysis and the streaming block pipeline:
# qkrun against the zpaq command-line tool on media-like and mixed data,
# memory and temporary space on a large input, and 1 against 2 workers.
# Verdicts are printed as PASS/FAIL lines. Not part of ctest.
#
#   bench/analysis.sh [--runs N] [--media MIB] [--mixed MIB] [--big MIB] [--levels "1 2 3 4 5"]
#                     [--workdir DIR] [--keep]
#
#   --runs    timed runs per configuration, the fastest counts (default 3)
#   --media   size of the media-like folder (default 64)
#   --mixed   size of the generated part of the mixed folder (default 64);
#             text and binaries from the installed Debian packages come on top
#   --big     size of the scaling input (default 1024; 0 skips it)
#   --levels  levels compared with zpaq on the mixed folder (default 1 to 5)
#
# Targets (2 cores):
#   media, level 4: time <= zpaq a -m4 -t2, archive <= input + 0.1 %
#   mixed, each level N: archive <= zpaq a -mN -t2, time <= 0.55 x zpaq's
#   big, level 1, --no-transforms, 2 workers: peak RSS and peak temporary
#     space (spool files in the temp dir) each < 256 MiB; the archive
#     being written is the output, reported as its final size
#   mixed, level 4: 2 workers >= 1.85 x faster than 1
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
runs=3
media_mib=64
mixed_mib=64
big_mib=1024
levels="1 2 3 4 5"
bench_opts=([--runs]=runs [--media]=media_mib [--mixed]=mixed_mib [--big]=big_mib [--levels]=levels)
bench_parse '[--runs N] [--media MIB] [--mixed MIB] [--big MIB] [--levels "1 2 3 4 5"] [--workdir DIR] [--keep]' "$@"

# --- tools ----------------------------------------------------------------------
bench_install zpaq=zpaq /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"
echo "bench: load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- measuring ------------------------------------------------------------------
row() {  # label wall rss_kib archive_bytes input_bytes
  results+=("$(printf "%-44s %8.2f %10.1f %12d %8.3f" "$1" "$2" "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$4" \
    "$(awk -v a="$4" -v b="$5" 'BEGIN { print 100 * a / b }')")")
}
# fill DIR MIB FILE...: copies files into DIR until MIB MiB are there.
fill() {
  local dir=$1 limit=$(( $2 << 20 )) total=0 f s i=0
  shift 2
  mkdir -p "$dir"
  for f in "$@"; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    s=$(stat -c %s "$f")
    [ "$s" -gt 0 ] || continue
    [ $((total + s)) -le "$limit" ] || continue
    cp "$f" "$dir/$((i++))-$(basename "$f")"
    total=$((total + s))
  done
}

# --- media-like folder: random bytes, JPEG photos, compressed archives ----------------
echo "bench: media-like folder (${media_mib} MiB)"
rm -rf media && mkdir -p media debs
quarter=$((media_mib / 4))
head -c $((quarter * 2 << 20)) /dev/urandom >media/video.bin
# JPEG photos from a Debian package of desktop backgrounds, and .deb files
# (xz-compressed data) as the already-compressed archives.
(cd debs && apt-get download gnome-backgrounds >/dev/null 2>&1 || true)
for d in debs/*.deb; do [ -f "$d" ] && dpkg-deb -x "$d" debs/x; done
mapfile -t jpegs < <(find debs/x /usr/share -xdev -iname '*.jp*g' -size +20k 2>/dev/null | sort)
fill media/photos "$quarter" "${jpegs[@]}"
mapfile -t debs < <(ls -S /var/cache/apt/archives/*.deb debs/*.deb 2>/dev/null)
fill media/archives "$((media_mib - quarter * 2 - $(du -sm media/photos | cut -f1)))" "${debs[@]}"
media_bytes=$(du -sb media | cut -f1)

run media-qkrun "rm -f m.zpaq" "$qkrun" compress media m.zpaq --level 4 --threads 2
m_qk=$wall; m_size=$(stat -c %s m.zpaq)
row "media: qkrun --level 4 --threads 2" "$wall" "$rss" "$m_size" "$media_bytes"
run media-zpaq "rm -f mz.zpaq" zpaq a mz.zpaq media -m4 -t2
m_zp=$wall
row "media: zpaq a -m4 -t2" "$wall" "$rss" "$(stat -c %s mz.zpaq)" "$media_bytes"
verdict "$m_qk <= $m_zp" "media level 4 time: ${m_qk} s <= zpaq ${m_zp} s"
verdict "$m_size <= $media_bytes * 1.001" "media level 4 size: $m_size <= input $media_bytes + 0.1 %"
rm -rf media debs m.zpaq mz.zpaq

# --- mixed data: generated files, text and binaries ---------------------------------
echo "bench: mixed folder (${mixed_mib} MiB generated + text + binaries)"
rm -rf mixed
python3 "$here/gen_input.py" mixed/gen "$mixed_mib"
mapfile -t texts < <(find /usr/share/doc /usr/share/common-licenses -xdev -type f \
  \( -name copyright -o -name '*.txt' -o -name 'GPL*' \) 2>/dev/null | sort)
fill mixed/text $((mixed_mib / 8)) "${texts[@]}"
mapfile -t bins < <(ls /usr/bin/* /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null | sort)
fill mixed/bin $((mixed_mib / 8)) "${bins[@]}"
mixed_bytes=$(du -sb mixed | cut -f1)
# The two tools run in turn, qkrun then zpaq, $runs times each, and each
# keeps its fastest run: the machine's speed drifts by tens of percent over
# minutes, and taking turns lets the drift fall on both alike.
faster() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
for n in $levels; do
  q_time=""; z_time=""; q_rss=0; z_rss=0
  runs_saved=$runs; runs=1
  for ((turn = 0; turn < runs_saved; turn++)); do
    run "mixed-qkrun-$n" "rm -f q.zpaq" "$qkrun" compress mixed q.zpaq --level "$n" --threads 2
    q_time=$(faster "$wall" "$q_time"); [ "$rss" -gt "$q_rss" ] && q_rss=$rss
    run "mixed-zpaq-$n" "rm -f z.zpaq" zpaq a z.zpaq mixed -m"$n" -t2
    z_time=$(faster "$wall" "$z_time"); [ "$rss" -gt "$z_rss" ] && z_rss=$rss
  done
  runs=$runs_saved
  q_size=$(stat -c %s q.zpaq); z_size=$(stat -c %s z.zpaq)
  [ "$n" = 4 ] && q4_time=$q_time
  row "mixed: qkrun --level $n --threads 2" "$q_time" "$q_rss" "$q_size" "$mixed_bytes"
  row "mixed: zpaq a -m$n -t2" "$z_time" "$z_rss" "$z_size" "$mixed_bytes"
  rm -rf x && mkdir x && "$qkrun" extract q.zpaq x && diff -r mixed x/mixed >/dev/null ||
    { echo "bench: level $n round trip differs" >&2; exit 1; }
  verdict "$q_size <= $z_size" "mixed level $n size: $q_size <= zpaq $z_size"
  verdict "$q_time <= 0.55 * $z_time" "mixed level $n time: ${q_time} s <= 0.55 x zpaq ${z_time} s"
done
rm -rf x q.zpaq z.zpaq

if [ -n "${q4_time:-}" ]; then
  run mixed-one-worker "rm -f one.zpaq" "$qkrun" compress mixed one.zpaq --level 4 --threads 1
  row "mixed: qkrun --level 4 --threads 1" "$wall" "$rss" "$(stat -c %s one.zpaq)" "$mixed_bytes"
  speedup=$(awk -v a="$wall" -v b="$q4_time" 'BEGIN { printf "%.2f", a / b }')
  verdict "$speedup >= 1.85" "mixed level 4, 2 workers vs 1: ${wall} s / ${q4_time} s = ${speedup}x >= 1.85x"
  rm -f one.zpaq
  # What the machine itself allows: one single-threaded zpaq -m4 job alone,
  # then two copies at once. Context models are bound by memory, and two
  # of them slow each other down where the cores share caches and memory
  # bandwidth; no compressor running two of them gains more than
  # 2 x alone / together over one.
  run ceiling-alone "rm -f c1.zpaq" zpaq a c1.zpaq mixed/text -m4 -t1
  alone=$wall
  together=""
  for ((i = 0; i < runs; i++)); do
    rm -f c1.zpaq c2.zpaq
    start=$(date +%s.%N)
    zpaq a c1.zpaq mixed/text -m4 -t1 >/dev/null 2>&1 & first=$!
    zpaq a c2.zpaq mixed/text -m4 -t1 >/dev/null 2>&1
    wait "$first"
    w=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    if [ -z "$together" ] || awk -v a="$w" -v b="$together" 'BEGIN { exit !(a < b) }'; then together=$w; fi
  done
  ceiling=$(awk -v a="$alone" -v b="$together" 'BEGIN { printf "%.2f", 2 * a / b }')
  results+=("$(printf "%-44s %8.2f" "ceiling: zpaq -m4 -t1 alone" "$alone")")
  results+=("$(printf "%-44s %8.2f" "ceiling: two of them at once" "$together")")
  echo "bench: two context-model jobs at once gain at most ${ceiling}x over one on this machine"
  verdicts+=("INFO two zpaq -m4 -t1 jobs at once: ${alone} s alone, ${together} s together: ceiling ${ceiling}x")
  rm -f c1.zpaq c2.zpaq
fi
rm -rf mixed

# --- scaling: a large input at level 1 ---------------------------------------------
if [ "$big_mib" -gt 0 ]; then
  echo "bench: ${big_mib} MiB input, level 1, 2 workers, no transforms"
  rm -rf big tmpd && mkdir tmpd
  python3 "$here/gen_input.py" big "$big_mib" --fast
  big_bytes=$(du -sb big | cut -f1)
  # Samples the size of the temp dir's spool files every 0.1 s.
  peak_file="$work/peak.txt"
  ( peak=0
    while :; do
      s=$(du -sb tmpd | cut -f1)
      [ "$s" -gt "$peak" ] && peak=$s && echo "$peak" >"$peak_file"
      sleep 0.1
    done ) &
  sampler=$!
  runs_saved=$runs; runs=1
  run big-qkrun "rm -f big.zpaq" "$qkrun" compress big big.zpaq --level 1 --threads 2 --no-transforms --tmpdir tmpd
  runs=$runs_saved
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  peak_tmp=$(cat "$peak_file" 2>/dev/null || echo 0)
  row "big: qkrun --level 1 --threads 2" "$wall" "$rss" "$(stat -c %s big.zpaq)" "$big_bytes"
  verdict "$rss < 262144" "big level 1 peak RSS: $((rss / 1024)) MiB < 256 MiB"
  verdict "$peak_tmp < 268435456" "big level 1 peak temporary space: $((peak_tmp >> 20)) MiB < 256 MiB"
  rm -rf big tmpd big.zpaq
fi

# --- report -------------------------------------------------------------------------
echo
echo "quokka-pack analysis benchmark: $(nproc) cores, best of $runs runs (big input: 1 run)"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews the times)"
printf "%-44s %8s %10s %12s %8s\n" "run" "wall s" "RSS MiB" "archive B" "% input"
printf "%s\n" "${results[@]}"
bench_verdicts
