#!/usr/bin/env bash
# Archive size on a documents folder (PDF manuals, a git repository of a
# source tree with history, office documents and jar files) against zpaq, 7z
# and xz, per part as well as whole; what the transforms (the zlib settings
# search above all) cost of the compression time; and whether every file
# comes back. Not part of ctest.
#
#   bench/documents.sh [--workdir DIR] [--keep] [--no-parts]
#
#   --workdir  where the corpus, archives and outputs go (default: a new
#              directory under /tmp, removed at the end unless --keep)
#   --no-parts only the whole folder (the per-part table repeats the level-4
#              and zpaq -m4 runs on each part)
#
# The corpus is assembled at run time from Debian; nothing of it is committed:
#   pdf/     PDF manuals from documentation packages (apt-get download,
#            dpkg-deb -x; the gzipped ones unpacked): pdfTeX and Ghostscript
#            output.
#   repo/    a git repository of a C source tree with history: Debian's
#            libzstd source package (apt-get source, which needs a deb-src
#            entry as scripts/setup.sh makes), the upstream tree as the first
#            commit, Debian's packaging as the second, then one commit per
#            Debian patch in series order; `git gc` packs all but the last
#            two patches' commits, whose objects stay loose. The checked-out
#            tree is part of the folder, as in any clone.
#   office/  ODF documents and templates written by LibreOffice (the
#            templates of libreoffice-common under 1 MiB; the three larger
#            ones are slide decks of photos, which bench/photos.sh covers),
#            odfpy's manual and sample spreadsheet (python-odf-doc) and
#            python-docx's default.docx (python3-docx).
#   jar/     jar files from Java library packages.
# Until this version the repository was made from /usr/share/doc, mostly
# .gz changelogs committed into git (zlib streams of already compressed data,
# unlike a user's repository), and the folder held no office documents.
#
# Targets:
#   qkrun (level 4) archive <= 0.60 x the size of zpaq -m4 -t2, and smaller
#   than zpaq -m5 -t2, 7z -mx9 and xz -9
#   time in the transforms <= 15% of the level-4 compression's processor
#   time. The debug run that reports it also rebuilds every record once to
#   say whether it is identical, so the figure is an upper bound of the
#   search's cost.
#   every file byte-identical after extraction (the equivalent rebuilds the
#   debug run names, if any, listed apart), and git fsck --full passes on the
#   extracted repository
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
parts=1
bench_flags=([--no-parts]=parts=0)
bench_parse "[--workdir DIR] [--keep] [--no-parts]" "$@"

pdf_packages=(auto-multiple-choice-doc-pdf developers-reference-fr camlidl-doc gnuplot-doc
              docbook-xsl-doc-pdf)
jar_packages=(libcommons-lang3-java junit4)
office_packages=(libreoffice-common python-odf-doc python3-docx)
source_package=libzstd

bench_install zpaq=zpaq 7z=p7zip-full xz=xz-utils git=git patch=patch /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

# --- corpus ---------------------------------------------------------------------
make_repo() {
  local dir=$1 orig debian p subject
  local patches=()
  rm -rf src && mkdir src
  (cd src && apt-get source -qq --download-only "$source_package" >/dev/null)
  orig=$(ls src/*.orig.tar.*[!c])  # not the .asc signature
  debian=$(ls src/*.debian.tar.*)
  g() { git -C "$dir" -c user.name=bench -c user.email=bench@localhost "$@"; }
  git init -q "$dir"
  tar -xf "$orig" -C "$dir" --strip-components=1
  g add -A && g commit -qm "upstream $(basename "$orig")"
  tar -xf "$debian" -C "$dir"
  g add -A && g commit -qm "Debian packaging $(basename "$debian")"
  mapfile -t patches < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$dir/debian/patches/series" |
                         awk '{ print $1 }')
  local n=${#patches[@]} i
  for ((i = 0; i < n; i++)); do
    p=${patches[$i]}
    [ "$i" -ne $((n - 2)) ] || g gc -q
    patch -s -f -p1 -d "$dir" <"$dir/debian/patches/$p"
    subject=$(sed -n -e 's/^Subject: //p' -e 's/^Description: //p' "$dir/debian/patches/$p" | head -n 1)
    g add -A && g commit -qm "${subject:-$p}"
  done
}

if [ ! -d corpus ]; then
  rm -rf unpacked corpus.part
  mkdir -p corpus.part/pdf corpus.part/jar corpus.part/office
  bench_debs unpacked/pdf "${pdf_packages[@]}"
  bench_debs unpacked/jar "${jar_packages[@]}"
  bench_debs unpacked/office "${office_packages[@]}"
  find unpacked/pdf -type f -name '*.pdf' -exec cp {} corpus.part/pdf/ \;
  for gz in $(find unpacked/pdf -type f -name '*.pdf.gz'); do
    gzip -dc "$gz" >"corpus.part/pdf/$(basename "$gz" .gz)"
  done
  find unpacked/jar -type f -name '*.jar' -exec cp {} corpus.part/jar/ \;
  # Office files keep their folders (several templates share a name).
  (cd unpacked/office && find . -type f -size -1048576c \( -name '*.od[tspg]' -o -name '*.ot[tspg]' \
     -o -name '*.docx' -o -name '*.xlsx' -o -name '*.pptx' \) -exec cp --parents {} ../../corpus.part/office/ \;)
  make_repo corpus.part/repo
  mv corpus.part corpus
fi
bytes=$(du -sb corpus | cut -f1)
describe() { echo "$(find "corpus/$1" -type f | wc -l) files, $(du -sb "corpus/$1" | cut -f1) bytes"; }
echo "bench: corpus $bytes bytes: pdf $(describe pdf); repo $(describe repo)" \
  "($(find corpus/repo/.git/objects -type f -path '*/objects/??/*' | wc -l) loose objects);" \
  "office $(describe office); jar $(describe jar)"

# --- measuring ------------------------------------------------------------------
bench_measure "qkrun -l4" q.zpaq env QKPACK_DEBUG=1 "$qkrun" compress corpus q.zpaq --level 4
bench_measure "qkrun -l4 --no-transforms" qn.zpaq "$qkrun" compress corpus qn.zpaq --level 4 --no-transforms
bench_peers

# Each part alone, against zpaq -m4: where the gain is made or lost.
part_rows=()
if [ "$parts" = 1 ]; then
  for part in pdf repo office jar; do
    rm -f "p-$part.zpaq" "pz-$part.zpaq"
    "$qkrun" compress "corpus/$part" "p-$part.zpaq" --level 4 >/dev/null
    zpaq a "pz-$part.zpaq" "corpus/$part" -m4 -t2 >/dev/null 2>&1
    in=$(du -sb "corpus/$part" | cut -f1)
    a=$(stat -c %s "p-$part.zpaq")
    z=$(stat -c %s "pz-$part.zpaq")
    part_rows+=("$(printf '%-8s %12d %12d %12d %8.3f' "$part" "$in" "$a" "$z" \
      "$(awk -v a="$a" -v z="$z" 'BEGIN { print a / z }')")")
  done
fi

# Which files the transforms took, and whether every file comes back.
debug="qkrun -l4.err"
count_xf() { grep -cE "^xf corpus/$1 kind=($2) " "$debug" || true; }
pdfs=$(find corpus/pdf -type f | wc -l)
offices=$(find corpus/office -type f | wc -l)
jars=$(find corpus/jar -type f | wc -l)
rm -rf out
mkdir out
"$qkrun" extract q.zpaq out >/dev/null
# Files the debug run says are rebuilt equivalent, not identical (the
# default mode's plain kinds), are compared apart; every other file must be
# byte-identical.
sed -n 's/^xf \(.*\) kind=[0-9]* .* identical=no$/\1/p' "$debug" >equivalent.txt
diff -rq corpus out/corpus | sed -n 's/^Files \(.*\) and out\/.* differ$/\1/p' >differ.txt || true
only=$(diff -rq corpus out/corpus | grep -c '^Only in' || true)
lost=$(grep -cvxFf equivalent.txt differ.txt || true)
git -C out/corpus/repo fsck --full >fsck.log 2>&1 && fsck_ok=1 || fsck_ok=0

xf_cpu=$(sed -n 's/^xf time .*, cpu \([0-9.]*\) s$/\1/p' "$debug")
cpu4=${cpu_of["qkrun -l4"]}

echo
echo "load: $(uptime)"
bench_rows
if [ "${#part_rows[@]}" -gt 0 ]; then
  echo
  printf '%-8s %12s %12s %12s %8s\n' "part" "bytes" "qkrun -l4" "zpaq -m4" "ratio"
  printf '%s\n' "${part_rows[@]}"
fi
echo
echo "corpus: $bytes bytes; transformed: $(count_xf 'pdf/.*' 8) of $pdfs PDF files," \
  "$(count_xf 'repo/\.git/.*' 8) git files (kind 8), $(count_xf 'office/.*' '1|5') of $offices office" \
  "files ($(count_xf 'office/.*' 5) exact), $(count_xf 'jar/.*' '1|5') of $jars jar files" \
  "($(count_xf 'jar/.*' 5) exact)"
echo "transform processor time (search, inflating, the rebuild check): ${xf_cpu:-0} s of $cpu4 s"

q=${size_of["qkrun -l4"]}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
z4=${size_of["zpaq a -m4 -t2"]}
verdict "$q <= 0.60 * $z4" "qkrun / zpaq -m4 = $(ratio "$q" "$z4") (target <= 0.60)"
for peer in "zpaq a -m5 -t2" "7z a -mx9" "xz -9 -T2 (tar)"; do
  p=${size_of[$peer]}
  verdict "$q < $p" "qkrun / $peer = $(ratio "$q" "$p") (target < 1)"
done
verdict "${xf_cpu:-0} <= 0.15 * $cpu4" "transform share of the level-4 processor time =\
 $(awk -v x="${xf_cpu:-0}" -v c="$cpu4" 'BEGIN { printf "%.1f", 100 * x / c }')% (target <= 15%)"
verdict "$lost == 0 && $only == 0" "every file byte-identical after extraction: $lost other files differ,\
 $only missing or extra, $(wc -l <equivalent.txt) rebuilt equivalent by design (differ.txt, equivalent.txt)"
verdict "$fsck_ok == 1" "git fsck --full on the extracted repository (fsck.log)"
bench_verdicts
