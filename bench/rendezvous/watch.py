#!/usr/bin/env python3
"""The cost of one provider waiting for many paired friends with a held
watch, for bench/rendezvous/watch.sh: the asker publishes its door record
under N tokens, then keeps one watch over all of them going for DURATION
seconds (asking again at once after every answer, as a provider does).
Reports the watch requests per minute, the service's CPU per minute and
per request, and how long a friend's publish takes to answer the watch.
Usage: watch.py BASE_URL N DURATION SERVICE_PID"""
import http.client
import json
import os
import sys
import time
import urllib.parse

from rvbench import peer, publish_body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def door(token, name):
    body = json.loads(publish_body(token, name))
    body["endpoint"]["candidates"] = []
    body["endpoint"]["nonce"] = "n" * 43
    return json.dumps(body)


def main():
    base, n, duration, pid = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    tokens = [f"door-token-{i:08d}-xxxxxxxxxxxxxxxx" for i in range(n)]
    for t in tokens:
        conn.request("POST", "/api/rv", door(t, "provider"), {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, r.status
    asker = peer("provider")[0]
    body = json.dumps({"self": asker, "wait": 8, "tokens": [{"token": t} for t in tokens]})

    def watch_once():
        conn.request("POST", "/api/rv/watch", body, {"Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        assert r.status == 200, (r.status, data)
        return json.loads(data)

    cpu0, t0, requests = cpu_seconds(pid), time.monotonic(), 0
    while time.monotonic() - t0 < duration:
        watch_once()
        requests += 1
    took = time.monotonic() - t0
    cpu = cpu_seconds(pid) - cpu0
    print(f"watch over {n} tokens, nobody comes, {took:.0f} s: {requests * 60 / took:.1f} requests/min "
          f"on 1 connection; service CPU {cpu * 60 / took * 1000:.1f} ms/min "
          f"({cpu / took * 100:.3f} % of a core), {cpu / max(requests, 1) * 1000:.2f} ms per request")

    # A friend publishes under the last token while the watch is held.
    import threading
    got = {}

    def waiter():
        got["answer"] = watch_once()
        got["at"] = time.monotonic()

    th = threading.Thread(target=waiter)
    th.start()
    time.sleep(1.0)
    other = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    sent = time.monotonic()
    other.request("POST", "/api/rv", door(tokens[-1], "friend"), {"Content-Type": "application/json"})
    other.getresponse().read()
    th.join()
    news = got["answer"].get("news", [])
    assert news and news[0]["token"] == tokens[-1], got["answer"]
    print(f"a friend's publish answers the held watch in {(got['at'] - sent) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
