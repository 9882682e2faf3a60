#!/usr/bin/env python3
"""A tiny HTTP server for the lab: answers every GET with the caller's
address ("ip:port\n", "[ipv6]:port\n" for IPv6 callers), so a test can see
from where a request arrived.

  echo_server.py HOST PORT [HOST...]     one listener per HOST, same PORT"""
import http.server
import socket
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        host, port = self.client_address[0], self.client_address[1]
        if host.startswith("::ffff:"):
            host = host[7:]
        if ":" in host:
            host = f"[{host}]"
        body = f"{host}:{port}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[0], fmt % args))
        sys.stderr.flush()


def server_for(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    cls = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": fam})
    return cls((host, port), Handler)


if __name__ == "__main__":
    port = int(sys.argv[2])
    servers = [server_for(h, port) for h in [sys.argv[1]] + sys.argv[3:]]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()
