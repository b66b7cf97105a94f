#!/usr/bin/env python3
"""The reverse proxy recipes of deploy/ in front of the real encore, on
loopback, with curl as the client:

  proxy_recipes_test.py PATH/TO/encore

deploy/haproxy/encore.cfg (Debian's haproxy) and deploy/nginx/encore.conf
(Debian's nginx-light) are rendered for loopback ports, changing only the
lines that name addresses, logs and users, and each is sent, from a page's
origin, an upload of exactly encore's limit (1 MiB: a track) and one of a
byte more (encore's own 413, JSON, with the CORS headers that let the page
read it), by length and chunked, each followed by a request on the same
proxy that must still be answered.

The two HTTPS recipes get the same uploads over TLS, each with throw-away
certificates made with openssl: deploy/haproxy/encore-https.cfg, loaded
after encore.cfg, ends TLS with the proxy's certificate in front of the
same clear-text encore; deploy/haproxy/encore-passthrough.cfg relays TCP
to a second encore serving TLS with a certificate of its own, checked on
its clear-text admin port. curl trusts only the certificate that recipe's
TLS must end with, so a recipe that ended TLS in the wrong place fails.
Exits 1 on a wrong reply, 2 when a tool is missing or a recipe no longer
has a line the rendering changes.
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMIT = 1048576
ORIGIN = "http://localhost:3000"
TRACK = b"ID3" + bytes(4093)


def fail_setup(message):
    print(f"proxy_recipes_test: {message}", file=sys.stderr)
    sys.exit(2)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def replace(text, pattern, replacement, name):
    """Every line the rendering changes must be in the recipe, so that the
    test keeps to the real file."""
    text, made = re.subn(pattern, replacement, text, count=1, flags=re.MULTILINE)
    if made != 1:
        fail_setup(f"{name}: no line matching {pattern!r}")
    return text


def render_backend_recipe(name, listen, port, service, admin):
    """A recipe with a backend of three replicas, made to run here: logs to
    stdout, no stats socket or user switch, bound to `port` instead of the
    `listen` line, and one replica at `service` checked on `admin`."""
    with open(os.path.join(ROOT, name)) as recipe:
        text = recipe.read()
    text = replace(text, r"^(\s*)log /dev/log local0$", r"\1log stdout format raw local0", name)
    text = replace(text, r"^\s*stats socket .*\n", "", name)
    text = replace(text, r"^\s*user haproxy\n", "", name)
    text = replace(text, r"^\s*group haproxy\n", "", name)
    text = replace(text, rf"^(\s*){listen}$", rf"\1bind 127.0.0.1:{port}", name)
    text = replace(text, r"^(\s*)server encore1 \S+$", rf"\1server encore1 127.0.0.1:{service} port {admin}", name)
    text = replace(text, r"^\s*server encore2 \S+\n", "", name)
    text = replace(text, r"^\s*server encore3 \S+\n", "", name)
    return text


def render_haproxy(port, service, admin):
    return render_backend_recipe("deploy/haproxy/encore.cfg", "bind :80", port, service, admin)


def render_haproxy_https(port, pem):
    name = "deploy/haproxy/encore-https.cfg"
    with open(os.path.join(ROOT, name)) as recipe:
        text = recipe.read()
    return replace(text, r"^(\s*)bind :443 ssl crt \S+", rf"\1bind 127.0.0.1:{port} ssl crt {pem}", name)


def render_haproxy_passthrough(port, service, admin):
    return render_backend_recipe("deploy/haproxy/encore-passthrough.cfg", "bind :443", port, service, admin)


def make_certificate(work, name):
    """A throw-away self-signed P-256 pair for localhost: (certificate, key)."""
    certificate, key = os.path.join(work, f"{name}.crt"), os.path.join(work, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", f"/CN={name}", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True)
    return certificate, key


def render_nginx(port, service, work):
    name = "deploy/nginx/encore.conf"
    with open(os.path.join(ROOT, name)) as recipe:
        text = recipe.read()
    text = replace(text, r"^(\s*)server 127\.0\.0\.1:8080;", rf"\1server 127.0.0.1:{service};", name)
    text = replace(text, r"^(\s*)listen 80;", rf"\1listen 127.0.0.1:{port};", name)
    # The recipe is a server block; nginx.conf around it as Debian's has it,
    # with every path in the work directory.
    return f"""daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log {work}/nginx-access.log;
    client_body_temp_path {work}/nginx-body;
    proxy_temp_path {work}/nginx-proxy;
{text}
}}
"""


def wait_for(what, check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what}")


def answers(url, cafile=None):
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    try:
        with urllib.request.urlopen(url, timeout=1, context=context) as reply:
            return reply.status == 200
    except OSError:
        return False


def curl(work, url, size, chunked, cafile=None):
    """POST / with a body of `size` bytes from the page's origin; the
    status, the headers (lower-case names) and the body."""
    body = os.path.join(work, "upload.bin")
    with open(body, "wb") as upload:
        upload.write(bytes(size))
    headers, out = os.path.join(work, "headers"), os.path.join(work, "body")
    command = ["curl", "-s", "-S", "--max-time", "20", "-D", headers, "-o", out,
               "-H", f"Origin: {ORIGIN}", "-H", "Content-Type: application/octet-stream",
               "--data-binary", f"@{body}", url]
    if chunked:
        command[1:1] = ["-H", "Transfer-Encoding: chunked"]
    if cafile:
        command[1:1] = ["--cacert", cafile]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        return None, {}, done.stderr.strip().encode()
    with open(headers, "rb") as head:
        lines = head.read().decode("latin-1").split("\r\n")
    # A 100 Continue, when the proxy sent one, comes first.
    while lines and lines[0].split(" ")[1:2] == ["100"]:
        lines = lines[lines.index("") + 1:]
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.strip()
    with open(out, "rb") as reply:
        return status, fields, reply.read()


def main():
    if len(sys.argv) != 2:
        fail_setup("usage: proxy_recipes_test.py PATH/TO/encore")
    binary = os.path.abspath(sys.argv[1])
    for tool in ("haproxy", "nginx", "curl", "openssl"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            fail_setup(f"needs {tool} (`scripts/setup test` installs it)")
    nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")

    work = tempfile.mkdtemp(prefix="encore-proxy-")
    # nginx's workers run as nobody when started as root.
    os.chmod(work, 0o755)
    processes = []
    failures = []
    try:
        os.makedirs(os.path.join(work, "assets/music"))
        with open(os.path.join(work, "assets/music/track.mp3"), "wb") as track:
            track.write(TRACK)
        with open(os.path.join(work, "assets/flag.mp3"), "wb") as special:
            special.write(b"ID3" + bytes(509))

        service, admin, haproxy_port, nginx_port = (free_port() for _ in range(4))
        tls_service, tls_admin, https_port, passthrough_port = (free_port() for _ in range(4))
        # The proxy's certificate (its PEM holds the key too, as HAProxy
        # reads it) and encore's own.
        proxy_cert, proxy_key = make_certificate(work, "proxy")
        with open(os.path.join(work, "proxy.pem"), "w") as pem:
            pem.write(open(proxy_cert).read() + open(proxy_key).read())
        encore_cert, encore_key = make_certificate(work, "encore")
        encores = [("encore", service, admin, {}),
                   ("encore-tls", tls_service, tls_admin,
                    {"ENCORE_TLS_CERT_FILE": encore_cert, "ENCORE_TLS_KEY_FILE": encore_key,
                     "ENCORE_TLS_TICKETS": "off"})]
        for name, port, admin_port, tls in encores:
            environment = dict(os.environ, PORT=str(port), ENCORE_ADMIN_ADDRESS=f"127.0.0.1:{admin_port}",
                               ENCORE_LOOPS="1", TRUSTED_PROXY_NETWORKS="127.0.0.1/32", **tls)
            environment.pop("ENCORE_ALLOWED_ORIGINS", None)  # the built-in two, http://localhost:3000 among them
            errors = open(os.path.join(work, f"{name}.stderr"), "w")
            processes.append(subprocess.Popen([binary], cwd=work, env=environment,
                                              stdout=subprocess.DEVNULL, stderr=errors))
        for name, port, admin_port, tls in encores:
            wait_for(name, lambda: answers(f"http://127.0.0.1:{admin_port}/ready"))

        with open(os.path.join(work, "haproxy.cfg"), "w") as config:
            config.write(render_haproxy(haproxy_port, service, admin))
        with open(os.path.join(work, "haproxy-https.cfg"), "w") as config:
            config.write(render_haproxy_https(https_port, os.path.join(work, "proxy.pem")))
        with open(os.path.join(work, "haproxy-passthrough.cfg"), "w") as config:
            config.write(render_haproxy_passthrough(passthrough_port, tls_service, tls_admin))
        with open(os.path.join(work, "nginx.conf"), "w") as config:
            config.write(render_nginx(nginx_port, service, work))
        haproxy_files = ["-f", f"{work}/haproxy.cfg", "-f", f"{work}/haproxy-https.cfg"]
        passthrough_files = ["-f", f"{work}/haproxy-passthrough.cfg"]
        for command in (["haproxy", "-c", "-q", *haproxy_files], ["haproxy", "-c", "-q", *passthrough_files],
                        [nginx, "-t", "-q", "-c", f"{work}/nginx.conf", "-e", f"{work}/nginx-error.log"]):
            check = subprocess.run(command, capture_output=True, text=True)
            if check.returncode != 0:
                fail_setup(f"{command[0]} refused the rendered recipe:\n{check.stdout}{check.stderr}")
        log = open(os.path.join(work, "proxies.log"), "w")
        processes.append(subprocess.Popen(["haproxy", "-db", *haproxy_files], stdout=log, stderr=log))
        processes.append(subprocess.Popen(["haproxy", "-db", *passthrough_files], stdout=log, stderr=log))
        processes.append(subprocess.Popen([nginx, "-c", f"{work}/nginx.conf", "-e", f"{work}/nginx-error.log"],
                                          stdout=log, stderr=log))
        # HAProxy takes encore into rotation after its /ready checks.
        # (name, URL, the certificate the client trusts: the one TLS must end with)
        proxies = [("haproxy", f"http://127.0.0.1:{haproxy_port}/", None),
                   ("nginx", f"http://127.0.0.1:{nginx_port}/", None),
                   ("haproxy TLS at the proxy", f"https://localhost:{https_port}/", proxy_cert),
                   ("haproxy TLS passed through", f"https://localhost:{passthrough_port}/", encore_cert)]
        for name, url, cafile in proxies:
            wait_for(f"{name} to pass /health on", lambda: answers(f"{url}health", cafile))

        cases = [  # body size, chunked, expected status
            (LIMIT, False, 200),
            (LIMIT + 1, False, 413),
            (LIMIT, True, 200),
            (LIMIT + 1, True, 413),
        ]
        for name, url, cafile in proxies:
            for size, chunked, expected in cases:
                label = f"{name}: {size} bytes{' chunked' if chunked else ''}"
                status, fields, body = curl(work, url, size, chunked, cafile)
                allowed = fields.get("access-control-allow-origin")
                if status != expected:
                    failures.append(f"{label}: status {status}, not {expected}: {body[:200]!r}")
                elif expected == 200 and (body != TRACK or fields.get("content-type") != "audio/mpeg"):
                    failures.append(f"{label}: not the track ({fields.get('content-type')}, {len(body)} bytes)")
                elif expected == 413 and body != b'{"error":"Metrics upload too large"}':
                    failures.append(f"{label}: not encore's 413: {body[:200]!r}")
                elif allowed != ORIGIN:
                    failures.append(f"{label}: Access-Control-Allow-Origin {allowed!r}, not {ORIGIN}")
                else:
                    print(f"proxy_recipes_test: {label}: {status} as expected")
                # The proxy still serves after encore closed a connection on it.
                if not answers(f"{url}health", cafile):
                    failures.append(f"{label}: GET /health after it failed")
    except TimeoutError as error:
        failures.append(str(error))
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if failures:
            for name in ("proxies.log", "nginx-error.log", "encore.stderr", "encore-tls.stderr"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as text:
                        print(f"--- {name}\n{text.read()[-3000:]}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"proxy_recipes_test: FAILED {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
