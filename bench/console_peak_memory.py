#!/usr/bin/env python3
"""Peak resident memory of the real program while the console logs many analytics events through
the analytics channel as fast as the channel accepts them.

Runs PROGRAM --dart FILE in a temporary home (removed afterwards; on /dev/shm unless --folder says
otherwise) with a console file of COUNT
logEvent requests, then an await for every reply and a quit, and reports the child's peak resident
set (getrusage of the child), its run time and the raw-event rows it committed. The service URL
points at a closed loopback port, so no request leaves the machine.

    bench/console_peak_memory.py [--program PATH] [--count N] [--goal-mb MB] [--folder DIR]

The default program is build-bench/macos/Runner/quellmark (scripts/bench.sh builds it). Exits 1
when the peak passes the goal.
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

CHANNEL = ("dev.flutter.pigeon.zudiroru_analytics_platform_interface."
           "ZudiroruAnalyticsHostApi.logEvent")


def write_console(path, count):
    with open(path, "w") as f:
        for i in range(count):
            message = [{"eventName": "level_up",
                        "parameters": {"level": i % 100, "character": "hero", "score": 12.5}}]
            f.write(json.dumps({"send": CHANNEL, "message": message}) + "\n")
        f.write(json.dumps({"await": "replies"}) + "\n")
        f.write(json.dumps({"quit": True}) + "\n")


def committed_rows(home):
    """Raw-event rows in the analytics databases under the home (0 when none is readable)."""
    rows = 0
    for folder, _, files in os.walk(home):
        for name in files:
            if not name.endswith(".sql"):
                continue
            try:
                path = urllib.parse.quote(os.path.join(folder, name))
                db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
                rows += db.execute("SELECT count(*) FROM raw_events").fetchone()[0]
                db.close()
            except sqlite3.Error:
                pass
    return rows


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program",
                        default=os.path.join(os.environ.get("QUELLMARK_BENCH_DIR",
                                                            os.path.join(root, "build-bench")),
                                             "macos", "Runner", "quellmark"))
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--goal-mb", type=float, default=40.0)
    # A RAM disk by default: with every commit synced to a real disk the run takes many minutes,
    # and the memory held does not depend on how fast rows are written.
    parser.add_argument("--folder", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the temporary home is made (default /dev/shm, else TMPDIR)")
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        print("no program at %s" % args.program, file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="quellmark-memory-", dir=args.folder)
    try:
        console = os.path.join(work, "console.jsonl")
        write_console(console, args.count)
        home = os.path.join(work, "home")
        env = dict(os.environ, QUELLMARK_HOME=home, XDG_DATA_HOME=os.path.join(work, "xdg"),
                   HOME=work, TMPDIR=work)
        started = time.monotonic()
        child = subprocess.Popen(
            [args.program, "--bundle", os.path.join(root, "macos", "Runner", "Resources"),
             "--service-url", "http://127.0.0.1:9", "--dart", console],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - started
        peak_mb = usage.ru_maxrss / 1024.0  # Kilobytes on Linux.
        rows = committed_rows(home)
        code = os.waitstatus_to_exitcode(status)
        print("console: %d events logged, exit %d, %.1f s, %d raw-event rows at exit"
              % (args.count, code, seconds, rows))
        print("peak resident memory: %.1f MB  (goal < %.0f MB)" % (peak_mb, args.goal_mb))
        return 0 if peak_mb < args.goal_mb and code == 0 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
