#!/usr/bin/env bash
# Tunnel benchmark: throughput from lab host a to lab host b, each behind
# its NAT router, in one run:
#   1. wux's own WireGuard engine (tests/wg_driver: TUN offloads, UDP
#      GSO/GRO, crypto workers),
#   2. Debian's wireguard-go configured by hand with wg,
#   3. a wux tunnel (tests/tunnel_driver, the engine WUX_ENGINE names),
#   4. the bare lab path (a to the internet segment, no tunnel),
# each with TCP (iperf3) and UDP (bench/tunnel/udp.py: 1380-byte datagrams
# as fast as the path takes them, sent with UDP GSO and received with GRO
# so the figure is the path's: what arrives), and the CPU the engines took
# on both sides
# (user + system time of their processes) per Gbit/s carried; then the
# time Up and Down take for a client tunnel. Prints figures only, with the
# machine's load before and after (the machine may be shared: compare
# figures of one run).
#
#   bench/tunnel/run.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR holds tests/tunnel_driver and tests/wg_driver (default:
# build-tunnel next to this repo's sources). Needs root. Uses the shared
# lab (tests/lab/lab.sh) and the interface names utun70 to utun75
# (wireguard-go's socket paths are global). WG_OPTS: more wg_driver
# options (e.g. "--workers 0").
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build-tunnel}
secs=${2:-5}
driver=$build/tests/tunnel_driver
wgdriver=$build/tests/wg_driver
lab="$src/tests/lab/lab.sh"
name=bt$$
name=${name:0:8}
for d in "$driver" "$wgdriver"; do
  [ -x "$d" ] || { echo "bench: $d not built (cmake --build $build --target tunnel_driver wg_driver)" >&2; exit 1; }
done

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$lab" down "$name" >/dev/null 2>&1 || true
  rm -f "/tmp/$name".*
}
trap cleanup EXIT

hexkey() { base64 -d | od -An -tx1 | tr -d ' \n'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# iperf3 from host a to ADDR: "Mbit/s" (TCP) or what arrived (UDP).
tcp() { bash "$lab" exec "$name" a iperf3 -c "$1" -t "$secs" -J | python3 -c '
import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'; }
udp() {  # ADDR (the receiver listens on it in b, or in inet for the bare path)
  local host=b out=/tmp/$name.udp
  [ "$1" = 203.0.113.1 ] && host=inet
  bash "$lab" exec "$name" "$host" python3 "$src/bench/tunnel/udp.py" recv "$1" 5301 "$secs" >"$out" &
  local r=$!
  sleep 0.5
  bash "$lab" exec "$name" a python3 "$src/bench/tunnel/udp.py" send "$1" 5301 "$secs"
  wait "$r" || true
  cat "$out"
}
wait_tunnel() {  # ADDR
  for _ in $(seq 100); do
    bash "$lab" exec "$name" a timeout 1 bash -c "exec 3<>/dev/tcp/$1/5201" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: no path to $1" >&2
  return 1
}
# The CPU ticks of the engine processes in the two homes (by program name).
engine_ticks() {  # COMM
  local t=0 p
  for h in a b; do
    for p in $(ip netns pids "$(bash "$lab" ns "$name" "$h")" 2>/dev/null); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$1" ] || continue
      t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
  done
  echo "$t"
}
# Runs TCP then UDP to ADDR, measuring the CPU of the engines named COMM:
# "TCP UDP CPU_TCP CPU_UDP" (CPU as cores busy).
measure() {  # ADDR COMM
  local hz t0 t1 mt mu
  hz=$(getconf CLK_TCK)
  t0=$(engine_ticks "$2"); mt=$(tcp "$1"); t1=$(engine_ticks "$2")
  local ct; ct=$(python3 -c "print('%.2f' % (($t1-$t0)/$hz/$secs))")
  t0=$(engine_ticks "$2"); mu=$(udp "$1"); t1=$(engine_ticks "$2")
  local cu; cu=$(python3 -c "print('%.2f' % (($t1-$t0)/$hz/$secs))")
  echo "$mt $mu $ct $cu"
}

echo "load before: $(load)"
bash "$lab" up "$name" >/dev/null
ska=$(wg genkey); pka=$(echo "$ska" | wg pubkey)
skb=$(wg genkey); pkb=$(echo "$skb" | wg pubkey)
hska=$(echo "$ska" | hexkey); hpka=$(echo "$pka" | hexkey)
hskb=$(echo "$skb" | hexkey); hpkb=$(echo "$pkb" | hexkey)
bash "$lab" bg "$name" b /dev/null iperf3 -s
bash "$lab" bg "$name" inet /dev/null iperf3 -s -B 203.0.113.1

iface() {  # HOST IFACE ADDR PEER
  bash "$lab" exec "$name" "$1" ip addr add "$3/32" dev "$2"
  bash "$lab" exec "$name" "$1" ip link set "$2" mtu 1420 up
  bash "$lab" exec "$name" "$1" ip route add "$4/32" dev "$2"
}

# 1. wux's engine on both sides; each endpoint is the other router's
#    public address with the same port (the NATs keep ports).
own() {  # HOST NAME PRIV PORT PEERPUB PEEREP PEERADDR
  local log=/tmp/$name.$1.wg fifo=/tmp/$name.$1.in
  mkfifo "$fifo"
  ip netns exec "$name-$1" "$wgdriver" ${WG_OPTS:-} --name "$2" "$3" "$4" "$5|$6|$7/32|25" <"$fifo" >"$log" 2>&1 &
  pids+=($!)
  eval "exec {fd_$1}>$fifo"
  rm -f "$fifo"
  for _ in $(seq 100); do grep -q '^ready' "$log" && return 0; sleep 0.05; done
  echo "bench: wg_driver did not start: $(cat "$log")" >&2
  return 1
}
own b utun75 "$hskb" 51881 "$hpka" 203.0.113.10:51880 10.98.0.2
own a utun74 "$hska" 51880 "$hpkb" 203.0.113.20:51881 10.98.0.1
iface b utun75 10.98.0.1 10.98.0.2
iface a utun74 10.98.0.2 10.98.0.1
wait_tunnel 10.98.0.1
read -r own_tcp own_udp own_ct own_cu <<<"$(measure 10.98.0.1 wg_driver)"
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

# 2. wireguard-go configured by hand with wg.
hand() {  # HOST IFACE PRIV PORT ADDR PEERPUB PEEREP PEERADDR
  local h=$1 i=$2 k=$3 port=$4 addr=$5 pub=$6 ep=$7 peer=$8
  # In the foreground under the lab, so that lab.sh down stops it.
  bash "$lab" bg "$name" "$h" /dev/null wireguard-go -f "$i"
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$i.sock" ] && break; sleep 0.05; done
  bash "$lab" exec "$name" "$h" bash -c "wg set $i private-key <(echo $k) listen-port $port \
    peer $pub endpoint $ep allowed-ips $peer/32 persistent-keepalive 25"
  iface "$h" "$i" "$addr" "$peer"
}
hand b utun73 "$skb" 51871 10.99.0.1 "$pka" 203.0.113.10:51870 10.99.0.2
hand a utun72 "$ska" 51870 10.99.0.2 "$pkb" 203.0.113.20:51871 10.99.0.1
wait_tunnel 10.99.0.1
read -r wg_tcp wg_udp wg_ct wg_cu <<<"$(measure 10.99.0.1 wireguard-go)"

# 3. A wux tunnel: a client on a, a provider on b.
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
wait_tunnel 10.72.0.1
engine=${WUX_ENGINE:-default}
comm=tunnel_driver
[ "$engine" = wireguard-go ] && comm=wireguard-go
read -r wux_tcp wux_udp wux_ct wux_cu <<<"$(measure 10.72.0.1 "$comm")"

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

# 4. The bare lab path, no tunnel: a through its router to the internet.
read -r bare_tcp bare_udp _ _ <<<"$(measure 203.0.113.1 none)"

cpu_per_gbit() {  # CORES MBITS
  case "$1$2" in *-*) echo "-" ;; *) python3 -c "print('%.2f' % ($1 / ($2 / 1000)) if $2 > 0 else '-')" ;; esac
}
ratio() { python3 -c "print('%.2f' % ($1 / $2) if $2 > 0 else '-')"; }
echo "tunnel throughput, iperf3 ${secs}s, lab host a -> b (CPU: the engines on both sides, cores busy)"
printf '  %-34s %8s %8s %9s %9s %14s\n' "" "TCP" "UDP" "CPU TCP" "CPU UDP" "cores/(Gbit/s)"
row() {  # LABEL TCP UDP CT CU
  printf '  %-34s %8s %8s %9s %9s %14s\n' "$1" "$2" "$3" "$4" "$5" "$(cpu_per_gbit "$4" "$2")"
}
row "wux engine (wg_driver)" "$own_tcp" "$own_udp" "$own_ct" "$own_cu"
row "wireguard-go configured by wg" "$wg_tcp" "$wg_udp" "$wg_ct" "$wg_cu"
row "wux tunnel (engine: $engine)" "$wux_tcp" "$wux_udp" "$wux_ct" "$wux_cu"
row "bare veth path (a -> internet)" "$bare_tcp" "$bare_udp" "-" "-"
echo "  (Mbit/s; UDP: what arrived)"
echo "  wux engine / wireguard-go: TCP $(ratio "$own_tcp" "$wg_tcp")  UDP $(ratio "$own_udp" "$wg_udp")" \
  "  wux engine / bare: TCP $(ratio "$own_tcp" "$bare_tcp")"
echo "client tunnel, mean of $n cycles: Up ${up_ms} ms, Down ${down_ms} ms"
echo "load after: $(load)"
