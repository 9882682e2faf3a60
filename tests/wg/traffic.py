#!/usr/bin/env python3
"""Traffic through a tunnel whose integrity is checked end to end.

  traffic.py tcp-serve ADDR PORT        one connection: read to the end, answer its SHA-256
  traffic.py tcp-send ADDR PORT NBYTES  send NBYTES of random data (large writes), check the answer
  traffic.py udp-echo ADDR PORT SECS    echo datagrams for SECS seconds
  traffic.py udp-send ADDR PORT N       N datagrams of varied sizes; prints how many came back intact
Exits 0 and prints "ok" when the data came back as sent.
"""
import hashlib
import os
import socket
import sys
import time


def tcp_serve(addr, port):
    s = socket.create_server((addr, port))
    s.settimeout(60)
    c, _ = s.accept()
    h = hashlib.sha256()
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        h.update(b)
    c.sendall(h.hexdigest().encode())
    c.close()


def tcp_send(addr, port, n):
    c = None
    for _ in range(100):
        try:
            c = socket.create_connection((addr, port), timeout=3)
            break
        except OSError:
            time.sleep(0.1)
    if c is None:
        print("no connection")
        return 1
    c.settimeout(60)
    data = os.urandom(n)
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        b = c.recv(100)
        if not b:
            break
        got += b
    ok = got.decode() == hashlib.sha256(data).hexdigest()
    print("ok" if ok else "mismatch")
    return 0 if ok else 1


def udp_echo(addr, port, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    end = time.time() + secs
    while time.time() < end:
        s.settimeout(max(0.01, end - time.time()))
        try:
            d, a = s.recvfrom(65535)
        except socket.timeout:
            break
        s.sendto(d, a)


def udp_send(addr, port, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)
    good = 0
    for i in range(n):
        d = os.urandom([1, 100, 1000, 1371, 1372, 3000][i % 6])
        for _ in range(3):
            s.sendto(d, (addr, port))
            try:
                if s.recvfrom(65535)[0] == d:
                    good += 1
                    break
            except socket.timeout:
                pass
    print("ok" if good == n else "%d of %d" % (good, n))
    return 0 if good == n else 1


def main():
    cmd, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if cmd == "tcp-serve":
        tcp_serve(addr, port)
    elif cmd == "tcp-send":
        return tcp_send(addr, port, int(sys.argv[4]))
    elif cmd == "udp-echo":
        udp_echo(addr, port, float(sys.argv[4]))
    elif cmd == "udp-send":
        return udp_send(addr, port, int(sys.argv[4]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
