"""varnhold-launcher.exe under Wine, on Xvfb with openbox:
1. start-up failures: no WebView2 runtime, no loader, a web view that cannot be created;
2. the shell through the WebView2 loader double, the test playing the page: its set-up, the page
   files, calls from our origin and from others, the permission table, events, navigations and new
   windows, the folders it writes, and a download's answer and progress events from a worker thread;
3. the Win32 window itself: geometry (also at 150 % display scale), frame, title, icon, focus,
   minimise, close and drag from the page, and the folder dialog.

Run by scripts/test-windows (see wine_launcher.py for the environment it sets)."""

import fcntl
import hashlib
import http.server
import io
import json
import os
import pty
import random
import re
import select
import shutil
import struct
import subprocess
import termios
import threading
import time
import unittest
import zipfile

from wine_launcher import (IDENTIFIER, ROOT, SCREEN, START_TIMEOUT, STARTUP_ERROR, WAIT, WINE, Display, GrabWatch,
                           WineLauncher, WineRecordResult, body_of, header, unix_path, wait_until, windows_folder, winpath,
                           wineserver, without_wine_messages)

WIDTH, HEIGHT = 1000, 660
STATE_KEYS = ["install_dir", "installed_version", "demo_install_dir", "demo_installed_version"]
# Another origin's pages; never contacted, only named as a message's sender or a navigation's target.
FOREIGN = "http://127.0.0.1:9/page.html"
display = None


def setUpModule():
    global display
    for tool in ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo"):
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is not installed (scripts/setup installs it)")
    display = Display()
    # Wine's desktop process takes its display from the program that starts it and lives as long as
    # the session: end any session begun without this display, keep one for the whole module, and
    # give every Wine program here the display.
    os.environ["DISPLAY"] = display.name
    wineserver("-k")
    wineserver("-p")


def tearDownModule():
    if display:
        wineserver("-k")
        display.close()


def forget_state():
    """Starts each run without launcher.json or the launcher's local folder, left by an earlier run."""
    for variable in ("APPDATA", "LOCALAPPDATA"):
        shutil.rmtree(unix_path(windows_folder(variable) + "\\" + IDENTIFIER), ignore_errors=True)


def not_allowed(name):
    return (False, f"Command {name} not allowed by ACL")


def not_found(name):
    return (False, f"Command {name} not found")


def find_windows(name):
    return display.x(["xdotool", "search", "--onlyvisible", "--name", name], check=False).split()


def geometry(window):
    info = display.x(["xwininfo", "-id", window])
    value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


def prop(window, name):
    # Checked: xprop on a window that is gone prints a bare property name, which would pass any
    # "not in" check.
    return display.x(["xprop", "-id", window, name])


def start(test):
    """A launcher with the double for one test, checked at its end to have kept to the contract."""
    forget_state()
    launcher = WineLauncher(display)
    test.addCleanup(launcher.close)
    test.addCleanup(lambda: test.assertEqual(launcher.contract_breaches(), []))
    launcher.wait_loaded()
    return launcher


def start_with_window(test):
    launcher = start(test)
    launcher.window = wait_until(lambda: find_windows("^Varnhold$"), WAIT, what="the window")[0]
    # Its geometry is read once the window manager has taken it in (framed it and set its state).
    wait_until(lambda: "_NET_FRAME_EXTENTS(CARDINAL)" in prop(launcher.window, "_NET_FRAME_EXTENTS")
               and "Normal" in prop(launcher.window, "WM_STATE"), WAIT, what="the window manager to manage the window")
    return launcher


class StartupFailureTest(unittest.TestCase):
    CASES = [
        # (what, loader beside the executable, the double's failure)
        ("no WebView2 runtime: the real loader finds none", "real", None),
        ("no WebView2Loader.dll beside the executable", None, None),
        ("the loader refuses to create the environment", "double", "environment"),
        ("the environment's creation ends in an error", "double", "environment-handler"),
        ("the web view's controller cannot be created", "double", "controller"),
    ]

    def test_exits_with_101_and_the_text_on_standard_error(self):
        for what, loader, fail in self.CASES:
            with self.subTest(what):
                launcher = WineLauncher(display, loader=loader, fail=fail)
                self.addCleanup(launcher.close)
                self.assertEqual(launcher.wait_exit(), 101, launcher.stderr())
                self.assertIn(STARTUP_ERROR + ": ", launcher.stderr())
                if not loader:
                    self.assertIn("WebView2Loader.dll", launcher.stderr(), "the player learns what is missing")


class StartupFailureTextTest(unittest.TestCase):
    def test_a_pipe_gets_the_text_as_utf8_byte_for_byte(self):
        folder = "Варнголд ✓ ünï"
        launcher = WineLauncher(display, loader=None, folder=folder)
        self.addCleanup(launcher.close)
        launcher.proc.wait(START_TIMEOUT)  # the file run is only a copy in place; this run reads a pipe
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        with os.fdopen(write, "wb") as err:
            run = subprocess.Popen([WINE, str(launcher.exe)], cwd=launcher.app, env=launcher.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        # Wine's helper processes may keep the pipe open: read what the launcher wrote once it has gone.
        self.assertEqual(run.wait(START_TIMEOUT), 101)
        os.set_blocking(read, False)
        text = os.read(read, 65536)
        expected = f"{STARTUP_ERROR}: cannot load {winpath(launcher.app)}\\WebView2Loader.dll: ".encode()
        # Wine's own error messages, if any, share the stream.
        text = without_wine_messages(text)
        self.assertIn(expected, text)
        self.assertTrue(text.endswith(b"\n"), text)
        self.assertEqual(without_wine_messages(launcher.stderr_path.read_bytes()), text, "a file gets the same bytes")

    def test_a_console_shows_the_text_as_written(self):
        # A Windows console on a terminal: cmd.exe started on a pseudo-terminal gets one, and the
        # launcher it starts shares it. Bytes written to a console are read in its own code page.
        folder = "Варнголд ✓"
        launcher = WineLauncher(display, loader=None, folder=folder)
        self.addCleanup(launcher.close)
        launcher.proc.wait(START_TIMEOUT)
        terminal, child_end = pty.openpty()
        self.addCleanup(os.close, terminal)
        fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))  # wide: no wrapping
        with os.fdopen(child_end, "wb") as tty:
            run = subprocess.Popen([WINE, "cmd.exe", "/c", winpath(launcher.exe)], cwd=launcher.app,
                                   env={**launcher.env, "LANG": "C.UTF-8"}, stdin=tty, stdout=tty, stderr=tty)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        shown = b""
        line = re.compile(re.escape(STARTUP_ERROR.encode()) + rb"[^\n]*\n")
        deadline = time.monotonic() + START_TIMEOUT
        # Until the launcher's whole line is on the terminal, or the terminal closes.
        while not line.search(re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown)) and time.monotonic() < deadline:
            ready, _, _ = select.select([terminal], [], [], 1)
            try:
                chunk = os.read(terminal, 65536) if ready else b""
            except OSError:  # every process on the terminal has gone
                break
            if ready and not chunk:
                break
            shown += chunk
        self.assertEqual(run.wait(START_TIMEOUT), 101)
        expected = f"{STARTUP_ERROR}: cannot load {winpath(launcher.app)}\\WebView2Loader.dll: ".encode()
        self.assertIn(expected, re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown))


class BridgeTest(unittest.TestCase):
    """One launcher run with the double for every case: each case leaves the page as it found it."""

    @classmethod
    def setUpClass(cls):
        forget_state()
        cls.launcher = WineLauncher(display)
        try:
            cls.loaded = cls.launcher.wait_loaded()
            cls.own = cls.launcher.origin()
            cls.page = cls.own + "/index.html"
        except BaseException:
            cls.launcher.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.launcher.close()

    def tearDown(self):
        self.assertEqual(self.launcher.contract_breaches(), [])

    def index_of(self, predicate):
        return next(i for i, r in enumerate(self.launcher.records()) if predicate(r))

    def test_sets_up_the_web_view_before_it_loads_the_page(self):
        records = self.launcher.records()
        navigate = self.index_of(lambda r: r.get("call") == "Navigate")
        self.assertEqual(self.launcher.calls("Navigate")[0]["uri"], self.page)
        self.assertTrue(self.own.startswith("http://"), "the page is served in the plain http form")

        environment = self.launcher.calls("CreateCoreWebView2EnvironmentWithOptions")[0]
        self.assertIsNone(environment["browserExecutableFolder"])
        self.assertFalse(environment["options"], "no browser arguments are configured")
        local = windows_folder("LOCALAPPDATA") + "\\" + IDENTIFIER + "\\"
        data = environment["userDataFolder"]
        self.assertTrue(data.startswith(local) and len(data) > len(local) and "\\" not in data[len(local):], data)

        for event in ("WebMessageReceived", "WebResourceRequested", "NavigationStarting", "NavigationCompleted",
                      "ContentLoading", "NewWindowRequested", "ProcessFailed"):
            self.assertLess(self.index_of(lambda r, e=event: r.get("call") == "add_" + e), navigate, event)
        filters = [r["uri"] for r in self.launcher.calls("AddWebResourceRequestedFilter")]
        self.assertTrue(filters and all(f.startswith(self.own + "/") for f in filters), filters)

        # Both bridge scripts, the core interface and then the dialog module's, are added before the page
        # loads, and every document gets them.
        scripts = [i for i, r in enumerate(records) if r.get("call") == "AddScriptToExecuteOnDocumentCreated"]
        self.assertEqual(len(scripts), 2)
        self.assertLess(max(scripts), navigate)
        core, dialog = (records[i]["script"] for i in scripts)
        self.assertIn("window.chrome", core)
        self.assertIn("__VARNHOLD__", core)
        self.assertIn("plugin:dialog|open", dialog)
        document = next(r for r in records if "document" in r)
        self.assertEqual((document["document"], document["scripts"]), (self.page, len(scripts)))

        devtools = self.launcher.calls("put_AreDevToolsEnabled")
        self.assertEqual([r["value"] for r in devtools][-1:], [False], "the developer tools stay off")
        zoom = self.launcher.calls("put_IsZoomControlEnabled")
        self.assertEqual([r["value"] for r in zoom][-1:], [False], "zoom stays off")
        bounds = self.launcher.calls("put_Bounds")[-1]
        self.assertEqual((bounds["left"], bounds["top"], bounds["right"], bounds["bottom"]), (0, 0, WIDTH, HEIGHT))
        self.assertNotIn(False, [r["value"] for r in self.launcher.calls("put_IsVisible")][-1:])

        self.assertTrue(self.loaded["loaded"])
        self.assertEqual(body_of(self.loaded["response"]), (ROOT / "src" / "index.html").read_bytes())

    PAGE_FILES = [
        # (path asked for, file of src/ that answers, content type)
        ("/index.html", "index.html", "text/html"),
        ("/main.js", "main.js", "javascript"),
        ("/styles.css", "styles.css", "text/css"),
        ("/assets/logo.png", "assets/logo.png", "image/png"),
        ("/", "index.html", "text/html"),
        ("/index", "index.html", "text/html"),
        ("/main.js/", "main.js", "javascript"),
        ("/%6Dain.js", "main.js", "javascript"),
        ("/assets", "index.html", "text/html"),
        ("/no/such/file.txt", "index.html", "text/html"),
        ("/emblem.svg", "index.html", "text/html"),
    ]

    def test_serves_the_embedded_page_files_by_the_lookup_rule(self):
        for path, file, content_type in self.PAGE_FILES:
            with self.subTest(path):
                done = self.launcher.request(path)
                self.assertTrue(done["filtered"])
                response = done["response"]
                self.assertIsNotNone(response, "the shell answered the request")
                self.assertEqual(response["status"], 200)
                self.assertIn(content_type, header(response, "Content-Type") or "")
                self.assertIsNone(header(response, "Content-Security-Policy"), "no policy is added")
                self.assertEqual(body_of(response), (ROOT / "src" / file).read_bytes())

    def test_serves_nothing_for_another_origin(self):
        for uri in (FOREIGN, "http://127.0.0.1:9/index.html"):
            with self.subTest(uri):
                done = self.launcher.request(uri)
                response = done.get("response")
                self.assertFalse(done["filtered"] and response and response["status"] == 200, done)

    def test_answers_calls_from_our_origin(self):
        cases = [
            ("get_State", None, not_found("get_State")),
            ("get_state ", None, not_found("get_state ")),
            ("open_url", {}, (False, "invalid args `url` for command `open_url`: "
                                     "command open_url missing required key url")),
            ("open_url", {"url": 5}, (False, "invalid args `url` for command `open_url`: "
                                             "invalid type: integer `5`, expected a string")),
            ("open_url", {"url": "ftp://127.0.0.1/x"}, (False, "url_scheme_not_allowed")),
            ("plugin:window|set_size", {"value": {"Physical": {"width": 10, "height": 10}}},
             not_allowed("plugin:window|set_size")),
            ("plugin:window|maximize", None, not_allowed("plugin:window|maximize")),
            ("plugin:window|set_title", {"value": "x"}, not_allowed("plugin:window|set_title")),
            ("plugin:app|set_theme", None, not_allowed("plugin:app|set_theme")),
            ("plugin:nothing|at_all", None, not_allowed("plugin:nothing|at_all")),
            ("plugin:app|name", None, (True, "Varnhold")),
            ("plugin:app|version", None, (True, "0.1.0")),
            ("plugin:app|identifier", None, (True, IDENTIFIER)),
            ("plugin:window|title", None, (True, "Varnhold")),
            ("plugin:window|is_decorated", None, (True, False)),
            ("plugin:window|is_resizable", None, (True, False)),
            ("plugin:window|inner_size", None, (True, {"width": WIDTH, "height": HEIGHT})),
            ("plugin:window|internal_toggle_maximize", None, (True, None)),
            ("plugin:window|is_maximized", None, (True, False)),
        ]
        ids = [(self.launcher.send(cmd, args), cmd, expected) for cmd, args, expected in cases]
        for call_id, cmd, expected in ids:
            with self.subTest(cmd):
                self.assertEqual(self.launcher.answer(call_id), expected)

    def test_state_report_keeps_its_order_and_ignores_unrelated_arguments(self):
        plain = self.launcher.call("get_state")
        self.assertTrue(plain[0], plain)
        self.assertEqual(list(plain[1]), STATE_KEYS)
        self.assertEqual(self.launcher.call("get_state", {"unrelated": 1}), plain)
        local = windows_folder("LOCALAPPDATA") + "\\" + IDENTIFIER
        self.assertEqual((plain[1]["install_dir"], plain[1]["demo_install_dir"]), (local + "\\game", local + "\\demo"))

    def test_refuses_every_call_from_another_origin(self):
        sources = [FOREIGN, "https://" + self.page.partition("://")[2], self.own + ":8080/index.html",
                   self.own + ".127.0.0.1.example/index.html", "null", ""]
        listener = self.launcher.call("plugin:event|listen", {"event": "t-foreign", "handler": 71})
        self.assertEqual(listener, (True, 71))
        for source in sources:
            for cmd, args in [("get_state", None), ("plugin:window|minimize", None),
                              ("plugin:event|emit", {"event": "t-foreign", "payload": 1})]:
                with self.subTest(source=source, cmd=cmd):
                    self.assertEqual(self.launcher.call(cmd, args, source=source), not_allowed(cmd))
        self.assertEqual(self.launcher.events("t-foreign"), [], "a refused call reached the event module")
        self.assertEqual(self.launcher.call("plugin:event|unlisten", {"event": "t-foreign", "eventId": 71}),
                         (True, 71))

    def test_answers_a_call_it_cannot_read_and_ignores_messages_without_an_id(self):
        self.launcher.post("wine:7:{not json")
        ok, error = self.launcher.answer(7)
        self.assertFalse(ok)
        self.assertIsInstance(error, str)
        self.launcher.post('wine:8:{"args":null}')
        self.assertFalse(self.launcher.answer(8)[0])
        before = len(self.launcher.scripts())
        self.launcher.post("no id here")
        self.launcher.act({"do": "post", "json": json.dumps({"cmd": "get_state"})})
        # Still serving: the next call is answered, and nothing answered the two messages.
        self.assertTrue(self.launcher.call("plugin:app|name")[0])
        self.assertEqual(len(self.launcher.scripts()), before + 1)

    def test_delivers_events_to_listeners_in_order(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-order", "handler": 41}), (True, 41))
        for n in (1, 2, 3):
            self.assertEqual(self.launcher.call("plugin:event|emit", {"event": "t-order", "payload": {"n": n}}),
                             (True, None))
        self.assertEqual(self.launcher.events("t-order"), [("t-order", {"n": n}) for n in (1, 2, 3)])
        self.launcher.call("plugin:event|unlisten", {"event": "t-order", "eventId": 41})

    def test_keeps_events_until_a_listener_exists(self):
        for n in (1, 2):
            self.assertEqual(self.launcher.call("plugin:event|emit", {"event": "t-queue", "payload": n}), (True, None))
        self.assertEqual(self.launcher.events("t-queue"), [])
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-queue", "handler": 42}), (True, 42))
        wait_until(lambda: len(self.launcher.events("t-queue")) == 2, WAIT, what="the queued events")
        self.launcher.call("plugin:event|emit_to", {"target": "main", "event": "t-queue", "payload": 3})
        self.launcher.call("plugin:event|emit_to", {"target": "elsewhere", "event": "t-queue", "payload": 4})
        self.assertEqual(self.launcher.call("plugin:event|unlisten", {"event": "t-queue", "eventId": 42}), (True, 42))
        self.launcher.call("plugin:event|emit", {"event": "t-queue", "payload": 5})
        self.assertEqual([p for _, p in self.launcher.events("t-queue")], [1, 2, 3])

    def test_refuses_navigations_away_and_new_windows(self):
        cases = [
            ("navigate", FOREIGN, "cancelled"),
            ("navigate", "https://" + self.page.partition("://")[2], "cancelled"),
            ("navigate", "about:blank", "cancelled"),
            ("navigate", "file:///C:/windows/win.ini", "cancelled"),
            ("frame_navigate", FOREIGN, "cancelled"),
            ("new_window", FOREIGN, "handled"),
            ("new_window", self.page, "handled"),
        ]
        documents = len([r for r in self.launcher.records() if "document" in r])
        for action, uri, refused in cases:
            with self.subTest(action=action, uri=uri):
                self.assertIs(self.launcher.act({"do": action, "uri": uri})[refused], True)
        self.assertEqual(len([r for r in self.launcher.records() if "document" in r]), documents)

    def test_a_new_document_of_ours_loads_and_drops_the_old_pages_listeners(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-reload", "handler": 43}), (True, 43))
        loads = lambda: [r for r in self.launcher.records() if "loaded" in r]
        before = len(loads())
        self.assertIs(self.launcher.act({"do": "navigate", "uri": self.page})["cancelled"], False)
        self.assertEqual(len(loads()), before + 1)
        self.assertTrue(loads()[-1]["loaded"])
        self.launcher.call("plugin:event|emit", {"event": "t-reload", "payload": 1})
        self.assertEqual(self.launcher.events("t-reload"), [], "the old page's listener heard the event")

    def emitted(self, event, payload):
        self.assertEqual(self.launcher.call("plugin:event|emit", {"event": event, "payload": payload}), (True, None))

    def test_events_sent_while_a_new_document_is_on_its_way_wait_for_it(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-hold", "handler": 44}), (True, 44))
        self.assertIs(self.launcher.act({"do": "navigate", "uri": self.page, "pause": True})["cancelled"], False)
        try:
            self.emitted("t-hold", 1)
        finally:
            self.launcher.act({"do": "arrive"})
        self.assertEqual(self.launcher.events("t-hold"), [], "the old page's listener heard the new page's event")
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-hold", "handler": 45}), (True, 45))
        wait_until(lambda: self.launcher.events("t-hold"), WAIT, what="the kept event")
        self.assertEqual(self.launcher.events("t-hold"), [("t-hold", 1)])
        self.launcher.call("plugin:event|unlisten", {"event": "t-hold", "eventId": 45})

    def test_events_kept_for_a_navigation_that_brings_no_document_go_to_the_page_that_stayed(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-stay", "handler": 46}), (True, 46))
        self.assertIs(self.launcher.act({"do": "navigate", "uri": self.page, "pause": True})["cancelled"], False)
        try:
            self.emitted("t-stay", 2)
            self.assertEqual(self.launcher.events("t-stay"), [])
        finally:
            self.launcher.act({"do": "abort"})
        wait_until(lambda: self.launcher.events("t-stay"), WAIT, what="the kept event")
        self.assertEqual(self.launcher.events("t-stay"), [("t-stay", 2)])
        self.launcher.call("plugin:event|unlisten", {"event": "t-stay", "eventId": 46})

    def test_writes_nothing_but_the_web_views_data_folder(self):
        self.launcher.call("get_state")
        # Reading the state makes its folder, and writes nothing into it.
        roaming = unix_path(windows_folder("APPDATA") + "\\" + IDENTIFIER)
        self.assertEqual(list(roaming.rglob("*")), [])
        local = unix_path(windows_folder("LOCALAPPDATA") + "\\" + IDENTIFIER)
        data = self.launcher.calls("CreateCoreWebView2EnvironmentWithOptions")[0]["userDataFolder"].split("\\")[-1]
        self.assertLessEqual(set(p.name for p in local.iterdir()) if local.exists() else set(), {data})


class ProcessFailedTest(unittest.TestCase):
    def test_a_renderers_exit_brings_the_start_page_back(self):
        launcher = start(self)
        loads = lambda: [r for r in launcher.records() if "loaded" in r]
        launcher.act({"do": "process_failed", "kind": "renderer"})
        wait_until(lambda: len(loads()) == 2, WAIT, what="the start page to load again")
        self.assertTrue(loads()[-1]["loaded"])
        self.assertEqual([r["uri"] for r in launcher.calls("Navigate")], [launcher.origin() + "/index.html"] * 2)
        self.assertEqual(launcher.call("plugin:app|name"), (True, "Varnhold"), "the new page is served")

    def test_other_processes_are_left_to_the_web_view(self):
        launcher = start(self)
        for kind in (2, 3, 6):  # unresponsive page, a frame's renderer, the GPU process
            launcher.act({"do": "process_failed", "kind": kind})
        self.assertEqual(len(launcher.calls("Navigate")), 1)
        self.assertEqual(launcher.call("plugin:app|name"), (True, "Varnhold"))

    def test_the_browsers_exit_ends_the_launcher_as_a_failed_start_does(self):
        launcher = start(self)
        launcher.act({"do": "process_failed", "kind": "browser"}, wait=False)
        self.assertEqual(launcher.wait_exit(), 101, launcher.stderr())
        self.assertIn(STARTUP_ERROR + ": the web view's browser process ended unexpectedly", launcher.stderr())
        self.assertEqual(len(launcher.calls("Close")), 0, "the web view had already closed itself")


class Builds(http.server.BaseHTTPRequestHandler):
    """A loopback server with one small build archive, sent in pieces slower than the progress throttle."""

    archive = b""

    def do_GET(self):
        if self.path != "/build.zip":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.archive)))
        self.end_headers()
        step = len(self.archive) // 3 + 1
        for at in range(0, len(self.archive), step):
            time.sleep(0.15)
            self.wfile.write(self.archive[at:at + step])
            self.wfile.flush()

    def log_message(self, *args):
        pass


class DownloadTest(unittest.TestCase):
    """An asynchronous command end to end: its answer and its progress events come from a worker
    thread and reach the page on the UI thread, in order."""

    def test_download_answers_and_reports_progress_in_order(self):
        data = io.BytesIO()
        with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("Varnhold.exe", random.Random(3).randbytes(200_000))
            archive.writestr("data/readme.txt", "read me\n")
        Builds.archive = data.getvalue()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Builds)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        launcher = start(self)
        self.assertEqual(launcher.call("plugin:event|listen", {"event": "download-progress", "handler": 9}), (True, 9))
        url = f"http://127.0.0.1:{server.server_address[1]}/build.zip"
        digest = hashlib.sha256(Builds.archive).hexdigest()
        self.assertEqual(launcher.call("download_update", {"url": url, "sha256": digest, "version": "1.2.3"}),
                         (True, None))
        phases = [payload["phase"] for _, payload in launcher.events("download-progress")]
        self.assertEqual(phases[-2:], ["extract", "done"])
        self.assertEqual(set(phases[:-2]), {"download"})
        state = launcher.call("get_state")[1]
        self.assertEqual(state["installed_version"], "1.2.3")
        self.assertEqual(unix_path(state["install_dir"] + "\\data\\readme.txt").read_text(), "read me\n")


class WindowTest(unittest.TestCase):
    """The Win32 window as the X server and openbox see it."""

    def start(self):
        return start_with_window(self)

    def test_opens_centred_fixed_size_undecorated_with_title_and_icon(self):
        launcher = self.start()
        window = launcher.window
        centred = ((SCREEN[0] - WIDTH) // 2, (SCREEN[1] - HEIGHT) // 2)
        self.assertEqual(geometry(window), (*centred, WIDTH, HEIGHT))
        self.assertEqual(launcher.call("plugin:window|scale_factor"), (True, 1.0))
        self.assertIn('"Varnhold"', prop(window, "_NET_WM_NAME"))
        # Motif hints: the decorations flag set, and no decorations.
        hints = [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", prop(window, "_MOTIF_WM_HINTS"))]
        self.assertTrue(len(hints) >= 3 and hints[0] & 2 and hints[2] == 0, hints)
        self.assertRegex(prop(window, "_NET_WM_ICON"), r"_NET_WM_ICON\(CARDINAL\) = ")
        # In the task bar, not above other windows, not full screen.
        state = prop(window, "_NET_WM_STATE")
        for flag in ("SKIP_TASKBAR", "ABOVE", "FULLSCREEN"):
            self.assertNotIn("_NET_WM_STATE_" + flag, state)
        # Neither the page's double press nor a refused resize changes it.
        self.assertEqual(launcher.call("plugin:window|internal_toggle_maximize"), (True, None))
        self.assertEqual(launcher.call("plugin:window|set_size", {"value": {"Logical": {"width": 1400, "height": 900}}}),
                         not_allowed("plugin:window|set_size"))
        time.sleep(0.5)  # room for a change that should not come
        self.assertEqual(geometry(window), (*centred, WIDTH, HEIGHT))
        self.assertNotIn("_NET_WM_STATE_MAXIMIZED", prop(window, "_NET_WM_STATE"))

    def test_minimise_from_the_page_iconifies_the_window(self):
        launcher = self.start()
        self.assertEqual(launcher.call("plugin:window|minimize"), (True, None))
        wait_until(lambda: "Iconic" in prop(launcher.window, "WM_STATE"), WAIT, what="the window to be minimised")
        launcher.check_running()

    def test_close_from_the_page_ends_the_program(self):
        launcher = self.start()
        launcher.send("plugin:window|close", wait=False)
        self.assertEqual(launcher.wait_exit(WAIT), 0, launcher.stderr())
        self.assertEqual(len(launcher.calls("Close")), 1, "the web view is closed with the window")
        self.assertEqual([r for r in launcher.records() if "after_close" in r], [])

    def test_is_focused_at_start_and_moves_with_a_drag_from_the_page(self):
        launcher = self.start()
        wait_until(lambda: display.x(["xdotool", "getactivewindow"], check=False).strip() == launcher.window, WAIT,
                   what="the window to have the focus")
        x0, y0, _, _ = geometry(launcher.window)
        # Without a held button there is nothing to drag.
        self.assertEqual(launcher.call("plugin:window|start_dragging")[0], False)
        grabs = GrabWatch(display, launcher.window)
        self.addCleanup(grabs.close)
        display.x(["xdotool", "mousemove", "--window", launcher.window, "350", "20", "mousedown", "1"])
        try:
            # As the page would, the test calls only once the press has reached the window.
            launcher.wait_record(lambda r: r.get("input") == "WM_LBUTTONDOWN", what="the press to reach the window")
            self.assertEqual(launcher.call("plugin:window|start_dragging"), (True, None))
            # The window manager takes over the drag; each step of the pointer is followed.
            grabs.wait_grab(WAIT)
            for dx, dy, x, y in ((40, 30, x0 + 40, y0 + 30), (60, 50, x0 + 100, y0 + 80)):
                display.x(["xdotool", "mousemove_relative", "--", str(dx), str(dy)])
                wait_until(lambda: geometry(launcher.window)[:2] == (x, y), WAIT,
                           what=f"the window to follow the drag to {x},{y}")
        finally:
            display.x(["xdotool", "mouseup", "1"])
        grabs.wait_ungrab(WAIT)
        self.assertEqual(geometry(launcher.window), (x0 + 100, y0 + 80, WIDTH, HEIGHT))
        # The web view heard where the window went, for its pop-ups and the page's window.screenX.
        launcher.wait_record(lambda r: r.get("call") == "NotifyParentWindowPositionChanged" and
                             (r["left"], r["top"]) == (x0 + 100, y0 + 80), WAIT, "the web view to hear of the move")

    def open_folder_dialog(self, launcher):
        """Asks for the folder dialog as the page does; returns the call's id and the dialog's window."""
        before = set(find_windows("."))
        call_id = launcher.send("pick_install_dir")
        # Wine's file dialog names itself so in its folders-only mode: the new window of that name, not
        # whatever other window comes or goes meanwhile.
        dialog = wait_until(lambda: [w for w in find_windows("^Select Folder$") if w not in before], WAIT,
                            what="the folder dialog")[0]
        self.assertIn('"Select Folder"', prop(dialog, "WM_NAME"))
        self.assertNotIn("WM_TRANSIENT_FOR(WINDOW)", prop(dialog, "WM_TRANSIENT_FOR"), "the dialog has no owner")
        # The window answers the page while the dialog is open.
        self.assertEqual(launcher.call("plugin:app|name"), (True, "Varnhold"))
        # Real key presses (Wine ignores sent events) on the dialog, made active first.
        display.x(["xdotool", "windowactivate", "--sync", dialog])
        return call_id, dialog

    def test_folder_dialog_is_unowned_keeps_the_window_usable_and_a_cancel_answers_null(self):
        launcher = self.start()
        call_id, dialog = self.open_folder_dialog(launcher)
        display.x(["xdotool", "key", "Escape"])
        self.assertEqual(launcher.answer(call_id), (True, None))
        wait_until(lambda: dialog not in find_windows("."), WAIT, what="the dialog to close")
        state = unix_path(windows_folder("APPDATA") + "\\" + IDENTIFIER)
        self.assertEqual(list(state.rglob("*")) if state.exists() else [], [], "a cancelled pick wrote the state")

    def test_a_folder_chosen_in_the_dialog_is_the_answer_and_is_kept(self):
        launcher = self.start()
        folder = "C:\\vh-picked folder"
        shutil.rmtree(unix_path(folder), ignore_errors=True)
        unix_path(folder).mkdir()
        self.addCleanup(shutil.rmtree, unix_path(folder), True)
        call_id, _ = self.open_folder_dialog(launcher)
        display.x(["xdotool", "type", "--delay", "20", folder])
        display.x(["xdotool", "key", "Return"])
        self.assertEqual(launcher.answer(call_id), (True, folder))
        self.assertEqual(launcher.call("get_state")[1]["install_dir"], folder)


def set_display_dpi(dpi):
    """The prefix's display scale (96 is 100 %); Wine reads it when a session begins."""
    wineserver("-k")
    subprocess.run([WINE, "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                    "/d", str(dpi), "/f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    wineserver("-k")
    wineserver("-p")


class ScaledDisplayTest(unittest.TestCase):
    """At 150 % the window keeps its logical size: 1500 x 990 physical pixels, still centred."""

    @classmethod
    def setUpClass(cls):
        set_display_dpi(144)

    @classmethod
    def tearDownClass(cls):
        set_display_dpi(96)

    def test_keeps_its_logical_size(self):
        launcher = start_with_window(self)
        width, height = WIDTH * 3 // 2, HEIGHT * 3 // 2
        self.assertEqual(geometry(launcher.window),
                         ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2, width, height))
        bounds = launcher.calls("put_Bounds")[-1]
        self.assertEqual((bounds["right"] - bounds["left"], bounds["bottom"] - bounds["top"]), (width, height))
        self.assertEqual(launcher.call("plugin:window|scale_factor"), (True, 1.5))
        self.assertEqual(launcher.call("plugin:window|inner_size"), (True, {"width": width, "height": height}))


def set_work_area(area):
    """The work area the window manager announces (x, y, width, height per desktop); Wine reads it when
    a session begins."""
    display.x(["xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", area])
    wineserver("-k")
    wineserver("-p")


class WorkAreaTest(unittest.TestCase):
    """A task bar 72 px high along the bottom: the window is centred in what it leaves free, so the
    page's footer with the Play button never sits under it."""

    @classmethod
    def setUpClass(cls):
        cls.saved = display.x(["xprop", "-root", "_NET_WORKAREA"]).partition("=")[2].strip()
        set_work_area("0, 0, 1920, 1008")

    @classmethod
    def tearDownClass(cls):
        set_display_dpi(96)
        set_work_area(cls.saved)

    def test_opens_centred_in_the_work_area_at_each_scale(self):
        for dpi, expected in [(96, (460, 174, WIDTH, HEIGHT)), (144, (210, 9, WIDTH * 3 // 2, HEIGHT * 3 // 2))]:
            with self.subTest(dpi=dpi):
                set_display_dpi(dpi)
                forget_state()
                launcher = WineLauncher(display)
                try:
                    launcher.wait_loaded()
                    window = wait_until(lambda: find_windows("^Varnhold$"), WAIT, what="the window")[0]
                    try:
                        wait_until(lambda: geometry(window) == expected, WAIT, what="the window in the work area")
                    except AssertionError:
                        self.assertEqual(geometry(window), expected)
                    self.assertEqual(launcher.contract_breaches(), [])
                finally:
                    launcher.close()



class DeadPageTest(unittest.TestCase):
    """A page whose renderer ends is gone at once: its listeners hear nothing more, what is sent meanwhile
    waits for the page that comes back, and a page that keeps dying ends the launcher."""

    def setUp(self):
        self.launcher = start(self)
        self.page = self.launcher.origin() + "/index.html"

    def loads(self):
        return [r for r in self.launcher.records() if "loaded" in r]

    def emitted(self, event, payload):
        # The test stands in for the program: an emission that reaches the shell after the renderer died.
        self.assertEqual(self.launcher.call("plugin:event|emit", {"event": event, "payload": payload}), (True, None))

    def listen_in_new_page(self, event, handler):
        """Listens once the page that came back has loaded; returns what it then hears of the event."""
        wait_until(lambda: len(self.loads()) == 2, 30, what="the start page to load again")
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": event, "handler": handler}),
                         (True, handler))
        wait_until(lambda: self.launcher.events(event), 30, what="the kept event")
        return self.launcher.events(event)

    def test_pinch_zoom_is_off_beside_zoom_control(self):
        for setting in ("put_IsZoomControlEnabled", "put_IsPinchZoomEnabled"):
            self.assertEqual([r["value"] for r in self.launcher.calls(setting)], [False], setting)

    def test_an_event_sent_right_after_a_renderers_exit_reaches_only_the_page_that_comes_back(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-dead", "handler": 80}), (True, 80))
        # The reload's navigation starts only when the test says, as the real one starts a while later.
        self.launcher.act({"do": "defer_navigations"})
        self.launcher.act({"do": "process_failed", "kind": "renderer"})
        self.emitted("t-dead", 1)
        self.assertEqual(self.launcher.events("t-dead"), [], "the dead page's listener was sent the event")
        self.launcher.act({"do": "defer_navigations", "on": False})
        self.assertEqual(self.launcher.act({"do": "start_deferred"})["started"], 1)
        self.assertEqual(self.listen_in_new_page("t-dead", 81), [("t-dead", 1)])
        records = self.launcher.records()
        last_document = max(i for i, r in enumerate(records) if "document" in r)
        heard = [i for i, r in enumerate(records) if r.get("call") == "ExecuteScript" and ".event(" in r["script"]]
        self.assertTrue(heard and min(heard) > last_document, "an event ran before the new page was there")

    def test_a_navigation_on_its_way_when_the_renderer_died_gives_nothing_to_the_dead_page(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-paused", "handler": 82}), (True, 82))
        self.assertIs(self.launcher.act({"do": "navigate", "uri": self.page, "pause": True})["cancelled"], False)
        self.emitted("t-paused", 1)
        # The shell's reload takes the paused navigation's place, which then ends without a document.
        self.launcher.act({"do": "process_failed", "kind": "renderer"})
        self.assertEqual(self.listen_in_new_page("t-paused", 83), [("t-paused", 1)])
        records = self.launcher.records()
        last_document = max(i for i, r in enumerate(records) if "document" in r)
        heard = [i for i, r in enumerate(records) if r.get("call") == "ExecuteScript" and ".event(" in r["script"]]
        self.assertEqual(len(heard), 1)
        self.assertGreater(heard[0], last_document, "the dead page's listener was sent the kept event")

    def test_a_navigation_superseded_in_the_web_views_own_order_keeps_events_for_the_newest(self):
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-late", "handler": 84}), (True, 84))
        self.launcher.act({"do": "navigate", "uri": self.page, "pause": True})
        # The newer navigation starts before the older one's completion arrives.
        self.launcher.act({"do": "navigate", "uri": self.page, "pause": True, "old_ends_late": True})
        self.emitted("t-late", 1)
        self.assertEqual(self.launcher.events("t-late"), [], "the old page's listener heard the new page's event")
        self.launcher.act({"do": "arrive"})
        self.assertEqual(self.launcher.call("plugin:event|listen", {"event": "t-late", "handler": 85}), (True, 85))
        wait_until(lambda: self.launcher.events("t-late"), 30, what="the kept event")
        self.assertEqual(self.launcher.events("t-late"), [("t-late", 1)])

    def test_a_renderer_that_keeps_dying_ends_the_launcher_as_a_failed_start_does(self):
        for death in (1, 2):
            self.launcher.act({"do": "process_failed", "kind": "renderer"})
            wait_until(lambda: len(self.loads()) == death + 1, 30, what="the start page to load again")
        self.launcher.act({"do": "process_failed", "kind": "renderer"}, wait=False)
        self.assertEqual(self.launcher.wait_exit(), 101, self.launcher.stderr())
        self.assertIn(STARTUP_ERROR + ": the page's web process ended 3 times within a minute", self.launcher.stderr())
        self.assertEqual(len(self.launcher.calls("Navigate")), 3, "the start page and two reloads")

    def test_a_reload_that_cannot_start_ends_the_launcher_as_a_failed_start_does(self):
        self.launcher.act({"do": "refuse_navigate"})
        self.launcher.act({"do": "process_failed", "kind": "renderer"}, wait=False)
        self.assertEqual(self.launcher.wait_exit(), 101, self.launcher.stderr())
        self.assertIn(STARTUP_ERROR + ": the start page could not be loaded again: ", self.launcher.stderr())

if __name__ == "__main__":
    unittest.main(verbosity=2, testRunner=unittest.TextTestRunner(resultclass=WineRecordResult, verbosity=2))
