#!/usr/bin/env python3
"""Start-up, memory and bridge benchmark of the launcher window, under one private Xvfb screen.

Measures, against a minimal WebKitGTK window (minimal_webview.cpp) showing the same page files from disk:
  - time from process start to the page's first paint (the side column's green emblem on screen),
  - resident memory of the whole process tree (UI, web and network processes) once the page settled,
each the median of several interleaved runs; then bridge round trips per second (page -> native side ->
page, one call in flight), counted by one probe script in the page, in the test copy of the launcher
against the minimal window's own script-message handler in the same run.
Not part of the test suite.
    tools/bench/startup.py [--runs N] [--trip-rounds N] [--composited] [--build DIR]
                                                          (default build-bench-shell, Release)
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "desktop"))
from harness import Display, Launcher, wait_until  # noqa: E402

PAGE_FILES = ("index.html", "main.js", "styles.css", "assets/logo.png")
WIDTH, HEIGHT = 1000, 660
SETTLE_S = 3.0
START_GOAL, MEMORY_GOAL, ROUND_TRIP_GOAL = 1.10, 1.10, 0.90

# Runs in the page once it has loaded, in the launcher and in the minimal window alike: the cheapest
# call in a tight loop with one call in flight, then a pipelined burst, first on the page as it is, then
# with its animations stopped; in the launcher also get_state, which reads launcher.json. HEAD defines
# invoke(cmd, args), report(result), CHEAP (the cheapest call) and STATE (get_state, or null); the whole
# runs in a function of its own, so its names stay out of the page's.
PROBE = r"""
window.addEventListener('load', async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // The page's own start-up calls (state, feed, service probes) finish first.
  await sleep(1500);
  async function serial(cmd, windows, ms) {
    for (let i = 0; i < 300; i++) await invoke(cmd);
    const rates = [];
    for (let w = 0; w < windows; w++) {
      let n = 0;
      const start = performance.now();
      let now = start;
      while ((now = performance.now()) - start < ms) {
        await invoke(cmd);
        n++;
      }
      rates.push(n / ((now - start) / 1000));
    }
    return rates;
  }
  async function pipelined(cmd, batch, rounds) {
    const start = performance.now();
    for (let r = 0; r < rounds; r++) {
      const calls = [];
      for (let i = 0; i < batch; i++) calls.push(invoke(cmd));
      await Promise.all(calls);
    }
    return (batch * rounds) / ((performance.now() - start) / 1000);
  }
  async function measure() {
    return {
      cheap: await serial(CHEAP, 5, 600),
      get_state: STATE ? await serial(STATE, 5, 600) : null,
      cheap_pipelined: await pipelined(CHEAP, 200, 50),
    };
  }
  const result = {};
  try {
    result.shipped = await measure();
    // The same loops with the page's animations and transitions stopped: what the bridge costs
    // when the web process is not also repainting the page.
    const still = document.createElement('style');
    still.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
    document.head.appendChild(still);
    await sleep(300);
    result.at_rest = await measure();
  } catch (e) {
    result.error = String(e);
  }
  await report(result);
});
"""

# The launcher's bridge; the figures leave through open_url (a recording xdg-open).
LAUNCHER_HEAD = r"""
const invoke = (cmd, args) => window.__VARNHOLD__.invoke(cmd, args);
const report = (result) => invoke('open_url', { url: 'http://127.0.0.1/bench?r=' + encodeURIComponent(JSON.stringify(result)) });
const CHEAP = 'plugin:app|version';
const STATE = 'get_state';
"""

# The minimal window's one handler, called with the same page-side work as the launcher's bridge
# (an id, a pending table, the call as JSON text); the figures leave through the handler too.
MINIMAL_HEAD = r"""
const post = window.webkit.messageHandlers.bench.postMessage.bind(window.webkit.messageHandlers.bench);
const pending = new Map();
let nextId = 1;
window.__benchResolve = (id, ok, value) => {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  (ok ? call.resolve : call.reject)(value);
};
const invoke = (cmd, args) => new Promise((resolve, reject) => {
  const id = nextId++;
  pending.set(id, { resolve, reject });
  post(id + ':' + JSON.stringify({ cmd: String(cmd), args: args === undefined ? null : args }));
});
const report = (result) => post('result:' + JSON.stringify(result));
const CHEAP = 'echo';
const STATE = null;
"""


class Program(Launcher):
    """Any window program, started like the desktop tests start the launcher (fresh HOME and XDG
    folders, the same WebKit settings), with arguments, and found by its process alone."""

    def __init__(self, display, argv, env=None, composited=False):
        super().__init__(display, env=env, argv=argv, composited=composited)

    def wait_window(self, timeout=20):
        def find():
            out = self.display.x(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "."],
                                 check=False)
            ids = out.split()
            return ids[0] if ids else None
        self.window = wait_until(find, timeout, what="the window")
        return self.window


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVARNHOLD_BUILD_SHELL=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "varnhold-launcher-test", "varnhold-bench-webview"],
                   check=True, stdout=subprocess.DEVNULL)
    return (os.path.join(build_dir, "launcher", "varnhold-launcher-test"),
            os.path.join(build_dir, "tools", "bench", "varnhold-bench-webview"))


def copy_page(folder):
    """The launcher's own page files on disk, so both windows show the same bytes."""
    for name in PAGE_FILES:
        target = os.path.join(folder, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, "src", name), target)
    return "file://" + os.path.join(folder, "index.html")


def one_start(display, argv, composited):
    """Seconds from process start to first paint, and the tree's resident KiB once settled."""
    program = Program(display, argv, composited=composited)
    try:
        program.wait_window()
        painted = program.wait_painted()
        time.sleep(SETTLE_S)
        return painted, program.tree_rss_kib()
    finally:
        program.close()


def probe_file(work, name, head):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("(() => {\n" + head + PROBE + "})();\n")
    return path


# With the page's animations repainting in software, one round trip can take 50 ms, and the probe's
# warm-up alone is 600 calls; under load a probe takes minutes.
PROBE_TIMEOUT_S = 180


def launcher_round_trips(display, launcher, work, composited):
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    record = os.path.join(work, "opened.txt")
    stand_in = os.path.join(bin_dir, "xdg-open")
    with open(stand_in, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(stand_in, 0o755)
    probe = probe_file(work, "probe_launcher.js", LAUNCHER_HEAD)
    if os.path.exists(record):
        os.remove(record)
    env = {"VARNHOLD_TEST_PROBE": probe, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
    program = Program(display, [launcher], env, composited=composited)
    try:
        program.wait_window()
        wait_until(lambda: os.path.exists(record) and os.path.getsize(record) > 0, PROBE_TIMEOUT_S, step=0.2,
                   what="the launcher probe's figures")
    finally:
        program.close()
    with open(record) as f:
        url = f.readline().strip()
    return json.loads(urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["r"][0])


def minimal_round_trips(display, minimal, page, work, composited):
    probe = probe_file(work, "probe_minimal.js", MINIMAL_HEAD)
    program = Program(display, [minimal, page, str(WIDTH), str(HEIGHT), probe], composited=composited)

    def figures():
        with open(program.stdout_path) as f:
            line = f.readline()
        return line if line.endswith("\n") else None
    try:
        program.wait_window()
        line = wait_until(figures, PROBE_TIMEOUT_S, step=0.2, what="the minimal window probe's figures")
    finally:
        program.close()
    return json.loads(line)


def merge_rounds(rounds):
    """One program's figures of several starts: every window's rate and every burst, or the first error."""
    for figures in rounds:
        if "error" in figures:
            return figures
    merged = {}
    for state in ("shipped", "at_rest"):
        parts = [figures[state] for figures in rounds]
        merged[state] = {
            "cheap": [rate for part in parts for rate in part["cheap"]],
            "get_state": None if parts[0]["get_state"] is None else [r for part in parts for r in part["get_state"]],
            "cheap_pipelined": statistics.median(part["cheap_pipelined"] for part in parts),
        }
    return merged


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="measured starts of each window (default 5)")
    parser.add_argument("--composited", action="store_true",
                        help="start-up and memory with WebKit's compositing on (default: off, as in the desktop tests)")
    parser.add_argument("--trip-rounds", type=int, default=3,
                        help="starts of each window for the round trips, taking turns (default 3)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench-shell"), help="build folder")
    args = parser.parse_args()

    launcher, minimal = build(os.path.abspath(args.build))
    work = tempfile.mkdtemp(prefix="vh-bench-startup-")
    display = Display()
    try:
        page = copy_page(os.path.join(work, "page"))
        reference_argv = [minimal, page, str(WIDTH), str(HEIGHT)]
        # One start of each first, not counted: it fills the file cache for both alike.
        one_start(display, reference_argv, args.composited)
        one_start(display, [launcher], args.composited)
        samples = {"minimal": [], "launcher": []}
        for _ in range(args.runs):
            samples["minimal"].append(one_start(display, reference_argv, args.composited))
            samples["launcher"].append(one_start(display, [launcher], args.composited))
        # The desktop tests' setting first, then WebKit's default that the product runs with; in each,
        # the minimal window's handler and the launcher's bridge take turns, so a change in the
        # machine's load falls on both alike.
        trips = {}
        for mode, composited in (("without compositing", False), ("with compositing", True)):
            rounds = {"minimal": [], "launcher": []}
            for _ in range(args.trip_rounds):
                rounds["minimal"].append(minimal_round_trips(display, minimal, page, work, composited))
                rounds["launcher"].append(launcher_round_trips(display, launcher, work, composited))
            trips[mode] = {name: merge_rounds(figures) for name, figures in rounds.items()}
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)

    def median(name, index):
        return statistics.median(sample[index] for sample in samples[name])

    paint_l, paint_m = median("launcher", 0), median("minimal", 0)
    rss_l, rss_m = median("launcher", 1) / 1024, median("minimal", 1) / 1024
    verdict = lambda ok: "met" if ok else "NOT met"
    mode = "compositing on" if args.composited else "WEBKIT_DISABLE_COMPOSITING_MODE=1"
    print(f"medians of {args.runs} interleaved starts each, {WIDTH}x{HEIGHT} window under Xvfb, {mode}")
    print(f"start to first paint:  launcher {paint_l:.2f} s   minimal window {paint_m:.2f} s   "
          f"ratio {paint_l / paint_m:.2f}  (goal <= {START_GOAL:.2f}: {verdict(paint_l / paint_m <= START_GOAL)})")
    print(f"process tree RSS:      launcher {rss_l:.0f} MiB  minimal window {rss_m:.0f} MiB  "
          f"ratio {rss_l / rss_m:.2f}  (goal <= {MEMORY_GOAL:.2f}: {verdict(rss_l / rss_m <= MEMORY_GOAL)})")
    for name in ("launcher", "minimal"):
        runs = ", ".join(f"{p:.2f} s/{r / 1024:.0f} MiB" for p, r in samples[name])
        print(f"  {name} runs: {runs}")
    failed = False
    print(f"bridge round trips/s, one call in flight, median of 5 windows in each of {args.trip_rounds} starts "
          f"taking turns: the launcher's plugin:app|version against the minimal window's own script-message "
          f"handler (goal: ratio >= {ROUND_TRIP_GOAL:.2f}); get_state; calls/s with 200 in flight (median):")
    for mode, sides in trips.items():
        broken = [name for name, figures in sides.items() if "error" in figures]
        for name in broken:
            print(f"  {mode}: the {name} probe failed: {sides[name]['error']}")
        if broken:
            failed = True
            continue
        for state in ("shipped", "at_rest"):
            ours, ref = sides["launcher"][state], sides["minimal"][state]
            version, reference = statistics.median(ours["cheap"]), statistics.median(ref["cheap"])
            ratio = version / reference
            label = "page as shipped" if state == "shipped" else "animations stopped"
            print(f"  {mode:19}, {label:18}: launcher {version:6.0f}  minimal {reference:6.0f}  "
                  f"ratio {ratio:.2f} ({verdict(ratio >= ROUND_TRIP_GOAL)}); "
                  f"get_state {statistics.median(ours['get_state']):6.0f}; "
                  f"pipelined launcher {ours['cheap_pipelined']:6.0f}  minimal {ref['cheap_pipelined']:6.0f}")
    if failed:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
