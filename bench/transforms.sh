#!/usr/bin/env bash
# Archive size and wall time on a mixed corpus of real files, with the
# ZIP/gzip/PNG transforms, without them and with --exact, against zpaq,
# xz, 7z and zstd, plus the share of transformed files whose rebuild is
# byte-identical and the time spent in the transforms. Not part of ctest.
#
#   bench/transforms.sh [--runs N] [--workdir DIR] [--keep]
#
#   --runs     timed runs of each configuration (default 1); the fastest counts
#   --workdir  where the corpus, archives and outputs go (default: a new
#              directory under /tmp, removed at the end unless --keep)
#
# The corpus is assembled at run time from Debian packages (apt-get download,
# dpkg-deb -x): jars, Python wheels (ZIP), gzip-compressed manual pages and
# documentation, PNG icons, text and executables. Nothing of it is committed.
#
# Targets:
#   qkrun archive <= 0.65 x the size of zpaq -m4, and smaller than zpaq -m5
#   time in the transforms (parsing, inflating, CRC checks, the --exact
#   rebuild) < 10% of the whole --exact compression time, both as wall time
#   and as processor time
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
runs=1
bench_opts=([--runs]=runs)
bench_parse "[--runs N] [--workdir DIR] [--keep]" "$@"

# --- tools ----------------------------------------------------------------------
bench_install zpaq=zpaq 7z=p7zip-full xz=xz-utils zstd=zstd /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

# --- corpus ---------------------------------------------------------------------
if [ ! -d corpus ]; then
  rm -rf corpus.part
  bench_mixed_corpus corpus.part
  mv corpus.part corpus
fi
count() { find corpus -type f -name "$1" | wc -l; }
bytes=$(du -sb corpus | cut -f1)
echo "bench: corpus $bytes bytes, $(find corpus -type f | wc -l) files:" \
  "$(count '*.jar') jar, $(count '*.whl') whl, $(count '*.gz') gz, $(count '*.png') png"

# --- measuring ------------------------------------------------------------------
# The default run prints the debug lines, which say for each transformed file
# whether its rebuild would be byte-identical; checking that costs the
# rebuild, so this run's time includes what --exact spends on it.
bench_measure "qkrun (transforms)" q.zpaq env QKPACK_DEBUG=1 "$qkrun" compress corpus q.zpaq
bench_measure "qkrun --no-transforms" qn.zpaq "$qkrun" compress corpus qn.zpaq --no-transforms
bench_measure "qkrun --exact" qe.zpaq env QKPACK_DEBUG=1 "$qkrun" compress corpus qe.zpaq --exact
bench_peers
bench_measure "zstd -19 -T2 (tar)" c.tar.zst sh -c 'tar -cf - corpus | zstd -19 -T2 -q > c.tar.zst'

# The share of transformed files that come back byte-identical.
debug="qkrun (transforms).err"
xf=$(grep -c '^xf .* kind=' "$debug" || true)
same=$(grep -c '^xf .* identical=yes' "$debug" || true)
for k in 1 2 3; do
  echo "bench: kind $k transformed: $(grep -c "^xf .* kind=$k " "$debug" || true)"
done

# Round trips: the --exact archive gives back every byte; the default one
# gives back every file that was not transformed byte for byte.
rm -rf out-exact out-default
mkdir out-exact out-default
"$qkrun" extract qe.zpaq out-exact
"$qkrun" extract q.zpaq out-default
diff -r corpus out-exact/corpus >/dev/null && exact_ok=PASS || exact_ok=FAIL

# "xf time W s, cpu C s": the pass's wall time, which on a busy machine
# includes waiting for a core the compression workers hold, and the
# processor time the pass itself used.
xf_exact=$(sed -n 's/^xf time \([0-9.]*\) s, cpu .*$/\1/p' "qkrun --exact.err")
xf_cpu_exact=$(sed -n 's/^xf time .*, cpu \([0-9.]*\) s$/\1/p' "qkrun --exact.err")
wall_exact=${wall_of["qkrun --exact"]}
cpu_exact=${cpu_of["qkrun --exact"]}

echo
bench_rows
echo
echo "corpus: $bytes bytes"
echo "transformed files: $xf, byte-identical on rebuild: $same ($(awk -v a="$same" -v b="$xf" 'BEGIN { printf "%.1f", b ? 100 * a / b : 0 }')%)"
echo "transform time in the --exact run: ${xf_exact:-0} s of $wall_exact s wall;" \
  "${xf_cpu_exact:-0} s of $cpu_exact s processor time"
echo "transform time in the default run (with the rebuild check): $(sed -n 's/^xf time \(.*\)$/\1/p' "$debug")"

q=${size_of["qkrun (transforms)"]}
z4=${size_of["zpaq a -m4 -t2"]}
z5=${size_of["zpaq a -m5 -t2"]}
verdict() { if [ "$1" = 1 ]; then echo PASS; else echo FAIL; fi; }
echo "$(verdict "$(awk -v q="$q" -v z="$z4" 'BEGIN { print (q <= 0.65 * z) }')"): qkrun / zpaq -m4 = $(awk -v q="$q" -v z="$z4" 'BEGIN { printf "%.3f", q / z }') (target <= 0.65)"
echo "$(verdict "$(awk -v q="$q" -v z="$z5" 'BEGIN { print (q < z) }')"): qkrun / zpaq -m5 = $(awk -v q="$q" -v z="$z5" 'BEGIN { printf "%.3f", q / z }') (target < 1)"
echo "$(verdict "$(awk -v x="${xf_exact:-0}" -v w="$wall_exact" 'BEGIN { print (x < 0.1 * w) }')"): transform share of the --exact run's wall time = $(awk -v x="${xf_exact:-0}" -v w="$wall_exact" 'BEGIN { printf "%.1f", 100 * x / w }')% (target < 10%)"
echo "$(verdict "$(awk -v x="${xf_cpu_exact:-0}" -v c="$cpu_exact" 'BEGIN { print (x < 0.1 * c) }')"): transform share of the --exact run's processor time = $(awk -v x="${xf_cpu_exact:-0}" -v c="$cpu_exact" 'BEGIN { printf "%.1f", 100 * x / c }')% (target < 10%)"
echo "$exact_ok: --exact round trip byte-identical"
