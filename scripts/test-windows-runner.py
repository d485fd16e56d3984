#!/usr/bin/env python3
"""The Windows command runner under Wine, end to end:
1. without a state file: the state report with its backslash default folders, refused addresses,
   argument and name errors, and nothing written;
2. launcher.json round trip: a picked backslash folder is written with doubled backslashes, and
   values written by hand (non-ASCII among them) are reported as they stand;
3. one game download from a loopback server into the stored folder, from an address with a space:
   its progress events, the unpacked files, the temporary archive gone, and the record of folder and
   version; then a 304 answer with a Location, which is the installer's final answer;
4. the Windows commands (launch_game, launch_demo, open_install_dir, open_demo_install_dir, open_url)
   through recording stand-ins of Varnhold.exe, explorer.exe and rundll32.exe: each program with its
   arguments exactly as they arrive.
5. two runners at once: while one install holds its download, a second runner's install is refused
   at once, and the first completes; a runner killed mid-download leaves nothing that holds the next
   install off.

Usage: test-windows-runner.py WINE64 VARNHOLD-CMD.EXE
(WINEPREFIX, and VH_STAND_INS, the cross build's folder of stand-ins, come from the environment)
"""
import hashlib
import http.server
import io
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

STATE_KEYS = ["install_dir", "installed_version", "demo_install_dir", "demo_installed_version"]
PICKED = "C:\\Games\\Varnhold Test"
DEMO = "D:\\\u0406\u0433\u0440\u0438\\Varnhold Demo"


def build_archive():
    noise = random.Random(7).randbytes(300_000)
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Varnhold.exe", noise)
        archive.writestr("data\\levels\\one.txt", "level one\n")
        archive.writestr("data/readme.txt", "read me\n")
    return data.getvalue(), noise


ARCHIVE, EXE = build_archive()


# The build's address holds a space, which goes on the wire escaped.
BUILD_PATH = "/builds/game 1.0.zip"

# A build whose download stops half way until the test lets it go on.
HELD_PATH = "/builds/held.zip"
HELD_ARRIVED = threading.Event()
HELD_RELEASED = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == HELD_PATH:
            HELD_ARRIVED.set()
            self.send_response(200)
            self.send_header("Content-Length", str(len(ARCHIVE)))
            self.end_headers()
            half = len(ARCHIVE) // 2
            try:
                self.wfile.write(ARCHIVE[:half])
                self.wfile.flush()
                HELD_RELEASED.wait(120)
                self.wfile.write(ARCHIVE[half:])
            except OSError:
                pass  # the runner was killed
            return
        if self.path == "/moved":
            # Not a redirect, though it names a place: the installer must stop here.
            self.send_response(304)
            self.send_header("Location", "/builds/game%201.0.zip")
            self.end_headers()
            return
        if self.path != BUILD_PATH.replace(" ", "%20"):
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(ARCHIVE)))
        self.end_headers()
        # Four pieces with pauses longer than the progress throttle, so "download" events come.
        step = len(ARCHIVE) // 4 + 1
        for at in range(0, len(ARCHIVE), step):
            if at:
                time.sleep(0.15)
            self.wfile.write(ARCHIVE[at:at + step])
            self.wfile.flush()

    def log_message(self, *args):
        pass


# Standard error of the last run: Wine's error messages there say why a run went wrong.
last_stderr = b""


def fail(message):
    said = last_stderr.decode(errors="replace").strip()
    sys.exit("varnhold-cmd.exe: " + message + (f"\n---- standard error of the last run:\n{said}" if said else ""))


def run(wine, exe, base, calls, *options):
    global last_stderr
    lines = "".join(json.dumps(c) + "\n" for c in calls)
    done = subprocess.run([wine, exe, "--api-base", base, *options], input=lines.encode(), capture_output=True,
                          timeout=120)
    last_stderr = done.stderr
    if done.returncode != 0:
        fail(f"exited {done.returncode}: {done.stderr.decode(errors='replace')}")
    # Pairs keep the order of keys, which the state report fixes.
    return [json.loads(line, object_pairs_hook=list) for line in done.stdout.decode().splitlines() if line.strip()]


def answer(out, call_id):
    for record in out:
        record = dict(record)
        if record.get("id") == call_id:
            return record
    fail(f"no answer to call {call_id}: {out}")


def state_report(out, call_id):
    ok = answer(out, call_id).get("ok")
    if not isinstance(ok, list) or [key for key, _ in ok] != STATE_KEYS or not all(isinstance(v, str) for _, v in ok):
        fail(f"the state report is not the four strings in order: {ok}")
    return dict(ok)


def events(out):
    return [dict(dict(r)["payload"]) for r in out if dict(r).get("event") == "download-progress"]


def windows_folders(wine):
    done = subprocess.run([wine, "cmd", "/c", "echo %APPDATA%& echo %LOCALAPPDATA%& echo %TEMP%"],
                          capture_output=True, timeout=60)
    return done.stdout.decode().split()[:3]


def unix_path(windows_path):
    # The Wine prefix's drive C: is its drive_c folder; its folder names keep their case.
    assert windows_path[:3].upper() == "C:\\", windows_path
    return pathlib.Path(os.environ["WINEPREFIX"], "drive_c", *windows_path[3:].split("\\"))


def pretty_state(values):
    lines = [f"  {json.dumps(key)}: {json.dumps(values.get(key), ensure_ascii=False)}" for key in STATE_KEYS]
    return "{\n" + ",\n".join(lines) + "\n}"


def check_download(out, folder):
    if answer(out, 2) != {"id": 2, "ok": None}:
        fail(f"download failed: {answer(out, 2)}")
    seen = events(out)
    phases = [e["phase"] for e in seen]
    if phases[-2:] != ["extract", "done"] or set(phases[:-2]) != {"download"}:
        fail(f"expected download events, then extract and done: {phases}")
    last = 0
    for e in seen[:-2]:
        if e["total"] != len(ARCHIVE) or e["downloaded"] < last or e["downloaded"] > len(ARCHIVE):
            fail(f"unexpected download event: {e}")
        if e["pct"] != e["downloaded"] / e["total"] * 100 or e["speed"] <= 0:
            fail(f"unexpected download event: {e}")
        last = e["downloaded"]
    for e in seen[-2:]:
        if (e["downloaded"], e["total"], e["pct"], e["speed"]) != (len(ARCHIVE), len(ARCHIVE), 100.0, 0.0):
            fail(f"unexpected {e['phase']} event: {e}")
    if (folder / "Varnhold.exe").read_bytes() != EXE:
        fail(f"Varnhold.exe was not unpacked into {folder}")
    for name, text in [(("data", "levels", "one.txt"), "level one\n"), (("data", "readme.txt"), "read me\n")]:
        if folder.joinpath(*name).read_text() != text:
            fail(f"{'/'.join(name)} was not unpacked into {folder}")


# Stand-ins for the programs the commands start (folder $VH_STAND_INS of the cross build), and the
# folders they are started for; blanks and quotes show how each argument arrives.
STAND_IN_GAME = "C:\\Games\\Stand-in Game"
STAND_IN_DEMO = "C:\\Games\\Stand-in Demo"
ODD_FOLDER = 'C:\\Games\\Varn "hold" \\'
OPENED_URLS = ['https://127.0.0.1/news?q="a b"&tag=x y', "MailTo:team@127.0.0.1"]


def winpath(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + str(path).replace("/", "\\")


def stand_in_records(folder, count):
    """What the stand-ins recorded, once `count` of them have (or two minutes have passed, far above
    what Wine takes to start them on a busy machine): for each start, the program that ran, its
    current folder and its arguments."""
    deadline = time.monotonic() + 120
    while True:
        found = sorted(folder.glob("*.rec"))
        if len(found) >= count or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    records = []
    for path in found:
        program, cwd, *args = path.read_bytes().decode().split("\0")[:-1]
        records.append((program.lower(), cwd, args))
    return sorted(records)


def started_by(wine, runner, base, records, state_file, state, calls, count):
    """Runs the calls against the stored state; each must answer null. Answers what `count` starts of
    the stand-ins recorded."""
    for record in records.glob("*.rec"):
        record.unlink()
    state_file.write_bytes(pretty_state(state).encode())
    out = run(wine, runner / "varnhold-cmd.exe", base, calls)
    for call in calls:
        if answer(out, call["id"]) != {"id": call["id"], "ok": None}:
            fail(f"{call['cmd']} failed: {answer(out, call['id'])}")
    return stand_in_records(records, count)


def check_windows_commands(wine, exe, base):
    """launch_game, launch_demo, open_install_dir, open_demo_install_dir and open_url start the
    Windows programs with their arguments, found first in the runner's own folder."""
    stand_ins = pathlib.Path(os.environ.get("VH_STAND_INS", ""))
    if not all((stand_ins / name).is_file() for name in ("explorer.exe", "rundll32.exe", "Varnhold.exe")):
        fail(f"VH_STAND_INS names no folder with explorer.exe, rundll32.exe and Varnhold.exe: {str(stand_ins)!r}")
    roaming = windows_folders(wine)[0]
    state_file = unix_path(roaming + "\\ua.varnhold.launcher\\launcher.json")
    kept = state_file.read_bytes() if state_file.exists() else None
    work = pathlib.Path(tempfile.mkdtemp(prefix="vh-stand-ins-"))
    try:
        runner, records = work / "runner", work / "records"
        runner.mkdir()
        records.mkdir()
        shutil.copy(exe, runner / "varnhold-cmd.exe")
        for name in ("explorer.exe", "rundll32.exe"):
            shutil.copy(stand_ins / name, runner / name)
        for folder in (STAND_IN_GAME, STAND_IN_DEMO):
            shutil.rmtree(unix_path(folder), ignore_errors=True)
            unix_path(folder).mkdir(parents=True)
            shutil.copy(stand_ins / "Varnhold.exe", unix_path(folder) / "Varnhold.exe")
        os.environ["VH_ECHO_DIR"] = winpath(records)
        state_file.parent.mkdir(parents=True, exist_ok=True)
        # The programs are looked for in the runner's folder first, and they start in the runner's folder.
        explorer, rundll32 = (winpath(runner / name).lower() for name in ("explorer.exe", "rundll32.exe"))
        own_cwd = winpath(os.getcwd())

        expected = sorted([
            ((STAND_IN_GAME + "\\Varnhold.exe").lower(), STAND_IN_GAME, []),
            ((STAND_IN_DEMO + "\\Varnhold.exe").lower(), STAND_IN_DEMO, []),
            *((explorer, own_cwd, [folder]) for folder in (STAND_IN_GAME, STAND_IN_DEMO)),
            *((rundll32, own_cwd, ["url.dll,FileProtocolHandler", url]) for url in OPENED_URLS),
        ])
        seen = started_by(wine, runner, base, records, state_file,
                          {"install_dir": STAND_IN_GAME, "demo_install_dir": STAND_IN_DEMO}, [
                              {"id": 1, "cmd": "launch_game"},
                              {"id": 2, "cmd": "launch_demo"},
                              {"id": 3, "cmd": "open_install_dir"},
                              {"id": 4, "cmd": "open_demo_install_dir"},
                              *({"id": 5 + i, "cmd": "open_url", "args": {"url": url}}
                                for i, url in enumerate(OPENED_URLS)),
                          ], len(expected))
        if seen != expected:
            fail(f"the Windows commands started {seen}, not {expected}")

        # Folder texts as stored, whatever they hold: quotes, a closing backslash, nothing at all.
        expected = sorted([(explorer, own_cwd, [ODD_FOLDER]), (explorer, own_cwd, [""])])
        seen = started_by(wine, runner, base, records, state_file, {"install_dir": ODD_FOLDER, "demo_install_dir": ""},
                          [{"id": 1, "cmd": "open_install_dir"}, {"id": 2, "cmd": "open_demo_install_dir"}],
                          len(expected))
        if seen != expected:
            fail(f"the folder commands started {seen}, not {expected}")
    finally:
        os.environ.pop("VH_ECHO_DIR", None)
        if kept is None:
            state_file.unlink(missing_ok=True)
        else:
            state_file.write_bytes(kept)
        shutil.rmtree(work, ignore_errors=True)


def start_held_install(wine, exe, base, digest):
    """A runner whose game install waits half way through its download, holding the install."""
    HELD_ARRIVED.clear()
    HELD_RELEASED.clear()
    call = {"id": 1, "cmd": "download_update", "args": {"url": base + HELD_PATH, "sha256": digest, "version": "2.0"}}
    # The runner's input is one line and its end, given through a pipe of our own so that
    # communicate() later only collects the output.
    read_end, write_end = os.pipe()
    os.write(write_end, (json.dumps(call) + "\n").encode())
    os.close(write_end)
    runner = subprocess.Popen([wine, exe, "--api-base", base], stdin=read_end, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    os.close(read_end)
    if not HELD_ARRIVED.wait(120):
        runner.kill()
        fail("the held install never asked for its build")
    return runner


def check_one_install_at_a_time(wine, exe, base, folder):
    digest = hashlib.sha256(ARCHIVE).hexdigest()
    install = {"id": 1, "cmd": "download_update", "args": {"url": base + BUILD_PATH, "sha256": digest,
                                                          "version": "2.1"}}
    first = start_held_install(wine, exe, base, digest)
    try:
        second = run(wine, exe, base, [install])
    finally:
        HELD_RELEASED.set()
    if answer(second, 1) != {"id": 1, "err": "another install is already running"} or events(second):
        first.kill()
        fail(f"a second runner's install was not refused while the first one ran: {second}")
    out, err = first.communicate(timeout=120)
    if first.returncode != 0:
        fail(f"the held runner exited {first.returncode}: {err.decode(errors='replace')}")
    held = [json.loads(line) for line in out.decode().splitlines() if line.strip()]
    if answer(held, 1) != {"id": 1, "ok": None} or (folder / "Varnhold.exe").read_bytes() != EXE:
        fail(f"the held install did not complete once let go: {held}")

    killed = start_held_install(wine, exe, base, digest)
    killed.kill()
    killed.communicate(timeout=120)
    HELD_RELEASED.set()
    after = run(wine, exe, base, [install])
    if answer(after, 1) != {"id": 1, "ok": None}:
        fail(f"an install after a killed runner did not go through: {answer(after, 1)}")


def main():
    wine, exe = sys.argv[1], sys.argv[2]
    roaming, local, temp = windows_folders(wine)
    state_file = unix_path(roaming + "\\ua.varnhold.launcher\\launcher.json")
    # Left over from an earlier run in the same prefix.
    state_file.unlink(missing_ok=True)
    shutil.rmtree(unix_path(local + "\\ua.varnhold.launcher"), ignore_errors=True)
    shutil.rmtree(unix_path(PICKED), ignore_errors=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"

    refused = ["file:///C:/Windows/win.ini", "ftp://127.0.0.1/x", "C:\\Windows\\notepad.exe", "no colon here",
               "javascript:alert(1)", " https://127.0.0.1/"]
    first = run(wine, exe, base, [
        {"id": 1, "cmd": "get_state"},
        *({"id": 10 + i, "cmd": "open_url", "args": {"url": url}} for i, url in enumerate(refused)),
        {"id": 2, "cmd": "open_url", "args": {}},
        {"id": 3, "cmd": "open_url", "args": {"url": 5}},
        {"id": 4, "cmd": "no_such_command"},
    ])
    state = state_report(first, 1)
    game, demo = state["install_dir"], state["demo_install_dir"]
    if game != local + "\\ua.varnhold.launcher\\game" or demo != local + "\\ua.varnhold.launcher\\demo":
        fail(f"unexpected default folders: {game!r}, {demo!r}")
    if state["installed_version"] or state["demo_installed_version"]:
        fail(f"unexpected default state: {state}")
    for i, url in enumerate(refused):
        if answer(first, 10 + i) != {"id": 10 + i, "err": "url_scheme_not_allowed"}:
            fail(f"open_url {url!r} was not refused: {answer(first, 10 + i)}")
    if answer(first, 2).get("err") != ("invalid args `url` for command `open_url`: "
                                       "command open_url missing required key url"):
        fail(f"unexpected answer to a missing argument: {answer(first, 2)}")
    if not answer(first, 3).get("err", "").startswith("invalid args `url` for command `open_url`: invalid type: "):
        fail(f"unexpected answer to a number argument: {answer(first, 3)}")
    if answer(first, 4).get("err") != "Command no_such_command not found":
        fail(f"unexpected answer to an unknown command: {answer(first, 4)}")
    if state_file.exists() or unix_path(game).exists():
        fail("the state report wrote the state file or created the default folder")

    picked = run(wine, exe, base, [{"id": 1, "cmd": "pick_install_dir"}], "--pick-folder", PICKED)
    if answer(picked, 1) != {"id": 1, "ok": PICKED}:
        fail(f"unexpected answer to the pick: {answer(picked, 1)}")
    if state_file.read_bytes() != pretty_state({"install_dir": PICKED}).encode():
        fail(f"unexpected state file after the pick: {state_file.read_bytes()!r}")
    # The demo's values as another launcher run could have left them.
    recorded = {"install_dir": PICKED, "demo_install_dir": DEMO, "demo_installed_version": "0.9"}
    state_file.write_bytes(pretty_state(recorded).encode())

    digest = hashlib.sha256(ARCHIVE).hexdigest()
    download = run(wine, exe, base, [
        {"id": 1, "cmd": "get_state"},
        {"id": 2, "cmd": "download_update", "args": {"url": base + BUILD_PATH, "sha256": digest.upper(),
                                                        "version": "1.2.3"}},
    ])
    if state_report(download, 1) != {**dict.fromkeys(STATE_KEYS, ""), **recorded}:
        fail(f"the state file was not reported as written: {state_report(download, 1)}")
    check_download(download, unix_path(PICKED))
    if (unix_path(temp) / "varnhold_update.zip").exists():
        fail("the temporary archive was left behind")

    recorded["installed_version"] = "1.2.3"
    after = run(wine, exe, base, [{"id": 1, "cmd": "get_state"}])
    if state_report(after, 1) != recorded:
        fail(f"the download was not recorded: {state_report(after, 1)}")
    if state_file.read_bytes() != pretty_state(recorded).encode():
        fail(f"unexpected state file after the download: {state_file.read_bytes()!r}")

    not_modified = run(wine, exe, base, [
        {"id": 1, "cmd": "download_update", "args": {"url": base + "/moved", "sha256": digest, "version": "9"}},
    ])
    if answer(not_modified, 1) != {"id": 1, "err": "download failed: HTTP 304 Not Modified"}:
        fail(f"a 304 answer with a Location was not the final answer: {answer(not_modified, 1)}")
    if events(not_modified) or state_file.read_bytes() != pretty_state(recorded).encode():
        fail("a refused download sent events or changed the state file")

    check_windows_commands(wine, exe, base)
    check_one_install_at_a_time(wine, exe, base, unix_path(PICKED))
    server.shutdown()
    print("varnhold-cmd.exe: state report, refused addresses, state file round trip, download and record, "
          "304 refusal, the Windows commands' programs and arguments, one install at a time across runners passed")


if __name__ == "__main__":
    main()
