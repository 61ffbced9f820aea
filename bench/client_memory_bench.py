#!/usr/bin/env python3
"""The client's resident memory around template analyses, measured in the
client itself (`tarvo --web`): idle after start-up, then after a video
template is imported and analysed through the page's own commands, once and
then repeatedly (a session of analyses). The templates: a generated 20 MB
draft, the real subtitle draft of the shared fixtures grown to 20 MB and to
1 MB, and the real audio-heavy draft (many audio clips of one song with beats
and vocal separations) grown to 20 MB and to 1 MB (read where they are). The floor is the idle figure of the same client:
the target is to be back within 10% of it once an analysis has answered, and
an analysis's peak is at most 3.5 times its draft.

    bench/client_memory_bench.py BUILD_DIR

BENCH_ANALYSES sets the analyses of each template (8); BENCH_DRAFTS names the
templates to measure, some of generated, subtitle-20, subtitle-1, audio-20,
audio-1, separated by commas (all of them).
"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_ports import bench_port  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
binary = os.path.join(build, "tarvo")
writer = os.path.join(build, "bench", "draft_template_analyzer_bench")
session = int(os.environ.get("BENCH_ANALYSES", "8"))
chosen = [name for name in os.environ.get("BENCH_DRAFTS", "").split(",") if name]
real_drafts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "fixtures", "real-drafts")
real_subtitles = os.path.join(real_drafts, "helloint-subtitles-v0", "draft_content.json")
real_audio = os.path.join(real_drafts, "lv560-audio-8tracks", "draft_content.json")
# How long the figure may take to settle after the answer (the reply leaves
# through the HTTP thread).
settle = 1.0


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def analysis_peak_kb(pid, analyse):
    """The peak resident size during `analyse` above the size just before it
    (the kernel's high-water mark, reset first)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = rss_kb(pid)
    analyse()
    return status_kb(pid, "VmHWM") - before


def write_preset(work, name, how):
    preset = os.path.join(work, name)
    os.makedirs(os.path.join(preset, "preset_draft"))
    draft = os.path.join(preset, "preset_draft", "draft_content.json")
    subprocess.run([writer, "--write-draft", draft] + how, check=True)
    return preset, os.path.getsize(draft) / 1024


def report(label, size_kb, idle, after_import, figures, peaks):
    first, last = figures[0], figures[-1]
    print(f"client memory, {label} ({size_kb / 1024:.1f} MB) analysed {session} times "
          f"(VmRSS {settle:.0f} s after each answer)")
    print(f"  idle after start-up:      {idle / 1024:8.1f} MB")
    print(f"  after the import:         {after_import / 1024:8.1f} MB")
    print(f"  after the first analysis: {first / 1024:8.1f} MB")
    print(f"  after {session} analyses:        {last / 1024:8.1f} MB (highest {max(figures) / 1024:.1f} MB)")
    print(f"  peak of the first analysis above its start: {peaks[0] / size_kb:.2f}x the draft (target 3.5x)")
    again = sorted(peaks[1:] or peaks)
    print(f"  peak of a re-analysis above its start:      {again[len(again) // 2] / size_kb:.2f}x the draft (target 3.5x), "
          f"from {again[0] / size_kb:.2f}x to {again[-1] / size_kb:.2f}x over {len(again)}")
    print(f"  ratio after the first analysis to idle: {first / idle:.2f}x (target 1.10x)")
    print(f"  ratio after the session to idle:        {last / idle:.2f}x (target 1.10x)")


def main():
    work = tempfile.mkdtemp(prefix="tarvo-memory-bench-")
    try:
        wanted = lambda name: not chosen or name in chosen  # noqa: E731
        cases = []
        if wanted("generated"):
            cases.append(("a generated draft", write_preset(work, "big-preset", ["--segments=5000"])))
        for kind, name, real in (("subtitle", "subtitle", real_subtitles), ("audio-heavy", "audio", real_audio)):
            if not os.path.exists(real):
                continue
            for mb in (20, 1):
                if not wanted(f"{name}-{mb}"):
                    continue
                cases.append((f"the real {kind} draft grown to {mb} MB",
                              write_preset(work, f"{kind}-{mb}mb", [f"--grow={real}", f"--mb={mb}"])))
        # The analysis trusts only drafts that have settled on disk.
        time.sleep(3.1)

        web_port, api_port = bench_port(0), bench_port(1)
        env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "root"), TARVO_AGENT_API_PORT=str(api_port))
        proc = subprocess.Popen([binary, "--web", "--port", str(web_port)], env=env, stdout=subprocess.PIPE, text=True)
        results = []
        try:
            line = proc.stdout.readline()
            m = re.match(r"Tarvo web host: http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]+)", line)
            if not m:
                sys.exit(f"unexpected first line: {line!r}")
            port, secret = int(m.group(1)), m.group(2)
            headers = {"X-Tarvo-Secret": secret, "Content-Type": "application/json"}

            def ipc(name, args):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
                conn.request("POST", f"/ipc/{name}", body=json.dumps(args), headers=headers)
                resp = conn.getresponse()
                body = resp.read()
                conn.close()
                if resp.status != 200:
                    sys.exit(f"{name}: {resp.status} {body[:300]!r}")
                return json.loads(body)

            ipc("get_cache_dir", {})
            time.sleep(settle)
            idle = rss_kb(proc.pid)

            for label, (preset, size_kb) in cases:
                [entry] = ipc("import_local_templates", {"paths": [preset], "templateKind": "video", "customDir": None})
                if not entry.get("ok"):
                    sys.exit(f"import failed: {entry}")
                slug = entry["template"]["slug"]
                time.sleep(settle)
                after_import = rss_kb(proc.pid)

                figures = []
                peaks = []
                for _ in range(session):
                    peaks.append(analysis_peak_kb(proc.pid, lambda: ipc("analyze_draft_template", {"slug": slug})))
                    time.sleep(settle)
                    figures.append(rss_kb(proc.pid))
                results.append((label, size_kb, idle, after_import, figures, peaks))
        finally:
            proc.terminate()
            proc.wait()
        for result in results:
            report(*result)
    finally:
        shutil.rmtree(work, ignore_errors=True)

main()
