#!/usr/bin/env python3
"""Runs a command while a DNS server on 127.0.0.1:53 answers every query
with "no such name" (NXDOMAIN). Meant for a fresh network and mount
namespace whose /etc/resolv.conf points at 127.0.0.1.

    fake_dns.py COMMAND [ARG...]     (prints the command's output, exits with its status)
"""
import select
import socket
import subprocess
import sys


def nxdomain(query: bytes) -> bytes:
    # Same ID and question; QR, RD copied, RA, RCODE 3; no answers.
    flags = 0x8000 | (query[2] & 0x01) << 8 | 0x0080 | 3
    return query[:2] + flags.to_bytes(2, "big") + query[4:6] + b"\0\0\0\0\0\0" + query[12:]


def main() -> int:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    child = subprocess.Popen(sys.argv[1:])
    while child.poll() is None:
        ready, _, _ = select.select([sock], [], [], 0.05)
        if ready:
            query, peer = sock.recvfrom(2048)
            if len(query) >= 12:
                sock.sendto(nxdomain(query), peer)
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
