"""The page of the real window (WebKitGTK) replaced or dead: answers reach only the document that made
the call, a web process that ends brings the page back in a new one, and one that keeps ending ends the
launcher as a failed start does."""

import http.server
import json
import os
import random
import shutil
import signal
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import Launcher, ScreenTest, wait_until

WIDTH, HEIGHT = 1000, 660
MINIMIZE = (WIDTH - 65, 22)
STARTUP_ERROR = "error while running Varnhold launcher"
HERE = os.path.dirname(os.path.abspath(__file__))


def web_processes(launcher):
    """The pids of the launcher's web processes (its children named WebKitWebProcess)."""
    found = []
    for task in os.listdir(f"/proc/{launcher.proc.pid}/task"):
        try:
            with open(f"/proc/{launcher.proc.pid}/task/{task}/children") as f:
                children = [int(c) for c in f.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip().startswith("WebKitWebProces"):
                        found.append(child)
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


class Reports(http.server.BaseHTTPRequestHandler):
    """Collects the probes' reports, one GET a checked round."""

    rounds = []
    lock = threading.Lock()

    def do_GET(self):
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlparse(self.path).query))
        with self.lock:
            self.rounds.append({k: int(v) for k, v in query.items()})
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class DeadPageTest(ScreenTest):
    def start(self, env=None):
        launcher = Launcher(self.display, env=env)
        self.addCleanup(launcher.close)
        launcher.wait_window(60)
        launcher.wait_painted(60)
        return launcher

    def kill_web_process(self, launcher):
        pids = wait_until(lambda: web_processes(launcher), 60, what="the web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return set(pids)

    def reports(self):
        """A loopback server for the probes' reports; returns its address."""
        Reports.rounds = []
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reports)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}/report"

    def probe(self, name, **values):
        with open(os.path.join(HERE, name), encoding="utf-8") as f:
            text = f.read()
        for key, value in values.items():
            text = text.replace(f"@{key}@", str(value))
        folder = tempfile.mkdtemp(prefix="vh-probe-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "probe.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def loads(self):
        with Reports.lock:
            return sum(r.get("loaded", 0) for r in Reports.rounds)

    def test_a_killed_web_process_brings_the_page_back_in_a_new_one(self):
        probe = self.probe("probe_loads.js", REPORT=self.reports())
        launcher = self.start(env={"VARNHOLD_TEST_PROBE": probe})
        wait_until(lambda: self.loads() == 1, 60, what="the page to load")
        dead = self.kill_web_process(launcher)
        wait_until(lambda: set(web_processes(launcher)) - dead, 60, what="a new web process")
        wait_until(lambda: self.loads() == 2, 60, what="the page to load again")
        # Painted again by the new process, and its own buttons work: the window is not left frozen.
        launcher.wait_painted(60)
        launcher.click(*MINIMIZE)
        wait_until(lambda: "Iconic" in launcher.prop("WM_STATE"), 60, what="the window to be minimised")
        self.assertIsNone(launcher.proc.poll(), launcher.stderr())

    def test_a_web_process_that_keeps_ending_ends_the_launcher(self):
        probe = self.probe("probe_loads.js", REPORT=self.reports())
        launcher = self.start(env={"VARNHOLD_TEST_PROBE": probe})
        for death in range(3):
            # Each time once the page has loaded, as a player's page dies.
            wait_until(lambda: self.loads() == death + 1, 60, what="the page to load")
            self.kill_web_process(launcher)
        self.assertEqual(launcher.wait_exit(60), 101, launcher.stderr())
        self.assertIn(STARTUP_ERROR + ": the page's web process ended 3 times within a minute", launcher.stderr())

    def test_no_answer_settles_a_call_of_another_document(self):
        # Eight windows at once, each page reloading while most of its answers from the launcher's workers
        # are in flight: the old document's late answers meet the new one's calls of the same ids.
        windows, rounds, calls = 8, 40, 120
        service = self.echo_service()
        path = self.probe("probe_answers.js", ROUNDS=rounds, CALLS=calls, REPORT=service + "/report")
        for _ in range(windows):
            launcher = Launcher(self.display, env={"VARNHOLD_TEST_PROBE": path}, api_base=service)
            self.addCleanup(launcher.close)

        def finished():
            with Reports.lock:
                return sum(r.get("done", 0) for r in Reports.rounds) >= windows
        wait_until(finished, 900, step=0.2, what="every window's last round")
        with Reports.lock:
            reports = list(Reports.rounds)
        self.assertEqual([r["round"] for r in reports], [rounds - 1] * windows)
        wrong = sum(r["wrong"] for r in reports)
        checked = sum(r["checked"] for r in reports)
        failed = sum(r["failed"] for r in reports)
        # A failed call cannot show whose answer it got: the service must answer every one.
        self.assertEqual(failed, 0, f"{failed} of {checked} calls failed")
        self.assertEqual(wrong, 0, f"{wrong} of {checked} answers settled a call of another document")

    def echo_service(self):
        """A loopback web service that answers the heartbeat and the feed after 0-20 ms, each answer naming
        its own command, and collects the probes' reports; returns its address."""
        Reports.rounds = []

        class Echo(Reports):
            def do_GET(self):
                if self.path.startswith("/report"):
                    return super().do_GET()
                self.echo("get_feed" if self.path == "/api/feed" else None)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.echo("heartbeat" if self.path == "/api/heartbeat" else None)

            def echo(self, name):
                # The service's own latency, so answers arrive spread around each reload.
                time.sleep(random.uniform(0, 0.02))
                body = json.dumps({"from": name}).encode()
                self.send_response(200 if name else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(http.server.ThreadingHTTPServer):
            # Eight launchers open hundreds of connections at once.
            request_queue_size = 1024
            daemon_threads = True

        server = Server(("127.0.0.1", 0), Echo)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"

if __name__ == "__main__":
    unittest.main(verbosity=2)
