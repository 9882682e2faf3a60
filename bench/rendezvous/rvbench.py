#!/usr/bin/env python3
"""Records the rendezvous service accepts, for the benchmarks: a peer's id
must be the fingerprint of its key, so each bench peer gets a key made from
its name and the matching fingerprint.

  rvbench.py id NAME            prints the peer id of NAME
  rvbench.py body TOKEN NAME    prints a publish request body for NAME"""
import base64
import hashlib
import json
import sys

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def peer(name):
    """(peer_id, pub_key) of a bench peer called name."""
    key = hashlib.sha256(name.encode()).digest()
    digest = hashlib.sha256(key).digest()
    bits = int.from_bytes(digest, "big")
    chars = [ALPHABET[(bits >> (256 - 5 * (i + 1))) & 31] for i in range(20)]
    groups = ["".join(chars[i:i + 4]) for i in range(0, 20, 4)]
    return "-".join(groups), base64.b64encode(key).decode()


def publish_body(token, name):
    peer_id, pub_key = peer(name)
    return json.dumps({
        "token": token,
        "endpoint": {
            "peer_id": peer_id,
            "pub_key": pub_key,
            "candidates": ["198.51.100.7:51820", "192.168.1.20:51820"],
            "name": "bench",
        },
    }, separators=(",", ":"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "id":
        print(peer(sys.argv[2])[0])
    elif len(sys.argv) == 4 and sys.argv[1] == "body":
        print(publish_body(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
