#!/usr/bin/env python3
"""What slow clients cost the server: many connections that stall mid-request.

Opens COUNT connections (default 10000) to a server on loopback, half of each
kind, and leaves them stalled:

  partial head   "GET /health HTTP/1.1\\r\\nHost: x\\r\\nX-Slow: " and nothing more
  partial body   a complete "POST /" head with "Content-Length: 1000" and 10 of
                 the 1000 body bytes, then nothing

Once they are all open and a settle moment has passed, it reads the server's
/proc/PID/status and prints the connections still held, the server's threads
and resident memory before and after, the resident KiB per held connection,
and the latency of a GET /health on a fresh connection (and whether it got
200). Then it closes everything.

Either attach to a running server:

    bench/slow_connections.py --server 127.0.0.1:8080 --pid 1234 [--count N]

or let it start one (PORT=0 in a temporary directory holding the demo assets;
the port is read back from /proc):

    bench/slow_connections.py --binary build/release/src/encore [--count N]

--kind head or --kind body opens only that kind, which shows what each costs.

The server needs an open-file limit above COUNT: raise it with `ulimit -n`
in the shell that starts it (with --binary this script raises its own limit
as far as the hard limit allows, and the server inherits it). Loopback only;
standard library only.
"""
import argparse
import ipaddress
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PARTIAL_HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: "
PARTIAL_BODY = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"\0" * 10
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
# Descriptors beyond the connections themselves: standard streams, /proc
# reads, the fresh probe connection, the server's own listener and files.
SPARE_FILES = 256
LISTEN_STATE = "0A"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(message):
    sys.exit(f"slow_connections: {message}")


# --- the server's process, seen through /proc ---

def process_status(pid):
    """VmRSS (KiB) and Threads of `pid`."""
    rss = threads = None
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def open_file_limit(pid):
    """The soft open-file limit of `pid`, or None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    value = line.split()[3]
                    return None if value == "unlimited" else int(value)
    except OSError:
        return None
    return None


def tcp_sockets(pid):
    """(local port, state) of each TCP socket `pid` holds: its socket inodes
    (links "socket:[INODE]" in /proc/PID/fd) looked up in its tcp tables."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(f"{fd_dir}/{name}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    sockets = []
    for table in ("tcp6", "tcp"):
        try:
            with open(f"/proc/{pid}/net/{table}") as rows:
                next(rows)  # column names
                for row in rows:
                    fields = row.split()
                    if fields[9] in inodes:
                        sockets.append((int(fields[1].rsplit(":", 1)[1], 16), fields[3]))
        except OSError:
            pass
    return sockets


def listening_port(pid):
    for port, state in tcp_sockets(pid):
        if state == LISTEN_STATE:
            return port
    return None


# --- starting a server of our own ---

def raise_own_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def start_server(binary, workdir):
    """Starts `binary` with PORT=0 in `workdir` (demo assets copied in) and
    waits, at most 10 s, until it listens. Returns (process, port)."""
    shutil.copytree(os.path.join(REPO, "demo", "assets"), os.path.join(workdir, "assets"))
    environment = dict(os.environ, PORT="0")
    stderr = open(os.path.join(workdir, "server.err"), "wb")
    process = subprocess.Popen([os.path.abspath(binary)], cwd=workdir, env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        port = listening_port(process.pid)
        if port is not None:
            return process, port
        try:
            status = process.wait(timeout=0.002)  # wakes at once if it exits
        except subprocess.TimeoutExpired:
            continue
        with open(os.path.join(workdir, "server.err")) as errors:
            fail(f"the server ended (status {status}) before it listened: {errors.read()}")
    process.kill()
    fail("the server did not listen within 10 s")


# --- the client side ---

def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


PAYLOADS = {"both": (PARTIAL_HEAD, PARTIAL_BODY), "head": (PARTIAL_HEAD,), "body": (PARTIAL_BODY,)}


def open_stalled(host, port, count, deadline, kind="both"):
    """Opens up to `count` connections of `kind` (both: alternating the two
    kinds) until done or `deadline`. Returns the open sockets and the number
    that failed."""
    payloads = PAYLOADS[kind]
    conns, failed = [], 0
    for i in range(count):
        if time.monotonic() > deadline:
            break
        try:
            conn = socket.create_connection((host, port), timeout=5)
            conn.sendall(payloads[i % len(payloads)])
            conn.setblocking(False)
            conns.append(conn)
        except OSError:
            failed += 1
    return conns, failed


def still_held(conns):
    """How many of `conns` the server has neither closed nor answered: an
    answer (a 408, a 400) or an end of stream means it let go of it."""
    held = 0
    for conn in conns:
        try:
            if conn.recv(1, socket.MSG_PEEK) == b"":
                continue  # closed by the server
        except BlockingIOError:
            held += 1  # nothing to read: still waiting on us
        except OSError:
            pass  # reset by the server
    return held


def probe_health(host, port):
    """Status and latency (ms) of GET /health on a fresh connection."""
    started = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=10) as conn:
            conn.sendall(HEALTH)
            reply = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError as error:
        return f"failed ({error})", (time.monotonic() - started) * 1000
    status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "no reply"
    return status, (time.monotonic() - started) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--server", metavar="HOST:PORT", help="a running server (loopback)")
    target.add_argument("--binary", help="start this server binary with PORT=0 and the demo assets")
    parser.add_argument("--pid", type=int, help="the running server's process id (with --server)")
    parser.add_argument("--count", type=int, default=10000, help="connections to open (default 10000)")
    parser.add_argument("--kind", choices=sorted(PAYLOADS), default="both",
                        help="which stalled connections to open: both kinds alternating (default), "
                             "only partial heads, or only partial bodies")
    parser.add_argument("--settle", type=float, default=2.0, help="seconds to wait once all are open (default 2)")
    parser.add_argument("--time-limit", type=float, default=120.0,
                        help="seconds allowed for opening the connections (default 120)")
    args = parser.parse_args()
    if args.count < 2:
        parser.error("--count must be at least 2")
    if args.server and args.pid is None:
        parser.error("--server needs --pid")

    own_limit = raise_own_file_limit(args.count + SPARE_FILES)
    if own_limit < args.count + SPARE_FILES:
        print(f"warning: this script may open only {own_limit} files; raise the hard limit (ulimit -Hn) "
              f"for {args.count} connections", file=sys.stderr)

    process = workdir = None
    if args.binary:
        workdir = tempfile.mkdtemp(prefix="encore-slow-")
        process, port = start_server(args.binary, workdir)
        host, pid = "127.0.0.1", process.pid
        origin = f"started here from {args.binary}"
    else:
        host, _, port_text = args.server.rpartition(":")
        host, port, pid = host.strip("[]"), int(port_text), args.pid
        if not is_loopback(host):
            fail(f"{host} is not a loopback address")
        if not os.path.exists(f"/proc/{pid}"):
            fail(f"no process {pid}")
        origin = "already running"
    try:
        server_limit = open_file_limit(pid)
        print(f"server: pid {pid} on {host}:{port}, {origin}; open-file limit {server_limit or 'unlimited'}")
        if server_limit is not None and server_limit < args.count + SPARE_FILES:
            print(f"warning: the server may open only {server_limit} files; start it after "
                  f"`ulimit -n {args.count + SPARE_FILES}` or higher", file=sys.stderr)

        rss_before, threads_before = process_status(pid)
        started = time.monotonic()
        conns, failed = open_stalled(host, port, args.count, started + args.time_limit, args.kind)
        opened_in = time.monotonic() - started
        heads = {"both": (len(conns) + 1) // 2, "head": len(conns), "body": 0}[args.kind]
        print(f"opened {len(conns)} of {args.count} connections in {opened_in:.1f} s "
              f"({heads} partial heads, {len(conns) - heads} partial bodies; {failed} failed)")
        time.sleep(args.settle)

        rss_after, threads_after = process_status(pid)
        held = still_held(conns)
        server_connections = sum(1 for _, state in tcp_sockets(pid) if state != LISTEN_STATE)
        status, latency = probe_health(host, port)
        per = (rss_after - rss_before) / held if held else float("nan")
        print(f"connections held:           {held} (the server let go of {len(conns) - held}; "
              f"it holds {server_connections} TCP connections)")
        print(f"threads:                    {threads_before} before, {threads_after} after")
        print(f"resident memory:            {rss_before} KiB before, {rss_after} KiB after")
        print(f"resident per held conn:     {per:.1f} KiB")
        print(f"GET /health, fresh conn:    {status} in {latency:.2f} ms"
              + ("" if status == "200" else "  <-- not 200"))
        for conn in conns:
            conn.close()
        return 0 if status == "200" else 1
    finally:
        if process is not None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
