#!/usr/bin/env bash
# The network lab: hosts behind NAT routers and an "internet" segment, all in
# network namespaces, so wux can be tested end to end without any packet
# leaving the machine. Tests, benchmarks and the demo all use this one script.
#
#   lab.sh up NAME [--nat-a MODE] [--nat-b MODE] [--stun] [--echo]
#                  [--rendezvous BIN] [--extra-stun ADDR] [--turn SECRET]
#   lab.sh down NAME
#   lab.sh exec NAME HOST CMD...       HOST: inet ra rb a b
#   lab.sh bg NAME HOST LOG CMD...     start CMD in the background (killed by down)
#   lab.sh snapshot NAME HOST          routes, addresses, links, forwarding, nft
#   lab.sh ns NAME HOST                the namespace's name
#
# Topology (NAME is short, at most 8 characters):
#   NAME-inet   bridge br0 203.0.113.1/24; STUN servers on .3 and .4 (port
#               3478, coturn --stun-only), rendezvous on .5:8080, an HTTP
#               server on .80:80 that answers with the caller's address;
#               with --turn a TURN server on .6:3478 (coturn, use-auth-secret
#               with SECRET, realm wux.lab, relay ports 49152-49407)
#   NAME-ra     router A: wan 203.0.113.10/24, lan 192.168.10.1/24
#   NAME-a      host A: lan 192.168.10.2/24, default via 192.168.10.1
#   NAME-rb     router B: wan 203.0.113.20/24, lan 192.168.20.1/24
#   NAME-b      host B: lan 192.168.20.2/24, default via 192.168.20.1
# NAT modes: eim (masquerade: keeps ports, endpoint-independent), sym
# (masquerade random: a new port per destination), block (UDP from the LAN is
# dropped at the router), cone (like eim, but unsolicited UDP arriving on the
# wan side is passed to the host at the same port: endpoint-independent
# filtering, a "full cone"). Each router also drops other new unsolicited
# packets arriving on its wan side, as home routers do.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
state_root=/run/wux-lab

die() { echo "lab: $*" >&2; exit 1; }
ns() { echo "$1-$2"; }
nsx() { local n=$1 h=$2; shift 2; ip netns exec "$(ns "$n" "$h")" "$@"; }

router_rules() {
  local mode=$1 host=$2
  local udp_block=""
  [ "$mode" = block ] && udp_block='iifname "lan" meta l4proto udp drop'
  local masq="masquerade"
  [ "$mode" = sym ] && masq="masquerade random"
  local cone_in="" cone_fwd=""
  if [ "$mode" = cone ]; then
    cone_in="chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    iifname \"wan\" meta l4proto udp dnat ip to $host
  }"
    cone_fwd='iifname "wan" ct state new ct status dnat accept'
  fi
  cat <<EOF
table inet wuxlab {
  $cone_in
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
  chain forward {
    type filter hook forward priority 0; policy accept;
    $udp_block
    $cone_fwd
    iifname "wan" ct state new drop
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" $masq
  }
}
EOF
}

cmd_up() {
  local n=$1; shift
  local nat_a=eim nat_b=eim stun=0 echo_srv=0 rv_bin="" extra_stun="" turn_secret=""
  while (($#)); do
    case $1 in
      --nat-a) nat_a=$2; shift 2 ;;
      --nat-b) nat_b=$2; shift 2 ;;
      --stun) stun=1; shift ;;
      --echo) echo_srv=1; shift ;;
      --rendezvous) rv_bin=$2; shift 2 ;;
      --extra-stun) extra_stun=$2; shift 2 ;;
      --turn) turn_secret=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ ${#n} -le 8 ] || die "lab name too long: $n"
  [ ! -d "$state_root/$n" ] || die "lab $n exists (lab.sh down $n)"
  mkdir -p "$state_root/$n"

  for h in inet ra rb a b; do
    ip netns add "$(ns "$n" "$h")"
    nsx "$n" "$h" ip link set lo up
  done

  # The internet: a bridge with the public addresses of the services.
  nsx "$n" inet ip link add br0 type bridge
  nsx "$n" inet ip link set br0 up
  nsx "$n" inet ip addr add 203.0.113.1/24 dev br0
  for a in 3 4 5 80; do nsx "$n" inet ip addr add "203.0.113.$a/32" dev br0; done

  local side wan lan lanhost
  for side in a b; do
    if [ $side = a ]; then wan=10; lan=10; else wan=20; lan=20; fi
    # router wan <-> internet bridge
    ip link add wan netns "$(ns "$n" r$side)" type veth peer name "p$side" netns "$(ns "$n" inet)"
    nsx "$n" inet ip link set "p$side" master br0 up
    nsx "$n" r$side ip addr add "203.0.113.$wan/24" dev wan
    nsx "$n" r$side ip link set wan up
    # router lan <-> host
    ip link add lan netns "$(ns "$n" r$side)" type veth peer name eth0 netns "$(ns "$n" $side)"
    nsx "$n" r$side ip addr add "192.168.$lan.1/24" dev lan
    nsx "$n" r$side ip link set lan up
    nsx "$n" $side ip addr add "192.168.$lan.2/24" dev eth0
    nsx "$n" $side ip link set eth0 up
    nsx "$n" $side ip route add default via "192.168.$lan.1"
    nsx "$n" r$side sysctl -qw net.ipv4.ip_forward=1
    local mode=$nat_a
    [ $side = b ] && mode=$nat_b
    router_rules "$mode" "192.168.$lan.2" | nsx "$n" r$side nft -f -
  done

  if ((stun)); then
    for a in 3 4; do
      cmd_bg "$n" inet "$state_root/$n/stun$a.log" turnserver --stun-only -n --no-cli --no-tls --no-dtls \
        --listening-ip "203.0.113.$a" --listening-port 3478 --no-rfc5780 --no-software-attribute \
        --log-file stdout --simple-log --pidfile "$state_root/$n/turn$a.pid"
    done
  fi
  if [ -n "$extra_stun" ]; then
    nsx "$n" inet ip addr add "$extra_stun/32" dev br0
  fi
  if [ -n "$turn_secret" ]; then
    start_turn "$n" "$turn_secret"
  fi
  if ((echo_srv)); then
    cmd_bg "$n" inet "$state_root/$n/echo.log" python3 "$here/echo_server.py" 203.0.113.80 80
  fi
  if [ -n "$rv_bin" ]; then
    cmd_bg "$n" inet "$state_root/$n/rendezvous.log" "$rv_bin" --listen 203.0.113.5:8080
  fi
  ((stun)) && wait_udp "$n" 203.0.113.3 3478 && wait_udp "$n" 203.0.113.4 3478
  ((echo_srv)) && wait_tcp "$n" 203.0.113.80 80
  [ -n "$rv_bin" ] && wait_tcp "$n" 203.0.113.5 8080
  [ -n "$turn_secret" ] && wait_udp "$n" 203.0.113.6 3478
  return 0
}

# A TURN server on 203.0.113.6:3478. The secret goes into a 0600 config
# file in the lab's state folder rather than onto a command line.
start_turn() {
  local n=$1 secret=$2 conf="$state_root/$1/turn6.conf"
  nsx "$n" inet ip addr add 203.0.113.6/32 dev br0
  (
    umask 077
    cat >"$conf" <<EOF
listening-ip=203.0.113.6
relay-ip=203.0.113.6
listening-port=3478
min-port=49152
max-port=49407
use-auth-secret
static-auth-secret=$secret
realm=wux.lab
fingerprint
no-cli
no-tls
no-dtls
no-tcp-relay
no-multicast-peers
userdb=$state_root/$n/turn6.db
log-file=stdout
simple-log
pidfile=$state_root/$n/turn6.pid
EOF
  )
  cmd_bg "$n" inet "$state_root/$n/turn6.log" turnserver -c "$conf"
}

wait_tcp() {
  local n=$1 ip=$2 port=$3
  for _ in $(seq 100); do
    if nsx "$n" inet bash -c "exec 3<>/dev/tcp/$ip/$port" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  die "nothing listens on $ip:$port"
}

wait_udp() {
  local n=$1 ip=$2 port=$3
  for _ in $(seq 100); do
    if nsx "$n" inet ss -Hlun "src $ip:$port" | grep -q .; then return 0; fi
    sleep 0.05
  done
  die "no UDP listener on $ip:$port"
}

cmd_bg() {
  local n=$1 h=$2 log=$3; shift 3
  mkdir -p "$state_root/$n"
  ip netns exec "$(ns "$n" "$h")" setsid "$@" </dev/null >"$log" 2>&1 &
  echo $! >>"$state_root/$n/pids"
}

cmd_down() {
  local n=$1
  if [ -f "$state_root/$n/pids" ]; then
    while read -r p; do kill -TERM "$p" 2>/dev/null || true; done <"$state_root/$n/pids"
  fi
  local h pids
  for h in inet ra rb a b; do
    if ip netns list | grep -qw "$(ns "$n" "$h")"; then
      pids=$(ip netns pids "$(ns "$n" "$h")" 2>/dev/null || true)
      [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
    fi
  done
  sleep 0.2
  for h in inet ra rb a b; do
    if ip netns list | grep -qw "$(ns "$n" "$h")"; then
      pids=$(ip netns pids "$(ns "$n" "$h")" 2>/dev/null || true)
      [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
      ip netns del "$(ns "$n" "$h")" 2>/dev/null || true
    fi
  done
  rm -rf "${state_root:?}/$n"
}

cmd_snapshot() {
  local n=$1 h=$2
  echo "## links"; nsx "$n" "$h" ip -br link show
  echo "## addresses"; nsx "$n" "$h" ip -br addr show
  echo "## routes"; nsx "$n" "$h" ip -4 route show table all
  echo "## forwarding"; nsx "$n" "$h" sysctl -n net.ipv4.ip_forward
  echo "## nft"; nsx "$n" "$h" nft list ruleset
}

sub=${1:-}; shift || true
case $sub in
  up) cmd_up "$@" ;;
  down) cmd_down "$@" ;;
  exec) n=$1 h=$2; shift 2; nsx "$n" "$h" "$@" ;;
  bg) cmd_bg "$@" ;;
  snapshot) cmd_snapshot "$@" ;;
  ns) ns "$1" "$2" ;;
  *) sed -n '2,25p' "$0"; exit 2 ;;
esac
