#!/usr/bin/env bash
# Data that is overwhelmingly repeats, against the zpaq command-line tool:
# a sparse file (a large file of holes with a little data) and a ZIP whose
# one entry inflates about 75-fold to highly repetitive text. qkrun and zpaq
# run in turn, each timed --runs times; the median counts. Sizes, wall and
# processor seconds and the restored sparse file's disk blocks are printed
# with PASS/FAIL lines. Not part of ctest.
#
#   bench/repeats.sh [--size MIB] [--level N] [--runs N] [--workdir DIR] [--keep]
#
#   --size     the sparse file's size and the ZIP entry's inflated size
#              (default 1024 MiB; the sparse file holds 4 MiB of data)
#   --level    qkrun's level and zpaq's -mN (default 4)
#   --runs     timed runs of each command (default 3)
#
# Targets (2 threads): qkrun's compression and extraction no slower than
# zpaq a -mN -t2 / zpaq x -t2 on both inputs, archives no larger, and the
# restored sparse file on at most twice the original's disk blocks.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
size=1024
level=4
runs=3
bench_opts=([--size]=size [--level]=level [--runs]=runs)
bench_parse "[--size MIB] [--level N] [--runs N] [--workdir DIR] [--keep]" "$@"

bench_install zpaq=zpaq /usr/bin/time=time
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"
echo "bench: load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Median of the runs' wall and user seconds; the commands alternate so that
# a change in the machine's load falls on both.
declare -A walls users
timed() {  # label prep cmd...
  local label=$1 prep=$2; shift 2
  eval "$prep"
  /usr/bin/time -f "%e %U" -o time.txt "$@" >run.log 2>&1 || {
    echo "bench: '$label' failed:" >&2; cat run.log >&2; exit 1; }
  read -r w u <time.txt
  walls[$label]+="$w "
  users[$label]+="$u "
}
figure() { echo "${1}" | tr ' ' '\n' | grep . | median; }

for input in sparse zip; do
  rm -rf "$input" && mkdir "$input"
  if [ "$input" = sparse ]; then
    python3 "$here/gen_repeats.py" sparse "$input/sparse.img" "$size" 4
  else
    python3 "$here/gen_repeats.py" zip "$input/repeated.zip" "$size"
  fi
  for ((i = 0; i < runs; i++)); do
    timed "qk-c-$input" "rm -f $input.qk" "$qkrun" compress "$input" "$input.qk" --level "$level" --threads 2
    timed "zpaq-c-$input" "rm -f $input.zpaq" zpaq a "$input.zpaq" "$input" -m"$level" -t2
    timed "qk-x-$input" "rm -rf x-qk && mkdir x-qk" "$qkrun" extract "$input.qk" x-qk --threads 2
    timed "zpaq-x-$input" "rm -rf x-zpaq" zpaq x "$input.zpaq" -to x-zpaq -t2
  done
  diff -r "$input" "x-qk/$input" >/dev/null || { echo "bench: qkrun's $input differs" >&2; exit 1; }
  for tool in qk zpaq; do
    for step in c x; do
      rows+=("$(printf "%-6s %-5s %-8s %9s %9s %12s" "$input" "$tool" "$step" \
        "$(figure "${walls[$tool-$step-$input]}")" "$(figure "${users[$tool-$step-$input]}")" \
        "$([ $step = c ] && stat -c %s "$input.$tool" || echo -)")")
    done
  done
  for step in c x; do
    verdict "$(figure "${walls[qk-$step-$input]}") <= $(figure "${walls[zpaq-$step-$input]}")" \
      "$input: $([ $step = c ] && echo compression || echo extraction) no slower than zpaq's"
  done
  verdict "$(stat -c %s "$input.qk") <= $(stat -c %s "$input.zpaq")" "$input: archive no larger than zpaq's"
  if [ "$input" = sparse ]; then
    before=$(stat -c %b sparse/sparse.img)
    after=$(stat -c %b x-qk/sparse/sparse.img)
    verdict "$after <= 2 * $before" "sparse: restored on $after blocks, original $before"
  fi
  rm -rf x-qk x-zpaq "$input"
done

echo
echo "quokka-pack repeats benchmark: level $level, $size MiB inputs, median of $runs runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-5s %-8s %9s %9s %12s\n" input tool step "wall s" "user s" "archive B"
printf "%s\n" "${rows[@]}"
bench_verdicts
