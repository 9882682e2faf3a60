#!/usr/bin/env bash
# Recovery benchmark in the namespace lab (root). One pair is connected
# (provider behind NAT A, client behind NAT B); then, RUNS times per side,
# that side's NAT gets a new public address (203.0.113.10 <-> .11 for A,
# .20 <-> .21 for B). Per change it records on both sides, from the stamps
# of their output lines:
#   noticed → 已恢复   (from "网络变化,正在重新连接…" to "已恢复")
#   change  → 已恢复   (from the address change to "已恢复")
#   change  → traffic  (until the client's HTTP request through the tunnel
#                       is answered again)
# A side that prints no loss (the tunnel followed the peer back to an
# address of earlier in the run by itself) shows "-" for its lines.
# and prints each figure per run and the median per side. Goals: ≤ 5 s
# from the loss being noticed, ≤ 20 s end to end. Prints figures; it is
# not a test.
#
#   bash bench/pairing/recover.sh      # RUNS=3 BUILD=build
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${BUILD:-build}
runs=${RUNS:-3}
lab=br$$
labsh="$root/tests/lab/lab.sh"
work=$(mktemp -d /tmp/wux-recover-XXXXXX)
pids=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
  done
  bash "$labsh" down "$lab" >/dev/null 2>&1 || true
  if [ "${KEEP:-0}" = 1 ]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

source "$root/bench/pairing/lib.sh"
pairing_lab_up --stun --echo --rendezvous "$root/$build/wux-rendezvous"

# The stamp of the n-th line (from 1) that contains text, or nothing.
nth_stamp() { grep -F -- "$2" "$1" | sed -n "${3}p" | cut -d' ' -f1; }
count() { grep -cF -- "$2" "$1" || true; }
wait_count() {  # file text n seconds
  local i
  for ((i = 0; i < $4 * 10; i++)); do
    [ "$(count "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

env "${common[@]}" WUX_HOME="$work/a" WUX_TUN_NAME=utun85 WUX_STATE_DIR="$work/sa" ip netns exec "$nsa" "$root/$build/wux" invite \
  > >(stamp >"$work/a.log") 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "wux join " "$work/a.log" 2>/dev/null && break; sleep 0.1; done
code=$(grep -o "wux join [^ ]*" "$work/a.log" | head -1 | cut -d' ' -f3)
env "${common[@]}" WUX_HOME="$work/b" WUX_TUN_NAME=utun86 WUX_STATE_DIR="$work/sb" ip netns exec "$nsb" "$root/$build/wux" join "$code" \
  > >(stamp >"$work/b.log") 2>&1 &
pids+=($!)
wait_count "$work/b.log" "已连接" 1 60 || { echo "not connected"; cat "$work/a.log" "$work/b.log"; exit 1; }
wait_count "$work/a.log" "已连接" 1 30 || { echo "not connected"; cat "$work/a.log"; exit 1; }

traffic() { ip netns exec "$nsb" curl -s -m 2 http://203.0.113.80/ 2>/dev/null | cut -d: -f1; }
ms() { python3 -c "import sys; print(round((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" "$1" "$2"; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }

declare -A addr=([a]=10 [b]=20)
declare -A base=([a]=10 [b]=20)
n=0
printf '%-5s %-4s %22s %22s %18s\n' side run "noticed→已恢复 a/b ms" "change→已恢复 a/b ms" "change→traffic ms"
for side in ${SIDES:-b a}; do
  for ((r = 1; r <= runs; r++)); do
    n=$((n + 1))
    next=$((addr[$side] == base[$side] ? base[$side] + 1 : base[$side]))
    t0=$EPOCHREALTIME
    bash "$labsh" nat "$lab" "$side" --addr "$next"
    addr[$side]=$next
    want=203.0.113.$((addr[a]))
    before_a=$(count "$work/a.log" "已恢复")
    before_b=$(count "$work/b.log" "已恢复")
    # Traffic first: a path that heals by itself prints nothing.
    tt=""
    for _ in $(seq 900); do
      [ "$(traffic)" = "$want" ] && { tt=$EPOCHREALTIME; break; }
      sleep 0.1
    done
    row=()
    for h in a b; do
      [ "$h" = a ] && k=$((before_a + 1)) || k=$((before_b + 1))
      wait_count "$work/$h.log" "已恢复" "$k" 5 || true
      lost=$(nth_stamp "$work/$h.log" "网络变化,正在重新连接" "$k")
      back=$(nth_stamp "$work/$h.log" "已恢复" "$k")
      if [ -n "$lost" ] && [ -n "$back" ]; then
        row+=("$(ms "$lost" "$back")" "$(ms "$t0" "$back")")
      else
        row+=("-" "-")  # no loss printed: the path came back by itself
      fi
    done
    tr=-
    [ -n "$tt" ] && tr=$(ms "$t0" "$tt")
    printf '%-5s %-4s %22s %22s %18s\n' "$side" "$r" "${row[0]}/${row[2]}" "${row[1]}/${row[3]}" "$tr"
    echo "$side ${row[0]} ${row[2]} ${row[1]} ${row[3]} $tr" >>"$work/rows"
  done
done
echo
for side in ${SIDES:-b a}; do
  nb=$(awk -v s="$side" '$1 == s && $2 != "-" {print $2; print $3}' "$work/rows" | median)
  eb=$(awk -v s="$side" '$1 == s && $4 != "-" {print $4; print $5}' "$work/rows" | median)
  tb=$(awk -v s="$side" '$1 == s && $6 != "-" {print $6}' "$work/rows" | median)
  echo "NAT $side moved: median noticed→已恢复 ${nb} ms (goal ≤ 5000), change→已恢复 ${eb} ms, change→traffic ${tb} ms (goal ≤ 20000)"
done
