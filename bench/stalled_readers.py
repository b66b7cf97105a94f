#!/usr/bin/env python3
"""What clients that stop reading a large reply cost the kernel.

Starts encore (--binary) in a temporary directory whose assets/music holds one
track of --size MiB (default 20), with ENCORE_SEND_TIMEOUT_SECONDS set to
--send-timeout (default 2). Then COUNT clients (default 200) each ask for a
track with POST / and never read a byte of it. The kernel's TCP memory (the
"mem" pages of the TCP line of /proc/net/sockstat, with the orphaned sockets
beside it) is printed before the clients come, while their replies are
stalled, past the send time-out, 10 s after that, and once the clients have
closed too.

A reply the server gives up on should stop costing memory when its
connection is closed; an orderly close hands its unsent part to the kernel,
which keeps it for as long as the client keeps its window shut (the socket
is an orphan then).

The figures are the whole host's: run it on a quiet machine.

    bench/stalled_readers.py --binary build/release/src/encore [--count N]

Loopback only; standard library only.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from replies import listening_port

PAGE = os.sysconf("SC_PAGE_SIZE")


def tcp_memory():
    """The TCP line of /proc/net/sockstat as (pages, orphaned sockets)."""
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                values = dict(zip(fields[1::2], fields[2::2]))
                return int(values["mem"]), int(values["orphan"])
    sys.exit("no TCP line in /proc/net/sockstat")


def show(label):
    pages, orphans = tcp_memory()
    print(f"{label:<30} {pages:8d} pages {pages * PAGE / 2**20:8.1f} MiB   {orphans:5d} orphaned", flush=True)




def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--size", type=int, default=20, help="the track's size in MiB")
    parser.add_argument("--send-timeout", default="2")
    options = parser.parse_args()

    directory = tempfile.mkdtemp()
    os.makedirs(f"{directory}/assets/music")
    with open(f"{directory}/assets/music/track.mp3", "wb") as track:
        track.write(b"ID3" + os.urandom(options.size * 2**20 - 3))
    environment = dict(os.environ, PORT="0", ENCORE_SEND_TIMEOUT_SECONDS=options.send_timeout)
    server = subprocess.Popen([os.path.abspath(options.binary)], cwd=directory, env=environment,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clients = []
    try:
        port = None
        for _ in range(100):
            port = listening_port(server.pid)
            if port is not None:
                break
            time.sleep(0.05)
        if port is None:
            sys.exit("the server did not listen")
        show("before")
        for _ in range(options.count):
            client = socket.create_connection(("127.0.0.1", port))
            client.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            clients.append(client)
        time.sleep(1)
        show(f"{options.count} stalled replies")
        time.sleep(float(options.send_timeout) + 2)
        show("past the send time-out")
        time.sleep(10)
        show("10 s later")
        for client in clients:
            client.close()
        clients = []
        time.sleep(0.5)
        show("clients closed")
    finally:
        for client in clients:
            client.close()
        server.terminate()
        server.wait()
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
