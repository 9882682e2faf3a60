#!/usr/bin/env bash
# What one provider waiting for 100 paired friends (none online) costs the
# rendezvous service with a held watch over all their door tokens: watch
# requests per minute, the service's CPU, and how fast a friend's publish
# answers the watch. Prints figures; not a test.
#
#   bash bench/rendezvous/watch.sh                  # uses build/wux-rendezvous
#   FRIENDS=250 DURATION=60 bash bench/rendezvous/watch.sh
# Everything listens on 127.0.0.1 only; the service runs as shipped
# (holds up to 8 s, one log line per request to a file).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
friends=${FRIENDS:-100}
secs=${DURATION:-40}

start_rv rv_url "$tmp/rv.log" --rate 0
cd "$here"
python3 watch.py "$rv_url" "$friends" "$secs" "$rv_url_pid"
