#!/usr/bin/env bash
# Pairing benchmark in the namespace lab (root). The provider is already
# waiting (its invite has published and polled for W seconds, for each W in
# WAITS); then the client runs `wux join`. Per run it records, from the
# start of join, on both sides:
#   gathered+published, peer seen, punched, connected ("已连接", printed
#   after the first WireGuard handshake), first HTTP reply through the tunnel,
# and prints the median and spread of each over RUNS runs per W beside the
# lab's bare round-trip time, with the step that took longest. Prints
# figures; it is not a test.
#
#   bash bench/pairing/run.sh       # RUNS=3 WAITS="0 30 120 300" BUILD=build
#   RELAY=1 bash bench/pairing/run.sh   # both behind symmetric NATs: through the lab's TURN relay
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${BUILD:-build}
runs=${RUNS:-3}
waits=${WAITS:-0 30 120 300}
lab=bp$$
labsh="$root/tests/lab/lab.sh"
work=$(mktemp -d /tmp/wux-bench-XXXXXX)

cleanup() {
  pkill -INT -f "$work/" 2>/dev/null || true
  sleep 0.5
  bash "$labsh" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

labopts=(--stun --echo --rendezvous "$root/$build/wux-rendezvous")
if [ "${RELAY:-0}" = 1 ]; then
  labopts+=(--nat-a sym --nat-b sym --turn "bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')")
fi
source "$root/bench/pairing/lib.sh"
pairing_lab_up "${labopts[@]}"

rtt=$(ip netns exec "$nsb" python3 - <<'EOF'
import socket, time
samples = []
for _ in range(20):
    s = socket.create_connection(("203.0.113.80", 80), timeout=5)
    t = time.monotonic()
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    s.recv(1)
    samples.append(time.monotonic() - t)
    s.close()
samples.sort()
print("%.2f" % (samples[len(samples) // 2] * 1000))
EOF
)

for wait_s in $waits; do
for i in $(seq "$runs"); do
  run="$work/w$wait_s"; mkdir -p "$run"
  : >"$run/prov$i.log"
  ( env "${common[@]}" WUX_HOME="$work/a" WUX_TUN_NAME=utun81 ip netns exec "$nsa" "$root/$build/wux" invite 2>&1 \
      | stamp >"$run/prov$i.log" ) &
  for _ in $(seq 100); do grep -q '已发布本机地址' "$run/prov$i.log" && break; sleep 0.05; done
  code=$(sed -n 's/^[0-9.]*   wux join \(.*\)$/\1/p' "$run/prov$i.log" | head -1)
  sleep "$wait_s"
  : >"$run/cli$i.log"
  date +%s.%N >"$run/start$i"
  ( env "${common[@]}" WUX_HOME="$work/b" WUX_TUN_NAME=utun82 ip netns exec "$nsb" "$root/$build/wux" join "$code" 2>&1 \
      | stamp >"$run/cli$i.log" ) &
  for _ in $(seq 1200); do grep -q '已连接' "$run/cli$i.log" && grep -q '已连接' "$run/prov$i.log" && break; sleep 0.02; done
  for _ in $(seq 3000); do
    ip netns exec "$nsb" curl -s -m 1 http://203.0.113.80/ | grep -q '^203.0.113.10:' && break
    sleep 0.01
  done
  date +%s.%N >"$run/http$i"
  pkill -INT -f "wux join $code" || true
  pkill -INT -f "wux invite" || true
  wait 2>/dev/null || true
done
done

python3 - "$work" "$runs" "$rtt" $waits <<'EOF'
import re, statistics, sys
top, runs, rtt, waits = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
# (row, log, line text): the client's steps and, between them, the moment
# the waiting provider's next poll saw the client (the poll back-off).
marks = [("gathered+published", "cli", "已发布本机地址"), ("client saw provider", "cli", "对方已就位"),
         ("provider saw client", "prov", "对方已就位"), ("punch confirmed", "cli", "直连成功|经中继"),
         ("client connected", "cli", "已连接"), ("provider connected", "prov", "已连接")]
print(f"lab round trip (TCP, median of 20): {rtt} ms")
for w in waits:
    work = f"{top}/w{w}"
    print(f"\nprovider waited {w} s before join")
    rows = {name: [] for name, _, _ in marks}
    rows["first HTTP reply"] = []
    for i in range(1, runs + 1):
        t0 = float(open(f"{work}/start{i}").read())
        logs = {side: open(f"{work}/{side}{i}.log", encoding="utf-8").read().splitlines() for side in ("cli", "prov")}
        for name, side, text in marks:
            for ln in logs[side]:
                if any(t in ln for t in text.split("|")):
                    rows[name].append(float(ln.split()[0]) - t0)
                    break
        rows["first HTTP reply"].append(float(open(f"{work}/http{i}").read()) - t0)
    print(f"{'from starting join to':<22} {'median':>8} {'min':>8} {'max':>8}   (s, {runs} runs)")
    prev = 0.0
    steps = []
    for name, vals in rows.items():
        if not vals:
            continue
        med = statistics.median(vals)
        print(f"{name:<22} {med:8.3f} {min(vals):8.3f} {max(vals):8.3f}")
        if name != "first HTTP reply":
            steps.append((med - prev, name))
            prev = med
    print("step medians: " + ", ".join(f"{n} +{d:.3f}s" for d, n in steps))
    d, n = max(steps)
    print(f"largest step: {n} (+{d:.3f} s)")
EOF
