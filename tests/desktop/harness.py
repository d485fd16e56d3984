"""Desktop test harness: a private Xvfb screen with a window manager, the launcher started in its
own HOME/XDG folders, and the X tools (xdotool, xprop, xwininfo, import) that look at its window.

Later tests reuse it: Launcher(display, env={...}, api_base=...) starts the test copy of the launcher,
which talks to the web service at api_base, by default a closed loopback port (see README.md)."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCREEN = (1920, 1080)
# The test copy of the launcher takes its web service from VARNHOLD_TEST_API_BASE: a test that serves one
# passes its address (on a free port, so runs side by side never meet); every other launcher is given
# the closed port below, never a service someone else runs on this machine.
NO_SERVICE = "http://127.0.0.1:9"
# Every address but loopback goes to a proxy on a closed loopback port (the privileged discard port,
# which no test opens): the page's web fonts then fail at once, and no host name is ever looked up.
NO_NETWORK = {"http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9",
              "all_proxy": "http://127.0.0.1:9", "no_proxy": "127.0.0.1"}
OUT_DIR = os.path.join(os.path.dirname(__file__), "out")
# Seconds a test waits for something that must happen (a window, a paint, a program's exit, an X tool's
# answer): far beyond what any machine takes however busy it is, so only a fault runs into it. Short
# waits remain only where a test waits for something that must not happen.
PATIENCE = 120


def launcher_binary():
    """The test copy of the launcher: $VARNHOLD_LAUNCHER, else the one in $VARNHOLD_BUILD_DIR or build/."""
    explicit = os.environ.get("VARNHOLD_LAUNCHER")
    if explicit:
        return explicit
    build = os.environ.get("VARNHOLD_BUILD_DIR", os.path.join(ROOT, "build"))
    return os.path.join(build, "launcher", "varnhold-launcher-test")


def wait_until(predicate, timeout=PATIENCE, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


class Display:
    """Xvfb at 1920x1080 on a free display number, with openbox managing its windows."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"
        self.env = {"DISPLAY": self.name}
        self.wm = None
        if shutil.which("openbox"):
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.environ(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: "_NET_SUPPORTING_WM_CHECK" in self.x(["xprop", "-root"]), what="the window manager")

    def environ(self, extra=None):
        env = dict(os.environ)
        env.update(self.env)
        env.update(extra or {})
        return env

    def x(self, args, check=True, timeout=PATIENCE):
        result = subprocess.run(args, env=self.environ(), capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def screenshot(self, x=0, y=0, width=SCREEN[0], height=SCREEN[1], save_as=None):
        """The screen's pixels in a rectangle, as an Image; save_as also keeps a PNG in tests/desktop/out."""
        return self.capture(["-window", "root", "-crop", f"{width}x{height}+{x}+{y}"], save_as)

    def window_shot(self, window, save_as=None):
        """One window's pixels: quicker than cropping the screen, which is read whole."""
        return self.capture(["-window", window], save_as)

    def capture(self, what, save_as):
        data = subprocess.run(["import", *what, "-depth", "8", "ppm:-"],
                              env=self.environ(), capture_output=True, check=True, timeout=PATIENCE).stdout
        image = Image.from_ppm(data)
        if save_as:
            image.save(save_as)
        return image

    def close(self):
        for proc in (self.wm, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


class ScreenTest(unittest.TestCase):
    """Tests that share one Display, started before the first of them and closed after the last."""

    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()


class GrabWatch:
    """Tells when the window manager takes the keyboard from a window that has the focus, as openbox
    does the moment it begins moving a window for a drag: only from then on does the pointer move it.
    Reads the window's focus events through xev."""

    MARK = "_VARNHOLD_TEST_MARK"

    def __init__(self, display, window):
        self.lines = []
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", window, "-event", "focus", "-event", "property"],
                                     env=display.environ(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        threading.Thread(target=self._read, daemon=True).start()
        # xev prints nothing when it starts: a property change of ours, made until xev reports one, shows
        # that it listens.
        def listening():
            display.x(["xprop", "-id", window, "-f", self.MARK, "8s", "-set", self.MARK, "listening"])
            return any(self.MARK in line for line in self.lines)
        try:
            wait_until(listening, step=0.1, what="xev to watch the window")
        except BaseException:
            self.close()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def _focus_events(self, mode):
        """Count of focus changes of this mode (an event's mode is on the line after its name)."""
        lines = list(self.lines)
        return sum(1 for first, second in zip(lines, lines[1:])
                   if first.startswith("Focus") and f"mode {mode}," in second)

    def wait_grab(self, timeout=PATIENCE):
        wait_until(lambda: self._focus_events("NotifyGrab"), timeout, what="the window manager to take the drag")

    def wait_ungrab(self, timeout=PATIENCE):
        wait_until(lambda: self._focus_events("NotifyUngrab"), timeout, what="the window manager to end the drag")

    def close(self):
        stop_process(self.proc)
        self.proc.stdout.close()


class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @classmethod
    def from_ppm(cls, data):
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        if not match:
            raise AssertionError("not a PPM picture")
        width, height, depth = (int(v) for v in match.groups())
        if depth != 255:
            raise AssertionError(f"unexpected colour depth {depth}")
        image = cls(width, height, data[match.end():match.end() + width * height * 3])
        image.ppm = data
        return image

    def save(self, name):
        """Keeps the picture as a PNG in tests/desktop/out."""
        os.makedirs(OUT_DIR, exist_ok=True)
        subprocess.run(["convert", "ppm:-", os.path.join(OUT_DIR, name)], input=self.ppm, check=True)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def count(self, predicate, x=0, y=0, width=None, height=None):
        width = self.width - x if width is None else width
        height = self.height - y if height is None else height
        return sum(1 for row in range(y, y + height) for col in range(x, x + width)
                   if predicate(self.pixel(col, row)))


def is_phosphor(rgb):
    """The page's green accent, not its near-black background."""
    r, g, b = rgb
    return g > 120 and g > r + 30 and g > b + 30


def stop_process(proc, grace=5):
    """Ends a child politely, then for good if it has not gone within the grace time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class ChildRun:
    """A program under test: its process (self.proc), its own temporary folder (self.root) and its
    standard error in a file there (self.stderr_path)."""

    exit_timeout = PATIENCE

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=None):
        """Its exit status, or None when it still runs after the timeout."""
        try:
            return self.proc.wait(self.exit_timeout if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        stop_process(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


class Launcher(ChildRun):
    """The launcher under test, in fresh HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders
    (self.home, self.config, self.data, self.tmp) unless env names others."""

    def __init__(self, display, env=None, binary=None, argv=None, composited=False, api_base=NO_SERVICE):
        self.display = display
        self.root = tempfile.mkdtemp(prefix="vh-desktop-")
        self.home, self.config, self.data, self.tmp = (os.path.join(self.root, d)
                                                       for d in ("home", "config", "data", "tmp"))
        for folder in (self.home, self.config, self.data, self.tmp):
            os.makedirs(folder)
        own = {"HOME": self.home, "XDG_CONFIG_HOME": self.config, "XDG_DATA_HOME": self.data,
               "TMPDIR": self.tmp, "GSETTINGS_BACKEND": "memory", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
               "NO_AT_BRIDGE": "1", "VARNHOLD_TEST_API_BASE": api_base, **NO_NETWORK}
        if composited:
            del own["WEBKIT_DISABLE_COMPOSITING_MODE"]
        own.update(env or {})
        # Files, not pipes: WebKit can write more than a pipe holds, and nobody reads it while the test runs.
        self.stdout_path = os.path.join(self.root, "stdout.txt")
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.proc = subprocess.Popen(argv or [binary or launcher_binary()], env=display.environ(own),
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.window = None

    def tree_rss_kib(self):
        """Resident memory of the launcher and every process below it (the web and network processes)."""
        total, todo = 0, [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/status") as f:
                    total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        todo.extend(int(child) for child in f.read().split())
            except (FileNotFoundError, ProcessLookupError):
                continue
        return total

    def wait_window(self, timeout=PATIENCE):
        def find():
            out = self.display.x(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid),
                                  "--name", "^Varnhold$"], check=False)
            ids = out.split()
            return ids[0] if ids else None
        self.window = wait_until(find, timeout, what="the launcher's window")
        return self.window

    def geometry(self):
        info = self.display.x(["xwininfo", "-id", self.window])
        value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
        return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")

    def map_state(self):
        return re.search(r"Map State:\s+(\w+)", self.display.x(["xwininfo", "-id", self.window])).group(1)

    def prop(self, name):
        # Checked: xprop on a window that is gone prints a bare property name, which would pass any
        # "not in" check.
        return self.display.x(["xprop", "-id", self.window, name])

    def shot(self, save_as=None):
        return self.display.window_shot(self.window, save_as)

    def wait_painted(self, timeout=PATIENCE):
        """Waits until the page's green accent shows in the window; returns seconds since start."""
        def painted():
            # The side column's emblem and brand: a small area keeps each poll quick.
            x, y, _, _ = self.geometry()
            return self.display.screenshot(x, y + 40, 170, 130).count(is_phosphor) > 200
        wait_until(painted, timeout, step=0.02, what="the page to paint")
        return time.monotonic() - self.started

    def click(self, x, y, repeat=1):
        self.display.x(["xdotool", "windowfocus", "--sync", self.window], check=False)
        self.display.x(["xdotool", "mousemove", "--window", self.window, str(x), str(y),
                        "click", "--repeat", str(repeat), "--delay", "80", "1"])

