#!/usr/bin/env bash
# wux-rendezvous as deployed: poll throughput and p99 with the in-memory
# store, with the Redis store and from nginx serving the same bytes; memory
# per live token in the process and in Redis; a legitimate client's round
# trips while thousands of slow and idle connections are held; two
# instances behind nginx round-robin sharing one Redis (throughput and the
# wake-up of a poll held on one by a publish on the other); and, from the
# measured Redis cost per request, what one Redis instance carries.
# Prints figures; not a test.
#
#   bash bench/rendezvous/deploy.sh
#   DURATION=10 TOKENS=100000 FLOOD=5000 bash bench/rendezvous/deploy.sh
# Needs redis-server and redis-cli besides run.sh's tools. Everything runs
# on loopback; wrk, nginx, Redis and the services share the machine's CPUs,
# so compare ratios rather than absolute numbers.
set -euo pipefail
source "$(dirname "$0")/lib.sh" redis-server redis-cli
tokens=${TOKENS:-50000}
flood=${FLOOD:-5000}
rounds=${ROUNDS:-200}

redis_sock="$tmp/redis.sock"
redis-server --port 0 --unixsocket "$redis_sock" --unixsocketperm 700 --save "" --appendonly no \
  --dir "$tmp" --daemonize no >"$tmp/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$redis_sock" ] && break; sleep 0.05; done
rcli() { redis-cli -s "$redis_sock" "$@"; }
redis_info() { rcli info "$1" | tr -d '\r' | sed -n "s/^$2://p"; }  # SECTION FIELD
redis_cpu() { python3 -c "print($(redis_info cpu used_cpu_user) + $(redis_info cpu used_cpu_sys))"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

common=(--rate 0 --max-connections 20000 --max-conns-per-ip 20000 --max-tokens $((tokens * 4 + 1000)))
token=benchTOKEN_0123456789abcdefghijklmnopqrstu
start_rv mem_url "$tmp/mem.log" "${common[@]}"
start_rv red_url "$tmp/red.log" "${common[@]}" --store "redis+unix:$redis_sock"
publish_pair "$mem_url" "$token"
publish_pair "$red_url" "$token"
path="/api/rv?self=$(python3 "$here/rvbench.py" id client)&token=$token"
curl -sf "$mem_url$path" >"$tmp/body.json"
chmod 644 "$tmp/body.json"

nginx_port=$(free_port)
start_nginx static "$nginx_port" "server { listen 127.0.0.1:$nginx_port;
    location = /api/rv { default_type application/json; alias $tmp/body.json; }
    location = / { return 204; } }"

echo "== poll throughput: wrk $threads threads, $conns keep-alive connections, ${duration}s each"
read -r mem_rps mem_p99 < <(run_wrk "$mem_url$path")
cpu0=$(redis_cpu)
calls0=$(rcli info commandstats | tr -d '\r' | sed -n 's/^cmdstat_get:calls=\([0-9]*\).*/\1/p')
read -r red_rps red_p99 < <(run_wrk "$red_url$path")
cpu1=$(redis_cpu)
calls1=$(rcli info commandstats | tr -d '\r' | sed -n 's/^cmdstat_get:calls=\([0-9]*\).*/\1/p')
read -r ng_rps ng_p99 < <(run_wrk "http://127.0.0.1:$nginx_port$path")
printf '%-24s %12s %12s %10s\n' server "requests/s" "p99 (ms)" "x nginx"
for row in "wux-rendezvous memory:$mem_rps:$mem_p99" "wux-rendezvous redis:$red_rps:$red_p99" "nginx same bytes:$ng_rps:$ng_p99"; do
  IFS=: read -r name rps p99 <<<"$row"
  printf '%-24s %12.0f %12.3f %10.2f\n' "$name" "$rps" "$p99" "$(python3 -c "print($rps/$ng_rps)")"
done
poll_us=$(python3 -c "print(round(($cpu1-$cpu0)*1e6/max(1,$calls1-$calls0),1))")
echo "Redis CPU per poll (one GET): ${poll_us} us"

echo "== memory per live token ($tokens tokens, one record each)"
before=$(rss "$mem_url_pid")
python3 "$here/load_tokens.py" "$mem_url" "$tokens" | tail -1
after=$(rss "$mem_url_pid")
echo "in the process (memory store): $(( (after - before) * 1024 / tokens )) bytes per token"
rbefore=$(redis_info memory used_memory)
cpu0=$(redis_cpu)
python3 "$here/load_tokens.py" "$red_url" "$tokens" | tail -1
cpu1=$(redis_cpu)
rafter=$(redis_info memory used_memory)
per_token=$(( (rafter - rbefore) / tokens ))
pub_us=$(python3 -c "print(round(($cpu1-$cpu0)*1e6/$tokens,1))")
echo "in Redis: $per_token bytes per token; Redis CPU per publish (script): ${pub_us} us"
rcli flushall >/dev/null

echo "== a legitimate client while $flood slow and idle connections are held (memory store)"
python3 "$here/flood.py" "$mem_url" "$flood" 40 "$rounds"

echo "== two instances behind nginx round-robin, one Redis"
start_rv a_url "$tmp/a.log" "${common[@]}" --store "redis+unix:$redis_sock" --trusted-proxy 127.0.0.1/32
start_rv b_url "$tmp/b.log" "${common[@]}" --store "redis+unix:$redis_sock" --trusted-proxy 127.0.0.1/32
publish_pair "$a_url" "$token"
lb_port=$(free_port)
start_nginx lb "$lb_port" "upstream rv { server ${a_url#http://}; server ${b_url#http://}; keepalive 64; }
  server { listen 127.0.0.1:$lb_port;
    location = / { return 204; }
    location / { proxy_pass http://rv; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_set_header X-Forwarded-For \$remote_addr; } }"
read -r lb_rps lb_p99 < <(run_wrk "http://127.0.0.1:$lb_port$path")
printf 'through nginx to two instances: %.0f requests/s, p99 %.3f ms (%.2f x nginx serving the bytes itself)\n' \
  "$lb_rps" "$lb_p99" "$(python3 -c "print($lb_rps/$ng_rps)")"
python3 "$here/cross_wake.py" "$a_url" "$b_url" 20

echo "== on paper: one Redis instance (single-threaded: one core)"
python3 - "$poll_us" "$pub_us" "$per_token" <<'PY'
import sys
poll_us, pub_us, per_token = map(float, sys.argv[1:])
# A pairing: two publishes (plus one more with a relay address), and its
# polls: held polls mostly, so a handful per side.
pairing_us = 3 * pub_us + 10 * poll_us
print(f"  polls alone: about {1e6 / poll_us:,.0f}/s; publishes alone: about {1e6 / pub_us:,.0f}/s")
print(f"  a pairing costs about {pairing_us:.0f} us of Redis CPU: about {1e6 / pairing_us:,.0f} pairings/s")
for gib in (1, 4):
    print(f"  {gib} GiB for tokens: about {gib * 2**30 / per_token:,.0f} live tokens "
          f"({per_token:.0f} bytes each)")
print("  past that, shard tokens over several Redis instances by a hash of the token (each service")
print("  instance then keeps one subscriber per shard).")
PY
