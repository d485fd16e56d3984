#!/usr/bin/env python3
"""A local stand-in for the maker's web service, on 127.0.0.1 only.

It answers the launcher's six endpoints with sample data and serves a game and a demo build
archive built at start (a small "Varnhold.exe" shell script inside), with their real SHA-256
digests and sizes. Fault options make it misbehave the way a real service can.

    python3 tools/webservice.py [--port 18790] [--slow 65536] [--rate-limit] [--broken-body]
                                [--wrong-digest] [--redirect-loop] [--no-demo]
                                [--game-version 1.2.0] [--demo-version 0.3.0]

It prints "listening on http://127.0.0.1:PORT" once it accepts connections (--port 0 picks a
free port).
"""

import argparse
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
ONLINE_WINDOW_S = 180
MAX_REQUEST_BODY = 64 * 1024
PIECE = 16 * 1024
STALL_S = 0.25  # a throttled archive this far behind its rate was held up, not slow

# The game build's program: it leaves a mark so a test can see that it ran, where and with what.
GAME_SCRIPT = """#!/bin/sh
# Stand-in for the {what}: records each start in the folder it was started in.
printf '%s\\n' "{what} started $(date -u +%Y-%m-%dT%H:%M:%SZ) in $PWD with $# args: $*" >> "$PWD/played.txt"
"""

POSTS = [
    {
        "tag": "ОНОВЛЕННЯ",
        "time": "12.05.2025",
        "text": "Вийшло оновлення 1.2: нові локації на півночі, переробка крафту\nта понад сорок виправлень.",
        "photo": "/photos/1.png",
        "link": "https://t.me/varnhold/120",
    },
    {
        "tag": "ПАТЧ",
        "time": "28.04.2025",
        "text": "Патч 1.1.3 виправляє зависання під час збереження та рідкісний виліт у підземеллях.",
        "photo": "/photos/2.png",
        "link": "",
    },
    {
        "tag": "ПОДІЯ",
        "time": "15.04.2025",
        "text": "Весняний турнір гільдій стартує у суботу. Реєстрація відкрита до п'ятниці.",
        "photo": None,
    },
]

ANNOUNCE = {"active": True, "text": "Технічні роботи на серверах у четвер з 10:00 до 12:00 за Києвом."}

SOCIAL = {"telegram": "3 512", "discord": "2 204", "youtube": "1 180", "tiktok": "860"}


def png_image(width, height, seed):
    """A small gradient picture, so posts show a real image without shipping any."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows += bytes(((x * 255 // width + seed * 60) % 256, (y * 255 // height) % 256, (90 + seed * 50) % 256))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def zip_entry(name, mode):
    """An entry with a fixed time and Unix mode, so the archive and its digest are the same every run."""
    entry = zipfile.ZipInfo(name, date_time=(2025, 5, 12, 10, 0, 0))
    entry.create_system = 3  # Unix, so the mode bits are read as such
    entry.external_attr = mode << 16
    return entry


def build_archive(path, what, version):
    """A build archive: the program with its run bit, and a data folder."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(zip_entry("Varnhold.exe", 0o100755), GAME_SCRIPT.format(what=what), zipfile.ZIP_DEFLATED)
        archive.writestr(zip_entry("data/", 0o040755), "")
        archive.writestr(zip_entry("data/version.txt", 0o100644), f"{what} {version}\n", zipfile.ZIP_DEFLATED)
        # Enough bytes that a throttled download shows its progress for a while.
        levels = b"".join(hashlib.sha256(f"{what}-{i}".encode()).digest() for i in range(8192))
        archive.writestr(zip_entry("data/levels.dat", 0o100644), levels, zipfile.ZIP_STORED)
    with open(path, "rb") as f:
        data = f.read()
    return {"path": path, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}


class Service:
    def __init__(self, options, folder):
        self.options = options
        self.lock = threading.Lock()
        self.seen = {}  # device id -> last heartbeat time
        self.builds = {
            "game": build_archive(os.path.join(folder, "game.zip"), "game", options.game_version),
            "demo": build_archive(os.path.join(folder, "demo.zip"), "demo", options.demo_version),
        }
        self.photos = {f"/photos/{i}.png": png_image(320, 180, i) for i in (1, 2)}
        self.base = ""

    def online(self, device):
        now = time.monotonic()
        with self.lock:
            self.seen[device] = now
            for key in [k for k, t in self.seen.items() if now - t > ONLINE_WINDOW_S]:
                del self.seen[key]
            return len(self.seen)

    def digest(self, build):
        real = self.builds[build]["sha256"]
        if self.options.wrong_digest:
            return hashlib.sha256(b"not the archive" + real.encode()).hexdigest()
        return real

    def update_info(self, current_version):
        game = self.builds["game"]
        return {
            "latest_version": self.options.game_version,
            "needs_update": current_version != self.options.game_version,
            "url": self.base + "/builds/game.zip",
            "sha256": self.digest("game"),
            "size": game["size"],
            "notes": "Нові локації, переробка крафту, понад сорок виправлень.",
        }

    def demo_info(self):
        if self.options.no_demo:
            return {"error": "no_demo"}
        demo = self.builds["demo"]
        return {
            "version": self.options.demo_version,
            "sha256": self.digest("demo"),
            "size": demo["size"],
            "notes": "Демоверсія: перші дві глави гри.",
            "url": self.base + "/builds/demo.zip",
            "error": None,
        }


class Server(ThreadingHTTPServer):
    # The standard library listens with a backlog of 5: a burst of parallel clients (a test seeding
    # heartbeats, a page loading its pictures) overflows it and connections are reset. Take as many
    # as the system allows.
    request_queue_size = socket.SOMAXCONN
    daemon_threads = True


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "varnhold-webservice"
        sys_version = ""

        def log_message(self, fmt, *args):
            sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

        def send_json(self, status, value):
            body = json.dumps(value, ensure_ascii=False).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_json(self):
            """The request's JSON object, or None (the caller answers 400)."""
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                return None
            if length < 0 or length > MAX_REQUEST_BODY:
                return None
            try:
                value = json.loads(self.rfile.read(length).decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return None
            return value if isinstance(value, dict) else None

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/api/feed":
                posts = [dict(p, photo=service.base + p["photo"]) if p.get("photo") else p for p in POSTS]
                self.send_json(200, {"posts": posts})
            elif path == "/api/announce":
                self.send_json(200, ANNOUNCE)
            elif path == "/api/social":
                self.send_json(200, SOCIAL)
            elif path in service.photos:
                image = service.photos[path]
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(image)))
                self.end_headers()
                self.wfile.write(image)
            elif path in ("/builds/game.zip", "/builds/demo.zip"):
                self.send_build(path)
            else:
                self.send_json(404, {"error": "not_found"})

        def do_POST(self):
            path = self.path.split("?", 1)[0]
            if path not in ("/api/heartbeat", "/api/update/check", "/api/demo/download"):
                self.send_json(404, {"error": "not_found"})
                return
            request = self.read_json()
            if request is None:
                self.close_connection = True
                self.send_json(400, {"error": "bad_request"})
                return
            if path == "/api/heartbeat":
                device = request.get("id")
                if not isinstance(device, str) or not device:
                    self.send_json(400, {"error": "bad_request"})
                    return
                self.send_json(200, {"online": service.online(device)})
            elif path == "/api/update/check":
                current = request.get("current_version", "")
                if not isinstance(current, str):
                    self.send_json(400, {"error": "bad_request"})
                    return
                self.send_json(200, service.update_info(current))
            else:
                if service.options.rate_limit:
                    self.send_json(429, {"error": "rate_limited"})
                    return
                self.send_json(200, service.demo_info())

        def send_build(self, path):
            if service.options.redirect_loop:
                self.send_response(302)
                self.send_header("Location", path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            build = service.builds["game" if path.endswith("game.zip") else "demo"]
            size = build["size"]
            # A broken body announces the whole archive and breaks off halfway.
            limit = size // 2 if service.options.broken_body else size
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            rate = service.options.slow
            started = time.monotonic()
            sent = 0
            try:
                with open(build["path"], "rb") as f:
                    while sent < limit:
                        piece = f.read(min(PIECE, limit - sent, max(rate // 10, 1) if rate else PIECE))
                        if not piece:
                            break
                        self.wfile.write(piece)
                        sent += len(piece)
                        if rate:
                            ahead = sent / rate - (time.monotonic() - started)
                            if ahead > 0:
                                time.sleep(ahead)
                            elif ahead < -STALL_S:
                                # Time the service stood still (a test holds it to look at a download
                                # mid-way) is not made up in a burst: the rate holds from here on.
                                started = time.monotonic() - sent / rate
            except (BrokenPipeError, ConnectionResetError):
                pass
            if limit < size:
                self.close_connection = True

    return Handler


def parse_options(argv):
    parser = argparse.ArgumentParser(description="Local stand-in for the Varnhold web service (127.0.0.1 only).")
    parser.add_argument("--port", type=int, default=18790, help="port to listen on; 0 picks a free one (default 18790)")
    parser.add_argument("--slow", type=int, default=0, metavar="BYTES_PER_S", help="throttle the build archives")
    parser.add_argument("--rate-limit", action="store_true", help="answer the demo check with 429")
    parser.add_argument("--broken-body", action="store_true", help="break the build archives off halfway")
    parser.add_argument("--wrong-digest", action="store_true", help="announce a digest the archives do not have")
    parser.add_argument("--redirect-loop", action="store_true", help="redirect the build archives to themselves")
    parser.add_argument("--no-demo", action="store_true", help='refuse the demo check with "no_demo"')
    parser.add_argument("--game-version", default="1.2.0", help="version of the game build on offer")
    parser.add_argument("--demo-version", default="0.3.0", help="version of the demo build on offer")
    options = parser.parse_args(argv)
    if not 0 <= options.port <= 65535:
        parser.error("--port must be 0 to 65535")
    if options.slow < 0:
        parser.error("--slow must not be negative")
    return options


def stop(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    options = parse_options(argv)
    # A test or script ends the service with SIGTERM; the archives' folder must go with it.
    signal.signal(signal.SIGTERM, stop)
    folder = tempfile.mkdtemp(prefix="varnhold-webservice-")
    try:
        service = Service(options, folder)
        server = Server((HOST, options.port), make_handler(service))
        service.base = f"http://{HOST}:{server.server_address[1]}"
        print(f"listening on {service.base}", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
        finally:
            server.server_close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
