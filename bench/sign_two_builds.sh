#!/usr/bin/env bash
# Two builds of the signing tool side by side, against one development
# signing service on loopback (no time-stamp): Debian's hello, a package of
# 500 small ELF files (the per-file cost) and Debian's libllvm15 (one
# 117 MB library: the cost that grows with a file's size). For changes that
# must not make signing slower: give the build before and after.
# Usage: bench/sign_two_builds.sh BUILD_DIR_BEFORE BUILD_DIR_AFTER
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$1/cmd/quorin-deb-sign-extend/quorin-security-sign
after=$2/cmd/quorin-deb-sign-extend/quorin-security-sign
service_bin=$(find "$2/tools" -type f -name quorin-dev-signing-service -perm -u+x | head -n 1)
work=$(mktemp -d "${TMPDIR:-/tmp}/sign-two-XXXXXX")
# shellcheck source=bench/dev_service.sh
. "$root/bench/dev_service.sh"
trap 'stop_started; rm -rf "$work"' EXIT
start_dev_service "$service_bin" "$work"

(cd "$work" && apt-get download -q hello libllvm15 >/dev/null)
mv "$work"/hello_*.deb "$work/hello.deb"
mv "$work"/libllvm15_*.deb "$work/llvm.deb"
mkdir -p "$work/many/DEBIAN" "$work/many/usr/lib/many"
printf 'Package: many\nVersion: 1\nArchitecture: amd64\nMaintainer: bench <b@example.org>\nDescription: many small programs\n' \
  >"$work/many/DEBIAN/control"
for i in $(seq 1 500); do cp /bin/true "$work/many/usr/lib/many/p$i"; done
fakeroot dpkg-deb -b -Zgzip "$work/many" "$work/many.deb" >/dev/null

for name in hello many llvm; do
  runs=10
  [ "$name" = llvm ] && runs=3
  echo "== $name"
  hyperfine --warmup 1 --runs "$runs" -N \
    -n before "$before --conf $work/sign.yaml -tsa -1 -f $work/$name.deb" \
    -n after "$after --conf $work/sign.yaml -tsa -1 -f $work/$name.deb" | grep -E "Time|±|faster|before|after"
done
