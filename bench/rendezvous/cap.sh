#!/usr/bin/env bash
# The service's memory at its token cap (in-memory store, default limits):
# every live token filled with the most and the largest records it takes,
# and, for comparison, the same number of tokens with a pairing's usual two
# small records. Prints figures; not a test.
#
#   bash bench/rendezvous/cap.sh                  # 50000 tokens, 8 peers each
#   TOKENS=5000 bash bench/rendezvous/cap.sh      # a quicker look
#
# Uses build/wux-rendezvous (BUILD= or RV= as in run.sh) on 127.0.0.1 only.
# The loader publishes from one address, so the per-address cap is lifted
# (--max-tokens-per-ip 0); everything else is as shipped.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tokens=${TOKENS:-50000}
peers=${PEERS:-8}

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

measure() {
  local what=$1; shift
  start_rv url "$tmp/$what.log" --rate 0 --max-tokens-per-ip 0 --max-tokens "$tokens" --ttl 1h
  local pid=$url_pid before after
  before=$(rss "$pid")
  python3 "$here/fill_cap.py" "$url" "$tokens" "$@" 2>&1 | tail -3
  after=$(rss "$pid")
  printf '%-34s RSS %7d KiB empty, %7d KiB full (peak %d KiB), %6d bytes per token\n' "$what:" \
    "$before" "$after" "$(hwm "$pid")" $(( (after - before) * 1024 / tokens ))
  kill "$pid"
}

echo "$tokens live tokens (the cap), in-memory store"
measure "$peers largest records per token" "$peers"
measure "2 small records per token" 2 small
