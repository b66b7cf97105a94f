"""What the load scripts share: finding the port a server they started
listens on, and reading one reply framed by Content-Length."""

import os


def listening_port(pid):
    """The port of the one listening TCP socket of process `pid`, or None."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("tcp6", "tcp"):
        with open(f"/proc/{pid}/net/{table}") as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[9] in inodes and fields[3] == "0A":  # LISTEN
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def read_reply(conn, pending=b""):
    """Reads one reply framed by Content-Length, starting with the bytes
    `pending` already read; returns (head, body, what came after it)."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed by the server")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed by the server")
        body += chunk
    return head, body[:length], body[length:]
