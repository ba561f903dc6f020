#!/usr/bin/env python3
"""The whole app measured as a user meets it (run by scripts/bench-app, on an X display).

For each notebook, `--runs` times: the program is started on a fresh data directory, the time
from exec to the first editable lesson is read from the page's start-up mark (wall clock on both
sides), then after `--rest` seconds at rest the proportional set size (PSS) of each process:
the window (velmora-notes), web content (WebKitWebProcess) and network (WebKitNetworkProcess).
Every run ends with a close request (SIGTERM), which the program answers by saving and exiting.
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# Up to the line's end, so a mark read in two pieces is never taken with half its digits.
MARK = re.compile(rb"velmora-start editable (\d+)\r?\n")
KINDS = (("window", None), ("web content", "WebKitWebProces"), ("network", "WebKitNetworkPr"))


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), name))
    return found


def memory(pid):
    """PSS in MB per kind of process of the app started as `pid`."""
    result = {"window": pss_kb(pid) / 1024}
    for child, name in children(pid):
        for kind, comm in KINDS[1:]:
            if name.startswith(comm):
                result[kind] = result.get(kind, 0) + pss_kb(child) / 1024
    return result


def run_once(binary, archive, rest, timeout):
    root = tempfile.mkdtemp(prefix="velmora-bench-app-")
    env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_CACHE_HOME=f"{root}/cache",
               XDG_CONFIG_HOME=f"{root}/config", VELMORA_CONSOLE="1", LANGUAGE="it_IT:it")
    args = [binary]
    if archive:
        os.makedirs(f"{root}/files")
        shutil.copy(archive, f"{root}/files/notebook.velmoranotes")
        args.append(f"{root}/files/notebook.velmoranotes")
    # A terminal, so the page's console lines are not held in a pipe's buffer. WebKit writes the
    # page's console to standard error (the web process inherits it), whatever its setting's name
    # says, so both streams go there.
    leader, follower = pty.openpty()
    started = time.time()
    process = subprocess.Popen(args, env=env, stdout=follower, stderr=follower, stdin=subprocess.DEVNULL)
    os.close(follower)
    output = bytearray()
    open_ = [True]

    def drain(until, stop=lambda: False):
        """Reads what the program writes until `until` or `stop()`; a full terminal would stall it."""
        while open_[0] and time.time() < until and not stop() and process.poll() is None:
            ready, _, _ = select.select([leader], [], [], 0.2)
            if ready:
                try:
                    output.extend(os.read(leader, 65536))
                except OSError:
                    open_[0] = False

    try:
        drain(time.time() + timeout, lambda: MARK.search(output) is not None)
        found = MARK.search(output)
        if found is None:
            tail = bytes(output[-2000:]).decode(errors="replace")
            raise RuntimeError("no editable lesson within %d s; the program's last output:\n%s" % (timeout, tail))
        editable = int(found.group(1)) / 1000 - started
        drain(time.time() + rest)
        figures = memory(process.pid)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        os.close(leader)
        shutil.rmtree(root, ignore_errors=True)
    figures["editable"] = editable
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--medium", required=True, help="the medium notebook of the bench suite (plain)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rest", type=float, default=10)
    parser.add_argument("--timeout", type=float, default=120)
    options = parser.parse_args()
    load_before = os.getloadavg()[0]
    rows = []
    for label, archive in (("starter lesson", None), ("medium notebook", options.medium)):
        runs = []
        for index in range(options.runs):
            runs.append(run_once(options.binary, archive, options.rest, options.timeout))
            print(f"bench-app: {label} run {index + 1}: editable {runs[-1]['editable'] * 1000:.0f} ms", file=sys.stderr)
        rows.append((label, runs))
    print(f"{'notebook':<16} {'editable ms':>11} {'window MB':>9} {'web MB':>7} {'network MB':>10} {'total MB':>8}  runs")
    print(f"{'-' * 16} {'-' * 11} {'-' * 9} {'-' * 7} {'-' * 10} {'-' * 8}  ----")
    for label, runs in rows:
        median = lambda key: statistics.median(run.get(key, 0) for run in runs)
        total = statistics.median(sum(run.get(kind, 0) for kind, _ in KINDS) for run in runs)
        print(f"{label:<16} {median('editable') * 1000:>11.0f} {median('window'):>9.1f} {median('web content'):>7.1f}"
              f" {median('network'):>10.1f} {total:>8.1f}  {len(runs):>4}")
    print(f"PSS after {options.rest:g} s at rest, medians; {os.cpu_count()} cores, load average "
          f"{load_before:.2f} at start, {os.getloadavg()[0]:.2f} at end")


if __name__ == "__main__":
    main()
