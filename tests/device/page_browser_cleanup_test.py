#!/usr/bin/python3
"""A browser test that fails leaves nothing running and tells why the browser did not start.

    page_browser_cleanup_test.py PAGE_BROWSER_TEST ZORIX_DEVICE

Runs the page's browser test with a browser that writes a line to its standard error and
exits, as Chromium does where it finds no usable sandbox. That test must fail, show the
browser's line, and leave neither its simulator nor its driver behind.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

SCRIPT = DEVICE = None


def running(pid, name):
    """Whether pid is still a process of the named program (not a reused pid)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return name in f.read()
    except FileNotFoundError:
        return False


class FailingBrowser(unittest.TestCase):
    def test_a_browser_that_cannot_start_leaves_no_process(self):
        with tempfile.TemporaryDirectory() as d:
            device = os.path.join(d, "device")
            with open(device, "w") as f:
                f.write('#!/bin/sh\necho $$ > %s/device.pid\nexec %s "$@"\n' % (d, DEVICE))
            browser = os.path.join(d, "browser")
            with open(browser, "w") as f:
                f.write('#!/bin/sh\necho $PPID > %s/driver.pid\n'
                        'echo "no usable sandbox in this test" >&2\nexit 1\n' % d)
            os.chmod(device, 0o755)
            os.chmod(browser, 0o755)

            run = subprocess.run([sys.executable, SCRIPT, device, "--browser", browser],
                                 capture_output=True, text=True, timeout=60)
            pids = {}
            for name in ("device", "driver"):
                with open(os.path.join(d, name + ".pid")) as f:
                    pids[name] = int(f.read())
            left = [n for n, program in (("device", b"zorix-device"), ("driver", b"chromedriver"))
                    if running(pids[n], program)]
            for name in left:
                os.kill(pids[name], signal.SIGKILL)

        self.assertEqual(left, [], run.stderr)
        self.assertNotEqual(run.returncode, 0, run.stderr)
        self.assertIn("browser did not start", run.stderr)
        self.assertIn("no usable sandbox in this test", run.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    SCRIPT, DEVICE = sys.argv[1:]
    unittest.main(argv=[sys.argv[0], "-v"])
