#!/usr/bin/env bash
# The network lab: hosts behind NAT routers and an "internet" segment, all in
# network namespaces, so wux can be tested end to end without any packet
# leaving the machine. Tests, benchmarks and the demo all use this one script.
#
#   lab.sh up NAME [--nat-a MODE] [--nat-b MODE] [--stun] [--echo]
#                  [--rendezvous BIN] [--extra-stun ADDR] [--turn SECRET]
#                  [--ipv6] [--ipv6-isolated] [--dns] [--dns-stub HOST]
#                  [--home-lan SIDE] [--wan-a NET] [--upnp]
#   lab.sh down NAME
#   lab.sh exec NAME HOST CMD...       HOST: inet ra rb a b (la lb with --home-lan)
#   lab.sh bg NAME HOST LOG CMD...     start CMD in the background (killed by down)
#   lab.sh snapshot NAME HOST          routes, addresses, links, forwarding, nft
#                                      (counters as zero), iptables-legacy
#                                      when in use (no dates, no counters),
#                                      taken once the host has settled
#                                      (see "Settling" below)
#   lab.sh ns NAME HOST                the namespace's name
#   lab.sh nat NAME SIDE [--addr N] [--mode MODE] [--ports LO-HI] [--forget]
#                                      change router SIDE (a or b) of a running
#                                      lab: --mode MODE replaces its NAT rules,
#                                      --addr N moves its public address to
#                                      203.0.113.N/24, --ports LO-HI makes it
#                                      map to ports in that range (with the
#                                      rules of --mode, else eim), --forget
#                                      drops its NAT mappings (the public
#                                      address goes and comes back, which
#                                      flushes them); with --addr or
#                                      --forget it returns once the kernel
#                                      has dropped the old mappings
#   lab.sh firewall NAME HOST STYLE    a host firewall that drops forwarded
#                                      traffic: docker, ufw (iptables-nft),
#                                      firewalld, nftables (nft), legacy
#                                      (iptables-legacy FORWARD DROP); with
#                                      -input (ufw-input, ...; docker leaves
#                                      INPUT alone) the same tool's drop of
#                                      new incoming connections, as a second
#                                      call; docker6 and legacy6 drop
#                                      forwarded IPv6 (ip6tables)
#
# Topology (NAME is short, at most 8 characters):
#   NAME-inet   bridge br0 203.0.113.1/24; STUN servers on .3 and .4 (port
#               3478, coturn --stun-only), rendezvous on .5:8080, an HTTP
#               server on .80:80 that answers with the caller's address;
#               with --turn a TURN server on .6:3478 (coturn, use-auth-secret
#               with SECRET, realm wux.lab, relay ports 49152-49407, the
#               shipped limits on what a relay may reach and the lab's own
#               servers denied as peers; a rendezvous started by the lab
#               then hands out credentials for it: --turn 203.0.113.6:3478
#               --turn-secret-file)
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
#
# --ipv6: routed IPv6 as ISPs hand it out, no NAT (2001:db8::/32). The
#   internet is 2001:db8::/64 on br0 (2001:db8::1, which routes the homes'
#   prefixes); its servers also listen on 2001:db8::3 and ::4 (STUN),
#   [2001:db8::5]:8080 (the rendezvous listens on [::]:8080) and
#   [2001:db8::80]:80 (echo). Router A: wan 2001:db8::10, lan
#   2001:db8:a::1/64; host A 2001:db8:a::2/64 (B: ::20, 2001:db8:b::/64).
#   The routers' stateful rule (new unsolicited inbound dropped) holds for
#   IPv6 too, so a punch works as through endpoint-independent NAT; IPv4
#   is still masqueraded, IPv6 never.
# --ipv6-isolated: --ipv6, and the upstream drops all IPv6 between the two
#   homes: each reaches the servers over IPv6 but not the other home.
# --dns: a DNS server for the zone wux.test on 203.0.113.53 (and
#   2001:db8::53) (tests/lab/dns_server.py: echo, stun1, stun2, rv, dns;
#   big, larger than 512 bytes; whoami, the asker's address); each router
#   forwards DNS on its lan address(es) to it, as home routers do; every
#   namespace gets /etc/netns/NS/resolv.conf (hosts: their router; routers
#   and inet: the lab DNS), so nothing in the lab uses the machine's
#   resolver. Query logs: /run/wux-lab/NAME/dns*.log.
# --dns-stub HOST: (implies --dns; repeatable) HOST (a or b) resolves
#   through a stub on loopback, 127.0.0.53, that forwards to its router.
# Without --dns the hosts a and b still get /etc/netns/NS/resolv.conf, a
#   copy of the machine's, so a test cannot change the machine's resolver.
# --home-lan SIDE: (repeatable) home SIDE (a or b) is a LAN with more than
#   one host: the router's lan is a bridge, and a second host NAME-lSIDE
#   (192.168.10.3 / 192.168.20.3, 2001:db8:SIDE::3 with --ipv6) runs an
#   HTTP server on port 80 that answers with the caller's address (the
#   printer or NAS a friend must not reach). The router answers the same
#   way on its LAN address, port 80 (its admin page), and on the cloud
#   metadata address 169.254.169.254, port 80, which it holds itself.
# --wan-a NET: router A's public address is NET.10/24 (NET: three octets,
#   e.g. 11.0.113) instead of 203.0.113.10; the internet's bridge also
#   carries NET.1/24, router A reaches 203.0.113.0/24 and router B NET.0/24
#   on the link. For a public address outside the reserved ranges, which
#   stays harmless: the lab has no link out.
# --upnp: router A runs miniupnpd (UPnP IGD, NAT-PMP and PCP on its lan
#   address; its rules in table inet wuxupnp), as a home router that maps
#   ports when asked; log /run/wux-lab/NAME/miniupnpd.log. miniupnpd maps
#   nothing behind a reserved public address (203.0.113.0/24 is one), so
#   --upnp implies --wan-a 11.0.113 unless --wan-a is given.
# With --ipv6 or --dns, snapshot also lists IPv6 routes, rules, the IPv6
# forwarding/accept_ra settings and the namespace's resolv.conf.
#
# Settling: the kernel completes some changes by itself a moment later. A
# link set up gets its carrier from a work queue, and only then its IPv6
# link-local address; an IPv6 address stays "tentative" during duplicate
# address detection (one to two seconds) and gets its local route only
# after it; a NAT's mappings go some time after its public address. State
# read in between differs from the same state read later, so:
# - the lab's own links skip duplicate address detection (nothing in a lab
#   can hold the same address): its namespaces are made with
#   default.accept_dad=0, set back to 1 once the lab's links exist, so an
#   interface made later (wux's tunnel) is treated as on any machine;
# - up returns once every host has settled (links running, no address
#   tentative, every address's local route in place), snapshot waits for
#   its host to settle first, and nat waits until the old mappings are gone.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
state_root=/run/wux-lab

die() { echo "lab: $*" >&2; exit 1; }
ns() { echo "$1-$2"; }
nsx() { local n=$1 h=$2; shift 2; ip netns exec "$(ns "$n" "$h")" "$@"; }

# What the kernel is still completing in namespace NS, one line per item,
# nothing once it has settled: IPv6 addresses in duplicate address
# detection (or failed it), addresses without their local route, running
# Ethernet links without their link-local address. Only running links
# count: on a link without carrier all of that waits for a carrier that
# may never come (its other end is down). With links=1 a link that is up
# but not running counts too (up checks the links it made itself).
unsettled() {
  local ns=$1 links=$2
  ip netns exec "$ns" bash -c '
    echo "#links"; ip -o link show up
    echo "#addrs"; ip -6 -o addr show
    echo "#locals"; ip -6 route show table local type local
    # Links that never get a link-local address.
    echo "#nolinklocal"
    for d in /proc/sys/net/ipv6/conf/*/; do
      d=${d%/}; [ "${d##*/}" = all ] || [ "${d##*/}" = default ] && continue
      if [ "$(cat "$d/disable_ipv6")" = 1 ] || [ "$(cat "$d/addr_gen_mode")" = 1 ]; then echo "${d##*/}"; fi
    done 2>/dev/null' |
    awk -v links="$links" '
      /^#/ { part = $1; next }
      part == "#links" {
        name = $2; sub(/:$/, "", name); sub(/@.*/, "", name)
        for (i = 3; i < NF; i++) if ($i == "state") state[name] = $(i + 1)
        for (i = 3; i <= NF; i++) if ($i ~ /^link\//) kind[name] = $i
        ready[name] = state[name] == "UP" || state[name] == "UNKNOWN"
        if (links && !ready[name]) print "link " name " is up but not running (state " state[name] ")"
        next
      }
      part == "#addrs" {
        dev = $2; sub(/@.*/, "", dev); addr = $4; sub(/\/.*/, "", addr)
        if (!ready[dev]) next
        if (addr ~ /^fe80:/) linklocal[dev] = 1
        flags = " " $0 " "
        if (flags ~ / dadfailed /) print addr " on " dev " failed duplicate address detection"
        else if (flags ~ / tentative /) print addr " on " dev " is tentative"
        else want[addr " " dev] = 1
        next
      }
      part == "#locals" {
        for (i = 3; i < NF; i++) if ($i == "dev") have[$2 " " $(i + 1)] = 1
        next
      }
      part == "#nolinklocal" { nolinklocal[$1] = 1; next }
      END {
        for (a in want) if (!(a in have)) { split(a, f, " "); print f[1] " on " f[2] " has no local route yet" }
        for (d in ready)
          if (ready[d] && kind[d] == "link/ether" && !(d in nolinklocal) && !(d in linklocal))
            print d " has no link-local address yet"
      }'
}

# Waits until each HOST of lab NAME has settled (see "Settling" above);
# dies naming what has not after 20 s.
settle() {
  local n=$1 links=$2 h left i
  shift 2
  for h in "$@"; do
    for i in $(seq 200); do
      left=$(unsettled "$(ns "$n" "$h")" "$links")
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -z "$left" ] || die "$h has not settled after 20 s: ${left//$'\n'/; }"
  done
}

router_rules() {
  local mode=$1 host=$2 ipv6=${3:-0} ports=${4:-}
  local udp_block=""
  [ "$mode" = block ] && udp_block='iifname "lan" meta l4proto udp drop'
  local random="" pre=""
  [ "$mode" = sym ] && random=" random"
  # In an inet table a bare masquerade would translate IPv6 too.
  ((ipv6)) && pre="meta nfproto ipv4 "
  local masq="oifname \"wan\" ${pre}masquerade$random"
  # A port range applies to TCP and UDP; the rest is masqueraded as before.
  [ -n "$ports" ] && masq="oifname \"wan\" ${pre}meta l4proto { tcp, udp } masquerade to :$ports$random
    $masq"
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
    # What a port forward lets in (miniupnpd's mappings) passes.
    iifname "wan" ct status dnat accept
    iifname "wan" ct state new drop
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    $masq
  }
}
EOF
}

cmd_up() {
  local n=$1; shift
  local nat_a=eim nat_b=eim stun=0 echo_srv=0 rv_bin="" extra_stun="" turn_secret=""
  local ipv6=0 isolated=0 dns=0 stubs="" homes="" wan_a="" upnp=0
  while (($#)); do
    case $1 in
      --nat-a) nat_a=$2; shift 2 ;;
      --nat-b) nat_b=$2; shift 2 ;;
      --stun) stun=1; shift ;;
      --echo) echo_srv=1; shift ;;
      --rendezvous) rv_bin=$2; shift 2 ;;
      --extra-stun) extra_stun=$2; shift 2 ;;
      --turn) turn_secret=$2; shift 2 ;;
      --ipv6) ipv6=1; shift ;;
      --ipv6-isolated) ipv6=1; isolated=1; shift ;;
      --dns) dns=1; shift ;;
      --dns-stub)
        case ${2:-} in a | b) ;; *) die "--dns-stub wants a or b" ;; esac
        dns=1; stubs="$stubs $2"; shift 2 ;;
      --home-lan)
        case ${2:-} in a | b) ;; *) die "--home-lan wants a or b" ;; esac
        homes="$homes $2"; shift 2 ;;
      --wan-a)
        [[ ${2:-} =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || die "--wan-a wants three octets (e.g. 11.0.113)"
        wan_a=$2; shift 2 ;;
      --upnp) upnp=1; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  if ((upnp)) && [ -z "$wan_a" ]; then wan_a=11.0.113; fi
  [ ${#n} -le 8 ] || die "lab name too long: $n"
  [ ! -d "$state_root/$n" ] || die "lab $n exists (lab.sh down $n)"
  mkdir -p "$state_root/$n"
  if ((ipv6)); then echo ipv6 >>"$state_root/$n/features"; fi
  if ((dns)); then echo dns >>"$state_root/$n/features"; fi

  local hosts="inet ra rb a b" side
  for side in $homes; do hosts="$hosts l$side"; done
  for h in $hosts; do
    ip netns add "$(ns "$n" "$h")"
    # Before any link exists: the lab's links inherit it (see "Settling").
    nsx "$n" "$h" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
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
    # router lan <-> host (with --home-lan: a bridge with the host and the LAN's server)
    if [[ " $homes " == *" $side "* ]]; then
      nsx "$n" r$side ip link add lan type bridge
      ip link add lanh netns "$(ns "$n" r$side)" type veth peer name eth0 netns "$(ns "$n" $side)"
      ip link add lanw netns "$(ns "$n" r$side)" type veth peer name eth0 netns "$(ns "$n" l$side)"
      nsx "$n" r$side ip link set lanh master lan up
      nsx "$n" r$side ip link set lanw master lan up
      nsx "$n" l$side ip addr add "192.168.$lan.3/24" dev eth0
      nsx "$n" l$side ip link set eth0 up
      nsx "$n" l$side ip route add default via "192.168.$lan.1"
      nsx "$n" r$side ip addr add 169.254.169.254/32 dev lo
    else
      ip link add lan netns "$(ns "$n" r$side)" type veth peer name eth0 netns "$(ns "$n" $side)"
    fi
    nsx "$n" r$side ip addr add "192.168.$lan.1/24" dev lan
    nsx "$n" r$side ip link set lan up
    nsx "$n" $side ip addr add "192.168.$lan.2/24" dev eth0
    nsx "$n" $side ip link set eth0 up
    nsx "$n" $side ip route add default via "192.168.$lan.1"
    nsx "$n" r$side sysctl -qw net.ipv4.ip_forward=1
    local mode=$nat_a
    [ $side = b ] && mode=$nat_b
    router_rules "$mode" "192.168.$lan.2" "$ipv6" | nsx "$n" r$side nft -f -
  done
  if [ -n "$wan_a" ]; then setup_wan_a "$n" "$wan_a"; fi
  # The lab's links are made: interfaces made later get the kernel's default.
  for h in $hosts; do nsx "$n" "$h" sysctl -qw net.ipv6.conf.default.accept_dad=1; done
  if ((ipv6)); then setup_ipv6 "$n" "$isolated" "$dns" "$homes"; fi
  if ((dns)); then setup_resolv_conf "$n" "$ipv6" "$stubs"; fi
  # Without --dns the homes get a resolv.conf of their own all the same (a
  # copy of the machine's), so nothing run in them can change the machine's.
  if ((!dns)); then
    for h in a b; do
      mkdir -p "/etc/netns/$(ns "$n" "$h")"
      cat /etc/resolv.conf >"/etc/netns/$(ns "$n" "$h")/resolv.conf" 2>/dev/null || true
    done
  fi

  if ((stun)); then
    for a in 3 4; do
      local v6listen=()
      if ((ipv6)); then v6listen=(--listening-ip "2001:db8::$a"); fi
      cmd_bg "$n" inet "$state_root/$n/stun$a.log" turnserver --stun-only -n --no-cli --no-tls --no-dtls \
        --listening-ip "203.0.113.$a" "${v6listen[@]}" --listening-port 3478 --no-rfc5780 --no-software-attribute \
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
    local echo_v6=()
    if ((ipv6)); then echo_v6=(2001:db8::80); fi
    cmd_bg "$n" inet "$state_root/$n/echo.log" python3 "$here/echo_server.py" 203.0.113.80 80 "${echo_v6[@]}"
  fi
  if [ -n "$rv_bin" ]; then
    local rv_listen=203.0.113.5:8080
    # One service for both families: [::] also takes IPv4 (v4-mapped).
    if ((ipv6)); then rv_listen="[::]:8080"; fi
    local rv_turn=()
    # With a TURN server the service hands out its credentials; the
    # secret goes to it in a 0600 file, never on the command line.
    if [ -n "$turn_secret" ]; then
      (umask 077; printf '%s' "$turn_secret" >"$state_root/$n/turn-secret")
      rv_turn=(--turn 203.0.113.6:3478 --turn-secret-file "$state_root/$n/turn-secret")
    fi
    cmd_bg "$n" inet "$state_root/$n/rendezvous.log" "$rv_bin" --listen "$rv_listen" "${rv_turn[@]}"
  fi
  if ((dns)); then start_dns "$n" "$ipv6" "$stubs"; fi
  if ((upnp)); then start_upnp "$n"; fi
  settle "$n" 1 $hosts
  for side in $homes; do start_home_lan "$n" "$side" "$ipv6"; done
  ((stun)) && wait_udp "$n" 203.0.113.3 3478 && wait_udp "$n" 203.0.113.4 3478
  ((stun && ipv6)) && wait_udp "$n" 2001:db8::3 3478 && wait_udp "$n" 2001:db8::4 3478
  ((echo_srv)) && wait_tcp "$n" 203.0.113.80 80
  ((echo_srv && ipv6)) && wait_tcp "$n" 2001:db8::80 80
  [ -n "$rv_bin" ] && wait_tcp "$n" 203.0.113.5 8080
  [ -n "$turn_secret" ] && wait_udp "$n" 203.0.113.6 3478
  [ -n "$rv_bin" ] && ((ipv6)) && wait_tcp "$n" 2001:db8::5 8080
  return 0
}

# A TURN server on 203.0.113.6:3478. The secret goes into a 0600 config
# file in the lab's state folder rather than onto a command line. What a
# relay may reach is limited exactly as packaging/turnserver.conf.example
# ships it (its peer and quota settings are copied from there), and the
# lab's own servers (STUN, rendezvous, DNS, echo) stand for the service's
# networks that a relay must not reach.
start_turn() {
  local n=$1 secret=$2 conf="$state_root/$1/turn6.conf"
  local shipped=$here/../../packaging/turnserver.conf.example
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
userdb=$state_root/$n/turn6.db
log-file=stdout
simple-log
pidfile=$state_root/$n/turn6.pid
denied-peer-ip=203.0.113.3-203.0.113.5
denied-peer-ip=203.0.113.53
denied-peer-ip=203.0.113.80
EOF
    grep -E '^(no-tcp-relay|no-multicast-peers|denied-peer-ip|user-quota|total-quota)\b' "$shipped" |
      sed 's/[[:space:]]*#.*//' >>"$conf"
  )
  cmd_bg "$n" inet "$state_root/$n/turn6.log" turnserver -c "$conf"
}

# Router A's public address in NET.0/24, on the same internet segment.
setup_wan_a() {
  local n=$1 net=$2
  nsx "$n" ra ip addr del 203.0.113.10/24 dev wan
  nsx "$n" ra ip addr add "$net.10/24" dev wan
  nsx "$n" ra ip route add 203.0.113.0/24 dev wan src "$net.10"
  nsx "$n" inet ip addr add "$net.1/24" dev br0
  nsx "$n" rb ip route add "$net.0/24" dev wan
  echo "wan-a $net" >>"$state_root/$n/features"
}

# miniupnpd on router A. Its chains hang off base chains of a table of its
# own; the lab's forward chain lets the traffic of a mapping (DNATed) pass.
start_upnp() {
  local n=$1 d=$state_root/$1
  nsx "$n" ra nft -f - <<'EOF'
table inet wuxupnp {
  chain forward {
    type filter hook forward priority -1; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -101; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 99; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF
  cat >"$d/miniupnpd.conf" <<EOF
ext_ifname=wan
listening_ip=lan
http_port=0
enable_natpmp=yes
enable_upnp=yes
secure_mode=yes
system_uptime=no
notify_interval=60
clean_ruleset_interval=600
uuid=$(cat /proc/sys/kernel/random/uuid)
lease_file=$d/miniupnpd.leases
upnp_table_name=wuxupnp
upnp_nat_table_name=wuxupnp
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.10.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  cmd_bg "$n" ra "$d/miniupnpd.log" miniupnpd -d -f "$d/miniupnpd.conf" -P "$d/miniupnpd.pid"
  for _ in $(seq 100); do
    if nsx "$n" ra ss -Hlun "src 192.168.10.1:5351" | grep -q .; then return 0; fi
    sleep 0.05
  done
  die "miniupnpd did not start: $(cat "$d/miniupnpd.log" 2>/dev/null)"
}

# Routed IPv6: the internet (inet) routes each home's /64 to its router;
# routers and hosts have fixed addresses (nodad: usable at once).
setup_ipv6() {
  local n=$1 isolated=$2 dns=$3 homes=$4 side wan a
  nsx "$n" inet sysctl -qw net.ipv6.conf.all.forwarding=1
  nsx "$n" inet ip -6 addr add 2001:db8::1/64 dev br0 nodad
  local servers="3 4 5 80"
  if ((dns)); then servers="$servers 53"; fi
  for a in $servers; do nsx "$n" inet ip -6 addr add "2001:db8::$a/128" dev br0 nodad; done
  for side in a b; do
    if [ $side = a ]; then wan=10; else wan=20; fi
    nsx "$n" r$side sysctl -qw net.ipv6.conf.all.forwarding=1
    nsx "$n" r$side ip -6 addr add "2001:db8::$wan/64" dev wan nodad
    nsx "$n" r$side ip -6 addr add "2001:db8:$side::1/64" dev lan nodad
    nsx "$n" r$side ip -6 route add default via 2001:db8::1 dev wan
    nsx "$n" $side ip -6 addr add "2001:db8:$side::2/64" dev eth0 nodad
    nsx "$n" $side ip -6 route add default via "2001:db8:$side::1" dev eth0
    nsx "$n" inet ip -6 route add "2001:db8:$side::/64" via "2001:db8::$wan" dev br0
    if [[ " $homes " == *" $side "* ]]; then
      nsx "$n" l$side ip -6 addr add "2001:db8:$side::3/64" dev eth0 nodad
      nsx "$n" l$side ip -6 route add default via "2001:db8:$side::1" dev eth0
    fi
  done
  if ((isolated)); then
    nsx "$n" inet nft -f - <<'EOF'
table inet wuxlab6 {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip6 saddr 2001:db8:a::/64 ip6 daddr 2001:db8:b::/64 drop
    ip6 saddr 2001:db8:b::/64 ip6 daddr 2001:db8:a::/64 drop
  }
}
EOF
  fi
}

# /etc/netns/NS/resolv.conf: ip netns exec mounts it over /etc/resolv.conf.
setup_resolv_conf() {
  local n=$1 ipv6=$2 stubs=$3 h lan
  for h in inet ra rb a b; do
    mkdir -p "/etc/netns/$(ns "$n" "$h")"
    {
      case $h in
        inet | ra | rb)
          echo "nameserver 203.0.113.53"
          if ((ipv6)); then echo "nameserver 2001:db8::53"; fi
          ;;
        *)
          if [ $h = a ]; then lan=10; else lan=20; fi
          if [[ " $stubs " == *" $h "* ]]; then
            echo "nameserver 127.0.0.53"
          else
            echo "nameserver 192.168.$lan.1"
            if ((ipv6)); then echo "nameserver 2001:db8:$h::1"; fi
          fi
          ;;
      esac
    } >"/etc/netns/$(ns "$n" "$h")/resolv.conf"
  done
}

start_dns() {
  local n=$1 ipv6=$2 stubs=$3 side lan
  local d=$state_root/$n
  nsx "$n" inet ip addr add 203.0.113.53/32 dev br0
  local listen=(203.0.113.53)
  if ((ipv6)); then listen+=(2001:db8::53); fi
  cmd_bg "$n" inet "$d/dns.log" python3 "$here/dns_server.py" serve "${listen[@]}"
  wait_dns "$n" inet "$d/dns.log"
  for side in a b; do
    if [ $side = a ]; then lan=10; else lan=20; fi
    listen=("192.168.$lan.1")
    if ((ipv6)); then listen+=("2001:db8:$side::1"); fi
    cmd_bg "$n" r$side "$d/dns-r$side.log" python3 "$here/dns_server.py" forward 203.0.113.53 "${listen[@]}"
    wait_dns "$n" r$side "$d/dns-r$side.log"
  done
  for side in $stubs; do
    if [ $side = a ]; then lan=10; else lan=20; fi
    cmd_bg "$n" $side "$d/dns-stub-$side.log" python3 "$here/dns_server.py" forward "192.168.$lan.1" 127.0.0.53
    wait_dns "$n" $side "$d/dns-stub-$side.log"
  done
}

# The servers of a home LAN (--home-lan): the second host's, the router's
# on its LAN address and on the metadata address.
start_home_lan() {
  local n=$1 side=$2 ipv6=$3 lan=10
  [ "$side" = b ] && lan=20
  local web=("192.168.$lan.3") admin=("192.168.$lan.1" 169.254.169.254)
  if ((ipv6)); then web+=("2001:db8:$side::3"); admin+=("2001:db8:$side::1"); fi
  cmd_bg "$n" "l$side" "$state_root/$n/web-l$side.log" python3 "$here/echo_server.py" "${web[0]}" 80 "${web[@]:1}"
  cmd_bg "$n" "r$side" "$state_root/$n/web-r$side.log" python3 "$here/echo_server.py" "${admin[0]}" 80 "${admin[@]:1}"
  for _ in $(seq 100); do
    if nsx "$n" "r$side" bash -c "exec 3<>/dev/tcp/192.168.$lan.3/80 && exec 4<>/dev/tcp/192.168.$lan.1/80" \
      2>/dev/null; then return 0; fi
    sleep 0.05
  done
  die "the servers of home $side did not start"
}

# The DNS script prints "listening" once all its sockets are bound.
wait_dns() {
  local n=$1 h=$2 log=$3
  for _ in $(seq 100); do
    if grep -q '^listening' "$log" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  die "DNS server in $h did not start: $(cat "$log" 2>/dev/null)"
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

cmd_nat() {
  local n=$1 side=$2; shift 2
  case $side in a | b) ;; *) die "nat wants a or b" ;; esac
  local addr="" mode="" forget=0 ports=""
  while (($#)); do
    case $1 in
      --addr) addr=$2; shift 2 ;;
      --mode) mode=$2; shift 2 ;;
      --ports) ports=$2; shift 2 ;;
      --forget) forget=1; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  local lan=10
  [ "$side" = b ] && lan=20
  if [ -n "$mode" ] || [ -n "$ports" ]; then
    local ipv6=0
    grep -qx ipv6 "$state_root/$n/features" 2>/dev/null && ipv6=1
    { echo "delete table inet wuxlab"; router_rules "${mode:-eim}" "192.168.$lan.2" "$ipv6" "$ports"; } |
      nsx "$n" "r$side" nft -f -
  fi
  if [ -n "$addr" ] || ((forget)); then
    local cur new
    cur=$(nsx "$n" "r$side" ip -4 -o addr show dev wan | awk '{print $4; exit}')
    new=$cur
    [ -n "$addr" ] && new="203.0.113.$addr/24"
    # Removing the address drops the masquerade mappings made with it.
    local marked=0
    mark_mapping "$n" "r$side" "${cur%/*}" && marked=1
    nsx "$n" "r$side" ip addr del "$cur" dev wan
    ((marked)) && wait_mappings_gone "$n" "r$side" "${cur%/*}"
    nsx "$n" "r$side" ip addr add "$new" dev wan
  fi
}

# The kernel drops a NAT's mappings of a removed address from a work queue,
# a moment after the address went: until then the old mappings still
# translate, and if the same address comes back first, the late flush also
# drops mappings made after it. So the address comes back only once the
# flush has run, which a mapping of our own shows: one datagram from the
# router itself, masqueraded like the hosts' (the internet's bridge answers
# it with an ICMP error, which leaves the mapping). False where conntrack
# cannot be listed.
mark_mapping() {
  local n=$1 h=$2 addr=$3
  nsx "$n" "$h" test -r /proc/net/nf_conntrack || return 1
  nsx "$n" "$h" bash -c 'echo lab >/dev/udp/203.0.113.1/9'
  [ -n "$(mappings_of "$n" "$h" "$addr")" ] || die "$h: no mapping of $addr to wait for"
}

# Router H's mappings whose replies go to ADDR.
mappings_of() {
  nsx "$1" "$2" awk -v a="dst=$3" '
    { k = 0; for (i = 1; i <= NF; i++) if ($i ~ /^dst=/ && ++k == 2) { if ($i == a) print; break } }' /proc/net/nf_conntrack
}

wait_mappings_gone() {
  local n=$1 h=$2 addr=$3 left i
  for i in $(seq 100); do
    left=$(mappings_of "$n" "$h" "$addr")
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  die "$h still has mappings of $addr 10 s after it went: $left"
}

cmd_down() {
  local n=$1
  if [ -f "$state_root/$n/pids" ]; then
    while read -r p; do kill -TERM "$p" 2>/dev/null || true; done <"$state_root/$n/pids"
  fi
  local h pids
  for h in inet ra rb a b la lb; do
    if ip netns list | grep -qw "$(ns "$n" "$h")"; then
      pids=$(ip netns pids "$(ns "$n" "$h")" 2>/dev/null || true)
      [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
    fi
  done
  sleep 0.2
  for h in inet ra rb a b la lb; do
    if ip netns list | grep -qw "$(ns "$n" "$h")"; then
      pids=$(ip netns pids "$(ns "$n" "$h")" 2>/dev/null || true)
      [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
      ip netns del "$(ns "$n" "$h")" 2>/dev/null || true
    fi
  done
  for h in inet ra rb a b la lb; do rm -rf "/etc/netns/$(ns "$n" "$h")"; done
  rm -rf "${state_root:?}/$n"
}

cmd_snapshot() {
  local n=$1 h=$2
  settle "$n" 0 "$h"
  echo "## links"; nsx "$n" "$h" ip -br link show
  echo "## addresses"; nsx "$n" "$h" ip -br addr show
  echo "## routes"; nsx "$n" "$h" ip -4 route show table all
  echo "## forwarding"; nsx "$n" "$h" sysctl -n net.ipv4.ip_forward
  echo "## nft"; nsx "$n" "$h" nft list ruleset | sed -E 's/counter packets [0-9]+ bytes [0-9]+/counter packets 0 bytes 0/'
  # Only when in use: listing the legacy tables would load them.
  if nsx "$n" "$h" grep -qs . /proc/net/ip_tables_names; then
    echo "## iptables-legacy"
    nsx "$n" "$h" iptables-legacy-save | grep -v '^#' | sed -E 's/\[[0-9]+:[0-9]+\]/[0:0]/'
  fi
  if nsx "$n" "$h" grep -qs . /proc/net/ip6_tables_names; then
    echo "## ip6tables-legacy"
    nsx "$n" "$h" ip6tables-legacy-save | grep -v '^#' | sed -E 's/\[[0-9]+:[0-9]+\]/[0:0]/'
  fi
  if grep -qsE '^(ipv6|dns)$' "$state_root/$n/features"; then
    echo "## routes6"; nsx "$n" "$h" ip -6 route show table all
    echo "## rules"; nsx "$n" "$h" ip -4 rule show; nsx "$n" "$h" ip -6 rule show
    echo "## ipv6 settings"
    nsx "$n" "$h" bash -c 'cd /proc/sys/net/ipv6/conf && grep -H . */forwarding */accept_ra'
    echo "## resolv.conf"; nsx "$n" "$h" cat /etc/resolv.conf
  fi
}

# Host firewalls as the usual tools leave them, each dropping forwarded
# traffic by default (the rules name interfaces the lab does not have).
cmd_firewall() {
  local n=$1 h=$2 style=$3
  local ipt="nsx $n $h iptables-nft -w 5"
  case $style in
    docker)
      $ipt -N DOCKER; $ipt -N DOCKER-ISOLATION-STAGE-1; $ipt -N DOCKER-USER
      $ipt -P FORWARD DROP
      $ipt -A FORWARD -j DOCKER-USER
      $ipt -A FORWARD -j DOCKER-ISOLATION-STAGE-1
      $ipt -A FORWARD -o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
      $ipt -A FORWARD -o docker0 -j DOCKER
      $ipt -A FORWARD -i docker0 ! -o docker0 -j ACCEPT
      $ipt -A DOCKER-ISOLATION-STAGE-1 -j RETURN
      $ipt -A DOCKER-USER -j RETURN ;;
    ufw)
      local c
      for c in ufw-before-forward ufw-user-forward ufw-after-forward ufw-reject-forward; do $ipt -N "$c"; done
      $ipt -P FORWARD DROP
      $ipt -A FORWARD -j ufw-before-forward
      $ipt -A FORWARD -j ufw-after-forward
      $ipt -A FORWARD -j ufw-reject-forward
      $ipt -A ufw-before-forward -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
      $ipt -A ufw-before-forward -p icmp --icmp-type echo-request -j ACCEPT
      $ipt -A ufw-before-forward -j ufw-user-forward ;;
    firewalld)
      nsx "$n" "$h" nft -f - <<'EOF'
table inet firewalld {
  chain filter_FORWARD_POLICIES {
    iifname "lo" accept
  }
  chain filter_FORWARD {
    type filter hook forward priority filter + 10; policy accept;
    ct state { established, related } accept
    ct status dnat accept
    ct state invalid drop
    jump filter_FORWARD_POLICIES
    reject with icmpx admin-prohibited
  }
}
EOF
      ;;
    nftables)
      nsx "$n" "$h" nft -f - <<'EOF'
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
  }
}
EOF
      ;;
    legacy) nsx "$n" "$h" iptables-legacy -w 5 -P FORWARD DROP ;;
    # Forwarded IPv6: Docker with ip6tables on, and ip6tables-legacy.
    docker6)
      local ip6t="nsx $n $h ip6tables-nft -w 5"
      $ip6t -N DOCKER; $ip6t -N DOCKER-USER
      $ip6t -P FORWARD DROP
      $ip6t -A FORWARD -j DOCKER-USER
      $ip6t -A FORWARD -o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
      $ip6t -A FORWARD -o docker0 -j DOCKER
      $ip6t -A DOCKER-USER -j RETURN ;;
    legacy6) nsx "$n" "$h" ip6tables-legacy -w 5 -P FORWARD DROP ;;
    # Incoming: replies and loopback pass, anything new is dropped.
    ufw-input)
      local c
      for c in ufw-before-input ufw-user-input ufw-after-input ufw-reject-input; do $ipt -N "$c"; done
      $ipt -P INPUT DROP
      $ipt -A INPUT -j ufw-before-input
      $ipt -A INPUT -j ufw-after-input
      $ipt -A INPUT -j ufw-reject-input
      $ipt -A ufw-before-input -i lo -j ACCEPT
      $ipt -A ufw-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
      $ipt -A ufw-before-input -j ufw-user-input ;;
    firewalld-input)
      nsx "$n" "$h" nft -f - <<'EOF'
table inet firewalld {
  chain filter_INPUT {
    type filter hook input priority filter + 10; policy accept;
    ct state { established, related } accept
    ct status dnat accept
    iifname "lo" accept
    ct state invalid drop
    reject with icmpx admin-prohibited
  }
}
EOF
      ;;
    nftables-input)
      nsx "$n" "$h" nft -f - <<'EOF'
table inet filter {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    iifname "lo" accept
  }
}
EOF
      ;;
    legacy-input)
      nsx "$n" "$h" iptables-legacy -w 5 -P INPUT DROP
      nsx "$n" "$h" iptables-legacy -w 5 -A INPUT -i lo -j ACCEPT
      nsx "$n" "$h" iptables-legacy -w 5 -A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT ;;
    *) die "unknown firewall style $style" ;;
  esac
}

sub=${1:-}; shift || true
case $sub in
  up) cmd_up "$@" ;;
  down) cmd_down "$@" ;;
  exec) n=$1 h=$2; shift 2; nsx "$n" "$h" "$@" ;;
  bg) cmd_bg "$@" ;;
  snapshot) cmd_snapshot "$@" ;;
  ns) ns "$1" "$2" ;;
  nat) cmd_nat "$@" ;;
  firewall) cmd_firewall "$@" ;;
  *) sed -n '/^set -euo/q; 2,$p' "$0"; exit 2 ;;
esac
