#!/usr/bin/env bash
# Exact records, before and after: the share of transformed bytes that come
# back byte-identical in the default mode, per format; extraction time; the
# cost of the zlib settings search as a share of compression time at level
# 4; and the size of the --exact archive beside the default one. "Before" is
# qkrun built from a commit without exact records (--base, default the one
# the settings search landed in, whose transforms rebuild at level 9 only).
# Not part of ctest.
#
#   bench/exact.sh [--runs N] [--workdir DIR] [--keep] [--base REV]
#
#   --runs     timed runs of each timed command (default 1); the fastest counts
#   --workdir  where the corpus, builds and archives go (default: a new
#              directory under /tmp, removed at the end unless --keep)
#
# The corpus is the transforms benchmark's (Debian packages fetched with
# apt-get download: jars, a Python wheel, gzip-compressed manual pages, PNG
# icons, text and executables) plus a sample of this machine's
# /usr/share/doc (*.gz), /usr/share/icons (*.png) and /usr/share/java
# (*.jar). Nothing of it is committed.
#
# Targets:
#   search cost (processor time of the level-4 compression, after minus
#   before) <= 15% of the after run's processor time
#   --exact archive <= 1.10 x the default archive
#   --exact round trip byte-identical
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
runs=1
base=5a83e46
bench_opts=([--runs]=runs [--base]=base)
bench_parse "[--runs N] [--workdir DIR] [--keep] [--base REV]" "$@"

# --- tools ------------------------------------------------------------------------
bench_install /usr/bin/time=time
bench_enter_workdir "$work" "$keep"
# The "before" program, from the base commit's files.
if [ ! -x qkrun-before ]; then
  rm -rf base-src
  mkdir base-src
  git -C "$repo" archive "$base" | tar -x -C base-src
  bench_build_qkrun "$work/base-src"
  cp "$qkrun" qkrun-before
  rm -rf base-src
fi
qk_before=$work/qkrun-before
bench_build_qkrun "$repo"
qk_after=$qkrun

# --- corpus -----------------------------------------------------------------------
# sample DIR PATTERN COUNT MAXBYTES: the first COUNT regular files matching
# PATTERN below DIR (sorted), none over MAXBYTES, copied under corpus.part/local.
sample() {
  local dir=$1 pattern=$2 count=$3 max=$4
  [ -d "$dir" ] || return 0
  local files f
  mapfile -t files < <(find "$dir" -type f -name "$pattern" -size -"$max"c 2>/dev/null | sort)
  for f in "${files[@]:0:$count}"; do
    mkdir -p "corpus.part/local$(dirname "$f")"
    cp "$f" "corpus.part/local$f"
  done
}
if [ ! -d corpus ]; then
  rm -rf corpus.part
  bench_mixed_corpus corpus.part
  sample /usr/share/doc '*.gz' 300 200000
  sample /usr/share/icons '*.png' 300 200000
  sample /usr/share/java '*.jar' 12 1500000
  mv corpus.part corpus
fi
bytes=$(du -sb corpus | cut -f1)
echo "bench: corpus $bytes bytes, $(find corpus -type f | wc -l) files"

# --- which files are transformed, and which come back identical ----------------------
# At level 1 (the transforms do not depend on the level): the debug lines
# name each transformed file and its kind; the extracted file is compared
# with the original.
identical_table() {
  local label=$1 bin=$2
  rm -rf "out-$label" "$label-l1.zpaq"
  QKPACK_DEBUG=1 "$bin" compress corpus "$label-l1.zpaq" --level 1 2>"$label-l1.err" >/dev/null
  mkdir "out-$label"
  "$bin" extract "$label-l1.zpaq" "out-$label" >/dev/null
  sed -n 's/^xf \(.*\) kind=\([0-9]\) .*$/\2 \1/p' "$label-l1.err" |
    while read -r kind name; do
      case $kind in 1|5) fmt=zip ;; 2|6) fmt=gzip ;; 3|7) fmt=png ;; *) fmt=other ;; esac
      size=$(stat -c %s "$name")
      if cmp -s "$name" "out-$label/$name"; then same=1; else same=0; fi
      echo "$fmt $size $same"
    done >"$label-identical.txt"
  rm -rf "out-$label"
}
identical_table before "$qk_before"
identical_table after "$qk_after"

# share LABEL FORMAT: "files same/all, bytes same/all (percent)"
share() {
  awk -v f="$2" '$1 == f { n++; b += $2; if ($3) { s++; sb += $2 } }
    END { printf "%d/%d files, %d/%d bytes (%.1f%%)", s, n, sb, b, b ? 100 * sb / b : 0 }' \
    "$1-identical.txt"
}

# --- timing -------------------------------------------------------------------------
# bench_measure keeps the fastest of $runs runs in wall_of and cpu_of; an
# extraction's "output" is its folder.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
bench_measure "compress before" b4.zpaq "$qk_before" compress corpus b4.zpaq --level 4
bench_measure "compress after" a4.zpaq "$qk_after" compress corpus a4.zpaq --level 4
bench_measure "compress after --exact" e4.zpaq "$qk_after" compress corpus e4.zpaq --level 4 --exact
bench_measure "extract before" xb sh -c "mkdir xb && exec '$qk_before' extract b4.zpaq xb"
bench_measure "extract after" xa sh -c "mkdir xa && exec '$qk_after' extract a4.zpaq xa"
rm -rf xe && mkdir xe && "$qk_after" extract e4.zpaq xe >/dev/null
diff -r corpus xe/corpus >/dev/null && exact_ok=1 || exact_ok=0
rm -rf xa xb xe
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

size() { stat -c %s "$1"; }
echo
echo "corpus: $bytes bytes; load average $load_before at the start, $load_after at the end"
echo
echo "transformed bytes restored byte-identical by default:"
printf '  %-5s  before: %s\n         after:  %s\n' \
  zip "$(share before zip)" "$(share after zip)" \
  gzip "$(share before gzip)" "$(share after gzip)" \
  png "$(share before png)" "$(share after png)"
echo
printf '%-24s %12s %8s %10s\n' "level 4" "bytes" "ratio" "wall s"
for l in before after; do
  a=$([ $l = before ] && echo b4.zpaq || echo a4.zpaq)
  printf '%-24s %12d %8.3f %10s\n' "compress $l" "$(size $a)" \
    "$(awk -v s="$(size $a)" -v b="$bytes" 'BEGIN { print s / b }')" "${wall_of["compress $l"]}"
done
printf '%-24s %12d %8.3f %10s\n' "compress after --exact" "$(size e4.zpaq)" \
  "$(awk -v s="$(size e4.zpaq)" -v b="$bytes" 'BEGIN { print s / b }')" \
  "${wall_of["compress after --exact"]}"
echo
echo "extraction: before ${wall_of["extract before"]} s wall, ${cpu_of["extract before"]} s processor;" \
  "after ${wall_of["extract after"]} s wall, ${cpu_of["extract after"]} s processor"

cb=${cpu_of["compress before"]}
ca=${cpu_of["compress after"]}
verdict "$ca - $cb <= 0.15 * $ca" \
  "search cost at level 4 = $(awk -v a="$ca" -v b="$cb" 'BEGIN { printf "%.1f", 100 * (a - b) / a }')%" \
  "of the processor time ($cb s before, $ca s after; target <= 15%)"
verdict "$(size e4.zpaq) <= 1.10 * $(size a4.zpaq)" \
  "--exact / default = $(awk -v e="$(size e4.zpaq)" -v d="$(size a4.zpaq)" 'BEGIN { printf "%.3f", e / d }')" \
  "(target <= 1.10)"
verdict "$exact_ok == 1" "--exact round trip byte-identical"
bench_verdicts
