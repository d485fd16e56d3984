"""The whole road in the real window: the launcher against the local web service shows the service's
posts and online count, offers the build, installs it with moving bars, and starts the installed game."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import PATIENCE, ROOT, Launcher, ScreenTest, is_phosphor, stop_process, wait_until

WEBSERVICE = os.path.join(ROOT, "tools", "webservice.py")
PLAY = (800, 625)  # inside the Play button in every mode
# Window regions (x, y, width, height) of the parts the test looks at.
PLAY_AREA = (700, 600, 200, 50)
ONLINE_AREA = (300, 10, 260, 26)
FIRST_THUMB = (732, 134, 34, 34)
TOTAL_TRACK = (120, 619, 210, 12)
UPDATE_TRACK = (120, 598, 210, 12)
LAUNCH_TEXT = (300, 300, 400, 60)
SEEDED_DEVICES = 999  # with the launcher's own heartbeat the count reads "1 000"


def is_amber(rgb):
    r, g, b = rgb
    return r > 150 and g > 90 and b < 70 and r > g + 20


def is_photo(rgb):
    # The service's sample photos are gradients with a strong blue channel; the page's own art has none.
    return rgb[2] > 100 and rgb[0] > 60


class WebService:
    def __init__(self, *options):
        # A free port of its own, so another run's service on this machine is never the one tested.
        self.proc = subprocess.Popen([sys.executable, WEBSERVICE, "--port", "0", *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        listening = re.fullmatch(r"listening on (http://127\.0\.0\.1:(\d+))", line)
        if not listening:
            self.close()
            raise AssertionError(f"the web service did not start: {line!r}")
        self.base, self.port = listening.group(1), int(listening.group(2))

    def heartbeats(self, count, connections=32):
        """Sends heartbeats from other devices, over parallel connections since the service answers
        each request in two small writes; answers the online count the service reports at the end."""
        def send(ids):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
            try:
                for i in ids:
                    conn.request("POST", "/api/heartbeat", json.dumps({"id": f"seed-device-{i}"}),
                                 {"Content-Type": "application/json"})
                    conn.getresponse().read()
            finally:
                conn.close()
        with ThreadPoolExecutor(connections) as pool:
            list(pool.map(send, [range(k, count, connections) for k in range(connections)]))
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            conn.request("POST", "/api/heartbeat", json.dumps({"id": "seed-device-0"}), {"Content-Type": "application/json"})
            return json.loads(conn.getresponse().read())["online"]
        finally:
            conn.close()

    def hold(self):
        """Stops the service where it is: a download stands still, mid-way, until release()."""
        self.proc.send_signal(signal.SIGSTOP)

    def release(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        if self.proc.poll() is None:
            self.release()
        stop_process(self.proc)
        self.proc.stdout.close()


class InstallRoadTest(ScreenTest):
    def count(self, shot, predicate, area):
        return shot.count(predicate, *area)

    def wait_seen(self, launcher, predicate, what, step=0.1):
        """wait_until for what the window shows; when it fails, the last frame (out/e2e_failed.png) and
        the launcher's standard error tell what the window showed instead."""
        try:
            return wait_until(predicate, step=step, what=what)
        except AssertionError as failure:
            launcher.shot(save_as="e2e_failed.png")
            raise AssertionError(f"{failure} (last frame: out/e2e_failed.png); the launcher wrote:\n"
                                 f"{launcher.stderr()[-4000:]}") from None

    def test_offers_installs_and_plays_the_build(self):
        # Slow enough that the bars are seen between the first and the last byte.
        service = WebService("--slow", "40000")
        self.addCleanup(service.close)
        self.assertEqual(service.heartbeats(SEEDED_DEVICES), SEEDED_DEVICES)
        launcher = Launcher(self.display, api_base=service.base)
        self.addCleanup(launcher.close)
        launcher.wait_window()
        launcher.wait_painted()

        # Start: the service's posts, its online count and a Download button.
        def offered():
            shot = launcher.shot()
            return shot if (self.count(shot, is_amber, PLAY_AREA) > 2000
                            and self.count(shot, is_photo, FIRST_THUMB) > 600) else None
        wait_until(offered, step=0.2, what="the posts and the Download button")
        launcher.shot(save_as="e2e_1_offered.png")
        # "1 000" in the phosphor accent beside the lamp; "—" or "1" would light only a few pixels.
        wait_until(lambda: self.count(launcher.shot(), is_phosphor, ONLINE_AREA) > 100, step=0.2,
                   what="the online count")
        # Both bars empty while a build is offered (the fills ease to their width).
        wait_until(lambda: self.count(launcher.shot(), is_amber, TOTAL_TRACK) == 0, step=0.1, what="the bars to empty")

        # Install: the bars fill while the archive arrives, then Play returns. Three times the test waits
        # for the total bar to grow, then holds the service, so each frame is one from the middle of the
        # download however long a screenshot takes.
        launcher.click(*PLAY)
        installed = lambda shot: self.count(shot, is_amber, PLAY_AREA) < 50 and self.count(shot, is_phosphor, PLAY_AREA) > 800
        fills = []
        for step in range(3):
            last = fills[-1][0] if fills else 0
            self.wait_seen(launcher, lambda: self.count(launcher.shot(), is_amber, TOTAL_TRACK) > last,
                           f"the total bar to grow past {last} pixels")
            service.hold()
            try:
                shot = launcher.shot(save_as="e2e_2_installing.png" if step == 1 else None)
                self.assertFalse(installed(shot), f"the install ended before frame {step + 1}")
                fills.append((self.count(shot, is_amber, TOTAL_TRACK), self.count(shot, is_phosphor, UPDATE_TRACK)))
            finally:
                service.release()
        self.wait_seen(launcher, lambda: installed(launcher.shot()), "the install to end", step=0.2)
        done = launcher.shot(save_as="e2e_3_installed.png")
        self.assertTrue(all(b[0] > a[0] > 0 for a, b in zip(fills, fills[1:])), f"the total bar did not grow: {fills}")
        self.assertGreaterEqual(self.count(done, is_amber, TOTAL_TRACK), max(f[0] for f in fills),
                                "the total bar ends full")

        state_file = os.path.join(launcher.config, "ua.varnhold.launcher", "launcher.json")
        with open(state_file, encoding="utf-8") as f:
            state = json.load(f)
        game_dir = os.path.join(launcher.data, "ua.varnhold.launcher", "game")
        self.assertEqual(state["install_dir"], game_dir)
        self.assertEqual(state["installed_version"], "1.2.0")
        self.assertTrue(os.access(os.path.join(game_dir, "Varnhold.exe"), os.X_OK))

        # Play: the installed program runs in its folder, and the launch overlay shows meanwhile.
        marks = os.path.join(game_dir, "played.txt")
        self.assertFalse(os.path.exists(marks))
        launcher.click(*PLAY)
        # Every 7th byte of the window's pixels: their mean tells a dimmed window as well as all of them,
        # and quickly enough to sample the overlay often during its 1.6 s.
        brightness = lambda shot: sum(shot.rgb[::7]) / len(shot.rgb[::7])
        # A carousel photo behind the overlay's text can be green too, so the overlay is the text over a
        # dimmed window, not the text alone.
        def launching():
            shot = launcher.shot()
            return shot if self.count(shot, is_phosphor, LAUNCH_TEXT) > 300 and brightness(shot) < brightness(done) else None
        wait_until(launching, step=0.02, what="the launch overlay with its text over the dimmed window").save(
            "e2e_4_launching.png")
        wait_until(lambda: os.path.exists(marks), what="the game to leave its mark")
        with open(marks, encoding="utf-8") as f:
            self.assertRegex(f.read(), rf"^game started \S+ in {game_dir} with 0 args: \n$")
        self.assertIsNone(launcher.proc.poll(), "the launcher keeps running")


if __name__ == "__main__":
    unittest.main()
