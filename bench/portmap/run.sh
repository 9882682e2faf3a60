#!/usr/bin/env bash
# Router port mappings in the lab's NAT matrix, printed as figures (not a
# test). For each pair of NAT kinds (router A and router B each eim or
# sym), RUNS pairs meet at the traversal level (tests/portmap/portmap_driver
# punch: the mapping is asked for while STUN gathers and waited for at most
# 250 ms after, its address joins the candidates, then both sides punch for
# at most 5 s), in three set-ups:
#   mapping   router A maps ports when asked (miniupnpd), both sides ask
#   no-router no router maps ports, both sides ask (what asking costs)
#   off       nobody asks (WUX_NO_PORTMAP=1 in a run)
# Prints per pair and set-up the share of pairs that punched a direct path
# (the others would go through the relay) and the median time to the
# candidates (gather_ms, the mapping's wait included) and of the punch.
#
#   bench/portmap/run.sh [BUILD_DIR] [RUNS]     (root; BUILD_DIR defaults to build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
lab="$root/tests/lab/lab.sh"
driver="$build/tests/portmap_driver"
[ -x "$driver" ] || { echo "build portmap_driver first ($driver)" >&2; exit 1; }

name="bp$(( $$ % 100000 ))"
work=$(mktemp -d)
trap 'bash "$lab" down "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export WUX_STUN_SERVERS=203.0.113.3:3478,203.0.113.4:3478

median() { sort -n | awk '{v[NR]=$1} END {if (NR==0) print "n/a"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# One set-up of one NAT pair: RUNS pairs; prints "direct/runs gather punch protos".
measure() {
  local a=$1 b=$2 setup=$3 opts=(--stun --nat-a "$a" --nat-b "$b" --wan-a 11.0.113) flag=()
  [ "$setup" = mapping ] && opts+=(--upnp)
  [ "$setup" = off ] && flag=(--no-portmap)
  bash "$lab" up "$name" "${opts[@]}" >/dev/null
  local direct=0 gather=() punch=() protos=""
  for i in $(seq "$runs"); do
    local d="$work/$a-$b-$setup-$i"
    mkdir -p "$d"
    bash "$lab" exec "$name" a "$driver" punch --me "$d/a" --peer "$d/b" --timeout 5 "${flag[@]}" >"$d/a.out" 2>&1 &
    bash "$lab" exec "$name" b "$driver" punch --me "$d/b" --peer "$d/a" --timeout 5 "${flag[@]}" >"$d/b.out" 2>&1 &
    wait || true
    # A pair is direct when both sides confirmed a path.
    if grep -q '^punched ' "$d/a.out" && grep -q '^punched ' "$d/b.out"; then direct=$((direct + 1)); fi
    for s in a b; do
      gather+=("$(awk '/^gather_ms/ {print $2}' "$d/$s.out")")
      punch+=("$(awk '/^punch_ms/ {print $2}' "$d/$s.out")")
    done
    protos+=" $(awk '/^mapping/ && $2 != "none" {print $2}' "$d/a.out")"
  done
  bash "$lab" down "$name" >/dev/null
  printf '%d/%d %s %s %s\n' "$direct" "$runs" "$(printf '%s\n' "${gather[@]}" | median)" \
    "$(printf '%s\n' "${punch[@]}" | median)" "$(echo "$protos" | tr ' ' '\n' | grep . | sort | uniq -c | awk '{printf "%s%s×%s", (NR > 1 ? "," : ""), $2, $1}')"
}

echo "port mapping bench ($runs pairs per cell; medians over both sides)"
printf '  %-9s %-9s %-10s %-8s %-10s %-9s %s\n' "router A" "router B" "set-up" "direct" "gather_ms" "punch_ms" "A's mapping"
for a in eim sym; do
  for b in eim sym; do
    for setup in mapping no-router off; do
      read -r direct gather punch protos < <(measure "$a" "$b" "$setup")
      printf '  %-9s %-9s %-10s %-8s %-10s %-9s %s\n' "$a" "$b" "$setup" "$direct" "$gather" "$punch" "${protos:--}"
    done
  done
done
