"""The launcher's real window under Xvfb: geometry, frame, the painted page and the title bar."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from harness import PATIENCE, SCREEN, Display, GrabWatch, Launcher, ScreenTest, is_phosphor, launcher_binary, wait_until

WIDTH, HEIGHT = 1000, 660
# The page's title bar: window controls at its right end, the drag space left of the online count.
MINIMIZE = (WIDTH - 65, 22)
CLOSE = (WIDTH - 28, 22)
DRAG_SPACE = (350, 20)


class WindowTest(ScreenTest):
    def start(self):
        launcher = Launcher(self.display)
        self.addCleanup(launcher.close)
        launcher.wait_window()
        launcher.wait_painted()
        return launcher

    def test_opens_centred_fixed_size_and_undecorated(self):
        launcher = self.start()
        x, y, width, height = launcher.geometry()
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        self.assertEqual((x, y), ((SCREEN[0] - WIDTH) // 2, (SCREEN[1] - HEIGHT) // 2))
        self.assertIn('"Varnhold"', launcher.prop("_NET_WM_NAME"))
        # Motif hints with the decorations flag set and no decorations asked for.
        self.assertRegex(launcher.prop("_MOTIF_WM_HINTS"), r"= 0x2, 0x0,")
        hints = launcher.prop("WM_NORMAL_HINTS")
        self.assertIn("minimum size: 1000 by 660", hints)
        self.assertIn("maximum size: 1000 by 660", hints)
        self.assertNotIn("_NET_WM_STATE_MAXIMIZED", launcher.prop("_NET_WM_STATE"))
        # An outside request to resize is not honoured. The window manager takes a client's requests in
        # order, so once a move sent after the resize has landed, the resize has been dealt with.
        self.display.x(["xdotool", "windowsize", launcher.window, "1400", "900",
                        "windowmove", launcher.window, str(x + 10), str(y)])
        wait_until(lambda: launcher.geometry()[:2] == (x + 10, y), what="the move sent after the resize to land")
        self.assertEqual(launcher.geometry()[2:], (WIDTH, HEIGHT), "the window keeps its size")

    def test_page_paints_in_the_dark_theme(self):
        launcher = self.start()
        shot = launcher.shot(save_as="window.png")
        self.assertEqual((shot.width, shot.height), (WIDTH, HEIGHT))
        # Near-black green everywhere the page draws no content: the corners and the footer's middle.
        for x, y in ((2, 2), (WIDTH - 3, HEIGHT - 3), (2, HEIGHT - 3), (WIDTH // 2, HEIGHT - 8)):
            r, g, b = shot.pixel(x, y)
            self.assertLess(max(r, g, b), 60, f"pixel {x},{y} is {r, g, b}")
            self.assertGreaterEqual(g, r, f"pixel {x},{y} is {r, g, b}")
        # The emblem and brand in the side column show the phosphor accent; the whole window is dark.
        self.assertGreater(shot.count(is_phosphor, 0, 40, 170, 130), 200)
        mean_luma = sum(shot.rgb) / len(shot.rgb)
        self.assertLess(mean_luma, 70)

    def test_minimise_button_iconifies_the_window(self):
        launcher = self.start()
        launcher.click(*MINIMIZE)
        wait_until(lambda: "Iconic" in launcher.prop("WM_STATE"), what="the window to be minimised")
        self.assertIsNone(launcher.proc.poll())

    def test_close_button_ends_the_program(self):
        launcher = self.start()
        launcher.click(*CLOSE)
        self.assertEqual(launcher.wait_exit(), 0, launcher.stderr())

    def test_drag_space_moves_the_window_and_a_double_press_keeps_its_size(self):
        launcher = self.start()
        x0, y0, _, _ = launcher.geometry()
        self.display.x(["xdotool", "windowfocus", "--sync", launcher.window])
        grabs = GrabWatch(self.display, launcher.window)
        self.addCleanup(grabs.close)
        self.display.x(["xdotool", "mousemove", "--window", launcher.window, *map(str, DRAG_SPACE), "mousedown", "1"])
        try:
            # The page's press starts the window manager's move; each step of the pointer is followed.
            grabs.wait_grab()
            for dx, dy, x, y in ((40, 30, x0 + 40, y0 + 30), (60, 50, x0 + 100, y0 + 80)):
                self.display.x(["xdotool", "mousemove_relative", "--", str(dx), str(dy)])
                wait_until(lambda: launcher.geometry()[:2] == (x, y), what=f"the window to follow the drag to {x},{y}")
        finally:
            self.display.x(["xdotool", "mouseup", "1"])
        grabs.wait_ungrab()
        self.assertEqual(launcher.geometry(), (x0 + 100, y0 + 80, WIDTH, HEIGHT), "the window stays where it was dropped")
        before = launcher.geometry()
        launcher.click(*DRAG_SPACE, repeat=2)
        self.display.x(["xdotool", "sleep", "0.5"])
        self.assertEqual(launcher.geometry(), before)
        self.assertNotIn("MAXIMIZED", launcher.prop("_NET_WM_STATE"))


def start_with_probe(test, probe):
    """A display of its own and the test copy of the launcher running one of the probe scripts here."""
    display = Display()
    test.addCleanup(display.close)
    launcher = Launcher(display, env={"VARNHOLD_TEST_PROBE": os.path.join(os.path.dirname(__file__), probe)})
    test.addCleanup(launcher.close)
    launcher.wait_window()
    return display, launcher


class GateTest(unittest.TestCase):
    def test_refused_builtins_unknown_and_unreadable_calls_early_events_and_foreign_links(self):
        # The probe's foreign links lead here: a link the shell let the page follow is a request that
        # arrives, which the page itself cannot tell (such a page never commits within its wait).
        asked = []

        class Away(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Away)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        folder = tempfile.mkdtemp(prefix="vh-probe-")
        self.addCleanup(shutil.rmtree, folder, True)
        probe = os.path.join(folder, "probe_gate.js")
        with open(os.path.join(os.path.dirname(__file__), "probe_gate.js"), encoding="utf-8") as f:
            script = f.read().replace("@AWAY@", f"http://127.0.0.1:{server.server_address[1]}/away")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(script)

        _, launcher = start_with_probe(self, probe)
        # The probe minimises the window only when every answer matched (see probe_gate.js).
        wait_until(lambda: "Iconic" in launcher.prop("WM_STATE"), what="the probe's answers to match")
        self.assertEqual(launcher.geometry()[2:], (WIDTH, HEIGHT))
        self.assertEqual(asked, [], "a link away from the page was followed")


class FolderPickerTest(unittest.TestCase):
    # The bound of each wait for what must come: far above what a busy machine takes.
    WAIT = 120

    def test_picker_is_a_window_of_its_own_and_cancel_answers_null(self):
        display, launcher = start_with_probe(self, "probe_pick.js")

        # The file chooser by its role, once the window manager has taken it in: the toolkit maps and
        # drops windows of its own on the way, and the dialog's title is the program's name, as the
        # launcher's is.
        def chooser():
            ids = display.x(["xdotool", "search", "--onlyvisible", "--pid", str(launcher.proc.pid), "--name", "."],
                            check=False).split()
            for i in ids:
                if i == launcher.window:
                    continue
                props = display.x(["xprop", "-id", i, "WM_WINDOW_ROLE", "_NET_WM_WINDOW_TYPE", "WM_STATE",
                                   "_NET_FRAME_EXTENTS"], check=False)
                if ('"GtkFileChooserDialog"' in props and "_NET_WM_WINDOW_TYPE_DIALOG" in props and
                        "Normal" in props and "_NET_FRAME_EXTENTS(CARDINAL)" in props):
                    return i
            return None
        dialog = wait_until(chooser, self.WAIT, what="the folder dialog")
        self.assertIn("_NET_WM_WINDOW_TYPE_NORMAL", launcher.prop("_NET_WM_WINDOW_TYPE"), "the launcher's own window")
        self.assertIn("not found", display.x(["xprop", "-id", dialog, "WM_TRANSIENT_FOR"]))
        # A real key press where the dialog takes it: the window manager has made it the active window
        # and the keyboard's focus is in it.
        display.x(["xdotool", "windowactivate", "--sync", dialog])
        wait_until(lambda: display.x(["xdotool", "getwindowfocus"], check=False).strip() == dialog, self.WAIT,
                   what="the keyboard's focus in the dialog")
        display.x(["xdotool", "key", "Escape"])
        # The probe minimises the window when the pick answers null, and closes it on any other answer.
        # Unchecked: a closed window is gone before its program has ended.
        wait_until(lambda: launcher.proc.poll() is not None or
                   "Iconic" in display.x(["xprop", "-id", launcher.window, "WM_STATE"], check=False), self.WAIT,
                   what="the cancelled pick to answer")
        self.assertIsNone(launcher.proc.poll(), "the pick answered something other than null")
        self.assertFalse(os.path.exists(os.path.join(launcher.config, "ua.varnhold.launcher", "launcher.json")))


class ProbeHookTest(unittest.TestCase):
    def test_only_the_test_copy_knows_the_test_variables(self):
        test_copy = launcher_binary()
        product = os.path.join(os.path.dirname(test_copy), "varnhold-launcher")
        if not os.path.exists(product):
            self.skipTest(f"no product launcher beside {test_copy}")
        with open(test_copy, "rb") as f:
            test_bytes = f.read()
        # The product reads no environment variable of its own, so it can never run a probe script or
        # be sent to another web service.
        with open(product, "rb") as f:
            product_bytes = f.read()
        for variable in (b"VARNHOLD_TEST_PROBE", b"VARNHOLD_TEST_API_BASE"):
            with self.subTest(variable.decode()):
                self.assertIn(variable, test_bytes)
                self.assertNotIn(variable, product_bytes)


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_it_stops_with_status_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        result = subprocess.run([launcher_binary()], env=env, capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(result.returncode, 101)
        self.assertIn("error while running Varnhold launcher: ", result.stderr)


if __name__ == "__main__":
    unittest.main()
