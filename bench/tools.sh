# Sourced by the benchmark scripts: installs the peers they measure against
# (zpaq, GNU time) when missing and builds a Release qkrun into $qkrun.
# Expects $repo to be the repository root; run() uses $runs and $work.

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
need=()
command -v zpaq >/dev/null || need+=(zpaq)
[ -x /usr/bin/time ] || need+=(time)
if [ "${#need[@]}" -gt 0 ]; then
  echo "bench: installing ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build="$repo/build-bench"
echo "bench: building qkrun (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target qkrun -j2 >/dev/null
qkrun="$build/qkrun"

# run LABEL PREP CMD...: runs PREP (a shell command that clears the previous
# output) and then CMD, $runs times; the fastest wall seconds and the largest
# peak RSS (KiB) go into $wall and $rss.
results=()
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
