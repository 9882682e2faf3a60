#!/usr/bin/env python3
"""The lab's DNS: a small authoritative server for the zone wux.test, or a
plain forwarder (a home router's DNS, a stub resolver on loopback).

  dns_server.py serve LISTEN...                  answer for wux.test
  dns_server.py forward UPSTREAM LISTEN...       relay every query to UPSTREAM

LISTEN and UPSTREAM are IP addresses (port 53), IPv4 or IPv6. Both modes
serve UDP and TCP. Every query is logged on stdout as
"PROTO CLIENT NAME TYPE", so a test can see from where a question came.

Names of the zone (anything else in it: NXDOMAIN; other zones: REFUSED):
  echo, stun1, stun2, rv, dns   A and AAAA of the lab's servers
  big                           40 A records and a long TXT: the answer is
                                larger than 512 bytes, so over UDP without
                                EDNS it comes back truncated (TC) and the
                                asker must retry over TCP
  whoami                        A / AAAA / TXT: the address the question came
                                from (NODATA for the other family)
"""
import socket
import socketserver
import struct
import sys
import threading

ZONE = "wux.test"
A, AAAA, TXT = 1, 28, 16
SERVERS = {
    "echo": ("203.0.113.80", "2001:db8::80"),
    "stun1": ("203.0.113.3", "2001:db8::3"),
    "stun2": ("203.0.113.4", "2001:db8::4"),
    "rv": ("203.0.113.5", "2001:db8::5"),
    "dns": ("203.0.113.53", "2001:db8::53"),
}


def log(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def parse_question(msg):
    """(name, qtype, end offset, edns udp size or 0); raises on bad input."""
    if len(msg) < 12:
        raise ValueError("short")
    qd, an, ns, ar = struct.unpack("!HHHH", msg[4:12])
    if qd != 1:
        raise ValueError("qdcount")
    labels, i = [], 12
    while True:
        n = msg[i]
        i += 1
        if n == 0:
            break
        if n & 0xC0:
            raise ValueError("pointer in question")
        labels.append(msg[i:i + n].decode("ascii", "replace").lower())
        i += n
    qtype, _ = struct.unpack("!HH", msg[i:i + 4])
    end = i + 4
    edns = 0
    if ar and an == 0 and ns == 0 and len(msg) >= end + 11 and msg[end] == 0:
        rtype, rclass = struct.unpack("!HH", msg[end + 1:end + 5])
        if rtype == 41:
            edns = rclass
    return ".".join(labels), qtype, end, edns


def rdata_for(name, qtype, client):
    """(rcode, [(type, rdata bytes)])"""
    if name != ZONE and not name.endswith("." + ZONE):
        return 5, []
    host = name[: -len(ZONE) - 1] if name != ZONE else ""
    ip = client.split("%")[0]
    if ip.startswith("::ffff:"):
        ip = ip[7:]
    v6 = ":" in ip
    if host in SERVERS:
        v4addr, v6addr = SERVERS[host]
        if qtype == A:
            return 0, [(A, socket.inet_pton(socket.AF_INET, v4addr))]
        if qtype == AAAA:
            return 0, [(AAAA, socket.inet_pton(socket.AF_INET6, v6addr))]
        return 0, []
    if host == "big":
        if qtype == A:
            return 0, [(A, bytes([198, 51, 100, k])) for k in range(1, 41)]
        if qtype == TXT:
            chunk = ("x" * 200).encode()
            return 0, [(TXT, bytes([200]) + chunk) for _ in range(4)]
        return 0, []
    if host == "whoami":
        if qtype == A and not v6:
            return 0, [(A, socket.inet_pton(socket.AF_INET, ip))]
        if qtype == AAAA and v6:
            return 0, [(AAAA, socket.inet_pton(socket.AF_INET6, ip))]
        if qtype == TXT:
            t = ip.encode()
            return 0, [(TXT, bytes([len(t)]) + t)]
        return 0, []
    return 3, []


def answer(msg, client, proto):
    name, qtype, end, edns = parse_question(msg)
    log(proto, client, name, qtype)
    rcode, records = rdata_for(name, qtype, client)
    flags = 0x8000 | (msg[2] & 0x79) << 8 | 0x0400 | rcode  # QR, opcode+RD, AA
    if rcode == 5:
        flags &= ~0x0400
    body = b"".join(struct.pack("!HHHIH", 0xC00C, t, 1, 60, len(r)) + r for t, r in records)
    full = msg[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0) + msg[12:end] + body
    if proto == "udp" and len(full) > max(512, min(edns, 4096)):
        return msg[:2] + struct.pack("!HHHHH", flags | 0x0200, 1, 0, 0, 0) + msg[12:end]
    return full


def forward(msg, upstream, proto):
    fam = socket.AF_INET6 if ":" in upstream else socket.AF_INET
    if proto == "udp":
        with socket.socket(fam, socket.SOCK_DGRAM) as s:
            s.settimeout(4)
            s.sendto(msg, (upstream, 53))
            while True:
                data, src = s.recvfrom(65535)
                if data[:2] == msg[:2]:
                    return data
    with socket.create_connection((upstream, 53), timeout=4) as s:
        s.sendall(struct.pack("!H", len(msg)) + msg)
        return read_tcp_message(s)


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            raise EOFError()
        buf += part
    return buf


def read_tcp_message(sock):
    (n,) = struct.unpack("!H", read_exact(sock, 2))
    return read_exact(sock, n)


def handler_classes(respond):
    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            msg, sock = self.request
            try:
                out = respond(msg, self.client_address[0], "udp")
            except Exception as e:  # a bad or unanswered question: no answer
                log("udp", self.client_address[0], "error", repr(e))
                return
            sock.sendto(out, self.client_address)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            try:
                while True:
                    msg = read_tcp_message(self.request)
                    out = respond(msg, self.client_address[0], "tcp")
                    self.request.sendall(struct.pack("!H", len(out)) + out)
            except (EOFError, OSError, ValueError, IndexError, struct.error):
                return

    return Udp, Tcp


def serve(respond, listens):
    udp_cls, tcp_cls = handler_classes(respond)
    servers = []
    for addr in listens:
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        for base, handler in ((socketserver.ThreadingUDPServer, udp_cls), (socketserver.ThreadingTCPServer, tcp_cls)):
            cls = type("S", (base,), {"address_family": fam, "allow_reuse_address": True, "daemon_threads": True})
            servers.append(cls((addr, 53), handler))
    log("listening", *listens)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main(argv):
    if len(argv) >= 2 and argv[0] == "serve":
        serve(answer, argv[1:])
    elif len(argv) >= 3 and argv[0] == "forward":
        upstream = argv[1]

        def relay(msg, client, proto):
            log(proto, client, "forward", upstream)
            return forward(msg, upstream, proto)

        serve(relay, argv[2:])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
