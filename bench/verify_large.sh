#!/usr/bin/env bash
# The verifier against one read of the same bytes through SHA-256, side by
# side in one run, warm cache:
#   (a) -f on the signed libLLVM-15.so.1 beside `openssl dgst -sha256` of it;
#   (b) --packages on the signed libllvm15 package beside `openssl dgst` of it;
#   (c) the verifier's peak resident set (/usr/bin/time -v) for (a) and for
#       a signed ELF file of 1 GiB whose executable segment is the whole file.
# Debian's libllvm15 is fetched with apt-get download and signed, together
# with the generated 1 GiB file, by the real signing tool against the
# development service. The verifier runs as shipped: hyperfine itself runs
# inside a private mount namespace whose fixed trust store holds the
# development root, so the namespace costs no command anything, and a
# private system bus carries the stand-in permission manager that the
# verifier notifies. Run as root on a quiet machine.
# Usage: bench/verify_large.sh [BUILD_DIR [OTHER_BUILD_DIR]]
#   BUILD_DIR: a Release build (default build/release). OTHER_BUILD_DIR: the
#   verifier of another build (an older commit, say), timed in the same runs.
#   VERIFY_LARGE_WORK=DIR keeps the signed files in DIR and uses them again
#   on the next run (signing them takes minutes); by default a temporary
#   directory is used and removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
other=${2:+$(cd "$2" && pwd)}
cmake --build "$build" --target quorin-security-sign quorin-security-properties \
  quorin-dev-signing-service >/dev/null
sign_bin=$build/cmd/quorin-deb-sign-extend/quorin-security-sign
verify_bin=$build/cmd/quorin-security-verify/quorin-security-properties
other_bin=
[ -n "$other" ] && other_bin=$other/cmd/quorin-security-verify/quorin-security-properties
service_bin=$(find "$build/tools" -type f -name quorin-dev-signing-service -perm -u+x | head -n 1)
manager=$root/tests/support/permission_manager.py

keep=${VERIFY_LARGE_WORK:-}
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/verify-large-XXXXXX")
fi
. "$root/bench/dev_service.sh"
cleanup() {
  stop_started
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT

if [ ! -e "$work/ready" ]; then
  # The development service and the signer's configuration for it.
  start_dev_service "$service_bin" "$work"

  # An ELF file of 1 GiB: one loadable executable segment over the whole
  # file, no section table (so the signature is appended), sparse.
  python3 - "$work/bigroot/usr/lib/big/big.so" <<'PY'
import os, struct, sys
path, size = sys.argv[1], 1 << 30
os.makedirs(os.path.dirname(path), exist_ok=True)
ehdr = b'\x7fELF' + bytes([2, 1, 1, 0]) + bytes(8)
ehdr += struct.pack('<HHIQQQIHHHHHH', 3, 62, 1, 0x1000, 64, 0, 0, 64, 56, 1, 64, 0, 0)
phdr = struct.pack('<IIQQQQQQ', 1, 5, 0, 0, 0, size, size, 0x1000)
with open(path, 'wb') as f:
    f.write(ehdr + phdr)
    f.seek(0x1000)
    f.write(b'\xc3')  # the entry point: a return
    f.truncate(size)
PY
  mkdir -p "$work/bigroot/DEBIAN"
  printf 'Package: big\nVersion: 1.0\nArchitecture: amd64\nMaintainer: B <b@example.org>\nDescription: big\n' \
    >"$work/bigroot/DEBIAN/control"
  dpkg-deb -Znone --root-owner-group -b "$work/bigroot" "$work/big.deb" >/dev/null
  rm -rf "$work/bigroot"

  (cd "$work" && apt-get download -o APT::Sandbox::User=root libllvm15 >/dev/null)
  llvm_deb=$(cd "$work" && ls libllvm15_*.deb)
  for deb in "$llvm_deb" big.deb; do
    name=${deb%%_*}
    name=${name%.deb}
    (cd "$work" && "$sign_bin" -f "$deb" --conf sign.yaml -tsa -1 \
      --extend "{\"package\":\"$name\",\"safety_priority\":\"high\"}" >"$work/sign-$name.log")
    grep -q 'success to sign the package' "$work/sign-$name.log"
    rm "$work/$deb"
  done
  big_signed=$work/signed_big.deb
  dpkg-deb -x "$work/signed_$llvm_deb" "$work/llvm"
  dpkg-deb -x "$big_signed" "$work/big"
  rm "$big_signed"

  touch "$work/ready"
fi
llvm_signed=$(ls "$work"/signed_libllvm15_*.deb)
so=$(find "$work/llvm" -type f -name 'libLLVM-15.so.1' | head -n 1)
big=$work/big/usr/lib/big/big.so
ls -l "$llvm_signed" "$so" "$big"

# The private system bus and the stand-in permission manager.
cat >"$work/bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address >"$work/bus.address" \
  2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
/usr/bin/python3 "$manager" >"$work/manager.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q ready "$work/manager.log" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$work/manager.log" || { cat "$work/manager.log"; exit 1; }

# Everything below runs inside one private mount namespace.
mkdir -p "$work/store/certs" "$work/store/app"
cp "$work/pki/root-rsa.crt" "$work/pki/root-sm2.crt" "$work/store/certs/"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
verify_bin=$1 other_bin=$2 so=$3 deb=$4 big=$5
base=/usr/share/ca-certificates
mount -t tmpfs none "$base"
mkdir -p "$base/quorin/certs" "$base/quorin/internal_appstore"
mount --bind "$6/certs" "$base/quorin/certs"
mount --bind "$6/app" "$base/quorin/internal_appstore"

for bin in "$verify_bin" $other_bin; do
  echo "== $bin"
  for args in "-f $so" "--packages $deb" "-f $big"; do
    "$bin" $args || echo "(exit status $?)"
  done
done
cat "$so" "$deb" "$big" >/dev/null

echo; echo "== (a) -f libLLVM-15.so.1"
hyperfine -N --warmup 3 --runs 30 "$verify_bin -f $so" "openssl dgst -sha256 $so" \
  ${other_bin:+"$other_bin -f $so"}
echo; echo "== (b) --packages libllvm15"
hyperfine -N --warmup 3 --runs 30 "$verify_bin --packages $deb" "openssl dgst -sha256 $deb" \
  ${other_bin:+"$other_bin --packages $deb"}
echo; echo "== 1 GiB ELF file"
# (the other build is left out here: a copy of 1 GiB a run takes long)
hyperfine -N --warmup 1 --runs 5 "$verify_bin -f $big" "openssl dgst -sha256 $big"
echo; echo "== (c) peak resident set"
for bin in "$verify_bin" $other_bin; do
  for f in "$so" "$big"; do
    kb=$(/usr/bin/time -v "$bin" -f "$f" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p')
    echo "$bin -f $(basename "$f"): $kb kB"
  done
done
for f in "$so" "$big"; do
  kb=$(/usr/bin/time -v openssl dgst -sha256 "$f" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p')
  echo "openssl dgst -sha256 $(basename "$f"): $kb kB"
done
INSIDE
unshare -m bash "$work/inside.sh" "$verify_bin" "$other_bin" "$so" "$llvm_signed" "$big" \
  "$work/store"
echo; echo "== what the permission manager received (one line a verified run)"
sort "$work/manager.log" | uniq -c
