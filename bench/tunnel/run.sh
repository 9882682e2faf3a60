#!/usr/bin/env bash
# Tunnel benchmark: TCP throughput (iperf3) from lab host a to lab host b
#   1. through a wux tunnel (client on a, provider on b),
#   2. through the same wireguard-go configured by hand with wg,
#   3. over the bare lab path (a to the internet segment, no tunnel),
# and the time Up and Down take for a client tunnel. Prints figures only.
#
#   bench/tunnel/run.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR holds tests/tunnel_driver (default: build-tunnel next to this
# repo's sources). Needs root. Uses the shared lab (tests/lab/lab.sh) and the
# interface names utun70 to utun73 (wireguard-go's socket paths are global).
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build-tunnel}
secs=${2:-5}
driver=$build/tests/tunnel_driver
lab="$src/tests/lab/lab.sh"
name=bt$$
name=${name:0:8}
[ -x "$driver" ] || { echo "bench: $driver not built (cmake --build $build --target tunnel_driver)" >&2; exit 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$lab" down "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT

hexkey() { base64 -d | od -An -tx1 | tr -d ' \n'; }
mbits() { python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'; }
iperf() {  # HOST ADDR -> Mbit/s
  bash "$lab" exec "$name" "$1" iperf3 -c "$2" -t "$secs" -J | mbits
}
wait_tunnel() {  # HOST ADDR
  for _ in $(seq 100); do
    bash "$lab" exec "$name" "$1" timeout 1 bash -c "exec 3<>/dev/tcp/$2/5201" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: no path to $2" >&2
  return 1
}

bash "$lab" up "$name" >/dev/null
ska=$(wg genkey); pka=$(echo "$ska" | wg pubkey)
skb=$(wg genkey); pkb=$(echo "$skb" | wg pubkey)
hska=$(echo "$ska" | hexkey); hpka=$(echo "$pka" | hexkey)
hskb=$(echo "$skb" | hexkey); hpkb=$(echo "$pkb" | hexkey)

# iperf3 servers: b (both tunnels end there) and the internet segment.
bash "$lab" bg "$name" b /dev/null iperf3 -s
bash "$lab" bg "$name" inet /dev/null iperf3 -s -B 203.0.113.1

# 1. wux: a client on a, a provider on b; each endpoint is the other
#    router's public address with the same port (the NATs keep ports).
fa=/tmp/$name.a.in fb=/tmp/$name.b.in
mkfifo "$fa" "$fb"
ip netns exec "$name-b" env WUX_TUN_NAME=utun71 "$driver" provider "$hskb" 51861 10.72.0.1/32 0 \
  "$hpka|203.0.113.10:51860|10.72.0.2/32|25" <"$fb" >"/tmp/$name.b.log" 2>&1 &
pids+=($!)
ip netns exec "$name-a" env WUX_TUN_NAME=utun70 "$driver" client "$hska" 51860 10.72.0.2/32 0 \
  "$hpkb|203.0.113.20:51861|-|25" <"$fa" >"/tmp/$name.a.log" 2>&1 &
pids+=($!)
exec 7>"$fa" 8>"$fb"  # the drivers run until these close
rm -f "$fa" "$fb"
wait_tunnel a 10.72.0.1
wux=$(iperf a 10.72.0.1)

# Up and Down of the client tunnel, averaged over a few cycles.
echo "cycle 5" >&7
cycle=""
for _ in $(seq 300); do
  cycle=$(grep -E '^cycle ' "/tmp/$name.a.log" || true)
  [ -n "$cycle" ] && break
  sleep 0.1
done
read -r _ n down_ms up_ms <<<"$cycle"
exec 7>&- 8>&-
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()
rm -f "/tmp/$name.a.log" "/tmp/$name.b.log"

# 2. The same engine configured by hand with wg.
hand() {  # HOST IFACE PRIV PORT ADDR PEERPUB PEEREP PEERADDR
  local h=$1 i=$2 k=$3 port=$4 addr=$5 pub=$6 ep=$7 peer=$8
  # In the foreground under the lab, so that lab.sh down stops it.
  bash "$lab" bg "$name" "$h" /dev/null wireguard-go -f "$i"
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$i.sock" ] && break; sleep 0.05; done
  bash "$lab" exec "$name" "$h" bash -c "wg set $i private-key <(echo $k) listen-port $port \
    peer $pub endpoint $ep allowed-ips $peer/32 persistent-keepalive 25"
  bash "$lab" exec "$name" "$h" ip addr add "$addr/32" dev "$i"
  bash "$lab" exec "$name" "$h" ip link set "$i" up
  bash "$lab" exec "$name" "$h" ip route add "$peer/32" dev "$i"
}
hand b utun73 "$skb" 51871 10.99.0.1 "$pka" 203.0.113.10:51870 10.99.0.2
hand a utun72 "$ska" 51870 10.99.0.2 "$pkb" 203.0.113.20:51871 10.99.0.1
wait_tunnel a 10.99.0.1
byhand=$(iperf a 10.99.0.1)

# 3. The bare lab path, no tunnel: a through its router to the internet.
bare=$(iperf a 203.0.113.1)

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo "tunnel throughput, iperf3 TCP ${secs}s, lab host a -> b"
printf '  wux tunnel (wireguard-go)      %6s Mbit/s\n' "$wux"
printf '  wireguard-go configured by wg  %6s Mbit/s\n' "$byhand"
printf '  bare veth path (a -> internet) %6s Mbit/s\n' "$bare"
echo "  wux / by hand: $(ratio "$wux" "$byhand")   wux / bare: $(ratio "$wux" "$bare")   by hand / bare: $(ratio "$byhand" "$bare")"
echo "client tunnel, mean of $n cycles: Up ${up_ms} ms, Down ${down_ms} ms"
