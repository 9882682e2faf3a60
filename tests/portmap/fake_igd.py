#!/usr/bin/env python3
"""A UPnP internet gateway device that answers SSDP discovery and then
hangs every HTTP request: it takes the connection and answers so slowly
(one byte of a header that never ends every half second) that no receive
time-out ever fires.

    fake_igd.py LAN_ADDRESS

Prints (flushed) "listening", "search FROM", "accepted FROM", "closed FROM".
"""
import select
import socket
import struct
import sys

lan = sys.argv[1]
http = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
http.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
http.bind((lan, 0))
http.listen(16)
port = http.getsockname()[1]

ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ssdp.bind(("0.0.0.0", 1900))
ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(lan)))

st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
          "USN: uuid:00000000-0000-0000-0000-000000000001::%s\r\nEXT:\r\n"
          "SERVER: fake/1 UPnP/1.1 fake/1\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
          % (st, st, lan, port)).encode()

print("listening", flush=True)
conns = {}
while True:
    ready, _, _ = select.select([ssdp, http] + list(conns), [], [], 0.5)
    if not ready:
        for c in list(conns):
            try:
                c.send(b"X")
            except OSError:
                pass
    for s in ready:
        if s is ssdp:
            data, addr = ssdp.recvfrom(2048)
            if data.startswith(b"M-SEARCH"):
                print("search %s:%d" % addr, flush=True)
                ssdp.sendto(answer, addr)
        elif s is http:
            c, addr = http.accept()
            conns[c] = addr
            c.send(b"HTTP/1.1 200 OK\r\nX-Slow: ")
            print("accepted %s:%d" % addr, flush=True)
        else:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                print("closed %s:%d" % conns.pop(s), flush=True)
                s.close()
