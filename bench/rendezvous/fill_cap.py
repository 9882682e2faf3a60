#!/usr/bin/env python3
"""Fills a wux-rendezvous up to its token cap with the largest records it
accepts, for bench/rendezvous/cap.sh: TOKENS tokens with PEERS peers each,
every record at the limits (16 candidates and 4 relay addresses of the
longest form, a 64-character name of 4-byte characters, 16 capabilities
and a status of 32 characters, a MAC, a version, a write key).

Usage: fill_cap.py BASE_URL TOKENS PEERS [small]
("small": a pairing's usual records instead: two candidates, short name.)
Prints how many publishes were refused, by status."""
import collections
import http.client
import json
import multiprocessing
import sys
import urllib.parse

from rvbench import peer

WORD = "w" * 32


def record(token_i, peer_j, small):
    peer_id, pub_key = peer(f"cap-{token_i}-{peer_j}")
    if small:
        return {"peer_id": peer_id, "pub_key": pub_key,
                "candidates": ["198.51.100.7:51820", "192.168.1.20:51820"], "name": "bench"}
    addr = lambda k: f"[2001:db8:ffff:ffff:ffff:ffff:{peer_j:04x}:{k:04x}]:65535"
    return {
        "peer_id": peer_id,
        "pub_key": pub_key,
        "candidates": [addr(k) for k in range(16)],
        "name": "\U0001F600" * 64,
        "version": 1700000000000 + token_i,
        "relay": [addr(100 + k) for k in range(4)],
        "status": "s" * 32,
        "caps": [WORD[:-2] + f"{k:02d}" for k in range(16)],
        "mac": "m" * 43,
    }


def load(args):
    base, first, count, peers, small = args
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    refused = collections.Counter()
    for i in range(first, first + count):
        token = f"cap-token-{i:012d}-xxxxxxxxxxxxxxxxxxxx"
        for j in range(peers):
            body = json.dumps({"token": token, "endpoint": record(i, j, small),
                               "write_key": f"bench-write-key-{i:012d}-{j:02d}"},
                              separators=(",", ":"), ensure_ascii=False).encode()
            conn.request("POST", u.path.rstrip("/") + "/api/rv", body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            text = resp.read()
            if resp.status != 200:
                refused[resp.status] += 1
                if refused[resp.status] == 1:
                    print(f"refused {resp.status}: {text[:200]!r}", file=sys.stderr, flush=True)
    return refused


def main():
    base, tokens, peers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    small = len(sys.argv) > 4 and sys.argv[4] == "small"
    workers = 4
    per = (tokens + workers - 1) // workers
    jobs = [(base, w * per, min(per, tokens - w * per), peers, small) for w in range(workers) if w * per < tokens]
    with multiprocessing.Pool(len(jobs)) as pool:
        total = sum(pool.map(load, jobs), collections.Counter())
    print(f"published {tokens * peers - sum(total.values())} records under {tokens} tokens; refused: "
          f"{dict(total) or 'none'}", flush=True)


if __name__ == "__main__":
    main()
