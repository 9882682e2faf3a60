#!/usr/bin/env python3
"""Publishes N distinct tokens (one endpoint each) to a wux-rendezvous over
keep-alive connections, for bench/rendezvous/run.sh.
Usage: load_tokens.py BASE_URL N"""
import http.client
import sys
import threading
import urllib.parse

from rvbench import publish_body


def load(base, start, count, failures):
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    for i in range(start, start + count):
        body = publish_body(f"bench-token-{i:012d}-xxxxxxxxxxxxxxxxxxxx", f"peer-{i}")
        conn.request("POST", u.path.rstrip("/") + "/api/rv", body,
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            failures.append(resp.status)


def main():
    base, n = sys.argv[1], int(sys.argv[2])
    workers = 4
    failures = []
    per = (n + workers - 1) // workers
    threads = [threading.Thread(target=load, args=(base, w * per, min(per, n - w * per), failures))
               for w in range(workers) if w * per < n]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"published {n - len(failures)} tokens, {len(failures)} refused", flush=True)


if __name__ == "__main__":
    main()
