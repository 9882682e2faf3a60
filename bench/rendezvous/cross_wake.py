#!/usr/bin/env python3
"""Time from a publish on one instance to the answer of a poll held on
another (sharing one Redis), for bench/rendezvous/deploy.sh.
Usage: cross_wake.py URL_A URL_B ROUNDS"""
import http.client
import statistics
import sys
import threading
import time
import urllib.parse

from rvbench import peer, publish_body


def conn(url):
    u = urllib.parse.urlsplit(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=15)


def main():
    a, b, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    me = peer("wake-a")[0]
    lat = []
    for r in range(rounds):
        token = f"wake-token-{r:06d}-xxxxxxxxxxxxxxxx"
        ca = conn(a)
        ca.request("POST", "/api/rv", publish_body(token, "wake-a"))
        ca.getresponse().read()
        done = {}

        def hold():
            ca.request("GET", f"/api/rv?self={me}&token={token}&wait=8")
            resp = ca.getresponse()
            resp.read()
            done["t"] = time.monotonic()
            done["held"] = resp.getheader("Wux-Held")

        t = threading.Thread(target=hold)
        t.start()
        time.sleep(0.2)
        cb = conn(b)
        start = time.monotonic()
        cb.request("POST", "/api/rv", publish_body(token, "wake-b"))
        cb.getresponse().read()
        t.join()
        lat.append((done["t"] - start) * 1000)
    lat.sort()
    print(f"cross-instance wake: {rounds} held polls on one instance answered "
          f"{statistics.median(lat):.1f} ms (median), {lat[-1]:.1f} ms (max) after the publish on the other "
          f"(publish round trip included)", flush=True)


if __name__ == "__main__":
    main()
