# lib.sh - what the benchmark scripts share; sourced by them, not run.
#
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
