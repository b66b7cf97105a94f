#!/usr/bin/env python3
"""What heads of 100,000 header fields cost the other clients of a server.

CLIENTS connections (default 20) each send a GET /health whose head holds
FIELDS short header fields (default 100,000, about 600 KB with distinct
names, within the head limit) and read the reply, over and over on the same
keep-alive connection. Meanwhile a probe connection asks a plain GET /health
every millisecond and times each answer. At the end it prints the probe's
latency (p50, p99, p99.9, max), the big heads served per second and the
server's peak resident memory (sampled from /proc every 50 ms):

    probe_requests=9000 p50_ms=0.21 p99_ms=1.9 p999_ms=3.1 max_ms=4.0
    big_heads_per_s=310 peak_rss_mib=41.2

(on one line). Either attach to a running server:

    bench/many_fields.py --server 127.0.0.1:8080 --pid 1234

or let it start one (PORT=0 in a temporary directory; the port is read back
from /proc), pinned to CPUs of its own so that the clients do not share
them:

    taskset -c 13-14 bench/many_fields.py --binary build/release/src/encore --server-cpus 11-12

--same-name sends one name over and over instead of distinct names. Figures
from a shared machine vary from run to run: compare builds run the same way,
one right after the other. Loopback only; standard library only.
"""
import argparse
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from replies import listening_port, read_reply

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def big_head(fields, same_name):
    lines = [b"GET /health HTTP/1.1\r\nHost: x\r\n"]
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    for i in range(fields):
        if same_name:
            lines.append(b"X: y\r\n")
            continue
        name = ""
        n = i
        while True:
            name = digits[n % 36] + name
            n //= 36
            if n == 0:
                break
        lines.append(b"X" + name.encode() + b": y\r\n")
    lines.append(b"\r\n")
    return b"".join(lines)


def read_reply_ok(conn, pending):
    """Reads one 200 reply; returns what came after it."""
    head, _, rest = read_reply(conn, pending)
    if not head.startswith(b"HTTP/1.1 200 "):
        raise OSError("unexpected reply: " + head.split(b"\r\n")[0].decode(errors="replace"))
    return rest


def sender(address, head, stop, served):
    count = 0
    try:
        conn = socket.create_connection(address)
        pending = b""
        while not stop.is_set():
            conn.sendall(head)
            pending = read_reply_ok(conn, pending)
            count += 1
    except OSError as failure:
        print(f"sender: {failure}", file=sys.stderr)
    with served.get_lock():
        served.value += count


def probe(address, seconds, pause):
    conn = socket.create_connection(address)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    latencies = []
    pending = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.perf_counter()
        conn.sendall(HEALTH)
        pending = read_reply_ok(conn, pending)
        latencies.append(time.perf_counter() - started)
        time.sleep(pause)
    return latencies


def resident_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0




def start_server(binary, cpus, workdir):
    command = [os.path.abspath(binary)]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    process = subprocess.Popen(command, cwd=workdir, env=dict(os.environ, PORT="0"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            port = listening_port(process.pid)
        except OSError:
            port = None
        if port is not None:
            return process, port
        if process.poll() is not None:
            sys.exit(f"the server ended (status {process.returncode}) before it listened")
        time.sleep(0.01)
    process.kill()
    sys.exit("the server did not listen within 10 s")


def percentile(sorted_values, share):
    return sorted_values[min(len(sorted_values) - 1, int(share * len(sorted_values)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", help="host:port of a running server")
    parser.add_argument("--pid", type=int, help="its process id, for its memory")
    parser.add_argument("--binary", help="start this server binary instead")
    parser.add_argument("--server-cpus", default="", help="taskset CPU list for the started server")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--fields", type=int, default=100000)
    parser.add_argument("--same-name", action="store_true")
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()

    process = None
    workdir = None
    if args.binary:
        workdir = tempfile.mkdtemp(prefix="many-fields-")
        process, port = start_server(args.binary, args.server_cpus, workdir)
        address, pid = ("127.0.0.1", port), process.pid
    elif args.server:
        host, _, port = args.server.rpartition(":")
        address, pid = (host, int(port)), args.pid
    else:
        parser.error("give --server or --binary")

    try:
        head = big_head(args.fields, args.same_name)
        stop = multiprocessing.Event()
        served = multiprocessing.Value("q", 0)
        senders = [multiprocessing.Process(target=sender, args=(address, head, stop, served))
                   for _ in range(args.clients)]
        for s in senders:
            s.start()
        time.sleep(1.0)  # the load is under way before the probe starts
        peak = 0.0
        sampler_stop = time.monotonic() + args.seconds
        with multiprocessing.Pool(1) as pool:
            waiting = pool.apply_async(probe, (address, args.seconds, 0.001))
            while time.monotonic() < sampler_stop and not waiting.ready():
                if pid:
                    peak = max(peak, resident_mib(pid))
                time.sleep(0.05)
            latencies = sorted(waiting.get())
        stop.set()
        for s in senders:
            s.join()
        total = args.seconds + 1.0
        ms = [1000 * v for v in latencies]
        print(f"probe_requests={len(ms)} p50_ms={percentile(ms, 0.5):.2f} p99_ms={percentile(ms, 0.99):.2f} "
              f"p999_ms={percentile(ms, 0.999):.2f} max_ms={ms[-1]:.2f} "
              f"big_heads_per_s={served.value / total:.0f} peak_rss_mib={peak:.1f}")
    finally:
        if process is not None:
            process.terminate()
            process.wait()
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
