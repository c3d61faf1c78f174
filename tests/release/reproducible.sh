#!/usr/bin/env bash
# Builds the shipped programs of one preset a second time, from a copy of the
# source tree at another path and without the compiler cache, and compares
# them byte for byte with the first build's.
#
#   reproducible.sh <preset> [cmake configure options...]
#
# Prints the SHA-256 of each program from both builds; exits 1 when any differs.
set -uo pipefail

preset=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
first="$root/build/$preset"
case $preset in
  windows) programs=(TessarnHelper.exe TessarnCore.exe) ;;
  *) programs=(TessarnHelper TessarnCore) ;;
esac
for program in "${programs[@]}"; do
  [ -f "$first/$program" ] || { echo "reproducible: $first/$program is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tessarn-reproduce.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Another checkout, as a user's clone would be: the tracked and the new files
# of the tree, at a path of another length, and the dependencies built for it.
copy="$work/another/checkout"
mkdir -p "$copy"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy" 2>/dev/null)
[ -d "$root/.deps" ] && ln -s "$root/.deps" "$copy/.deps"

(
  cd "$copy" &&
    cmake --preset "$preset" -DTESSARN_TESTS=OFF -DTESSARN_BENCH=OFF "$@" >"$work/configure.log" 2>&1 &&
    CCACHE_DISABLE=1 cmake --build --preset "$preset" --target "${programs[@]/.exe/}" >"$work/build.log" 2>&1
) || {
  tail -n 40 "$work/configure.log" "$work/build.log" 2>/dev/null
  echo "reproducible: the second build of $preset failed" >&2
  exit 1
}

status=0
for program in "${programs[@]}"; do
  a=$(sha256sum <"$first/$program" | cut -d' ' -f1)
  b=$(sha256sum <"$copy/build/$preset/$program" | cut -d' ' -f1)
  echo "$preset $program: $a (build/$preset)"
  echo "$preset $program: $b (second build at another path)"
  if [ "$a" != "$b" ]; then
    echo "FAIL: $program differs between the two builds" >&2
    cmp -l "$first/$program" "$copy/build/$preset/$program" | head -n 5 >&2
    status=1
  fi
done
exit $status
