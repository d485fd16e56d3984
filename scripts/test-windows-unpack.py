#!/usr/bin/env python3
"""Unpacking under Wine, through varnhold-cmd.exe and a loopback server: where the Windows installer
writes, seen from the Linux side of the prefix.
1. names that Windows reads as devices or streams, or whose components it would leave empty, are passed over,
   and look-alikes are installed;
2. a link (the host's symbolic link, which Wine follows) standing where an entry's file or folder
   goes is never written through, not even one that leads nowhere; the install folder itself may
   be a link;
3. the install folder, then a folder in it, swapped again and again for a link to a folder outside
   (renameat2 with RENAME_EXCHANGE) while a few thousand entries unpack: nothing lands outside.

Usage: test-windows-unpack.py WINE64 VARNHOLD-CMD.EXE   (WINEPREFIX comes from the environment)
"""
import ctypes
import hashlib
import http.server
import importlib.util
import io
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

# The runner test's helpers: its folders of the prefix, state file text, answer reading and Wine paths.
_runner_file = importlib.util.spec_from_file_location(
    "runner", pathlib.Path(__file__).with_name("test-windows-runner.py"))
runner = importlib.util.module_from_spec(_runner_file)
_runner_file.loader.exec_module(runner)
fail, answer, winpath = runner.fail, runner.answer, runner.winpath

# The system's text for a link refused on the way (ERROR_CANT_RESOLVE_FILENAME).
REFUSED = "(os error 1921)"
SWAPPED_ENTRIES = 3000
# The swapping stops after this many exchanges even if the install is still running.
MAX_SWAPS = 2_000_000


def zip_of(entries):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, body in entries:
            archive.writestr(name, body)
    return data.getvalue()


class Builds(http.server.BaseHTTPRequestHandler):
    archives = {}

    def do_GET(self):
        body = self.archives.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tree(folder):
    """Every file below a folder with its bytes, and every link with its target; links are not followed."""
    found = {}
    for here, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = pathlib.Path(here, name)
            key = str(path.relative_to(folder))
            if path.is_symlink():
                found[key] = "-> " + os.readlink(path)
            elif path.is_file():
                found[key] = path.read_bytes()
    return found


class Session:
    """The prefix's state file pointed at one install folder, and one archive served per install."""

    def __init__(self, wine, exe):
        self.wine, self.exe = wine, exe
        roaming, _, _ = runner.windows_folders(wine)
        self.state_file = runner.unix_path(roaming + "\\ua.varnhold.launcher\\launcher.json")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Builds)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.count = 0

    def request(self, folder, entries):
        """The download call that installs `entries` into `folder`."""
        self.count += 1
        path = f"/builds/{self.count}.zip"
        Builds.archives[path] = archive = zip_of(entries)
        self.state_file.parent.mkdir(parents=True, exist_ok=True)
        self.state_file.write_bytes(runner.pretty_state({"install_dir": winpath(folder)}).encode())
        return {"id": 1, "cmd": "download_update",
                "args": {"url": self.base + path, "sha256": hashlib.sha256(archive).hexdigest(), "version": "1"}}

    def install(self, folder, entries):
        return answer(runner.run(self.wine, self.exe, self.base, [self.request(folder, entries)]), 1)

    def close(self):
        self.server.shutdown()
        self.state_file.unlink(missing_ok=True)


def check_names(session, work):
    ordinary = [("Varnhold.exe", b"game"), ("f.txt", b"plain"), ("CONSOLE", b"console"), ("com10", b"ten"),
                ("lpt", b"lpt"), ("COM", b"com"), ("xnul.txt", b"x"), ("sub/ok.txt", b"ok")]
    reserved = ["NUL", "con.txt", "sub/COM1", "Aux.tar.gz", "lpt9", "f.txt:stream", "COM1.", "nul ", "CON .txt",
                "prn/inside.txt", "Com0", "LPT\u00b3.log", "sub/aux",
                # Components that Windows would leave empty once it drops their trailing dots and blanks.
                "...", "sub/ .", "a/. ./b.txt", " ./c.txt"]
    folder = work / "names"
    # Reserved names before and after the ordinary ones, so that a failure among them shows.
    got = session.install(folder, [(name, b"device") for name in reserved[:5]] + ordinary +
                          [(name, b"device") for name in reserved[5:]] + [("notes.", b"dotted")])
    if got != {"id": 1, "ok": None}:
        fail(f"an archive with device and stream names was not installed: {got}")
    # Windows keeps no trailing dot, so "notes." lands as "notes".
    want = {name.replace("/", os.sep): body for name, body in ordinary} | {"notes": b"dotted"}
    if tree(folder) != want:
        fail(f"device and stream names were not passed over alone: {sorted(tree(folder))}")


def check_links(session, work):
    outside = work / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_bytes(b"precious")
    folder = work / "links"
    folder.mkdir()
    (folder / "config.ini").symlink_to(outside / "victim.txt")
    (folder / "linked").symlink_to(outside, target_is_directory=True)
    (folder / "ghost.txt").symlink_to(outside / "ghost.txt")
    for name in ["config.ini", "linked/pwn.txt", "ghost.txt", "linked/deeper/pwn.txt"]:
        got = session.install(folder, [(name, b"owned")])
        if not got.get("err", "").endswith(REFUSED):
            fail(f"{name} through a link was not refused: {got}")
    # A folder entry through a link is passed over, as a folder of its own is only a convenience.
    got = session.install(folder, [("linked/sub/", b""), ("fine.txt", b"fine")])
    if got != {"id": 1, "ok": None} or (folder / "fine.txt").read_bytes() != b"fine":
        fail(f"a folder entry through a link stopped the install: {got}")
    if tree(outside) != {"victim.txt": b"precious"}:
        fail(f"something was written through a link: {tree(outside)}")

    # The install folder itself may be a link the player made.
    real = work / "real-games"
    real.mkdir()
    (work / "games-link").symlink_to(real, target_is_directory=True)
    got = session.install(work / "games-link", [("a/b.txt", b"fine")])
    if got != {"id": 1, "ok": None} or tree(real) != {os.path.join("a", "b.txt"): b"fine"}:
        fail(f"an install folder that is a link was not installed into: {got}")


LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(a, b):
    if LIBC.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), str(a))


def install_while_swapping(session, folder, entries, swapped, link, hold):
    """Runs one install and, from the moment its first file is written, exchanges `swapped` with
    `link` until the install has answered, keeping each state for `hold` seconds (0: swapping on at
    once). Answers the installer's answer and the number of swaps."""
    proc = subprocess.Popen([session.wine, session.exe, "--api-base", session.base], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write((json.dumps(session.request(folder, entries)) + "\n").encode())
    proc.stdin.close()
    output = []
    reader = threading.Thread(target=lambda: output.append(proc.stdout.read()), daemon=True)
    reader.start()
    first = swapped / "data" if (swapped / "data").is_dir() else swapped
    deadline = time.monotonic() + 120
    while proc.poll() is None and not any(first.iterdir()):
        if time.monotonic() > deadline:
            proc.kill()
            fail("the install wrote no file within 120 s")
        time.sleep(0.002)
    swaps = 0
    while proc.poll() is None and swaps < MAX_SWAPS:
        exchange(swapped, link)
        swaps += 1
        if hold:
            time.sleep(hold)
    if swaps % 2:
        exchange(swapped, link)
    try:
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("the install did not end within 120 s of the swapping")
    reader.join()
    if proc.returncode != 0:
        fail(f"exited {proc.returncode}: {proc.stderr.read().decode(errors='replace')}")
    lines = [json.loads(line) for line in output[0].decode().splitlines() if line.strip()]
    return answer(lines, 1), swaps


def check_swaps(session, work):
    entries = [(f"data/f{i:04}.txt", f"entry {i}\n".encode()) for i in range(SWAPPED_ENTRIES)]
    # A path walked afresh for each entry goes through the link whenever it stands there at that
    # moment: states held for a while catch a walk that checks nothing below the install folder,
    # swaps without a pause one that checks a folder and then opens the path again.
    for what, hold in [("the install folder", 0.002), ("a folder in it", 0)]:
        case = work / ("swap-top" if what == "the install folder" else "swap-inner")
        outside = case / "outside"
        outside.mkdir(parents=True)
        folder = case / "game"
        (folder / "data").mkdir(parents=True)
        swapped = folder if what == "the install folder" else folder / "data"
        link = swapped.with_name(swapped.name + "-link")
        link.symlink_to(outside, target_is_directory=True)
        got, swaps = install_while_swapping(session, folder, entries, swapped, link, hold)
        if swaps == 0:
            fail(f"the install ended before {what} could be swapped: {got}")
        if tree(outside):
            fail(f"with {what} swapped for a link {swaps} times, {len(tree(outside))} entries landed outside it: "
                 f"{sorted(tree(outside))[:5]}")
        # Refusing the link is as good an answer as holding the folder through every swap.
        if got != {"id": 1, "ok": None} and not got.get("err", "").endswith(REFUSED):
            fail(f"unexpected answer with {what} swapped for a link: {got}")
        print(f"  {what} swapped {swaps} times: nothing outside, answer {got}")


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    session = Session(wine, exe)
    try:
        with tempfile.TemporaryDirectory(prefix="vh-unpack-") as work:
            work = pathlib.Path(work)
            check_names(session, work)
            check_links(session, work)
            check_swaps(session, work)
    finally:
        session.close()
    print("varnhold-cmd.exe: device and stream names, links at entries, swapped folders passed")


if __name__ == "__main__":
    main()
