#!/usr/bin/env python3
"""UDP load for the tunnel benchmark, so the figure is the path's and not
the sender's system calls: the sender hands the kernel 47 datagrams of 1380
bytes at a time (UDP_SEGMENT), the receiver takes them in batches (UDP_GRO).

  udp.py recv ADDR PORT SECS   prints the Mbit/s that arrived (from the first datagram on)
  udp.py send ADDR PORT SECS   sends as fast as the path takes them for SECS seconds
"""
import socket
import struct
import sys
import time

SOL_UDP, UDP_SEGMENT, UDP_GRO = 17, 103, 104
SIZE, COUNT = 1380, 47


def recv(addr, port, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    try:
        s.setsockopt(SOL_UDP, UDP_GRO, 1)
    except OSError:
        pass
    s.bind((addr, port))
    s.settimeout(secs + 10)
    total, first, last = 0, None, None
    buf = bytearray(1 << 16)
    while True:
        try:
            n = s.recv_into(buf)
        except socket.timeout:
            break
        now = time.monotonic()
        if first is None:
            first = now
            s.settimeout(1.0)
        total += n
        last = now
        if now - first > secs + 1:
            break
    if first is None or last == first:
        print("0")
    else:
        print("%.0f" % (total * 8 / (last - first) / 1e6))


def send(addr, port, secs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    s.connect((addr, port))
    data = bytes(SIZE * COUNT)
    gso = [(SOL_UDP, UDP_SEGMENT, struct.pack("H", SIZE))]
    try:
        s.sendmsg([data], gso)
    except OSError:
        gso = None
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            if gso:
                s.sendmsg([data], gso)
            else:
                for i in range(COUNT):
                    s.send(data[:SIZE])
        except OSError:
            pass


if __name__ == "__main__":
    cmd, addr, port, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    recv(addr, port, secs) if cmd == "recv" else send(addr, port, secs)
