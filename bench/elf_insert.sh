#!/usr/bin/env bash
# ".sig" section insertion into libLLVM-15 (about 117 MB, Debian 12's
# libllvm15 package, downloaded into a temporary directory) beside
# `objcopy --add-section`, warm cache: wall time and peak memory.
# Usage: bench/elf_insert.sh [BUILD_DIR]   (a Release build with benchmarks)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bench/elf_insert_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && apt-get download libllvm15 >/dev/null)
dpkg-deb -x "$work"/libllvm15_*.deb "$work/pkg"
lib=$(find "$work/pkg" -name 'libLLVM-15.so.1' -type f | head -n1)
ls -l "$lib"
{
  echo "-----BEGIN PKCS7-----"
  head -c 2400 /dev/urandom | base64 -w 64
  echo "-----END PKCS7-----"
} >"$work/sig.pem"
cat "$lib" >/dev/null

hyperfine -N --warmup 2 --runs 10 \
  "$bin insert $lib $work/ours.so $work/sig.pem" \
  "objcopy --add-section .sig=$work/sig.pem $lib $work/objcopy.so"

for cmd in "$bin insert $lib $work/ours.so $work/sig.pem" \
  "objcopy --add-section .sig=$work/sig.pem $lib $work/objcopy.so"; do
  /usr/bin/time -f "%e s  %M KiB peak  ${cmd%% *}" $cmd
done
QUORIN_BENCH_ELF=$lib "$bin" --benchmark_filter=InsertSection
