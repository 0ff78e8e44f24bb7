#!/usr/bin/env python3
"""Times the production database's questions on a history made by
history_gen.py: each command three times (min/median/max) with its peak
memory, the day's export with its time to first output, and the dashboard's
/api/history from `prodstation serve` with 1 and with 10 clients at once
(the server's peak memory after them).

    bench/history_bench.py PRODSTATION DB [ROUNDS]

The day asked for is the history's last, 2025-12-31 (UTC)."""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

DAY, NEXT = "2025-12-31Z", "2026-01-01Z"


def load():
    return os.getloadavg()[0]


def timed(argv):
    """Seconds, peak RSS in MB, and seconds to the first output."""
    start = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-f", "RSS %M"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = None
    total = 0
    while True:
        chunk = p.stdout.read1(65536)
        if not chunk:
            break
        if first is None:
            first = time.monotonic() - start
        total += len(chunk)
    err = p.stderr.read().decode()
    if p.wait() != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), err))
    seconds = time.monotonic() - start
    rss = int(re.search(r"RSS (\d+)", err).group(1)) / 1024
    return seconds, rss, first or seconds, total


def spread(values, unit="", digits=3):
    values = sorted(values)
    f = "%%.%df%s" % (digits, unit)
    return "/".join(f % v for v in (values[0], statistics.median(values), values[-1]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    start = time.monotonic()
    with urllib.request.urlopen(url, timeout=600) as r:
        body = r.read()
    seconds = time.monotonic() - start
    view = json.loads(body)
    if "error" in view:
        sys.exit("history: " + view["error"])
    return seconds, view


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def main():
    prodstation, db = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    base = [prodstation, "--db", db]
    chip = "%016x" % 12345
    questions = [
        ("report", ["report"]),
        ("report --since a day", ["report", "--since", DAY, "--until", NEXT]),
        ("export a day", ["export", "--since", DAY, "--until", NEXT]),
        ("trace --chip", ["trace", "--chip", chip]),
        ("pool list", ["pool", "list"]),
    ]
    print("database %s, %d rounds, load at start %.1f" % (db, rounds, load()))
    for name, argv in questions:
        runs = [timed(base + argv) for _ in range(rounds)]
        line = "%-22s time %s s  peak %s MB" % (name, spread([r[0] for r in runs]), spread([r[1] for r in runs], "", 1))
        if name.startswith("export"):
            line += "  first output %s s  (%d bytes)" % (spread([r[2] for r in runs]), runs[0][3])
        print(line + "  load %.1f" % load(), flush=True)

    port = free_port()
    server = subprocess.Popen(base + ["serve", "--http", "127.0.0.1:%d" % port, "--since", DAY],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = "http://127.0.0.1:%d/api/history" % port
    try:
        for _ in range(600):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=1).read()
                break
            except OSError:
                time.sleep(0.1)
        one, ten = [], []
        for _ in range(rounds):
            time.sleep(2.5)  # past the view's time to live: each round computes it again
            seconds, view = fetch(url)
            one.append(seconds)
            time.sleep(2.5)
            times = [0.0] * 10
            barrier = threading.Barrier(10)

            def client(i):
                barrier.wait()
                times[i] = fetch(url)[0]
            threads = [threading.Thread(target=client, args=(i,)) for i in range(10)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            ten.append(max(times))
        print("/api/history 1 client  time %s s  (runs %d)" % (spread(one), view["totals"]["runs"]))
        print("/api/history 10 at once slowest %s s  server peak %.1f MB  load %.1f"
              % (spread(ten), peak_rss_mb(server.pid), load()))
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
