#!/usr/bin/env bash
# File digest of 512 MiB beside openssl and sha256sum, warm cache, then the
# chunked digest against the single-threaded one.
# Usage: bench/sha256.sh [BUILD_DIR]   (a Release build with benchmarks)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bench/sha256_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((512 << 20)) /dev/urandom >"$work/f"
cat "$work/f" >/dev/null
hyperfine -N --warmup 2 --runs 10 \
  "$bin file $work/f" "openssl dgst -sha256 $work/f" "sha256sum $work/f"
"$bin" --benchmark_filter='Sha256'
