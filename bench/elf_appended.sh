#!/usr/bin/env bash
# The appended-signature reader on two 1 GiB ELF files, warm cache: one that
# ends in the end line without any begin line (a full backward scan), timed
# beside `cat FILE >/dev/null`, and one normally signed.
# Usage: bench/elf_appended.sh [BUILD_DIR]   (a Release build with benchmarks)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bench/elf_bench
work=$(mktemp -d "${TMPDIR:-/var/tmp}/elf-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# An ELF program followed by 1 GiB of data, then the trailers.
cc -O1 -o "$work/prog" -x c - <<'C'
int main(void) { return 0; }
C
{ cat "$work/prog"; head -c $((1 << 30)) /dev/urandom; } >"$work/base"
{ cat "$work/base"; printf '\n-----END PKCS7-----\n'; } >"$work/nobegin"
{
  cat "$work/base"
  printf '\n-----BEGIN PKCS7-----\n'
  head -c 3000 /dev/urandom | base64 -w 64
  printf -- '-----END PKCS7-----\n'
} >"$work/signed"
rm "$work/base"
cat "$work/nobegin" "$work/signed" >/dev/null

hyperfine -N --warmup 2 --runs 10 "$bin extra $work/nobegin" "cat $work/nobegin"
QUORIN_ELF_BENCH_NOBEGIN=$work/nobegin QUORIN_ELF_BENCH_SIGNED=$work/signed "$bin"
