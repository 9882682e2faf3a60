#!/usr/bin/env bash
# The per-friend rate cap of the exit: how TCP fares through a cap made by
# each candidate mechanism, on the provider's tunnel interface, in the
# namespace lab. A client on host a sends through a tunnel to the provider
# on host b, which forwards and masquerades to an iperf3 server on the
# internet segment (203.0.113.1). Upload is a -> internet (the traffic
# arrives on the provider's tunnel interface), download the reverse.
#
#   none          no cap
#   nft policer   nftables "limit rate over ... drop" per friend address, two bursts
#   tc shaper     HTB on the tunnel interface (download) and on an IFB that
#                 the interface's ingress is redirected to (upload), a
#                 class per friend address
#   wux           what wux does with WUX_RATE: a provider's exit with the
#                 cap (tests/tunnel_driver: "exit rate=..."), its client
# each without loss and with 1% of the tunnel's datagrams dropped on the
# provider's router (nftables numgen: this kernel has no netem, so no
# delay either: the lab's round trip is well under a millisecond).
#
#   bench/exit/rate.sh [BUILD_DIR] [SECONDS] [RATE_MBIT]
# BUILD_DIR holds tests/tunnel_driver (default: build next to this repo's
# sources). Needs root. Prints figures only. Uses the shared lab
# (tests/lab/lab.sh) and the interface names utun86 to utun89.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
secs=${2:-8}
mbit=${3:-20}
driver=$build/tests/tunnel_driver
[ -x "$driver" ] || { echo "bench: $driver not built (cmake --build $build --target tunnel_driver)" >&2; exit 1; }
lab="$src/tests/lab/lab.sh"
name=br$$
name=${name:0:8}
ta=utun88 tb=utun89 ifb=ifb89

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$lab" down "$name" >/dev/null 2>&1 || true
}
trap cleanup EXIT
ex() { bash "$lab" exec "$name" "$@"; }
mbits() { python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'; }

bash "$lab" up "$name" >/dev/null
bash "$lab" bg "$name" inet /dev/null iperf3 -s -B 203.0.113.1

# The tunnel, configured by hand: a is the client, b the provider.
hand() {  # HOST IFACE PRIV PORT ADDR PEERPUB PEEREP ALLOWED
  local h=$1 i=$2 k=$3 port=$4 addr=$5 pub=$6 ep=$7 allowed=$8
  bash "$lab" bg "$name" "$h" /dev/null wireguard-go -f "$i"
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$i.sock" ] && break; sleep 0.05; done
  ex "$h" bash -c "wg set $i private-key <(echo $k) listen-port $port \
    peer $pub endpoint $ep allowed-ips $allowed persistent-keepalive 25"
  ex "$h" ip addr add "$addr/32" dev "$i"
  ex "$h" ip link set "$i" up
}
ska=$(wg genkey); pka=$(echo "$ska" | wg pubkey)
skb=$(wg genkey); pkb=$(echo "$skb" | wg pubkey)
hand b "$tb" "$skb" 51891 10.99.0.1 "$pka" 203.0.113.10:51890 10.99.0.2/32
hand a "$ta" "$ska" 51890 10.99.0.2 "$pkb" 203.0.113.20:51891 0.0.0.0/0
ex b ip route add 10.99.0.2/32 dev "$tb"
ex a ip route add 203.0.113.1/32 dev "$ta"
ex b sysctl -qw net.ipv4.ip_forward=1
ex b nft -f - <<NFT
table ip benchnat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr 10.99.0.0/16 oifname "eth0" masquerade
  }
}
NFT
for _ in $(seq 100); do
  ex a timeout 1 bash -c "exec 3<>/dev/tcp/203.0.113.1/5201" 2>/dev/null && break
  sleep 0.1
done

bytes=$((mbit * 125000))  # per second
policer() {  # BURST_BYTES
  ex b nft -f - <<NFT
table ip benchcap {
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
    iifname "$tb" ip saddr 10.99.0.2 limit rate over $bytes bytes/second burst $1 bytes drop
    oifname "$tb" ip daddr 10.99.0.2 limit rate over $bytes bytes/second burst $1 bytes drop
  }
}
NFT
}
unpolicer() { ex b nft delete table ip benchcap; }
shaper() {
  ex b tc qdisc add dev "$tb" root handle 1: htb
  ex b tc class add dev "$tb" parent 1: classid 1:2 htb rate "${mbit}mbit" quantum 1514
  ex b tc filter add dev "$tb" parent 1: protocol ip u32 match ip dst 10.99.0.2/32 flowid 1:2
  ex b ip link add "$ifb" type ifb
  ex b ip link set "$ifb" up
  ex b tc qdisc add dev "$ifb" root handle 1: htb
  ex b tc class add dev "$ifb" parent 1: classid 1:2 htb rate "${mbit}mbit" quantum 1514
  ex b tc filter add dev "$ifb" parent 1: protocol ip u32 match ip src 10.99.0.2/32 flowid 1:2
  ex b tc qdisc add dev "$tb" handle ffff: ingress
  ex b tc filter add dev "$tb" parent ffff: protocol all u32 match u32 0 0 action mirred egress redirect dev "$ifb"
}
unshaper() {
  ex b tc qdisc del dev "$tb" root
  ex b tc qdisc del dev "$tb" ingress
  ex b ip link del "$ifb"
}
lossy() { ex rb nft add table inet benchloss "{ chain f { type filter hook forward priority -10; meta l4proto udp numgen random mod 1000 < 10 drop; }; }"; }
lossless() { ex rb nft delete table inet benchloss; }

run() {  # -> "UP DOWN"
  local up down
  up=$(ex a iperf3 -c 203.0.113.1 -t "$secs" -J | mbits)
  down=$(ex a iperf3 -c 203.0.113.1 -t "$secs" -R -J | mbits)
  echo "$up $down"
}

echo "exit rate cap, iperf3 TCP ${secs}s through the tunnel, cap ${mbit} Mbit/s ($(nproc) cores shared)"
echo "                                    no loss           1% loss"
echo "                                  up     down       up     down   (Mbit/s)"
row() {  # LABEL SETUP TEARDOWN
  local clean lossy_
  $2
  clean=$(run)
  lossy
  lossy_=$(run)
  lossless
  $3
  read -r cu cd <<<"$clean"
  read -r lu ld <<<"$lossy_"
  printf '  %-28s %6s %6s     %6s %6s\n' "$1" "$cu" "$cd" "$lu" "$ld"
}
row "none" true true
row "nft policer, burst 32 KB" "policer 32768" unpolicer
row "nft policer, burst 250 KB" "policer 256000" unpolicer
row "tc shaper (HTB, IFB)" shaper unshaper

# wux itself: the same lab afresh, a provider driver whose exit has the cap.
bash "$lab" down "$name" >/dev/null
bash "$lab" up "$name" >/dev/null
bash "$lab" bg "$name" inet /dev/null iperf3 -s -B 203.0.113.1
hexkey() { base64 -d | od -An -tx1 | tr -d ' \n'; }
fa=/tmp/$name.a.in fb=/tmp/$name.b.in
mkfifo "$fa" "$fb"
ip netns exec "$name-b" env WUX_TUN_NAME=utun87 "$driver" provider "$(echo "$skb" | hexkey)" 51861 10.72.0.1/32 0 \
  "$(echo "$pka" | hexkey)|203.0.113.10:51860|10.72.0.2/32|25" <"$fb" >"/tmp/$name.b.log" 2>&1 &
pids+=($!)
ip netns exec "$name-a" env WUX_TUN_NAME=utun86 "$driver" client "$(echo "$ska" | hexkey)" 51860 10.72.0.2/32 0 \
  "$(echo "$pkb" | hexkey)|203.0.113.20:51861|-|25" <"$fa" >"/tmp/$name.a.log" 2>&1 &
pids+=($!)
exec 7>"$fa" 8>"$fb"  # the drivers run until these close
rm -f "$fa" "$fb"
echo "exit rate=${mbit}mbit friend=10.72.0.2/32" >&8
for _ in $(seq 100); do grep -q '^exit ' "/tmp/$name.b.log" && break; sleep 0.1; done
grep -q '^exit ok' "/tmp/$name.b.log" || { echo "bench: the exit failed:" >&2; cat "/tmp/$name.b.log" >&2; exit 1; }
for _ in $(seq 100); do
  ex a timeout 1 bash -c "exec 3<>/dev/tcp/203.0.113.1/5201" 2>/dev/null && break
  sleep 0.1
done
row "wux (WUX_RATE=${mbit}mbit)" true true
exec 7>&- 8>&-
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()
rm -f "/tmp/$name.a.log" "/tmp/$name.b.log"
