# lib.sh - what the benchmark scripts share; sourced by them, not run.
#
#   bench_parse USAGE ARGS...       reads the command line: each option named
#                                   in the script's bench_opts (option ->
#                                   variable) takes a value, each in
#                                   bench_flags (option -> variable=value)
#                                   sets one; --workdir DIR (into $work) and
#                                   --keep (keep=1) always; anything else
#                                   prints "usage: SCRIPT USAGE" and exits 2
#   verdict CONDITION TEXT...       adds "PASS TEXT" or "FAIL TEXT" to
#                                   verdicts, as the awk CONDITION holds
#   bench_verdicts                  prints the verdicts, one a line
#   median                          the median of the numbers on stdin
#   bench_install CMD=PACKAGE ...   installs (apt) each PACKAGE whose CMD is
#                                   missing; CMD may be an absolute path
#   bench_build_qkrun REPO          Release build of qkrun in REPO/build-bench,
#                                   path in $qkrun
#   bench_enter_workdir DIR KEEP    cd into DIR, or into a new directory under
#                                   /tmp that is removed at exit unless KEEP=1
#   run LABEL PREP CMD...           runs PREP (a shell command that clears the
#                                   previous output) and then CMD, $runs times;
#                                   the fastest wall seconds and the largest peak
#                                   RSS (KiB) go into $wall and $rss
#   bench_debs DEST PKG...          apt-get download of each PKG into debs/
#                                   (kept there for the next run), each .deb
#                                   unpacked into DEST/<its file name>
#   bench_measure LABEL OUT CMD...  removes OUT and runs CMD, ${runs:-1} times;
#                                   the fastest run's wall and processor (user +
#                                   system) seconds go into wall_of[LABEL] and
#                                   cpu_of[LABEL], its stderr into LABEL.err,
#                                   OUT's size into size_of[LABEL] and a row
#                                   (size, share of $bytes, times) into rows
#   bench_peers                     bench_measure of the peers every size table
#                                   shows: zpaq -m4 and -m5, 7z -mx9, xz -9 over
#                                   the folder "corpus"
#   bench_rows                      prints the table bench_measure filled
#   bench_mixed_corpus DEST         the transforms benchmark's corpus in DEST:
#                                   jars, a Python wheel, gzip-compressed manual
#                                   pages, PNG icons, text and executables from
#                                   Debian packages (about 10 MB)

work=""
keep=0
declare -gA bench_opts bench_flags
bench_parse() {
  local usage=$1 flag
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --workdir) [ $# -ge 2 ] || break; work=$2; shift 2 ;;
      --keep) keep=1; shift ;;
      *)
        if [ -n "${bench_opts[$1]+set}" ] && [ $# -ge 2 ]; then
          printf -v "${bench_opts[$1]}" '%s' "$2"
          shift 2
        elif [ -n "${bench_flags[$1]+set}" ]; then
          flag=${bench_flags[$1]}
          printf -v "${flag%%=*}" '%s' "${flag#*=}"
          shift
        else
          break
        fi ;;
    esac
  done
  [ $# -eq 0 ] || { echo "usage: $0 $usage" >&2; exit 2; }
}

verdicts=()
verdict() {
  local text="${*:2}"
  if awk "BEGIN { exit !($1) }"; then verdicts+=("PASS $text"); else verdicts+=("FAIL $text"); fi
}
bench_verdicts() { [ ${#verdicts[@]} -eq 0 ] || printf '%s\n' "${verdicts[@]}"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_install() {
  local need=() pair
  for pair in "$@"; do
    command -v "${pair%%=*}" >/dev/null || need+=("${pair#*=}")
  done
  [ "${#need[@]}" -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "bench: installing ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

bench_build_qkrun() {
  local build="$1/build-bench"
  echo "bench: building qkrun (Release) in $build"
  cmake -S "$1" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target qkrun -j2 >/dev/null
  qkrun="$build/qkrun"
}

bench_enter_workdir() {
  if [ -z "$1" ]; then
    work=$(mktemp -d /tmp/qkbench.XXXXXX)
    [ "$2" = 1 ] || trap 'rm -rf "$work"' EXIT
  else
    work=$1
    mkdir -p "$work"
  fi
  cd "$work"
}

run() {
  local label=$1 prep=$2; shift 2
  local i w r
  wall=""; rss=0
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || {
      echo "bench: '$label' failed:" >&2; cat "$work/run.log" >&2; exit 1; }
    read -r w r <"$work/time.txt"
    if [ -z "$wall" ] || awk -v a="$w" -v b="$wall" 'BEGIN { exit !(a < b) }'; then wall=$w; fi
    if [ "$r" -gt "$rss" ]; then rss=$r; fi
  done
}

bench_debs() {
  local dest=$1 pkg deb
  shift
  mkdir -p debs "$dest"
  echo "bench: downloading $*"
  (cd debs && apt-get download "$@" >/dev/null)
  for pkg in "$@"; do
    for deb in debs/"${pkg}"_*.deb; do
      dpkg-deb -x "$deb" "$dest/$(basename "$deb" .deb)"
    done
  done
}

declare -gA wall_of cpu_of size_of
rows=()
bench_measure() {
  local label=$1 out=$2
  shift 2
  local i t user sys cpu best=""
  for ((i = 0; i < ${runs:-1}; i++)); do
    rm -rf "$out"
    /usr/bin/time -f "%e %U %S" -o time.txt "$@" 2>"$label.err.new" >/dev/null ||
      { echo "bench: '$label' failed:" >&2; cat "$label.err.new" >&2; exit 1; }
    read -r t user sys <time.txt
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$t
      cpu_of[$label]=$cpu
      mv "$label.err.new" "$label.err"
    fi
  done
  rm -f "$label.err.new"
  wall_of[$label]=$best
  local s
  s=$(du -sb "$out" | cut -f1)
  size_of[$label]=$s
  rows+=("$(printf '%-28s %12d %8.3f %8.1f %8.1f' "$label" "$s" \
    "$(awk -v s="$s" -v b="$bytes" 'BEGIN { print s / b }')" "$best" "${cpu_of[$label]}")")
  echo "bench: $label: $s bytes, $best s wall, ${cpu_of[$label]} s processor"
}

bench_peers() {
  bench_measure "zpaq a -m4 -t2" z4.zpaq zpaq a z4.zpaq corpus -m4 -t2
  bench_measure "zpaq a -m5 -t2" z5.zpaq zpaq a z5.zpaq corpus -m5 -t2
  bench_measure "7z a -mx9" c.7z 7z a -mx9 c.7z corpus
  bench_measure "xz -9 -T2 (tar)" c.tar.xz sh -c 'tar -cf - corpus | xz -9 -T2 > c.tar.xz'
}

bench_rows() {
  printf '%-28s %12s %8s %8s %8s\n' "configuration" "bytes" "ratio" "wall s" "cpu s"
  printf '%s\n' "${rows[@]}"
}

# About 10 MB once unpacked and trimmed: a level-4 run over it takes minutes
# on a loaded two-core machine, and the peers' -m5 and -mx9 longer.
bench_mixed_corpus() {
  bench_debs "$1" libcommons-lang3-java junit4 python3-setuptools-whl manpages tango-icon-theme \
    python3-docutils sed
  # Links (and the odd special file) say nothing about compression; of the
  # icon theme, the PNG sizes stay and the SVG copies go.
  find "$1" ! -type f ! -type d -delete
  rm -rf "$1"/tango-icon-theme*/usr/share/icons/Tango/{scalable,24x24}
}
