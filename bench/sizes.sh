#!/usr/bin/env bash
# Archive sizes level by level: qkrun --no-transforms against zpaq a -mN -t2
# on the generated mixed data of bench/pipeline.sh (the context models alone,
# with nothing inflated), and, with --vs, qkrun against a second qkrun (an
# older build, e.g. one with another member order) on a mixed folder with
# the transforms on. Sizes do not depend on the machine's load, so this runs
# each command once. Not part of ctest.
#
#   bench/sizes.sh [--levels "1 2 3 4 5"] [--mib N] [--vs PATH] [--folder DIR]
#                  [--workdir DIR] [--keep]
#
#   --levels   levels to compare (default 1 to 5)
#   --mib      size of the generated mixed data (default 64, as pipeline.sh)
#   --vs       a second qkrun whose archives of --folder are compared with
#              this tree's, transforms on
#   --folder   the folder for --vs (default: the generated mixed data)
#
# Target: with --no-transforms, at every level, qkrun's archive no larger
# than zpaq a -mN -t2's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib.sh"
levels="1 2 3 4 5"
mib=64
vs=""
folder=""
bench_opts=([--levels]=levels [--mib]=mib [--vs]=vs [--folder]=folder)
bench_parse "[--levels LIST] [--mib N] [--vs QKRUN --folder DIR] [--workdir DIR] [--keep]" "$@"
[ -z "$vs" ] || vs=$(realpath "$vs")
[ -z "$folder" ] || folder=$(realpath "$folder")

bench_install zpaq=zpaq
bench_build_qkrun "$repo"
bench_enter_workdir "$work" "$keep"

echo "bench: generating ${mib} MiB of mixed data"
rm -rf in
python3 "$here/gen_input.py" in "$mib" >/dev/null
[ -n "$folder" ] || folder=$work/in

size() { stat -c %s "$1"; }
table=()
for n in $levels; do
  rm -f q.zpaq z.zpaq
  "$qkrun" compress in q.zpaq --level "$n" --threads 2 --no-transforms >/dev/null
  zpaq a z.zpaq in -m"$n" -t2 >/dev/null 2>&1
  q=$(size q.zpaq) z=$(size z.zpaq)
  row=$(printf '%-6s %14d %14d %8.4f' "$n" "$q" "$z" "$(awk -v q="$q" -v z="$z" 'BEGIN { print q / z }')")
  verdict "$q <= $z" "level $n --no-transforms: $q <= zpaq $z"
  if [ -n "$vs" ]; then
    rm -f t.zpaq v.zpaq
    "$qkrun" compress "$folder" t.zpaq --level "$n" --threads 2 >/dev/null
    "$vs" compress "$folder" v.zpaq --level "$n" --threads 2 >/dev/null
    t=$(size t.zpaq) v=$(size v.zpaq)
    row+=$(printf ' %14d %14d %8.4f' "$t" "$v" "$(awk -v t="$t" -v v="$v" 'BEGIN { print t / v }')")
  fi
  table+=("$row")
  echo "bench: level $n done"
done

echo
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
head="$(printf '%-6s %14s %14s %8s' level qk_no_xf zpaq_-mN ratio)"
[ -z "$vs" ] || head+="$(printf ' %14s %14s %8s' qk_xf vs_xf ratio)"
echo "$head"
printf '%s\n' "${table[@]}"
[ -z "$vs" ] || echo "(qk_xf, vs_xf: $folder with the transforms on, this tree and $vs)"
bench_verdicts
