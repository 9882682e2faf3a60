#!/usr/bin/env python3
"""The cost of held polls, for bench/rendezvous/run.sh: opens N connections
that each ask the service to hold a poll (wait=60) under its own token,
then reports the service's memory per held poll, the CPU it spent taking
them and while they wait, and how fast a publish to every token answers
them all.
Usage: held_polls.py BASE_URL N SERVICE_PID"""
import http.client
import os
import socket
import sys
import time
import urllib.parse

from rvbench import peer, publish_body


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
    return data


def main():
    base, n, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    u = urllib.parse.urlsplit(base)
    asker = peer("held-asker")[0]
    tokens = [f"held-token-{i:08d}-xxxxxxxxxxxxxxxx" for i in range(n)]

    time.sleep(0.5)
    rss0, cpu0 = rss_kib(pid), cpu_seconds(pid)
    socks = []
    for t in tokens:
        s = socket.create_connection((u.hostname, u.port))
        s.sendall(f"GET /api/rv?self={asker}&token={t}&wait=60 HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        socks.append(s)
    time.sleep(1.0)  # let the service take the last ones
    rss1, cpu1 = rss_kib(pid), cpu_seconds(pid)
    time.sleep(5.0)  # all held: nothing should run
    cpu2 = cpu_seconds(pid)

    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    start = time.monotonic()
    for t in tokens:
        conn.request("POST", "/api/rv", publish_body(t, "held-publisher"), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
    published = time.monotonic()
    held = sum(1 for s in socks if b"Wux-Held: 1" in read_answer(s))
    answered = time.monotonic()
    cpu3 = cpu_seconds(pid)
    for s in socks:
        s.close()

    print(f"held polls: {n}, answered with Wux-Held after the publishes: {held}")
    print(f"memory: {(rss1 - rss0) * 1024 / n:.0f} bytes per held poll "
          f"(RSS {rss0} KiB before, {rss1} KiB with all held)")
    print(f"CPU taking them: {(cpu1 - cpu0) * 1e6 / n:.0f} us per held poll; "
          f"while all wait 5 s: {(cpu2 - cpu1) * 1e3:.0f} ms in all")
    print(f"publish + wake: {n} publishes in {published - start:.2f} s, all answers read "
          f"{answered - published:.2f} s later; service CPU {(cpu3 - cpu2) * 1e6 / n:.0f} us per publish+wake")


if __name__ == "__main__":
    main()
