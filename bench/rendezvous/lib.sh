# Shared parts of the rendezvous benchmarks (sourced by run.sh and
# deploy.sh): settings, a temporary folder cleaned up on exit with every
# process started here, and starting wux-rendezvous, nginx and wrk.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
[[ $build = /* ]] || build="$root/$build"
rv=${RV:-"$build/wux-rendezvous"}
duration=${DURATION:-5}
conns=${CONNS:-32}
threads=${WRK_THREADS:-2}
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
[ -x "$rv" ] || { echo "no $rv: build first (cmake --build $build --target wux-rendezvous)"; exit 1; }
for t in wrk nginx python3 curl "$@"; do command -v "$t" >/dev/null || { echo "missing $t"; exit 1; }; done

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

# start_nginx NAME PORT HTTP_BLOCK: nginx with the given http { } contents.
start_nginx() {
  local name=$1 port=$2 body=$3 dir="$tmp/$1"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  keepalive_requests 1000000;
  $body
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>"$dir/stderr" &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return; sleep 0.05; done
  echo "nginx $name did not start" >&2; cat "$dir/stderr" "$dir/error.log" >&2; exit 1
}

run_wrk() {  # URL -> "rps p99ms"
  wrk -t"$threads" -c"$conns" -d"${duration}s" -s "$here/poll.lua" "$1" 2>&1 | sed -n 's/^RESULT //p'
}

# publish_pair URL TOKEN: the provider's and the client's records.
publish_pair() {
  for name in provider client; do
    curl -sf -o /dev/null -X POST "$1/api/rv" -H 'Content-Type: application/json' \
      -d "$(python3 "$here/rvbench.py" body "$2" "$name")"
  done
}
