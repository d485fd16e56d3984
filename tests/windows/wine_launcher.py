"""The Windows launcher under Wine for the tests: a copy of varnhold-launcher.exe in a folder of its
own, beside it the WebView2 loader the test chooses (the real one, the double, or none), and when it
is the double, the control folder through which the test plays the page (see
launcher/tests/webview2_double/README.md).

Set by scripts/test-windows: VH_WINE (wine64), VH_LAUNCHER_EXE, VH_WEBVIEW2_LOADER (the SDK's loader),
VH_WEBVIEW2_DOUBLE (the double), WINEPREFIX."""

import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "desktop"))
from harness import SCREEN, ChildRun, Display, GrabWatch, stop_process, wait_until  # noqa: E402,F401  (shared with the window tests)

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE = os.environ.get("VH_WINE", "")
LAUNCHER = os.environ.get("VH_LAUNCHER_EXE", "")
REAL_LOADER = os.environ.get("VH_WEBVIEW2_LOADER", "")
DOUBLE = os.environ.get("VH_WEBVIEW2_DOUBLE", "")
IDENTIFIER = "ua.varnhold.launcher"
STARTUP_ERROR = "error while running Varnhold launcher"
# The bound of every wait for something that must come (a start, an exit, a record, a window): far
# above what any machine takes, busy or not, so that it only ends a test that would hang.
WAIT = 120
# Wine's first start of a program in a prefix can take a while on a loaded machine.
START_TIMEOUT = WAIT
# Wine's own error messages stay in each run's standard error, where a failing test shows them; only
# its fixme and warning channels, which every run fills, are off.
WINE_DEBUG = "fixme-all,warn-all"


def wineserver(*args):
    """Runs the prefix's wine server with these options (-k ends its session, -p keeps one)."""
    server = shutil.which("wineserver") or os.path.join(os.path.dirname(WINE), "wineserver")
    subprocess.run([server, *args], timeout=60, check=False)


def winpath(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


_folders = {}


def windows_folder(variable):
    """%APPDATA%, %LOCALAPPDATA% or %TEMP% of the prefix, as Windows paths."""
    if not _folders:
        # A file, not a pipe: Wine's desktop process, started on the way, would hold a pipe open.
        with tempfile.TemporaryFile() as out:
            subprocess.run([WINE, "cmd", "/c", "echo %APPDATA%& echo %LOCALAPPDATA%& echo %TEMP%"],
                           stdout=out, stderr=subprocess.DEVNULL, timeout=60, check=True)
            out.seek(0)
            _folders.update(zip(("APPDATA", "LOCALAPPDATA", "TEMP"), out.read().decode().split()[:3]))
    return _folders[variable]


def unix_path(windows_path):
    """The prefix's drive C: is its drive_c folder."""
    assert windows_path[:3].upper() == "C:\\", windows_path
    return pathlib.Path(os.environ["WINEPREFIX"], "drive_c", *windows_path[3:].split("\\"))


# A line of Wine's own debug output: "<thread>:<class>:<channel>:<function> <text>".
WINE_MESSAGE = re.compile(rb"^[0-9a-f]{4,}:(?:err|warn|fixme|trace):[^\n]*(?:\n|$)", re.M)


def without_wine_messages(data):
    """What a program itself wrote to a stream that Wine's debug output shares."""
    return WINE_MESSAGE.sub(b"", data)


# The document token the test's calls carry, as the bridge script's own calls carry theirs.
TOKEN = "wine"


def parse_script(script, token=TOKEN):
    """What the shell's script does in the page: ("resolve", id, ok, value) of a call of the document
    `token`, ("event", name, payload) or None for any other script."""
    for kind in ("resolve", "event"):
        head = f"window.__VARNHOLD_IPC__.{kind}("
        at = script.find(head)
        if at >= 0 and script.endswith(")"):
            values = json.loads("[" + script[at + len(head):-1] + "]")
            if kind == "resolve":
                if values[0] != token:
                    return None
                values = values[1:]
            return (kind, *values)
    return None


class WineLauncher(ChildRun):
    """One run of the launcher. loader: "double", "real" or None (no WebView2Loader.dll beside it).
    fail: the double's failure mode, if any. folder: the name of the executable's folder."""

    exit_timeout = START_TIMEOUT
    # Every run so far, for the record a failing test prints (see WineRecordResult).
    runs = []

    def __init__(self, display=None, loader="double", fail=None, folder="app"):
        WineLauncher.runs.append(self)
        self.kept_stderr = None
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="vh-wine-"))
        self.app = self.root / folder
        self.control = self.root / "control"
        self.app.mkdir()
        self.control.mkdir()
        self.exe = self.app / "varnhold-launcher.exe"
        shutil.copy(LAUNCHER, self.exe)
        if loader:
            shutil.copy(DOUBLE if loader == "double" else REAL_LOADER, self.app / "WebView2Loader.dll")
        (self.control / "actions.jsonl").write_bytes(b"")
        if fail:
            (self.control / "fail").write_text(fail)
        env = dict(display.environ() if display else os.environ)
        env.update({"WINEDEBUG": WINE_DEBUG, "VARNHOLD_WEBVIEW2_DOUBLE": winpath(self.control)})
        if not display:
            env.pop("DISPLAY", None)
        self.env = env
        self.stderr_path = self.root / "stderr.txt"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([WINE, str(self.exe)], cwd=self.app, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        self.next_id = 1000
        self.next_tag = 0

    def stderr(self):
        return super().stderr() if self.kept_stderr is None else self.kept_stderr

    def close(self):
        # Its standard error outlives its folder: a test that fails after the run has ended shows it.
        if self.kept_stderr is None:
            stop_process(self.proc)
            self.kept_stderr = super().stderr()
        super().close()

    # ---- the transcript ----

    def records(self):
        path = self.control / "transcript.jsonl"
        if not path.exists():
            return []
        lines = path.read_bytes().decode("utf-8").split("\n")
        # The last piece may be a line still being written.
        return [json.loads(line) for line in lines[:-1] if line]

    def calls(self, method):
        return [r for r in self.records() if r.get("call") == method]

    def scripts(self):
        """What the shell ran in the page, in order, as parsed by parse_script."""
        return [parse_script(r["script"]) for r in self.calls("ExecuteScript")]

    def events(self, name=None):
        return [s[1:] for s in self.scripts() if s and s[0] == "event" and (name is None or s[1] == name)]

    def contract_breaches(self):
        """Calls the shell made outside the web view's contract: unimplemented methods, calls off the
        UI thread, calls after the web view was closed."""
        return [r for r in self.records() if {"unimplemented", "wrong_thread", "after_close"} & r.keys()]

    def wait_record(self, predicate, timeout=WAIT, what="a transcript record"):
        def found():
            self.check_running()
            return next((r for r in self.records() if predicate(r)), None)
        return wait_until(found, timeout, what=what)

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the launcher exited with {self.proc.returncode}: {self.stderr()}")

    def wait_loaded(self):
        return self.wait_record(lambda r: "loaded" in r, START_TIMEOUT, "the start page to load")

    def origin(self):
        uri = self.calls("Navigate")[0]["uri"]
        scheme, _, rest = uri.partition("://")
        return f"{scheme}://{rest.split('/')[0]}"

    # ---- playing the page ----

    def act(self, action, timeout=WAIT, wait=True):
        """Runs one action; returns its done record, or nothing when not waiting (an action after
        which the launcher may be gone)."""
        self.next_tag += 1
        tag = self.next_tag
        with open(self.control / "actions.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps({**action, "tag": tag}) + "\n")
        if not wait:
            return None
        done = self.wait_record(lambda r: "done" in r and r.get("tag") == tag, timeout, f"the action {action}")
        if "error" in done:
            raise AssertionError(f"the double could not run {action}: {done['error']}")
        return done

    def post(self, text, source=None, wait=True):
        """The page posts a string; source: the sender's address, else the current document's."""
        action = {"do": "post", "string": text}
        if source is not None:
            action["source"] = source
        return self.act(action, wait=wait)

    def send(self, cmd, args=None, source=None, wait=True, token=TOKEN):
        """Posts a call as the bridge script does, of the document `token`; returns its id."""
        self.next_id += 1
        call_id = self.next_id
        self.post(f"{token}:{call_id}:" + json.dumps({"cmd": cmd, "args": args}), source, wait)
        return call_id

    def answer(self, call_id, timeout=WAIT):
        """(ok, value) of the call's answer."""
        def answered():
            self.check_running()
            return next((s[2:] for s in self.scripts() if s and s[0] == "resolve" and s[1] == call_id), None)
        return tuple(wait_until(answered, timeout, what=f"the answer to call {call_id}"))

    def call(self, cmd, args=None, source=None, timeout=WAIT):
        return self.answer(self.send(cmd, args, source), timeout)

    def request(self, path_or_uri, context=None):
        uri = path_or_uri if "://" in path_or_uri else self.origin() + path_or_uri
        action = {"do": "request", "uri": uri}
        if context is not None:
            action["context"] = context
        return self.act(action)


def body_of(response):
    return base64.b64decode(response["body"]) if response and response.get("body") is not None else None


def header(response, name):
    for line in response["headers"].replace("\r\n", "\n").split("\n"):
        key, sep, value = line.partition(":")
        if sep and key.strip().lower() == name.lower():
            return value.strip()
    return None


class WineRecordResult(unittest.TextTestResult):
    """Prints under each failing test the standard error of every launcher run it may have met: those
    started since the test before it ended (its class's set-up among them) and those still running.
    That holds the launcher's own text and Wine's error messages, which say why Wine ended a run."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._since = 0

    def stopTest(self, test):
        super().stopTest(test)
        self._since = len(WineLauncher.runs)

    def _print_runs(self):
        runs = WineLauncher.runs
        for run in [r for r in runs[:self._since] if r.proc.poll() is None] + runs[self._since:]:
            status = "running" if run.proc.poll() is None else f"exited with {run.proc.returncode}"
            self.stream.writeln(f"---- standard error of {run.exe} ({status}):")
            self.stream.writeln(run.stderr().rstrip("\n") or "(nothing)")
        self.stream.flush()

    def addError(self, test, err):
        super().addError(test, err)
        self._print_runs()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._print_runs()

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self._print_runs()
