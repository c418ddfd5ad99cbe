#!/usr/bin/python3
"""The simulator's page in a real browser: Debian's chromium, headless, driven by selenium.

    page_browser_test.py ZORIX_DEVICE [--screenshot FILE] [--browser FILE]

Starts the simulator with its page on free ports of 127.0.0.1 and checks, in one browser
session: the page shows the six slots as the window's Read shows them; a write by a Modbus
client shows on it within a second, without a reload, its changed bytes marked; a text
written on the page reaches the memory; a refused text shows the window's message and
changes nothing. Requests that are not the page's own (another Host, another Origin) are
refused, also when another site's page sends them from the same browser with a request
hidden in the body. On a phone's width nothing scrolls sideways; a dark scheme is followed;
every button names its slot; reloads never lock the page out, and a page refused because
all streams are taken is live again by itself once they are free. --screenshot saves the page as
it looks after the Modbus write; --browser names the browser to drive (/usr/bin/chromium).
The simulator, the driver and the browser end with the test, also when it fails.
"""
import ctypes
import http.client
import http.server
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

DEVICE = None
SCREENSHOT = None
BROWSER = "/usr/bin/chromium"


def endWithMe():
    """In a child before exec: killed when the test's process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Modbus:
    """A Modbus TCP client on one connection: just what the test needs, with a bound."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.transaction = 0

    def close(self):
        self.sock.close()

    def _request(self, pdu):
        self.transaction += 1
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu)
        header = self._exactly(7)
        transaction, _, length, _ = struct.unpack(">HHHB", header)
        assert transaction == self.transaction, "reply to another request"
        reply = self._exactly(length - 1)
        assert reply[0] == pdu[0], "exception %r" % reply
        return reply

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the simulator closed the connection")
            data += chunk
        return data

    def read(self, offset, count):
        """Bytes [offset, offset + count) of the little-endian image (offset and count even)."""
        data = b""
        first, registers = offset // 2, count // 2
        while registers > 0:
            n = min(registers, 125)
            reply = self._request(struct.pack(">BHH", 3, first, n))
            words = struct.unpack(">%dH" % n, reply[2:])
            data += b"".join(struct.pack("<H", w) for w in words)
            first, registers = first + n, registers - n
        return data

    def write(self, offset, data):
        """Whole registers only: offset and len(data) even."""
        words = [struct.unpack("<H", data[i:i + 2])[0] for i in range(0, len(data), 2)]
        self._request(struct.pack(">BHHB", 16, offset // 2, len(words), 2 * len(words)) +
                      struct.pack(">%dH" % len(words), *words))


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when setUpClass fails, which tearDownClass does not.
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        cls.memory = os.path.join(cls.dir.name, "memory.bin")
        # The values the page is to show first, in the file the simulator starts from.
        image = bytearray(1024)
        image[0] = 0x01
        image[2:4] = struct.pack("<h", -2)
        image[4:8] = struct.pack("<i", 100000)
        image[8:12] = struct.pack("<f", 0.1)
        image[12:20] = struct.pack("<d", 1e15)
        text = "<b>caf\xe9</b> & 'x'".encode("cp1252")
        image[100:100 + len(text)] = text
        with open(cls.memory, "wb") as f:
            f.write(image)

        cls.device = subprocess.Popen(
            [DEVICE, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0", "--size", "1024",
             "--memory", cls.memory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, LC_ALL="C.UTF-8"), preexec_fn=endWithMe)
        cls.addClassCleanup(cls.stopDevice)
        cls.modbusPort = cls.url = None
        deadline = time.monotonic() + 10
        while (cls.modbusPort is None or cls.url is None) and time.monotonic() < deadline:
            line = cls.device.stdout.readline()
            if not line:
                break
            if " listening on " in line:
                cls.modbusPort = int(line.split(" listening on ")[1].split()[0].rsplit(":", 1)[1])
            if " page at " in line:
                cls.url = line.split(" page at ")[1].strip()
        if cls.modbusPort is None or cls.url is None:
            cls.device.kill()
            raise RuntimeError("the simulator did not come up: " + cls.device.stderr.read())
        cls.modbus = Modbus(cls.modbusPort)
        cls.addClassCleanup(cls.modbus.close)

        # No sandbox: it needs user namespaces or a setuid helper, which containers and chroots
        # often lack, and it refuses root. This browser loads only the simulator's page and the
        # test's own page, both on loopback.
        options = Options()
        for flag in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-sandbox",
                     "--window-size=1100,1250", "--user-data-dir=" + os.path.join(cls.dir.name, "profile")):
            options.add_argument(flag)
        options.binary_location = BROWSER
        # The driver's log takes the browser's own standard error, to tell why it did not start.
        log = os.path.join(cls.dir.name, "chromedriver.log")
        service = Service("/usr/bin/chromedriver", log_path=log, service_args=["--enable-chrome-logs"],
                          popen_kw={"preexec_fn": endWithMe})
        try:
            cls.browser = webdriver.Chrome(service=service, options=options)
        except WebDriverException as e:
            with open(log, errors="replace") as f:
                raise RuntimeError("%s did not start: %s\n%s" % (BROWSER, e.msg, f.read()[-4000:])) from None
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.get(cls.url)
        cls.wait = WebDriverWait(cls.browser, 5, poll_frequency=0.02)
        # A mark that a reload would wipe out.
        cls.browser.execute_script("window.notReloaded = true;")

    @classmethod
    def stopDevice(cls):
        cls.device.terminate()
        try:
            cls.device.wait(5)
        except subprocess.TimeoutExpired:
            cls.device.kill()
            cls.device.wait()
        cls.device.stdout.close()
        cls.device.stderr.close()

    def value(self, name):
        return self.browser.find_element(By.ID, "value-" + name).text

    def waitForValue(self, name, text, seconds):
        try:
            WebDriverWait(self.browser, seconds, poll_frequency=0.02).until(
                lambda b: self.value(name) == text)
        except TimeoutException:
            shown = self.browser.find_elements(By.ID, "value-" + name)
            self.fail("%s did not show %r within %s s; it shows %r" %
                      (name, text, seconds, shown[0].text if shown else "nothing"))

    def submit(self, name, text):
        field = self.browser.find_element(By.ID, "input-" + name)
        field.clear()
        field.send_keys(text)
        field.submit()

    def test_1_shows_the_six_slots_as_the_window_reads_them(self):
        self.waitForValue("STRING", "<b>caf\xe9</b> & 'x'", 15)  # a first start on two cores
        shown = [self.value(n) for n in ("BOOL", "INT", "DINT", "REAL", "LREAL", "STRING")]
        self.assertEqual(shown, ["True", "-2", "100000", "0.100000001490116", "1E15",
                                 "<b>caf\xe9</b> & 'x'"])
        # The layout shown is said: the built-in one, whatever a window's map lines read.
        layout = self.browser.find_element(By.ID, "slots-layout").text
        self.assertIn("the window's built-in offsets", layout)
        self.assertIn("map lines", layout)
        # The markup in the string is text: no element was made of it.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#slots b"), [])
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, '#grid [data-offset="2"]').text, "fe")

    def test_2_a_modbus_write_shows_within_a_second_without_reload(self):
        self.waitForValue("DINT", "100000", 5)
        start = time.monotonic()
        self.modbus.write(4, struct.pack("<i", -123456))
        self.waitForValue("DINT", "-123456", 1.0)
        elapsed = time.monotonic() - start
        self.assertLess(elapsed, 1.0)
        self.assertTrue(self.browser.execute_script("return window.notReloaded === true;"))
        cell = self.browser.find_element(By.CSS_SELECTOR, '#grid [data-offset="4"]')
        self.assertEqual(cell.text, "c0")
        self.assertIn("changed", cell.get_attribute("class"))
        unchanged = self.browser.find_element(By.CSS_SELECTOR, '#grid [data-offset="40"]')
        self.assertNotIn("changed", unchanged.get_attribute("class"))
        if SCREENSHOT:
            self.browser.save_screenshot(SCREENSHOT)

    def test_3_an_edit_on_the_page_reaches_the_memory(self):
        self.submit("LREAL", "2.25")
        self.waitForValue("LREAL", "2.25", 2)
        self.assertEqual(self.modbus.read(12, 8), struct.pack("<d", 2.25))
        self.submit("STRING", "\u20ac!")
        self.waitForValue("STRING", "\u20ac!", 2)
        # The zero ends the text; the old bytes after it stay.
        self.assertEqual(self.modbus.read(100, 4), b"\x80!\x00c")
        self.assertFalse(self.browser.find_element(By.ID, "error").is_displayed())

    def test_4_a_refused_text_shows_the_windows_message_and_changes_nothing(self):
        before = self.modbus.read(0, 512)
        for slot, text, message in (
                ("INT", "abc", "''abc'' ist kein g\xfcltiger Integer-Wert."),
                ("REAL", "1e39", "Gleitkomma\xfcberlauf."),
                ("BOOL", "yes", "'yes' ist kein g\xfcltiger boolescher Wert.")):
            self.submit(slot, text)
            error = self.browser.find_element(By.ID, "error")
            self.wait.until(lambda b: error.is_displayed() and error.text == message,
                            "no message %r for %s=%s; shown: %r" % (message, slot, text, error.text))
        time.sleep(0.2)
        self.assertEqual(self.modbus.read(0, 512), before)
        with open(self.memory, "rb") as f:
            self.assertEqual(f.read(512), before)

    def test_5_requests_from_elsewhere_are_refused(self):
        host, port = self.url.split("//")[1].rstrip("/").rsplit(":", 1)

        def request(method, path, headers, body=None):
            c = http.client.HTTPConnection(host, int(port), timeout=5)
            c.putrequest(method, path, skip_host=True)
            for k, v in headers.items():
                c.putheader(k, v)
            c.putheader("Content-Length", str(len(body or b"")))
            c.endheaders(body)
            status = c.getresponse().status
            c.close()
            return status

        own = "%s:%s" % (host, port)
        before = self.modbus.read(0, 16)
        self.assertEqual(request("GET", "/state", {"Host": "attacker.example:" + port}), 403)
        self.assertEqual(request("POST", "/slots/INT", {"Host": "attacker.example:" + port,
                                                        "Origin": "http://attacker.example:" + port}, b"7"), 403)
        self.assertEqual(request("POST", "/slots/INT", {"Host": own, "Origin": "http://attacker.example"}, b"7"), 403)
        self.assertEqual(request("POST", "/slots/INT", {"Host": own}, b"7"), 403)
        self.assertEqual(request("POST", "/slots/INT", {"Host": own, "Origin": "http://" + own}, b"x" * 5000), 413)
        self.assertEqual(self.modbus.read(0, 16), before)
        self.assertEqual(request("GET", "/state", {"Host": own}), 200)

    def test_6_another_sites_page_cannot_write(self):
        host, port = self.url.split("//")[1].rstrip("/").rsplit(":", 1)
        own = "%s:%s" % (host, port)
        # A request of the page's own, hidden in the body of one refused for its Host.
        hidden = ("POST /slots/INT HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n"
                  "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\n777" % (own, own))
        script = """
          Promise.allSettled([
            fetch("http://elsewhere.localhost:%s/slots/INT",
                  {method: "POST", mode: "no-cors", body: %r}),
            fetch("http://%s/slots/INT", {method: "POST", mode: "no-cors", body: "778"}),
          ]).then(() => { document.title = "sent"; });
        """ % (port, hidden, own)
        page = ("<!DOCTYPE html><title>elsewhere</title><script>%s</script>" % script).encode()

        class Site(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        before = self.modbus.read(0, 16)
        try:
            self.browser.get("http://127.0.0.1:%d/" % site.server_address[1])
            WebDriverWait(self.browser, 5).until(lambda b: b.title == "sent")
            time.sleep(0.3)
            self.assertEqual(self.modbus.read(0, 16), before)
        finally:
            site.shutdown()
            site.server_close()
            self.browser.get(self.url)

    def test_7_on_a_phone_nothing_scrolls_sideways_and_buttons_name_their_slots(self):
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 375, "height": 812, "deviceScaleFactor": 2, "mobile": True})
        try:
            self.browser.get(self.url)
            self.waitForValue("BOOL", "True", 5)
            width, scroll = self.browser.execute_script(
                "return [window.innerWidth, document.documentElement.scrollWidth];")
            self.assertEqual(width, 375)
            self.assertLessEqual(scroll, width)
            outside = self.browser.execute_script("""
              return [...document.querySelectorAll("input, button, #grid span")]
                .filter(e => e.getBoundingClientRect().right > window.innerWidth)
                .map(e => e.id || e.textContent);""")
            self.assertEqual(outside, [])
        finally:
            self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        names = [b.accessible_name for b in self.browser.find_elements(By.CSS_SELECTOR, "#slots button")]
        self.assertEqual(names, ["Write " + n for n in ("BOOL", "INT", "DINT", "REAL", "LREAL", "STRING")])

    def test_8_a_dark_scheme_is_followed(self):
        def luminance(css):
            r, g, b = [int(x) for x in css[css.index("(") + 1:css.index(")")].split(",")[:3]]
            return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255

        def colours():
            return self.browser.execute_script("""
              const s = getComputedStyle(document.documentElement);
              const t = getComputedStyle(document.querySelector("#slots"));
              return [s.backgroundColor, s.color, t.backgroundColor];""")

        light = colours()
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        try:
            dark = colours()
        finally:
            self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        self.assertGreater(luminance(light[0]), 0.8)
        self.assertLess(luminance(light[1]), 0.3)
        self.assertLess(luminance(dark[0]), 0.15, dark)
        self.assertGreater(luminance(dark[1]), 0.7, dark)
        self.assertLess(luminance(dark[2]), 0.2, dark)

    def test_9_reloads_never_lock_the_page_out(self):
        for _ in range(12):
            self.browser.refresh()
        status = self.browser.find_element(By.ID, "status")
        self.wait.until(lambda b: status.text == "live", "status: %r" % status.text)
        self.modbus.write(4, struct.pack("<i", 424242))
        self.waitForValue("DINT", "424242", 2)

        # Every stream taken by others: the page is refused, and once they are gone it is
        # live again by itself.
        host, port = self.url.split("//")[1].rstrip("/").rsplit(":", 1)
        others = []
        for _ in range(40):
            s = socket.create_connection((host, int(port)), timeout=5)
            s.sendall(("GET /events HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (host, port)).encode())
            others.append(s)
        self.browser.refresh()
        status = self.browser.find_element(By.ID, "status")
        WebDriverWait(self.browser, 5).until(lambda b: status.text.startswith("connection lost"),
                                             "status: %r" % status.text)
        for s in others:
            s.close()
        # A closed stream is noticed at its next keep-alive, within 5 s; the page tries every 2 s.
        WebDriverWait(self.browser, 15, poll_frequency=0.1).until(
            lambda b: status.text == "live", "status: %r" % status.text)
        self.modbus.write(4, struct.pack("<i", 434343))
        self.waitForValue("DINT", "434343", 2)


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--screenshot" in args:
        i = args.index("--screenshot")
        SCREENSHOT = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if "--browser" in args:
        i = args.index("--browser")
        BROWSER = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    DEVICE = args[0]
    unittest.main(argv=[sys.argv[0], "-v"])
