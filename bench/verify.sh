#!/usr/bin/env bash
# Verifying a signed package whose data member is about 100 MB, beside
# `openssl dgst -sha256` over the same package file (warm cache), and the
# verifier's start-up cost (trust store load and entropy wait included).
# The package is signed by the real signing tool against the development
# service; the verifier runs as shipped, in a private mount namespace whose
# fixed trust store holds the development root (run as root).
# Usage: bench/verify.sh [BUILD_DIR]   (a Release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cmake --build "$build" --target quorin-security-sign quorin-security-properties \
  quorin-dev-signing-service >/dev/null
sign_bin=$build/cmd/quorin-deb-sign-extend/quorin-security-sign
verify_bin=$build/cmd/quorin-security-verify/quorin-security-properties
service_bin=$(find "$build/tools" -type f -name quorin-dev-signing-service -perm -u+x | head -n 1)

work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$service_bin" pki -out "$work/pki" -listen 127.0.0.1:0 >/dev/null
"$service_bin" serve -config "$work/pki/service.yaml" -listen 127.0.0.1:0 \
  -port-file "$work/port" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
secret=$(sed -n 's/^secret:[[:space:]]*//p' "$work/pki/service.yaml" | tr -d "\"'")
appid=$(sed -n 's/^appid:[[:space:]]*//p' "$work/pki/service.yaml" | tr -d "\"'")
printf 'host: http://127.0.0.1:%s\ncert: "1102"\nappid: "%s"\nsecret: "%s"\n' \
  "$(cat "$work/port")" "$appid" "$secret" >"$work/sign.yaml"

mkdir -p "$work/pkg/DEBIAN" "$work/pkg/usr/share/big"
printf 'Package: big\nVersion: 1.0\nArchitecture: all\nMaintainer: B <b@example.org>\nDescription: big\n' \
  >"$work/pkg/DEBIAN/control"
head -c $((100 << 20)) /dev/urandom >"$work/pkg/usr/share/big/blob"
dpkg-deb -Znone --root-owner-group -b "$work/pkg" "$work/big.deb" >/dev/null
(cd "$work" && "$sign_bin" -f big.deb --conf sign.yaml -tsa -1 \
  --extend '{"package":"big","safety_priority":"high"}' >/dev/null)
deb=$work/signed_big.deb
ls -l "$deb"

mkdir -p "$work/store/certs" "$work/store/app"
cp "$work/pki/root-rsa.crt" "$work/pki/root-sm2.crt" "$work/store/certs/"
cat >"$work/ns.sh" <<'NS'
set -e
base=/usr/share/ca-certificates
mount -t tmpfs none "$base"
mkdir -p "$base/quorin/certs" "$base/quorin/internal_appstore"
mount --bind "$1/certs" "$base/quorin/certs"
mount --bind "$1/app" "$base/quorin/internal_appstore"
shift
exec "$@"
NS
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
ns="unshare -m sh $work/ns.sh $work/store"
echo "one run:"; $ns "$verify_bin" --packages "$deb"
cat "$deb" >/dev/null

hyperfine -N --warmup 2 --runs 10 \
  "$ns $verify_bin --packages $deb" \
  "openssl dgst -sha256 $deb"
hyperfine -N --warmup 3 --runs 30 \
  "$ns $verify_bin -h" \
  "$verify_bin -h" \
  "$ns /bin/true"
