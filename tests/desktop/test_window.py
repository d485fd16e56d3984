"""The launcher's real window under Xvfb: geometry, frame, the painted page and the title bar."""

import os
import subprocess
import unittest

from harness import SCREEN, Display, Launcher, is_phosphor, launcher_binary, wait_until

WIDTH, HEIGHT = 1000, 660
# The page's title bar: window controls at its right end, the drag space left of the online count.
MINIMIZE = (WIDTH - 65, 22)
CLOSE = (WIDTH - 28, 22)
DRAG_SPACE = (350, 20)


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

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
        # An outside request to resize is not honoured.
        self.display.x(["xdotool", "windowsize", launcher.window, "1400", "900"])
        wait_until(lambda: launcher.geometry()[2:] == (WIDTH, HEIGHT), 5, what="the window to keep its size")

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
        wait_until(lambda: "Iconic" in launcher.prop("WM_STATE"), 5, what="the window to be minimised")
        self.assertIsNone(launcher.proc.poll())

    def test_close_button_ends_the_program(self):
        launcher = self.start()
        launcher.click(*CLOSE)
        self.assertEqual(launcher.wait_exit(10), 0, launcher.stderr())

    def test_drag_space_moves_the_window_and_a_double_press_keeps_its_size(self):
        launcher = self.start()
        x0, y0, _, _ = launcher.geometry()
        self.display.x(["xdotool", "mousemove", "--window", launcher.window, *map(str, DRAG_SPACE),
                        "mousedown", "1", "sleep", "0.2", "mousemove_relative", "--", "40", "30",
                        "sleep", "0.2", "mousemove_relative", "--", "60", "50", "sleep", "0.2", "mouseup", "1"])
        wait_until(lambda: launcher.geometry()[:2] == (x0 + 100, y0 + 80), 5, what="the window to follow the drag")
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
        _, launcher = start_with_probe(self, "probe_gate.js")
        # The probe minimises the window only when every answer matched (see probe_gate.js).
        wait_until(lambda: "Iconic" in launcher.prop("WM_STATE"), 20, what="the probe's answers to match")
        self.assertEqual(launcher.geometry()[2:], (WIDTH, HEIGHT))


class FolderPickerTest(unittest.TestCase):
    def test_picker_is_a_window_of_its_own_and_cancel_answers_null(self):
        display, launcher = start_with_probe(self, "probe_pick.js")

        def dialogs():
            ids = display.x(["xdotool", "search", "--onlyvisible", "--pid", str(launcher.proc.pid), "--name", "."],
                            check=False).split()
            return [i for i in ids if i != launcher.window]
        dialog = wait_until(dialogs, 15, what="the folder dialog")[0]
        self.assertIn("not found", display.x(["xprop", "-id", dialog, "WM_TRANSIENT_FOR"], check=False))
        display.x(["xdotool", "windowfocus", "--sync", dialog], check=False)
        display.x(["xdotool", "key", "--window", dialog, "Escape"])
        wait_until(lambda: "Iconic" in launcher.prop("WM_STATE"), 10, what="the cancelled pick to answer null")
        self.assertFalse(os.path.exists(os.path.join(launcher.config, "ua.varnhold.launcher", "launcher.json")))


class ProbeHookTest(unittest.TestCase):
    def test_only_the_test_copy_knows_the_probe_variable(self):
        test_copy = launcher_binary()
        product = os.path.join(os.path.dirname(test_copy), "varnhold-launcher")
        if not os.path.exists(product):
            self.skipTest(f"no product launcher beside {test_copy}")
        with open(test_copy, "rb") as f:
            self.assertIn(b"VARNHOLD_TEST_PROBE", f.read())
        # The product reads no environment variable of its own, so it can never run a probe script.
        with open(product, "rb") as f:
            self.assertNotIn(b"VARNHOLD_TEST_PROBE", f.read())


class NoDisplayTest(unittest.TestCase):
    def test_without_a_display_it_stops_with_status_101(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        result = subprocess.run([launcher_binary()], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertIn("error while running Varnhold launcher: ", result.stderr)


if __name__ == "__main__":
    unittest.main()
