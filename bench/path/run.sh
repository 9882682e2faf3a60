#!/usr/bin/env bash
# Path manager benchmark: TCP throughput (iperf3) from lab host a to lab
# host b with CPU use beside each figure, since two engines, the
# forwarders and iperf3 share this machine's cores:
#   1. through the path manager (tests/path_driver: real wireguard-go
#      engines behind two managers), direct between eim NATs;
#   2. the same wireguard-go configured by hand with wg on the same lab
#      path (no forwarder);
#   3. through the path manager relayed by the lab's coturn (sym/sym).
# Prints figures only.
#
#   bench/path/run.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR holds tests/path_driver (default: build next to this repo's
# sources). Needs root. Uses the shared lab (tests/lab/lab.sh) and the
# interface names utun74 to utun77 (wireguard-go's socket paths are global).
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
secs=${2:-5}
driver=$build/tests/path_driver
lab="$src/tests/lab/lab.sh"
name=bp$$
name=${name:0:8}
secret=bench-turn-secret
tmp=$(mktemp -d)
[ -x "$driver" ] || { echo "bench: $driver not built (cmake --build $build --target path_driver)" >&2; exit 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$lab" down "$name" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mbits() { python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'; }
hz=$(getconf CLK_TCK)
# CPU seconds (user + system) used so far by the given processes.
cputime() {
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$(awk -v t="$t" -v hz="$hz" '{ print t + ($14 + $15) / hz }' "/proc/$p/stat")
  done
  echo "$t"
}
busy() { awk '/^cpu /{ print $2+$3+$4+$7+$8, $2+$3+$4+$5+$6+$7+$8 }' /proc/stat; }
engines() { for h in a b; do ip netns pids "$name-$h"; done | while read -r p; do
  [ "$(cat "/proc/$p/comm" 2>/dev/null)" = wireguard-go ] && echo "$p"; done; }

# iperf3 from a to ADDR; prints "MBIT FWD_CPU% ENGINE_CPU% MACHINE_BUSY%"
# (per cent of one core for the processes, of all cores for the machine).
measure() {
  local addr=$1 fwd0 eng0 b0 t0 fwd1 eng1 b1 t1 mb
  local eng; eng=$(engines | tr '\n' ' ')
  fwd0=$(cputime "${fwdpids[@]}"); eng0=$(cputime $eng); read -r b0 t0 < <(busy)
  mb=$(bash "$lab" exec "$name" a iperf3 -c "$addr" -t "$secs" -J | mbits)
  fwd1=$(cputime "${fwdpids[@]}"); eng1=$(cputime $eng); read -r b1 t1 < <(busy)
  python3 -c "print('$mb', '%.0f' % (($fwd1-$fwd0)*100/$secs), '%.0f' % (($eng1-$eng0)*100/$secs), '%.0f' % (($b1-$b0)*100/($t1-$t0)))"
}
wait_tcp() {  # ADDR
  for _ in $(seq 150); do
    bash "$lab" exec "$name" a timeout 1 bash -c "exec 3<>/dev/tcp/$1/5201" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: no path to $1" >&2
  return 1
}

# A pair of path drivers (a client, b provider) until they print "up".
pair() {  # TUN_A TUN_B
  local key; key=$(head -c32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rm -f "$tmp/a" "$tmp/b"
  ip netns exec "$name-a" env WUX_STUN_SERVERS=203.0.113.3:3478,203.0.113.4:3478 "$driver" --role C \
    --me "$tmp/a" --peer "$tmp/b" --key "$key" --turn 203.0.113.6:3478 --secret "$secret" --tun "$1" \
    >"$tmp/a.log" 2>&1 &
  fwdpids=($!)
  ip netns exec "$name-b" env WUX_STUN_SERVERS=203.0.113.3:3478,203.0.113.4:3478 "$driver" --role P \
    --me "$tmp/b" --peer "$tmp/a" --key "$key" --turn 203.0.113.6:3478 --secret "$secret" --tun "$2" \
    >"$tmp/b.log" 2>&1 &
  fwdpids+=($!)
  pids+=("${fwdpids[@]}")
  for _ in $(seq 400); do grep -q '^up ' "$tmp/a.log" && grep -q '^up ' "$tmp/b.log" && return 0; sleep 0.1; done
  echo "bench: the pair did not come up:" >&2
  cat "$tmp/a.log" "$tmp/b.log" >&2
  return 1
}
unpair() {
  kill -TERM "${fwdpids[@]}" 2>/dev/null || true
  for p in "${fwdpids[@]}"; do wait "$p" || true; done
  pids=()
}

# 1. Direct through the path manager.
bash "$lab" up "$name" --stun --turn "$secret" >/dev/null
bash "$lab" bg "$name" b /dev/null iperf3 -s
pair utun74 utun75
wait_tcp 10.72.0.1
direct=$(measure 10.72.0.1)
directpath=$(grep '^path ' "$tmp/a.log")
unpair

# 2. The same engine configured by hand, on the same lab path.
hand() {  # HOST IFACE PRIV PORT ADDR PEERPUB PEEREP PEERADDR
  local h=$1 i=$2 k=$3 port=$4 addr=$5 pub=$6 ep=$7 peer=$8
  bash "$lab" bg "$name" "$h" /dev/null wireguard-go -f "$i"
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$i.sock" ] && break; sleep 0.05; done
  bash "$lab" exec "$name" "$h" bash -c "wg set $i private-key <(echo $k) listen-port $port \
    peer $pub endpoint $ep allowed-ips $peer/32 persistent-keepalive 25"
  bash "$lab" exec "$name" "$h" ip addr add "$addr/32" dev "$i"
  bash "$lab" exec "$name" "$h" ip link set "$i" up
  bash "$lab" exec "$name" "$h" ip route add "$peer/32" dev "$i"
}
ska=$(wg genkey); pka=$(echo "$ska" | wg pubkey)
skb=$(wg genkey); pkb=$(echo "$skb" | wg pubkey)
hand b utun77 "$skb" 51891 10.99.0.1 "$pka" 203.0.113.10:51890 10.99.0.2
hand a utun76 "$ska" 51890 10.99.0.2 "$pkb" 203.0.113.20:51891 10.99.0.1
wait_tcp 10.99.0.1
fwdpids=()
byhand=$(measure 10.99.0.1)
bash "$lab" down "$name" >/dev/null

# 3. Relayed through coturn between symmetric NATs.
bash "$lab" up "$name" --stun --turn "$secret" --nat-a sym --nat-b sym >/dev/null
bash "$lab" bg "$name" b /dev/null iperf3 -s
pair utun74 utun75
wait_tcp 10.72.0.1
relayed=$(measure 10.72.0.1)
relaypath=$(grep '^path ' "$tmp/a.log")
unpair

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
read -r d_mb d_fwd d_eng d_all <<<"$direct"
read -r h_mb _ h_eng h_all <<<"$byhand"
read -r r_mb r_fwd r_eng r_all <<<"$relayed"
echo "path manager throughput, iperf3 TCP ${secs}s, lab host a -> b ($(nproc) cores shared)"
echo "                                   Mbit/s  forwarders  engines  machine busy"
printf '  path manager, direct           %6s   %6s%%   %6s%%   %6s%%   (%s)\n' "$d_mb" "$d_fwd" "$d_eng" "$d_all" "$directpath"
printf '  wireguard-go by hand, direct   %6s   %6s    %6s%%   %6s%%\n' "$h_mb" "-" "$h_eng" "$h_all"
printf '  path manager, relayed (coturn) %6s   %6s%%   %6s%%   %6s%%   (%s)\n' "$r_mb" "$r_fwd" "$r_eng" "$r_all" "$relaypath"
echo "  manager / by hand: $(ratio "$d_mb" "$h_mb")   relayed / direct: $(ratio "$r_mb" "$d_mb")"
echo "  (CPU: per cent of one core for the two forwarders and the two engines; of all cores for the machine)"
