#!/usr/bin/env python3
"""A legitimate client's round trips while a flood of slow and idle
connections is held against a wux-rendezvous, for bench/rendezvous/deploy.sh.
Opens N connections from ADDRESSES loopback addresses (127.0.1.x): half stay
idle, half send one header byte every 2 s and reconnect when cut off. Then,
while they are held, makes ROUNDS publish + poll round trips on fresh
connections from 127.0.0.1 and prints their latency.
Usage: flood.py BASE_URL N ADDRESSES ROUNDS"""
import http.client
import resource
import socket
import statistics
import sys
import threading
import time
import urllib.parse

from rvbench import peer, publish_body


def connect(host, port, src):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(5)
    s.connect((host, port))
    s.setblocking(False)
    return s


def main():
    base, n, addresses, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    u = urllib.parse.urlsplit(base)
    conns = []
    failed = 0
    for i in range(n):
        src = f"127.0.1.{i % addresses + 1}"
        try:
            s = connect(u.hostname, u.port, src)
            conns.append([s, i % 2 == 1, src])
        except OSError:
            failed += 1
    stop = threading.Event()
    cut = [0]

    def trickle():
        while not stop.is_set():
            for c in conns:
                if not c[1]:
                    continue
                try:
                    c[0].send(b"G")
                except OSError:
                    cut[0] += 1
                    c[0].close()
                    try:
                        c[0] = connect(u.hostname, u.port, c[2])
                    except OSError:
                        pass
            stop.wait(2.0)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(3)
    times = []
    errors = 0
    me = peer("flood-legit-a")[0]
    for r in range(rounds):
        token = f"flood-token-{r:06d}-xxxxxxxxxxxxxxxx"
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
            c.request("POST", "/api/rv", publish_body(token, "flood-legit-b"))
            ok = c.getresponse()
            ok.read()
            c.close()
            c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
            c.request("GET", f"/api/rv?self={me}&token={token}")
            resp = c.getresponse()
            body = resp.read()
            c.close()
            if ok.status != 200 or resp.status != 200 or b'"ready":true' not in body:
                errors += 1
        except OSError:
            errors += 1
        times.append((time.monotonic() - start) * 1000)
    stop.set()
    t.join()
    for c in conns:
        c[0].close()
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"flood: {len(conns)} connections held ({failed} refused at connect, {cut[0]} slow ones cut off "
          f"and reopened); {rounds} legitimate publish+poll round trips: {errors} failed, "
          f"median {statistics.median(times):.1f} ms, p99 {p99:.1f} ms, max {times[-1]:.1f} ms", flush=True)


if __name__ == "__main__":
    main()
