#!/usr/bin/env bash
# The demo: a provider and a friend, each behind its own NAT router, pair
# with `wux invite` / `wux join`, and the friend's web request leaves through
# the provider's connection. Everything runs in network namespaces on this
# machine (the lab); nothing reaches the real internet. Run as root on
# Debian 12. Ctrl-C at any time stops both sides and removes the lab.
#
#   scripts/demo.sh          both homes behind ordinary NATs: a direct path
#   scripts/demo.sh relay    both behind symmetric NATs (as with carrier-grade
#                            NAT): they cannot punch and connect through the
#                            lab's TURN relay (coturn) instead
set -euo pipefail
scene=${1:-direct}
case "$scene" in
  direct | relay) ;;
  *) echo "用法: scripts/demo.sh [relay]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target wux wux-rendezvous

lab=wuxdemo
labsh="$root/tests/lab/lab.sh"
work=$(mktemp -d /tmp/wux-demo-XXXXXX)
pids=()

cleanup() {
  trap '' INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  bash "$labsh" down "$lab" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

bash "$labsh" down "$lab" >/dev/null 2>&1 || true
labopts=(--stun --echo --rendezvous "$root/build/wux-rendezvous")
if [ "$scene" = relay ]; then
  say "搭建实验网络: 两边都在对称型 NAT 后面(每个目的地换一个端口,打洞打不通), 外网上有 TURN 中继 203.0.113.6"
  labopts+=(--nat-a sym --nat-b sym --turn "demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')")
else
  say "搭建实验网络: 提供方在 NAT A (203.0.113.10) 后面, 使用方在 NAT B (203.0.113.20) 后面"
fi
bash "$labsh" up "$lab" "${labopts[@]}"

common=(WUX_RENDEZVOUS=http://203.0.113.5:8080 WUX_ALLOW_HTTP=1 WUX_STUN_SERVERS=203.0.113.3:3478,203.0.113.4:3478)
provider=(env "${common[@]}" WUX_HOME="$work/provider" WUX_TUN_NAME=utun71 "$root/build/wux")
client=(env "${common[@]}" WUX_HOME="$work/client" WUX_TUN_NAME=utun72 "$root/build/wux")

say "两边各生成身份"
bash "$labsh" exec "$lab" a "${provider[@]}" init 提供方小王
bash "$labsh" exec "$lab" b "${client[@]}" init 使用方小李

say "没有隧道时, 使用方访问外网的来源地址"
bash "$labsh" exec "$lab" b curl -s -m 5 http://203.0.113.80/

say "提供方运行 wux invite"
: >"$work/provider.log"
: >"$work/client.log"
ip netns exec "$(bash "$labsh" ns "$lab" a)" "${provider[@]}" invite >"$work/provider.log" 2>&1 &
pids+=($!)
tail -n +1 -f "$work/provider.log" | sed -u 's/^/[提供方] /' &
tailp=$!
code=""
for _ in $(seq 100); do
  code=$(sed -n 's/^  wux join \(.*\)$/\1/p' "$work/provider.log" | head -1)
  [ -n "$code" ] && break
  sleep 0.1
done
[ -n "$code" ] || { echo "没拿到邀请码"; exit 1; }

say "使用方运行 wux join <邀请码>"
ip netns exec "$(bash "$labsh" ns "$lab" b)" "${client[@]}" join "$code" >"$work/client.log" 2>&1 &
pids+=($!)
tail -n +1 -f "$work/client.log" | sed -u 's/^/[使用方] /' &
tailc=$!

for _ in $(seq 600); do
  grep -q '已连接' "$work/provider.log" && grep -q '已连接' "$work/client.log" && break
  if ! kill -0 "${pids[0]}" 2>/dev/null || ! kill -0 "${pids[1]}" 2>/dev/null; then
    echo "有一方提前退出了"; exit 1
  fi
  sleep 0.2
done
sleep 1

say "隧道建立后, 使用方访问外网的来源地址 (应是 NAT A 的 203.0.113.10)"
bash "$labsh" exec "$lab" b curl -s -m 10 http://203.0.113.80/

say "两边的 wux peers"
bash "$labsh" exec "$lab" a "${provider[@]}" peers
bash "$labsh" exec "$lab" b "${client[@]}" peers

say "Ctrl-C 两边"
kill -TERM "${pids[1]}"
wait "${pids[1]}" || true
kill -TERM "${pids[0]}"
wait "${pids[0]}" || true
sleep 0.3
kill "$tailp" "$tailc" 2>/dev/null || true
pids=()

say "断开后, 使用方访问外网的来源地址 (又是 NAT B)"
bash "$labsh" exec "$lab" b curl -s -m 5 http://203.0.113.80/
say "演示结束, 正在拆除实验网络"
