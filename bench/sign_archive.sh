#!/usr/bin/env bash
# Whole archives: the packages of a Debian minimal system
# (`debootstrap --download-only --variant=minbase bookworm`)
#   (a) re-signed by quorin-sign-archive against the development service with
#       -j 2 and with -j 1: wall times and their ratio;
#   (b) unpacked into one tree (dpkg-deb -x of each signed package) and
#       audited with `quorin-security-inspect --recursive`, beside
#       `sha256sum` over the same ELF files: throughput ratio.
# Prints the load average before and after, since the figures mean little on
# a busy machine. Run as root.
# Usage: bench/sign_archive.sh [BUILD_DIR]
#   BUILD_DIR: a Release build (default build/release).
#   SIGN_ARCHIVE_WORK=DIR: where the download is kept between runs (default
#   /var/tmp/quorin-bench); it is fetched only when missing.
#   SIGN_ARCHIVE_MIRROR: the Debian mirror (default http://deb.debian.org/debian).
#   SIGN_ARCHIVE_TSA: the signer's -tsa (default -1: no time-stamp).
#   SIGN_ARCHIVE_ROUNDS: rounds of one -j 1 and one -j 2 run (default 3).
#   SIGN_ARCHIVE_KEEP=DIR: the signed tree, its trust store and the list of
#   its ELF files are kept in DIR/tree, DIR/store and DIR/elves, so that the
#   audit can be timed again without signing again (default: nothing kept).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
cmake --build "$build" --target quorin-security-sign quorin-security-inspect \
  quorin-dev-signing-service quorin-sign-archive-job >/dev/null
sign_bin=$build/cmd/quorin-deb-sign-extend/quorin-security-sign
inspect_bin=$build/cmd/quorin-security-audit/quorin-security-inspect
archive_bin=$build/tools/quorin-sign-archive/quorin-sign-archive
service_bin=$(find "$build/tools" -type f -name quorin-dev-signing-service -perm -u+x | head -n 1)
tsa=${SIGN_ARCHIVE_TSA:--1}

cache=${SIGN_ARCHIVE_WORK:-/var/tmp/quorin-bench}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
pool=$cache/debootstrap/var/cache/apt/archives
if ! compgen -G "$pool/*.deb" >/dev/null || [ ! -e "$cache/debootstrap.done" ]; then
  debootstrap --download-only --variant=minbase bookworm "$cache/debootstrap" \
    "${SIGN_ARCHIVE_MIRROR:-http://deb.debian.org/debian}" >"$cache/debootstrap.log"
  touch "$cache/debootstrap.done"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/sign-archive-bench-XXXXXX")
. "$root/bench/dev_service.sh"
cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

start_dev_service "$service_bin" "$work"
mkdir -p "$work/store/certs"
cp "$work/pki/root-rsa.crt" "$work/store/certs/"

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

count=$(find "$pool" -maxdepth 1 -name '*.deb' | wc -l)
echo "packages: $count ($(du -sh "$pool" | cut -f1)), build: $build"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# (a) One job against two, in several rounds that alternate which goes
# first: the speed of this machine's two virtual cores drifts by several
# percent from minute to minute, so one pair of runs says little. The
# figures are the medians. Each run goes into an empty output tree, so that
# no stamp skips anything.
rounds=${SIGN_ARCHIVE_ROUNDS:-3}
declare -A times
sign_once() {  # JOBS
  local j=$1 t0 t1 status=0 w
  rm -rf "$work/out"
  t0=$(now)
  TMPDIR=$work "$archive_bin" --no-progress --signer "$sign_bin" -c "$work/sign.yaml" \
    --safety-priority low -j "$j" \
    "$pool" "$work/out" -- -tsa "$tsa" >"$work/summary-$j" || status=$?
  t1=$(now)
  w=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  times[$j]+="$w "
  echo "sign -j $j: $w s, exit $status: $(head -n 1 "$work/summary-$j")"
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order="1 2"; else order="2 1"; fi
  for j in $order; do sign_once "$j"; done
done
m1=$(median <<<"${times[1]}")
m2=$(median <<<"${times[2]}")
echo "sign -j 1 median of $rounds: $m1 s; -j 2 median of $rounds: $m2 s"
echo "sign speed-up -j 2 over -j 1: $(ratio "$m1" "$m2")x (target >= 1.8x)"

# (b) The installed tree.
mkdir -p "$work/tree"
for deb in "$work/out"/*.deb; do dpkg-deb -x "$deb" "$work/tree"; done
find "$work/tree" -type f -print0 | python3 -c '
import sys
for p in sys.stdin.buffer.read().split(b"\0"):
    if not p:
        continue
    with open(p, "rb") as f:
        if f.read(4) == b"\x7fELF":
            sys.stdout.buffer.write(p + b"\0")
' >"$work/elves"
elves=$(tr -cd '\0' <"$work/elves" | wc -c)
bytes=$(xargs -0 du -cb <"$work/elves" | tail -n 1 | cut -f1)
echo "tree: $elves ELF files, $((bytes / 1048576)) MiB"
# Warm cache for both, and the unpacked tree written out first, so that
# its write-back does not run beside the timings; hyperfine's mean of 15
# runs each (a few runs are at the mercy of the machine's other work).
sync
xargs -0 cat <"$work/elves" >/dev/null
"$inspect_bin" --recursive --json --trust-store "$work/store" "$work/tree" >"$work/audit.jsonl" || true
echo "audit: $(tail -n 1 "$work/audit.jsonl")"
hyperfine -N -i --warmup 3 --runs 15 --export-json "$work/audit.json" \
  -n inspect "$inspect_bin --recursive --trust-store $work/store $work/tree" \
  -n sha256sum "sh -c 'xargs -0 sha256sum <\"\$1\"' sh $work/elves" >/dev/null
read -r t_inspect t_sha < <(python3 -c '
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f" % (r["inspect"], r["sha256sum"]))' "$work/audit.json")
echo "inspect --recursive: $t_inspect s ($(ratio "$((bytes / 1048576))" "$t_inspect") MiB/s)"
echo "sha256sum:           $t_sha s ($(ratio "$((bytes / 1048576))" "$t_sha") MiB/s)"
echo "inspect throughput / sha256sum throughput: $(ratio "$t_sha" "$t_inspect")x (target >= 0.9x)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${SIGN_ARCHIVE_KEEP:-}" ]; then
  mkdir -p "$SIGN_ARCHIVE_KEEP"
  rm -rf "$SIGN_ARCHIVE_KEEP/tree" "$SIGN_ARCHIVE_KEEP/store" "$SIGN_ARCHIVE_KEEP/elves"
  mv "$work/tree" "$work/store" "$work/elves" "$SIGN_ARCHIVE_KEEP/"
  # The list names files under the old tree.
  python3 -c '
import sys
old, new, path = sys.argv[1:]
data = open(path, "rb").read().replace(old.encode() + b"/", new.encode() + b"/")
open(path, "wb").write(data)
' "$work/tree" "$(cd "$SIGN_ARCHIVE_KEEP" && pwd)/tree" "$SIGN_ARCHIVE_KEEP/elves"
fi
