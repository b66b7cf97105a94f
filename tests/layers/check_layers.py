#!/usr/bin/env python3
"""Checks that every include in src/ points down the layers, and that the
system headers with one owner (liburing, OpenSSL, nghttp2) are included by that file
alone.

Each directory under src/ is one component (one CMake library); a file may
include headers of its own component and of the components that its
component uses, directly or through others, as docs/architecture.md draws
them. An include that points up or sideways fails the check, naming the file,
the header and the two components.

    check_layers.py [SOURCE_ROOT]     (default: the repository's root)
"""
import os
import re
import sys

# Component -> the components it uses directly (docs/architecture.md).
USES = {
    "common": [],
    "server/tls": ["common"],
    "server/runtime": ["common", "server/tls"],
    "server/http": ["common"],
    "media_type": ["common", "server/http"],
    "server/http1": ["server/runtime", "server/http", "media_type"],
    "server/http2": ["server/runtime", "server/http", "media_type"],
    "server/pipeline": ["server/http"],
    "delivery": ["server/pipeline", "media_type"],
    "metrics": ["delivery"],
    "admin": ["metrics", "server/http1"],
    "service": ["admin", "metrics", "server/http1", "server/http2", "server/pipeline"],
    "main": ["service"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)

# System interfaces with one owner: only that file may include the header,
# so that a new operation or fallback is a change in one place. A key that
# ends in "/" stands for every header under that directory.
OWNERS = {
    "liburing.h": "server/runtime/io_ring.cc",
    "openssl/": "server/tls/tls_engine.cc",
    "nghttp2/": "server/http2/nghttp2_session.cc",
}


def owner_of(header):
    """The one file that may include `header`, or None when any may."""
    if header in OWNERS:
        return OWNERS[header]
    for key, owner in OWNERS.items():
        if key.endswith("/") and header.startswith(key):
            return owner
    return None


def reachable(component):
    seen, stack = set(), [component]
    while stack:
        for used in USES[stack.pop()]:
            if used not in seen:
                seen.add(used)
                stack.append(used)
    return seen


def component_of(relative):
    """The component of a path relative to src/, or None for other headers."""
    for name in sorted(USES, key=len, reverse=True):
        if relative.startswith(name + "/"):
            return name
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    source = os.path.join(root, "src")
    allowed = {name: reachable(name) | {name} for name in USES}
    problems = []
    checked = 0
    for directory, _, files in os.walk(source):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, source)
            owner = component_of(relative) or "main"
            with open(path, encoding="utf-8") as text:
                contents = text.read()
                for header in SYSTEM_INCLUDE.findall(contents):
                    checked += 1
                    owner_file = owner_of(header)
                    if owner_file is not None and relative != owner_file:
                        problems.append(f"src/{relative} includes <{header}>: only src/{owner_file} may")
                for header in INCLUDE.findall(contents):
                    used = component_of(header)
                    checked += 1
                    if used is not None and used not in allowed[owner]:
                        problems.append(f"src/{relative} includes \"{header}\": {owner} may not use {used}")
    for problem in problems:
        print(problem)
    print(f"layers: {checked} includes checked, {len(problems)} pointing up or sideways")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
