#!/usr/bin/env python3
"""Floods the local backend from another loopback address, as one hostile client would.

Usage: flood.py KIND URL PUBLISHABLE_KEY CONNECTIONS SECONDS [SOURCE_ADDRESS]
KIND: password (sign-ins with unknown e-mails: each runs the password hash),
      report (9 MB error reports), broadcast (1 MB HTTP broadcasts).
Prints how many requests were answered, by status.
"""
import collections
import http.client
import json
import sys
import threading
import time
import urllib.parse

kind, url, key, conns, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
source = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.2"
target = urllib.parse.urlparse(url)
headers = {"apikey": key, "Authorization": f"Bearer {key}", "Content-Type": "application/json"}
if kind == "password":
    path = "/auth/v1/token?grant_type=password"
    body = None  # one per request: a new unknown e-mail
elif kind == "report":
    path = "/api/1/envelope/?sentry_key=zelkinlocal"
    event = json.dumps({"message": "x" * (9 << 20)})
    body = (json.dumps({"event_id": "0" * 32}) + "\n" + json.dumps({"type": "event", "length": len(event)}) + "\n" + event).encode()
elif kind == "broadcast":
    path = "/realtime/v1/api/broadcast/flood/events/fill"
    body = json.dumps({"fill": "b" * 1_000_000}).encode()
else:
    sys.exit(f"flood: unknown kind {kind}")

counts = collections.Counter()
lock = threading.Lock()
deadline = time.monotonic() + seconds


def run(n: int) -> None:
    conn = None
    i = 0
    while time.monotonic() < deadline:
        try:
            if conn is None:
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=30, source_address=(source, 0))
            data = body if body is not None else json.dumps({"email": f"nobody-{n}-{i}@flood.test", "password": "wrong-password"}).encode()
            i += 1
            conn.request("POST", path, body=data, headers=headers)
            status = conn.getresponse()
            status.read()
            with lock:
                counts[status.status] += 1
        except Exception:
            with lock:
                counts["error"] += 1
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.05)


threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join(seconds + 35)
print(" ".join(f"{k}:{v}" for k, v in sorted(counts.items(), key=lambda kv: str(kv[0]))))
