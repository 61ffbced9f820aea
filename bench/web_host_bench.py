#!/usr/bin/env python3
"""Web host figures: time from exec of `tarvo --web` to the first answered
invoke, and the round trip of a trivial command over one kept-alive
connection beside the floor of the same host: the round trip of /health over
the same connection (HTTP alone, no command). Both sides are timed
alike, in turns: the median of BENCH_RUNS batches.

    bench/web_host_bench.py [build/tarvo]
"""
import http.client
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ports import bench_port  # noqa: E402

binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "tarvo")
runs = int(os.environ.get("BENCH_RUNS", "5"))
batch = 500
# Both of the client's listeners on ports of the bench's range.
web_port, api_port = bench_port(0), bench_port(1)


def launch(work):
    env = dict(os.environ, LOCALAPPDATA=work, TARVO_AGENT_API_PORT=str(api_port))
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "--web", "--port", str(web_port)], env=env, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.match(r"Tarvo web host: http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]+)", line)
    if not m:
        proc.terminate()
        proc.wait()
        sys.exit(f"unexpected first line: {line!r}")
    port, secret = int(m.group(1)), m.group(2)
    headers = {"X-Tarvo-Secret": secret, "Content-Type": "application/json"}
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/ipc/get_cache_dir", body="{}", headers=headers)
    resp = conn.getresponse()
    resp.read()
    assert resp.status == 200, resp.status
    return proc, conn, headers, time.perf_counter() - start


def stop(proc, conn):
    conn.close()
    proc.terminate()
    proc.wait()


work = tempfile.mkdtemp(prefix="tarvo-bench-")
try:
    starts = []
    for _ in range(runs):
        proc, conn, _, took = launch(work)
        starts.append(took)
        stop(proc, conn)

    proc, conn, headers, _ = launch(work)
    try:
        def invoke():
            conn.request("POST", "/ipc/get_cache_dir", body="{}", headers=headers)
            r = conn.getresponse()
            r.read()
            assert r.status == 200, r.status

        def health():
            conn.request("GET", "/health")
            r = conn.getresponse()
            r.read()
            assert r.status == 200, r.status

        ours, floor = [], []
        for _ in range(runs):
            for fn, out in ((invoke, ours), (health, floor)):
                t0 = time.perf_counter()
                for _ in range(batch):
                    fn()
                out.append((time.perf_counter() - t0) / batch)
    finally:
        stop(proc, conn)

    invoke_ms = statistics.median(ours) * 1000
    health_ms = statistics.median(floor) * 1000
    print(f"exec to first answered invoke: {statistics.median(starts) * 1000:.1f} ms (median of {runs})")
    print(f"invoke get_cache_dir, one connection: {invoke_ms:.3f} ms ({1000 / invoke_ms:.0f}/s)")
    print(f"floor: GET /health, same connection: {health_ms:.3f} ms")
    print(f"ratio invoke / health round trip: {invoke_ms / health_ms:.2f} (median of {runs} batches of {batch})")
finally:
    shutil.rmtree(work, ignore_errors=True)
