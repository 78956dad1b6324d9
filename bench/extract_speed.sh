#!/usr/bin/env bash
# Compression against extraction time, level by level, on a mixed folder
# with the transforms on: gzip documents from /usr/share/doc, PNG images
# from /usr/share/icons, jars from /usr/share/java and /usr/share/maven-repo,
# and C headers from /usr/include. The context models cost the same both
# ways, so extraction is expected to take no longer than compression; the
# inverse transforms (deflate at level 9) must hide behind the decoding.
# Not part of ctest.
#
#   bench/extract_speed.sh [--qkrun PATH] [--vs PATH] [--mib N] [--runs N]
#                          [--levels "1 2 3 4"] [--threads N] [--workdir DIR] [--keep]
#
#   --qkrun    the qkrun to measure (default: a Release build of this tree)
#   --vs       a second qkrun (an older build) measured in the same runs,
#              taking turns with the first, for a before/after table
#   --mib      size of the folder in MiB (default 19: the folder issue 19
#              was measured on had that size)
#   --runs     runs of each configuration (default 3); medians are shown
#   --levels   levels to measure (default "1 2 3 4")
#   --threads  thread count of every run (default 2: the targets are stated
#              for two cores)
#
# Targets (first qkrun, 2 cores): at every level, extraction wall time <=
# compression wall time; level 1 extraction CPU time / wall time >= 1.6.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
qkrun=""
vs=""
mib=19
runs=3
levels="1 2 3 4"
threads=2
bench_opts=([--qkrun]=qkrun [--vs]=vs [--mib]=mib [--runs]=runs [--levels]=levels [--threads]=threads)
bench_parse "[--qkrun PATH] [--vs PATH] [--mib N] [--runs N] [--levels LIST] [--threads N] [--workdir DIR] [--keep]" "$@"
[ -z "$qkrun" ] || qkrun=$(realpath "$qkrun")
[ -z "$vs" ] || vs=$(realpath "$vs")

bench_install /usr/bin/time=time
[ -n "$qkrun" ] || bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

# --- the folder -------------------------------------------------------------------
# Files are taken in path order until each kind has its share of the budget,
# so the same machine always gives the same folder.
take() {  # dest share_percent find-args...
  local dest=$1 budget=$(( mib * 1048576 * $2 / 100 )) used=0 f size
  shift 2
  mkdir -p "mixed/$dest"
  while IFS= read -r f; do
    size=$(stat -c %s "$f")
    [ $((used + size)) -le "$budget" ] || continue
    cp "$f" "mixed/$dest/$(echo "${f#/}" | tr / _)"
    used=$((used + size))
  done < <(find "$@" -type f 2>/dev/null | LC_ALL=C sort)
}
if [ ! -d mixed ]; then
  take doc 45 /usr/share/doc -name '*.gz' -size +2k
  take icons 25 /usr/share/icons -name '*.png' -size +2k
  take java 10 /usr/share/java /usr/share/maven-repo -name '*.jar'
  take include 20 /usr/include -name '*.h'
fi
printf 'bench: folder of %s bytes: %s gzip, %s PNG, %s jar, %s header files\n' \
  "$(du -sb mixed | cut -f1)" "$(ls mixed/doc | wc -l)" "$(ls mixed/icons | wc -l)" \
  "$(ls mixed/java | wc -l)" "$(ls mixed/include | wc -l)"

# --- measuring --------------------------------------------------------------------
# One timed command: wall, user + sys seconds into $t_wall, $t_cpu.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || {
    echo "bench: '$*' failed:" >&2; cat "$work/run.log" >&2; exit 1; }
  read -r t_wall u s <"$work/time.txt"
  t_cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
}

builds=("$qkrun")
[ -n "$vs" ] && builds+=("$vs")
declare -A cw ew ec er  # key "build level": space-separated figures of each run
echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  for level in $levels; do
    for b in "${!builds[@]}"; do
      q=${builds[$b]}
      rm -rf out "l$level-$b.zpaq"
      timed "$q" compress mixed "l$level-$b.zpaq" --level "$level" --threads "$threads"
      cw["$b $level"]+=" $t_wall"
      timed "$q" extract "l$level-$b.zpaq" out --threads "$threads"
      ew["$b $level"]+=" $t_wall"
      ec["$b $level"]+=" $(awk -v c="$t_cpu" -v w="$t_wall" 'BEGIN { printf "%.2f", c / w }')"
      # The machine's speed drifts between runs: the pair's own ratio shows
      # how far each run's verdict leaned.
      er["$b $level"]+=" $(awk -v e="$t_wall" -v c="${cw["$b $level"]##* }" 'BEGIN { printf "%.3f", e / c }')"
      # Rebuilt gzip, PNG and ZIP files hold the same content deflated anew,
      # not the same bytes: the names and the plain files are compared.
      [ "$(cd mixed && find . | sort)" = "$(cd out/mixed && find . | sort)" ] &&
        diff -r mixed/include out/mixed/include >/dev/null ||
        { echo "bench: level $level extraction differs" >&2; exit 1; }
    done
  done
done
echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg)"

for b in "${!builds[@]}"; do
  echo
  echo "${builds[$b]} (medians of $runs, --threads $threads)"
  printf '%-6s %12s %12s %14s %12s  %s\n' level compress_s extract_s extract_cpu/w archive \
    "extract/compress of each run"
  for level in $levels; do
    c=$(printf '%s\n' ${cw["$b $level"]} | median)
    e=$(printf '%s\n' ${ew["$b $level"]} | median)
    u=$(printf '%s\n' ${ec["$b $level"]} | median)
    printf '%-6s %12s %12s %14s %12s  %s\n' "$level" "$c" "$e" "$u" "$(stat -c %s "l$level-$b.zpaq")" \
      "${er["$b $level"]# }"
    if [ "$b" = 0 ]; then
      verdict "$e <= $c" "level $level: extraction ${e} s <= compression ${c} s"
      [ "$level" != 1 ] || verdict "$u >= 1.6" "level 1 extraction CPU/wall ${u} >= 1.6"
    fi
  done
done
echo
bench_verdicts
