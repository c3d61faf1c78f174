#!/usr/bin/env bash
# Reads the packages that `--target package` made and fails when one is not
# what a user installs: the Debian package must pass lintian without error,
# install into a throwaway root with its unit pointing at real programs, and
# carry stripped programs whose debug information is in the -dbgsym package;
# the Windows ZIP must hold the two programs, README.md and a SHA256SUMS that
# checks.
#
#   check_packages.sh linux   <package folder>
#   check_packages.sh windows <package folder>
set -uo pipefail

platform=$1
folder=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_debian() {
  local deb dbgsym root unit exec_start program id
  deb=$(find "$folder" -maxdepth 1 -name 'tessarn-helper_*.deb' | head -n 1)
  dbgsym=$(find "$folder" -maxdepth 1 -name 'tessarn-helper-dbgsym_*.ddeb' | head -n 1)
  [ -n "$deb" ] || { fail "no tessarn-helper .deb in $folder"; return; }
  [ -n "$dbgsym" ] || fail "no tessarn-helper-dbgsym .ddeb in $folder"

  # Errors fail; warnings and notes are shown.
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
  cat "$work/lintian"
  grep -q '^E: ' "$work/lintian" && fail "lintian found errors in $(basename "$deb")"

  # Installed (unpacked, as no maintainer script may touch this machine) into
  # a root of its own, with an empty package database.
  root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --unpack "$deb" \
    >"$work/dpkg" 2>&1 || { cat "$work/dpkg"; fail "dpkg could not install $(basename "$deb")"; return; }
  grep -q '^Status: install ok unpacked' < <(dpkg --root="$root" -s tessarn-helper 2>/dev/null) ||
    fail "dpkg does not list tessarn-helper as installed in the throwaway root"

  unit="$root/usr/lib/systemd/system/tessarn-helper.service"
  [ -f "$unit" ] || { fail "the package installs no systemd unit"; return; }
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ -n "$exec_start" ] || fail "the unit has no ExecStart"
  program="$root$exec_start"
  [ -x "$program" ] || fail "the unit starts $exec_start, which the package does not install as a program"
  # The helper runs the Core that lies beside it.
  [ -x "$(dirname "$program")/TessarnCore" ] || fail "no TessarnCore beside $exec_start"
  [ -f "$root/usr/lib/sysctl.d/60-tessarn-helper.conf" ] || fail "the package installs no sysctl drop-in"

  # Stripped, each with its debug file (named by build ID) in the -dbgsym package.
  [ -n "$dbgsym" ] && dpkg-deb -x "$dbgsym" "$work/dbgsym"
  for program in "$root/usr/lib/tessarn-helper/TessarnHelper" "$root/usr/lib/tessarn-helper/TessarnCore"; do
    [ -f "$program" ] || { fail "$(basename "$program") is not in the package"; continue; }
    readelf -SW "$program" | grep -q '\.debug_info' && fail "$(basename "$program") is not stripped"
    readelf -SW "$program" | grep -q '\.symtab' && fail "$(basename "$program") still has its symbol table"
    id=$(readelf -nW "$program" | sed -n 's/.*Build ID: //p')
    [ -n "$id" ] || { fail "$(basename "$program") has no build ID"; continue; }
    debug="$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -f "$debug" ] || { fail "no debug file for $(basename "$program") (build ID $id) in the -dbgsym package"; continue; }
    readelf -SW "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "the debug file of $(basename "$program") has no .debug_info"
  done
}

check_windows_zip() {
  local zip
  zip=$(find "$folder" -maxdepth 1 -name 'TessarnHelper-*-windows-x64.zip' | head -n 1)
  [ -n "$zip" ] || { fail "no TessarnHelper ZIP in $folder"; return; }
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/zip" ||
    { fail "$(basename "$zip") does not extract"; return; }
  local listed
  listed=$(cd "$work/zip" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
  [ "$listed" = "README.md SHA256SUMS TessarnCore.exe TessarnHelper.exe " ] ||
    fail "$(basename "$zip") holds '$listed', expected README.md SHA256SUMS TessarnCore.exe TessarnHelper.exe"
  (cd "$work/zip" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not match the programs"
  [ "$(wc -l <"$work/zip/SHA256SUMS")" = 2 ] || fail "SHA256SUMS should list the two programs"
}

case $platform in
  linux) check_debian ;;
  windows) check_windows_zip ;;
  *) echo "usage: check_packages.sh linux|windows <package folder>" >&2; exit 2 ;;
esac
[ "$failures" = 0 ] && echo "packages ($platform): all checks passed"
[ "$failures" = 0 ]
