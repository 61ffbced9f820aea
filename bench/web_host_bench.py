#!/usr/bin/env python3
"""Web host figures: time from exec of `tarvo --web` to the first answered
invoke, and invokes per second of a trivial command over one kept-alive
connection, beside curl's round trip to the embedded page as the reference.

    bench/web_host_bench.py [build/tarvo]
"""
import http.client
import os
import re
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "tarvo")
work = tempfile.mkdtemp(prefix="tarvo-bench-")
env = dict(os.environ, LOCALAPPDATA=work)

start = time.perf_counter()
proc = subprocess.Popen([binary, "--web", "--port", "0"], env=env, stdout=subprocess.PIPE, text=True)
try:
    line = proc.stdout.readline()
    m = re.match(r"Tarvo web host: http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]+)", line)
    if not m:
        sys.exit(f"unexpected first line: {line!r}")
    port, secret = int(m.group(1)), m.group(2)
    headers = {"X-Tarvo-Secret": secret, "Content-Type": "application/json"}
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/ipc/get_cache_dir", body="{}", headers=headers)
    resp = conn.getresponse()
    resp.read()
    first = time.perf_counter() - start
    assert resp.status == 200, resp.status

    n = 2000
    t0 = time.perf_counter()
    for _ in range(n):
        conn.request("POST", "/ipc/get_cache_dir", body="{}", headers=headers)
        r = conn.getresponse()
        r.read()
    per_second = n / (time.perf_counter() - t0)

    # curl's whole round trip (process start included) to a static file.
    runs = 50
    t0 = time.perf_counter()
    for _ in range(runs):
        subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/index.html"], check=True)
    curl_ms = (time.perf_counter() - t0) / runs * 1000

    print(f"exec to first answered invoke: {first * 1000:.1f} ms")
    print(f"invokes per second (get_cache_dir, one connection): {per_second:.0f} ({1000 / per_second:.3f} ms each)")
    print(f"reference: curl round trip to /index.html: {curl_ms:.2f} ms")
finally:
    proc.terminate()
    proc.wait()
