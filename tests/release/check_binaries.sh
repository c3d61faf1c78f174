#!/usr/bin/env bash
# Reads the built helper and Core and fails when an exploit mitigation that
# the build asks for is missing from either.
#
#   check_binaries.sh linux   <TessarnHelper> <TessarnCore>
#   check_binaries.sh windows <TessarnHelper.exe> <TessarnCore.exe>
set -uo pipefail

platform=$1
shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Each tool's output is read whole before it is searched: a grep that stops
# at its first match would end the tool early, and pipefail would count that.
check_elf() {
  local file=$1 name header segments dynamic symbols code
  name=$(basename "$file")
  header=$(readelf -h "$file")
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  code=$(objdump -d --no-show-raw-insn "$file")
  grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "$name: not position-independent (PIE)"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$name: no RELRO segment"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name: relocations not bound at start (no BIND_NOW): partial RELRO"
  grep 'GNU_STACK' <<<"$segments" | grep -q 'RWE' && fail "$name: executable stack"
  # Landing pads of -fcf-protection. (The ELF property that turns CET on at
  # run time needs every linked object marked, Debian's C start files
  # included, which they are not; the pads are what this build controls.)
  grep -q 'endbr64' <<<"$code" || fail "$name: no CET landing pads"
}

check_pe() {
  local file=$1 name headers
  name=$(basename "$file")
  headers=$(x86_64-w64-mingw32-objdump -p "$file")
  for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -q "^[[:space:]]*$flag" <<<"$headers" || fail "$name: no $flag"
  done
  # No link time in the COFF header (TimeDateStamp, 8 bytes into the PE
  # header whose offset sits at 0x3c): two builds of one commit are alike.
  local pe stamp
  pe=$(od -An -tu4 -j60 -N4 "$file" | tr -d ' ')
  stamp=$(od -An -tu4 -j$((pe + 8)) -N4 "$file" | tr -d ' ')
  [ "$stamp" = 0 ] || fail "$name: a link time in the PE header ($(grep '^Time/Date' <<<"$headers"))"
}

# The stack protector and the fortified calls show in the helper, which
# has buffers and libc calls enough; the Core's few functions may need
# neither, so it is read for the rest only.
helper=$1
case "$platform" in
  linux)
    for file in "$@"; do check_elf "$file"; done
    symbols=$(readelf --dyn-syms -W "$helper")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$(basename "$helper"): no stack protector"
    grep -Eq '__[a-z0-9_]+_chk' <<<"$symbols" || fail "$(basename "$helper"): no fortified libc calls"
    ;;
  windows)
    for file in "$@"; do check_pe "$file"; done
    grep -q '__stack_chk_fail' <<<"$(x86_64-w64-mingw32-nm "$helper")" || fail "$(basename "$helper"): no stack protector"
    ;;
  *)
    echo "usage: check_binaries.sh linux|windows <helper> <core>" >&2
    exit 2
    ;;
esac
[ "$failures" = 0 ] && echo "hardening: $* carry every mitigation checked"
[ "$failures" = 0 ]
