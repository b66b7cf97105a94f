#!/usr/bin/env python3
"""The idle job of compare.sh: what a quiet keep-alive connection costs a server.

    idle.py PORT COUNT PID[,PID...]

Opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one GET /health
on each and leaves them open and quiet. After a settle moment it reads the
resident memory (VmRSS) and thread count of the given processes (for nginx:
the master and its workers), then checks that every connection still answers
a second request. Prints one line of key=value pairs for compare.sh:

    open=2000 refused=0 usable=2000 rss_before_kib=5120 rss_after_kib=9216
    kib_per_connection=2.0 threads_before=3 threads_after=3

(on one line). Loopback only; standard library only.
"""
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from replies import read_reply  # noqa: E402

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# Long enough for a server that parks or frees a connection's resources a
# moment after its last request to have done so before we measure.
SETTLE_SECONDS = 1.0


def process_status(pids):
    """Summed VmRSS (KiB) and Threads of `pids`; a process that is gone adds nothing."""
    rss = threads = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads += int(line.split()[1])
        except OSError:
            pass
    return rss, threads


def status_of_reply(conn):
    """Reads one reply; returns its status code."""
    head, _, _ = read_reply(conn)
    return int(head.split()[1])


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.split("\n\n")[1])
    port, count = int(sys.argv[1]), int(sys.argv[2])
    pids = [int(p) for p in sys.argv[3].split(",") if p]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

    rss_before, threads_before = process_status(pids)
    conns, refused = [], 0
    for _ in range(count):
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=5)
            conn.sendall(REQUEST)
            if status_of_reply(conn) != 200:
                raise OSError("not 200")
            conns.append(conn)
        except OSError:
            refused += 1
    time.sleep(SETTLE_SECONDS)
    rss_after, threads_after = process_status(pids)

    usable = 0
    for conn in conns:
        try:
            conn.sendall(REQUEST)
            usable += status_of_reply(conn) == 200
        except OSError:
            pass
        conn.close()
    per = (rss_after - rss_before) / max(1, len(conns))
    print(f"open={len(conns)} refused={refused} usable={usable} rss_before_kib={rss_before} "
          f"rss_after_kib={rss_after} kib_per_connection={per:.1f} "
          f"threads_before={threads_before} threads_after={threads_after}")


if __name__ == "__main__":
    main()
