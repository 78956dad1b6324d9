#!/usr/bin/env bash
# Compression and extraction benchmark of qkrun against the zpaq command-line
# tool and against a single libzpaq stream, on one generated input, with the
# speed and memory targets checked as PASS/FAIL lines. Not part of ctest.
#
#   bench/pipeline.sh [--size MIB] [--threads N] [--seed N] [--runs N] [--big] [--workdir DIR] [--keep]
#
#   --size     input size in MiB (default 64, at least 64)
#   --threads  the parallel runs' thread count (default 2: the targets are
#              stated for two cores)
#   --runs     timed runs of each configuration (default 3); the fastest one
#              counts: a shared or virtual machine adds several percent of
#              noise to single runs, which is the size of the margins below
#   --big      also extract a level-1 archive of a 1.1 GiB input (tar stream
#              over 1 GiB) and check its peak RSS stays under 512 MiB
#   --workdir  where inputs, archives and outputs go (default: a new
#              directory under /tmp, removed at the end unless --keep)
#
# Targets (on 2 cores):
#   compression wall time <= 1.1 x (single-stream time / 2)
#   level 2 extraction wall time <= level 2 compression wall time
#   extraction speedup over --threads 1 >= 1.8
#   extraction peak RSS < 512 MiB for a tar stream over 1 GiB (--big)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
size=64
threads=2
seed=2024
runs=3
big=0
bench_opts=([--size]=size [--threads]=threads [--seed]=seed [--runs]=runs)
bench_flags=([--big]=big=1)
bench_parse "[--size MIB] [--threads N] [--seed N] [--runs N] [--big] [--workdir DIR] [--keep]" "$@"
[ "$size" -ge 64 ] || { echo "bench: --size must be at least 64 (MiB)" >&2; exit 2; }

# --- tools ----------------------------------------------------------------------
bench_install zpaq=zpaq /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

# --- measuring ------------------------------------------------------------------
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
row() {  # label wall rss_kib [archive bytes]
  local arc="-"
  [ -n "${4:-}" ] && arc=$(mib "$4")
  results+=("$(printf "%-50s %9.2f %14.1f %12s" "$1" "$2" "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$arc")")
}
same_tree() {  # fails the bench when an extraction differs from the input
  diff -r "$1" "$2" >/dev/null || { echo "bench: extracted tree $2 differs from $1" >&2; exit 1; }
}


# --- main input -------------------------------------------------------------------
echo "bench: generating ${size} MiB of mixed data (seed $seed)"
rm -rf in
python3 "$here/gen_input.py" in "$size" --seed "$seed"
in_bytes=$(du -sb in | cut -f1)

echo "bench: qkrun compress --threads $threads"
run compress "rm -f par.zpaq" env QKPACK_DEBUG=1 "$qkrun" compress in par.zpaq --threads "$threads"
c_par=$wall; row "qkrun compress --threads $threads (level 4)" "$wall" "$rss" "$(stat -c %s par.zpaq)"
ranges=$(sed -n 's/^blocks=\([0-9]*\) .*/\1/p' run.log)

echo "bench: qkrun compress --threads 1 (one libzpaq stream on one core)"
run compress1 "rm -f one.zpaq" "$qkrun" compress in one.zpaq --threads 1
c_one=$wall; row "qkrun compress --threads 1 (one stream)" "$wall" "$rss" "$(stat -c %s one.zpaq)"

echo "bench: zpaq a -m4 -t$threads"
run zpaq-a "rm -f peer.zpaq" zpaq a peer.zpaq in -m4 -t"$threads"
row "zpaq a -m4 -t$threads" "$wall" "$rss" "$(stat -c %s peer.zpaq)"

echo "bench: qkrun extract --threads $threads"
run extract "rm -rf x-par && mkdir x-par" "$qkrun" extract par.zpaq x-par --threads "$threads"
x_par=$wall; row "qkrun extract --threads $threads" "$wall" "$rss"
same_tree in x-par/in

echo "bench: qkrun extract --threads 1"
run extract1 "rm -rf x-one && mkdir x-one" "$qkrun" extract par.zpaq x-one --threads 1
x_one=$wall; row "qkrun extract --threads 1" "$wall" "$rss"
same_tree in x-one/in

echo "bench: zpaq x -t$threads"
run zpaq-x "rm -rf x-peer && mkdir x-peer" zpaq x peer.zpaq -to x-peer -t"$threads"
row "zpaq x -t$threads" "$wall" "$rss"
same_tree in x-peer/in

# Level 2: BWT and LZ77 with an order-0 model; its extraction (the native
# inverse BWT) must keep up with its compression.
echo "bench: qkrun compress --level 2 --threads $threads"
run compress-l2 "rm -f l2.zpaq" "$qkrun" compress in l2.zpaq --level 2 --threads "$threads"
c_l2=$wall; row "qkrun compress --level 2 --threads $threads" "$wall" "$rss" "$(stat -c %s l2.zpaq)"
echo "bench: qkrun extract (level 2) --threads $threads"
run extract-l2 "rm -rf x-l2 && mkdir x-l2" "$qkrun" extract l2.zpaq x-l2 --threads "$threads"
x_l2=$wall; row "qkrun extract (level 2) --threads $threads" "$wall" "$rss"
same_tree in x-l2/in
rm -rf x-l2
verdict "$x_l2 <= $c_l2" "level 2: extraction ${x_l2} s <= compression ${c_l2} s"

limit=$(awk -v t="$c_one" 'BEGIN { printf "%.2f", 1.1 * t / 2 }')
verdict "$c_par <= $limit" "compression: ${c_par} s <= 1.1 x (${c_one} s / 2) = ${limit} s"
speedup=$(awk -v a="$x_one" -v b="$x_par" 'BEGIN { printf "%.2f", a / b }')
verdict "$speedup >= 1.8" "extraction speedup: ${x_one} s / ${x_par} s = ${speedup}x >= 1.8x"

# --- big input: extraction memory -------------------------------------------------------
if [ "$big" = 1 ]; then
  rm -rf x-par x-one x-peer
  echo "bench: generating 1.1 GiB of compressible data"
  rm -rf big
  python3 "$here/gen_input.py" big 1127 --seed "$seed" --fast
  echo "bench: qkrun compress --level 1 --threads $threads (big)"
  timed_runs=$runs
  runs=1  # one run each: memory, not time, is what the big input checks
  run compress-big "rm -f big.zpaq" "$qkrun" compress big big.zpaq --level 1 --threads "$threads"
  row "qkrun compress --level 1 --threads $threads (1.1 GiB)" "$wall" "$rss" "$(stat -c %s big.zpaq)"
  tar_size=$(od -An -tu8 -j8 -N8 big.zpaq | tr -d ' ')
  echo "bench: qkrun extract --threads $threads (big)"
  run extract-big "rm -rf x-big && mkdir x-big" "$qkrun" extract big.zpaq x-big --threads "$threads"
  row "qkrun extract --threads $threads (1.1 GiB)" "$wall" "$rss"
  big_rss=$rss
  same_tree big x-big/big
  rm -rf x-big
  verdict "$tar_size > 1073741824 && $big_rss < 524288" \
    "extraction peak RSS: $(mib $((big_rss * 1024))) MiB < 512 MiB for a tar stream of $(mib "$tar_size") MiB"
fi

# --- report -------------------------------------------------------------------------
echo
echo "quokka-pack pipeline benchmark: $(nproc) cores, input $(mib "$in_bytes") MiB ($(find in -type f | wc -l) files, seed $seed), ${ranges:-?} ranges, best of ${timed_runs:-$runs} runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews the times)"
printf "%-50s %9s %14s %12s\n" "run" "wall s" "peak RSS MiB" "archive MiB"
printf "%s\n" "${results[@]}"
bench_verdicts
