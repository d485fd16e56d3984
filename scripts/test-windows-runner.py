#!/usr/bin/env python3
"""The Windows command runner under Wine, end to end: the state report with its backslash folders,
then one game download from a loopback server, then the state that download recorded.

Usage: test-windows-runner.py WINE64 VARNHOLD-CMD.EXE   (WINEPREFIX comes from the environment)
"""
import hashlib
import http.server
import io
import json
import os
import pathlib
import subprocess
import sys
import threading
import zipfile


def build_archive():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Varnhold.exe", b"MZ not really a program\n" * 100)
        archive.writestr("data\\levels\\one.txt", "level one\n")
    return data.getvalue()


ARCHIVE = build_archive()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/build.zip":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(ARCHIVE)))
        self.end_headers()
        self.wfile.write(ARCHIVE)

    def log_message(self, *args):
        pass


def run(wine, exe, base, calls):
    lines = "".join(json.dumps(c) + "\n" for c in calls)
    done = subprocess.run([wine, exe, "--api-base", base], input=lines.encode(), capture_output=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"varnhold-cmd.exe exited {done.returncode}: {done.stderr.decode(errors='replace')}")
    return [json.loads(line) for line in done.stdout.decode().splitlines() if line.strip()]


def answer(out, call_id):
    for record in out:
        if record.get("id") == call_id:
            return record
    sys.exit(f"no answer to call {call_id}: {out}")


def unix_path(windows_path):
    # The Wine prefix's drive C: is its drive_c folder; its folder names keep their case.
    assert windows_path[:3].upper() == "C:\\", windows_path
    return pathlib.Path(os.environ["WINEPREFIX"], "drive_c", *windows_path[3:].split("\\"))


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    digest = hashlib.sha256(ARCHIVE).hexdigest()

    first = run(wine, exe, base, [
        {"id": 1, "cmd": "get_state"},
        {"id": 2, "cmd": "download_update", "args": {"url": base + "/build.zip", "sha256": digest.upper(),
                                                        "version": "1.2.3"}},
        {"id": 3, "cmd": "no_such_command"},
    ])
    state = answer(first, 1)["ok"]
    game = state["install_dir"]
    if not (game.startswith("C:\\") and game.endswith("\\ua.varnhold.launcher\\game")):
        sys.exit(f"unexpected default game folder: {game!r}")
    if not state["demo_install_dir"].endswith("\\ua.varnhold.launcher\\demo"):
        sys.exit(f"unexpected default demo folder: {state['demo_install_dir']!r}")
    if answer(first, 2) != {"id": 2, "ok": None}:
        sys.exit(f"download failed: {answer(first, 2)}")
    if answer(first, 3).get("err") != "Command no_such_command not found":
        sys.exit(f"unexpected answer to an unknown command: {answer(first, 3)}")
    phases = [r["payload"]["phase"] for r in first if r.get("event") == "download-progress"]
    if phases[-2:] != ["extract", "done"]:
        sys.exit(f"unexpected progress phases: {phases}")

    folder = unix_path(game)
    if not (folder / "Varnhold.exe").is_file() or (folder / "data" / "levels" / "one.txt").read_text() != "level one\n":
        sys.exit(f"the archive was not unpacked into {folder}")

    second = run(wine, exe, base, [{"id": 1, "cmd": "get_state"}])
    after = answer(second, 1)["ok"]
    if after["install_dir"] != game or after["installed_version"] != "1.2.3":
        sys.exit(f"the download was not recorded: {after}")
    server.shutdown()
    print("varnhold-cmd.exe: state report, download and record passed")


if __name__ == "__main__":
    main()
