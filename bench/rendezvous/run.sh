#!/usr/bin/env bash
# Poll throughput and latency of wux-rendezvous next to nginx, the
# service's memory with 100 000 live tokens, and the cost of held polls
# (memory and CPU with thousands waiting). Prints figures; not a test.
#
# Run after a build, from anywhere:
#   bash bench/rendezvous/run.sh            # uses build/wux-rendezvous
#   BUILD=build-rv DURATION=10 CONNS=64 HELD=10000 bash bench/rendezvous/run.sh
#   RV=/path/to/other/wux-rendezvous bash bench/rendezvous/run.sh
# Needs wrk, nginx (nginx-light) and python3. Everything listens on
# 127.0.0.1 only. Both servers answer the same poll with a body of the same
# size over keep-alive connections; wrk, nginx and the service share the
# machine's CPUs, so compare the ratio rather than the absolute numbers.
# The service runs as shipped, logging one line per request (to a file).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tokens=${TOKENS:-100000}
held=${HELD:-5000}

token=benchTOKEN_0123456789abcdefghijklmnopqrstu
start_rv rv_url "$tmp/rv.log" --rate 0 --max-connections 4096 --max-conns-per-ip 4096
publish_pair "$rv_url" "$token"
path="/api/rv?self=$(python3 "$here/rvbench.py" id client)&token=$token"
curl -sf "$rv_url$path" >"$tmp/body.json"
chmod 644 "$tmp/body.json"
echo "poll answer: $(wc -c <"$tmp/body.json") bytes"

nginx_port=$(free_port)
start_nginx nginx "$nginx_port" "server { listen 127.0.0.1:$nginx_port;
    location = /api/rv { default_type application/json; alias $tmp/body.json; }
    location = / { return 204; } }"
[ "$(curl -s "http://127.0.0.1:$nginx_port$path" | wc -c)" = "$(wc -c <"$tmp/body.json")" ] || { echo "nginx not serving:"; curl -si "http://127.0.0.1:$nginx_port$path"; exit 1; }

echo "wrk: $threads threads, $conns keep-alive connections, ${duration}s each"
read -r rv_rps rv_p99 < <(run_wrk "$rv_url$path")
read -r ng_rps ng_p99 < <(run_wrk "http://127.0.0.1:$nginx_port$path")
printf '%-16s %12s %12s\n' server "requests/s" "p99 (ms)"
printf '%-16s %12.0f %12.3f\n' wux-rendezvous "$rv_rps" "$rv_p99"
printf '%-16s %12.0f %12.3f\n' nginx "$ng_rps" "$ng_p99"
python3 -c "import sys; r,n,rp,np_=map(float,sys.argv[1:]); print(f'ratio wux-rendezvous/nginx: throughput {r/n:.2f}, p99 {rp/np_:.2f}')" \
  "$rv_rps" "$ng_rps" "$rv_p99" "$ng_p99"

# Memory with many live tokens: a fresh service, one endpoint per token.
start_rv mem_url "$tmp/mem.log" --rate 0 --max-tokens $((tokens * 2)) --ttl 1h
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
before=$(rss "$mem_url_pid")
python3 "$here/load_tokens.py" "$mem_url" "$tokens" 2>&1 | tail -1
after=$(rss "$mem_url_pid")
echo "wux-rendezvous RSS: ${before} KiB empty, ${after} KiB with $tokens live tokens" \
     "($(( (after - before) * 1024 / tokens )) bytes per token)"

# Held polls (HELD=0 skips them, e.g. for a service that cannot hold): a
# fresh service holding $held polls, each under its own token.
if [ "$held" -gt 0 ]; then
  start_rv held_url "$tmp/held.log" --rate 0 --max-wait 60s --max-connections $((held + 100)) \
    --max-conns-per-ip $((held + 100))
  python3 "$here/held_polls.py" "$held_url" "$held" "$held_url_pid"
fi
