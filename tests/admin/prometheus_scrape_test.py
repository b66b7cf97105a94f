#!/usr/bin/env python3
"""A real metrics server scrapes encore's admin listener.

Starts encore (the binary given as the first argument) with its admin
listener on 127.0.0.1, lets `promtool check metrics` judge the /metrics
page, then runs a short-lived Prometheus server with a temporary
configuration and data directory that scrapes the admin listener every
second, and asks its HTTP API for encore_requests_total until the health
request made below shows up, then for the standard process_* figures.
Then, with uploads and other requests going on, it runs every query of the
Grafana dashboards in the directory given as the second argument
(dashboard_queries.py): each must run without error and return data.
Loopback only; every port is picked by the kernel and read back from /proc;
both processes are stopped by their ids.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from dashboard_queries import DashboardCheck

LISTEN = "0A"


def listening_ports(pid):
    """(address hex, port) of the sockets `pid` listens on."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            match = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, name)))
        except OSError:
            continue
        if match:
            inodes.add(match.group(1))
    found = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as rows:
            next(rows)
            for row in rows:
                fields = row.split()
                if fields[3] == LISTEN and fields[9] in inodes:
                    address, port = fields[1].split(":")
                    found.append((address, int(port, 16)))
    return found


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.1)
    sys.exit(f"timed out waiting for {what}")


def fetch(url, data=None):
    with urllib.request.urlopen(url, data=data, timeout=5) as reply:
        return reply.read().decode()


def api_answer(url):
    """Prometheus's JSON answer, its error answers (400, 422) included."""
    try:
        return json.loads(fetch(url))
    except urllib.error.HTTPError as error:
        return json.loads(error.read().decode())


def make_traffic(port):
    """An upload (the smallest valid one), a health check and a request
    that matches no route."""
    fetch(f"http://127.0.0.1:{port}/", data=bytes(16))
    fetch(f"http://127.0.0.1:{port}/health")
    try:
        fetch(f"http://127.0.0.1:{port}/no-such-route")
    except urllib.error.HTTPError as error:
        if error.code != 404:
            raise


def check_dashboards(directory, web_port, main_port):
    """Every dashboard query against the running Prometheus, while requests
    go on, until each returns data (a rate needs two scrapes of a series)."""
    paths = sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".json"))
    if not paths:
        sys.exit(f"no dashboard in {directory}")
    check = DashboardCheck(lambda path, parameters: api_answer(
        f"http://127.0.0.1:{web_port}{path}?{urllib.parse.urlencode(parameters)}"))
    for path in paths:
        with open(path) as text:
            dashboard = json.load(text)
        deadline = time.monotonic() + 30
        while True:
            make_traffic(main_port)
            problems, answers = check.check(dashboard)
            faults = [text for kind, text in problems if kind != "empty"]
            if faults:
                sys.exit(f"{os.path.basename(path)}:\n" + "\n".join(faults))
            if not problems:
                break
            if time.monotonic() > deadline:
                sys.exit(f"{os.path.basename(path)}:\n" + "\n".join(text for _, text in problems))
            time.sleep(0.5)
        print(f"{os.path.basename(path)}: {len(answers)} queries answered")
        for title, query, count, labels, value in answers:
            print(f"  {title}: {count} series, first {json.dumps(labels)} = {value}\n    {query}")


def main():
    encore = os.path.abspath(sys.argv[1])
    dashboards = os.path.abspath(sys.argv[2])
    for tool in ("prometheus", "promtool"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (`scripts/setup test` installs Debian's prometheus)")
    work = tempfile.mkdtemp(prefix="encore-prometheus-")
    processes = []
    try:
        os.makedirs(f"{work}/assets/music")
        with open(f"{work}/assets/music/track.mp3", "wb") as track:
            track.write(b"ID3" + bytes(997))
        environment = dict(os.environ, PORT="0", ENCORE_ADMIN_ADDRESS="127.0.0.1:0")
        encore_process = subprocess.Popen([encore], cwd=work, env=environment, stdout=subprocess.DEVNULL)
        processes.append(encore_process)
        ports = wait_for("encore to listen", lambda: len(listening_ports(encore_process.pid)) == 2
                         and listening_ports(encore_process.pid), 10)
        admin_port = next(port for address, port in ports if address == "0100007F")
        main_port = next(port for address, port in ports if address.strip("0") == "")

        fetch(f"http://127.0.0.1:{main_port}/health")
        page = fetch(f"http://127.0.0.1:{admin_port}/metrics")
        check = subprocess.run(["promtool", "check", "metrics"], input=page, text=True, capture_output=True)
        if check.returncode != 0:
            sys.exit(f"promtool check metrics refused the page:\n{check.stdout}{check.stderr}")

        with open(f"{work}/prometheus.yml", "w") as config:
            config.write("global:\n  scrape_interval: 1s\n"
                         "scrape_configs:\n  - job_name: encore\n"
                         f"    static_configs:\n      - targets: ['127.0.0.1:{admin_port}']\n")
        with open(f"{work}/prometheus.log", "w") as log:
            prometheus = subprocess.Popen(
                ["prometheus", f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
                 "--web.listen-address=127.0.0.1:0"], cwd=work, stdout=log, stderr=log)
        processes.append(prometheus)
        web_port = wait_for("prometheus to listen", lambda: [p for _, p in listening_ports(prometheus.pid)], 30)[0]

        query = urllib.parse.urlencode({"query": 'encore_requests_total{route="health",code="200"}'})

        def health_series():
            try:
                answer = json.loads(fetch(f"http://127.0.0.1:{web_port}/api/v1/query?{query}"))
            except OSError:
                return None
            results = answer.get("data", {}).get("result", [])
            return results if results and results[0]["value"][1] == "1" else None

        results = wait_for("the scrape to reach the query API", health_series, 60)
        print(f"prometheus answered: {json.dumps(results)}")

        # The process figures under the names stock dashboards query, and
        # the service's gauges and build.
        names = ("process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                 "process_virtual_memory_bytes", "process_resident_memory_bytes",
                 "process_start_time_seconds", "encore_requests_in_flight", "encore_request_body_bytes_total")
        selectors = [f'{name}{{job="encore"}}' for name in names] + ['encore_build_info{job="encore",revision!=""}']
        for selector in selectors:
            query = urllib.parse.urlencode({"query": selector})
            answer = json.loads(fetch(f"http://127.0.0.1:{web_port}/api/v1/query?{query}"))
            if not answer.get("data", {}).get("result"):
                sys.exit(f"prometheus has no {selector}: {json.dumps(answer)}")

        check_dashboards(dashboards, web_port, main_port)
    finally:
        for process in reversed(processes):
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
