"""Measures the launcher once under Xvfb: time from process start to the page's first paint, and the
resident memory of its process tree (UI, web and network processes) once the page has settled.
    python3 tests/desktop/measure.py        (uses the same binary lookup as the tests)"""

import time

from harness import Display, Launcher


def main():
    display = Display()
    try:
        launcher = Launcher(display)
        try:
            launcher.wait_window()
            first_paint = launcher.wait_painted()
            time.sleep(3)
            rss = launcher.tree_rss_kib()
            print(f"launch to first paint: {first_paint:.2f} s")
            print(f"process tree resident memory: {rss / 1024:.0f} MiB")
        finally:
            launcher.close()
    finally:
        display.close()


if __name__ == "__main__":
    main()
