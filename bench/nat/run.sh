#!/usr/bin/env bash
# NAT traversal timings in the network lab, printed as figures (not a test):
# Gather behind an endpoint-independent NAT, Punch with both sides started
# together (each side's Punch call, which includes the 300 ms it lingers
# after confirming), and `wux check` with every STUN server answering,
# beside the lab's round-trip time. Medians of RUNS runs.
#
#   bench/nat/run.sh [BUILD_DIR] [RUNS]     (root; BUILD_DIR defaults to build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-7}
lab="$root/tests/lab/lab.sh"
driver="$build/tests/nat_driver"
wux="$build/wux"
[ -x "$driver" ] || { echo "build nat_driver first ($driver)" >&2; exit 1; }

name="bn$(( $$ % 100000 ))"
work=$(mktemp -d)
trap 'bash "$lab" down "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
bash "$lab" up "$name" --stun
export WUX_STUN_SERVERS=203.0.113.3:3478,203.0.113.4:3478

median() { sort -n | awk '{v[NR]=$1} END {if (NR==0) print "n/a"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
now_ms() { date +%s%3N; }

# Round trip: one STUN Binding transaction from host A to a server, median of 20.
rtt=$(bash "$lab" exec "$name" a python3 -c '
import os, socket, statistics, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)
t = []
for _ in range(20):
    req = bytes([0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42]) + os.urandom(12)
    t0 = time.perf_counter(); s.sendto(req, ("203.0.113.3", 3478)); s.recv(2048)
    t.append((time.perf_counter() - t0) * 1000)
print("%.3f" % statistics.median(t))')

gather=()
for _ in $(seq "$runs"); do
  gather+=("$(bash "$lab" exec "$name" a "$driver" gather | awk '/^gather_ms/ {print $2}')")
done

punch=()
for i in $(seq "$runs"); do
  d="$work/p$i"; mkdir -p "$d"
  bash "$lab" exec "$name" a "$driver" punch --me "$d/a" --peer "$d/b" >"$d/a.out" &
  bash "$lab" exec "$name" b "$driver" punch --me "$d/b" --peer "$d/a" >"$d/b.out" &
  wait
  for s in a b; do
    ms=$(awk '/^punch_ms/ {print $2}' "$d/$s.out")
    grep -q '^punched ' "$d/$s.out" && punch+=("$ms") || echo "punch run $i side $s failed: $(grep error "$d/$s.out")" >&2
  done
done

check=()
if [ -x "$wux" ]; then
  for _ in $(seq "$runs"); do
    t0=$(now_ms)
    bash "$lab" exec "$name" a "$wux" check >/dev/null
    check+=($(( $(now_ms) - t0 )))
  done
fi

echo "nat bench ($runs runs, medians)"
printf '  lab round trip (STUN)        %s ms\n' "${rtt:-n/a}"
printf '  Gather, 2 servers            %s ms\n' "$(printf '%s\n' "${gather[@]}" | median)"
printf '  Punch, both sides (incl. 300 ms linger)  %s ms  (%d successful sides)\n' \
  "$(printf '%s\n' "${punch[@]}" | median)" "${#punch[@]}"
printf '  wux check, all answering     %s ms\n' "$( ((${#check[@]})) && printf '%s\n' "${check[@]}" | median || echo n/a)"
