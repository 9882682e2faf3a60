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
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
rv=${RV:-"$build/wux-rendezvous"}
duration=${DURATION:-5}
conns=${CONNS:-32}
threads=${WRK_THREADS:-2}
tokens=${TOKENS:-100000}
held=${HELD:-5000}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ -x "$rv" ] || { echo "no $rv: build first (cmake --build $build --target wux-rendezvous)"; exit 1; }
for t in wrk nginx python3; do command -v "$t" >/dev/null || { echo "missing $t"; exit 1; }; done

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_rv VAR LOGFILE ARGS...: starts the service and sets VAR to its base
# URL and VAR_pid to its process id (no subshell: the EXIT trap stays here).
start_rv() {
  local var=$1 log=$2; shift 2
  "$rv" --listen 127.0.0.1:0 "$@" 2>"$log" &
  pids+=($!)
  printf -v "${var}_pid" %s $!
  for _ in $(seq 100); do
    if grep -q 'listening on' "$log"; then
      printf -v "$var" %s "$(sed -n 's/.*listening on //p' "$log" | head -1)"
      return
    fi
    sleep 0.05
  done
  echo "wux-rendezvous did not start" >&2; cat "$log" >&2; exit 1
}

token=benchTOKEN_0123456789abcdefghijklmnopqrstu
start_rv rv_url "$tmp/rv.log" --rate 0 --max-connections 4096 --max-conns-per-ip 4096
for name in provider client; do
  curl -sf -o /dev/null -X POST "$rv_url/api/rv" -H 'Content-Type: application/json' \
    -d "$(python3 "$here/rvbench.py" body "$token" "$name")"
done
path="/api/rv?self=$(python3 "$here/rvbench.py" id client)&token=$token"
curl -sf "$rv_url$path" >"$tmp/body.json"
chmod 644 "$tmp/body.json"
echo "poll answer: $(wc -c <"$tmp/body.json") bytes"

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/rv { default_type application/json; alias $tmp/body.json; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port$path" && break; sleep 0.05; done
[ "$(curl -s "http://127.0.0.1:$nginx_port$path" | wc -c)" = "$(wc -c <"$tmp/body.json")" ] || { echo "nginx not serving:"; curl -si "http://127.0.0.1:$nginx_port$path"; cat "$tmp/nginx/stderr" "$tmp/nginx/error.log"; exit 1; }

run_wrk() {  # URL -> "rps p99ms"
  wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$here/poll.lua" "$1" 2>&1 | sed -n 's/^RESULT //p'
}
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
