# Sourced by the benchmark scripts: installs the peers they measure against
# (zpaq, GNU time) when missing and builds a Release qkrun into $qkrun.
# Expects $repo to be the repository root.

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
