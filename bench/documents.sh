#!/usr/bin/env bash
# Archive size on a documents folder, PDF manuals, a git repository and
# jar files, against zpaq, 7z and xz, and what the transforms (the zlib
# settings search above all) cost of the compression time. Not part of ctest.
#
#   bench/documents.sh [--workdir DIR] [--keep]
#
#   --workdir  where the corpus, archives and outputs go (default: a new
#              directory under /tmp, removed at the end unless --keep)
#
# The corpus is assembled at run time: PDF manuals from Debian documentation
# packages (apt-get download, dpkg-deb -x; the gzipped ones unpacked), jar
# files from Java library packages, and a git repository made here from
# /usr/share/doc (git gc packs it; two later commits stay loose objects).
# Nothing of it is committed.
#
# Targets:
#   qkrun (level 4) archive <= 0.60 x the size of zpaq -m4 -t2, and smaller
#   than zpaq -m5 -t2, 7z -mx9 and xz -9
#   time in the transforms <= 15% of the level-4 compression's processor
#   time. The debug run that reports it also rebuilds every record once to
#   say whether it is identical, so the figure is an upper bound of the
#   search's cost.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
keep=0
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --workdir) work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--workdir DIR] [--keep]" >&2; exit 2 ;;
  esac
done

pdf_packages=(auto-multiple-choice-doc-pdf developers-reference-fr camlidl-doc gnuplot-doc
              docbook-xsl-doc-pdf)
jar_packages=(libcommons-lang3-java junit4)

. "$here/lib.sh"
bench_install zpaq=zpaq 7z=p7zip-full xz=xz-utils git=git /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

# --- corpus ---------------------------------------------------------------------
if [ ! -d corpus ]; then
  echo "bench: downloading ${pdf_packages[*]} ${jar_packages[*]}"
  rm -rf debs unpacked corpus.part
  mkdir -p debs unpacked corpus.part/pdf corpus.part/jar
  (cd debs && apt-get download "${pdf_packages[@]}" "${jar_packages[@]}" >/dev/null)
  for deb in debs/*.deb; do dpkg-deb -x "$deb" unpacked; done
  find unpacked -type f -name '*.pdf' -exec cp {} corpus.part/pdf/ \;
  for gz in $(find unpacked -type f -name '*.pdf.gz'); do
    gzip -dc "$gz" >"corpus.part/pdf/$(basename "$gz" .gz)"
  done
  find unpacked -type f -name '*.jar' -exec cp {} corpus.part/jar/ \;
  # The repository: text and gzipped documentation, packed, then two
  # commits whose objects stay loose.
  git init -q corpus.part/repo
  find /usr/share/doc -type f -size -256k | sort | sed -n '1,1500p' | while read -r f; do
    d="corpus.part/repo/$(dirname "${f#/usr/share/doc/}")"
    mkdir -p "$d" && cp "$f" "$d/"
  done
  g() { git -C corpus.part/repo -c user.name=bench -c user.email=bench@localhost "$@"; }
  g add -A && g commit -qm documentation && g gc -q
  for i in 1 2; do
    cp /usr/share/common-licenses/GPL-3 "corpus.part/repo/license-$i.txt"
    g add -A && g commit -qm "license $i"
  done
  mv corpus.part corpus
fi
bytes=$(du -sb corpus | cut -f1)
echo "bench: corpus $bytes bytes: $(find corpus/pdf -type f | wc -l) pdf ($(du -sb corpus/pdf | cut -f1) bytes)," \
  "$(find corpus/jar -type f | wc -l) jar, git repository $(du -sb corpus/repo | cut -f1) bytes"

# --- measuring ------------------------------------------------------------------
rows=()
declare -A size_of cpu_of
measure() {
  local label=$1 out=$2
  shift 2
  rm -rf "$out"
  /usr/bin/time -f "%e %U %S" -o time.txt "$@" 2>"$label.err" >/dev/null
  local t user sys s
  read -r t user sys <time.txt
  cpu_of[$label]=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
  s=$(du -sb "$out" | cut -f1)
  size_of[$label]=$s
  rows+=("$(printf '%-26s %12d %8.3f %8.1f %8.1f' "$label" "$s" "$(awk -v s="$s" -v b="$bytes" 'BEGIN { print s / b }')" "$t" "${cpu_of[$label]}")")
  echo "bench: $label: $s bytes, $t s wall, ${cpu_of[$label]} s processor"
}

measure "qkrun -l4" q.zpaq env QKPACK_DEBUG=1 "$qkrun" compress corpus q.zpaq --level 4
measure "qkrun -l4 --no-transforms" qn.zpaq "$qkrun" compress corpus qn.zpaq --level 4 --no-transforms
measure "zpaq a -m4 -t2" z4.zpaq zpaq a z4.zpaq corpus -m4 -t2
measure "zpaq a -m5 -t2" z5.zpaq zpaq a z5.zpaq corpus -m5 -t2
measure "7z a -mx9" c.7z 7z a -mx9 c.7z corpus
measure "xz -9 (tar)" c.tar.xz sh -c 'tar -cf - corpus | xz -9 > c.tar.xz'

# Which files the embedded-stream transform took, and whether they come back.
debug="qkrun -l4.err"
pdfs=$(find corpus/pdf -type f | wc -l)
pdf_xf=$(grep -c '^xf corpus/pdf/.* kind=8 ' "$debug" || true)
git_xf=$(grep -c '^xf corpus/repo/.git/.* kind=8 ' "$debug" || true)
jar_xf=$(grep -c '^xf corpus/jar/.* kind=1 ' "$debug" || true)
rm -rf out
mkdir out
"$qkrun" extract q.zpaq out
diff -r corpus/pdf out/corpus/pdf >/dev/null && diff -r corpus/repo/.git out/corpus/repo/.git >/dev/null &&
  git -C out/corpus/repo fsck --full >/dev/null 2>&1 && roundtrip=PASS || roundtrip=FAIL

xf_cpu=$(sed -n 's/^xf time .*, cpu \([0-9.]*\) s$/\1/p' "$debug")
cpu4=${cpu_of["qkrun -l4"]}

echo
echo "load: $(uptime)"
printf '%-26s %12s %8s %8s %8s\n' "configuration" "bytes" "ratio" "wall s" "cpu s"
printf '%s\n' "${rows[@]}"
echo
echo "corpus: $bytes bytes; transformed: $pdf_xf of $pdfs PDF files, $git_xf git files (kind 8), $jar_xf jar files"
echo "transform processor time (search, inflating, the rebuild check): ${xf_cpu:-0} s of $cpu4 s"

q=${size_of["qkrun -l4"]}
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo FAIL; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
z4=${size_of["zpaq a -m4 -t2"]}
echo "$(verdict "$(awk -v q="$q" -v z="$z4" 'BEGIN { print (q <= 0.60 * z) }')"): qkrun / zpaq -m4 = $(ratio "$q" "$z4") (target <= 0.60)"
for peer in "zpaq a -m5 -t2" "7z a -mx9" "xz -9 (tar)"; do
  p=${size_of[$peer]}
  echo "$(verdict "$(awk -v q="$q" -v p="$p" 'BEGIN { print (q < p) }')"): qkrun / $peer = $(ratio "$q" "$p") (target < 1)"
done
echo "$(verdict "$(awk -v x="${xf_cpu:-0}" -v c="$cpu4" 'BEGIN { print (x <= 0.15 * c) }')"): transform share of the level-4 processor time = $(awk -v x="${xf_cpu:-0}" -v c="$cpu4" 'BEGIN { printf "%.1f", 100 * x / c }')% (target <= 15%)"
echo "$roundtrip: PDF files and the repository's .git byte-identical after extraction, git fsck --full"
