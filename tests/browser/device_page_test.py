#!/usr/bin/python3
"""The device information page in headless Chromium, as a person sees it.

Usage: device_page_test.py STATE
STATE is what browser_test.sh has made of the demo stack:
  open        AllowAnonymous true
  closed      AllowAnonymous false
  no-service  no device-information service on the bus
  no-server   as open; the test ends the anonymous web server midway

Environment: ANONYMOUS_PAGE and OPERATOR_PAGE (the page's URLs on the two
web servers), OPERATOR_USER, OPERATOR_PASSWORD, KEY_FILE (the service's
properties), ANONYMOUS_SERVER_PID (for no-server), and optionally
TESSIVO_SCREENSHOT, a PNG file to write the operator's page to (at 1200 px),
and TESSIVO_SCREENSHOT_DIR, a folder for a PNG of every state, caller and
width (STATE-CALLER-WIDTH.png).

Every case is seen at the widths of WIDTHS: at each, nothing may be wider
than the window, no value may break inside a word, and the buttons keep a
gap between them.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# The page's device table: label and property.
DEVICE_ROWS = [
    ("Brand", "Brand"),
    ("Product", "ProdFullName"),
    ("Serial number", "SerialNumber"),
    ("Version", "Version"),
    ("Build date", "BuildDate"),
    ("Link", "WebURL"),
]
# Window widths in CSS pixels: small and common phones, a desktop.
WIDTHS = (320, 400, 1200)
OFF = "Anonymous access is turned off on this device: sign in as an operator to see its information."
NEEDS_LOGIN = "Showing all properties needs an operator login."
NO_ANSWER = "The device's web server does not answer. Check that the device is on and reachable, then ask again."
NOT_RUNNING = "The device's information service is not running. Ask again once it has been started."
# What "Details" holds then: the code and the program's message.
READ_FAILED = "Error 8000: DBus property read failed: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"
CALL_FAILED = "Error 8000: DBus call failed: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"
NOTE = "API version 1.3."
# The page's layout at the window's width: a list of faults, empty when
# it reads well. A word is a run of characters between white space; it is
# broken when its characters lie on more than one line.
LAYOUT_FAULTS = """
const width = document.documentElement.clientWidth;
const faults = [];
if (document.documentElement.scrollWidth > width)
  faults.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${width} px window`);
for (const element of document.body.querySelectorAll("*")) {
  const box = element.getBoundingClientRect();
  if (box.width > 0 && (box.left < -0.5 || box.right > width + 0.5))
    faults.push(`${element.tagName.toLowerCase()}#${element.id} reaches ${box.left}..${box.right}`);
}
for (const cell of document.querySelectorAll("table:not([hidden]) td, .status:not([hidden]) .message")) {
  const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const match of node.data.matchAll(/\\S+/g)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const lines = new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top)));
      if (lines.size > 1)
        faults.push(`"${match[0]}" is broken over ${lines.size} lines`);
    }
  }
}
const buttons = [...document.querySelectorAll(".actions button")].map(b => b.getBoundingClientRect());
for (let i = 1; i < buttons.length; ++i) {
  const [a, b] = [buttons[i - 1], buttons[i]];
  const gap = Math.max(b.left - a.right, b.top - a.bottom, a.left - b.right, a.top - b.bottom);
  if (gap < 4)
    faults.push(`buttons ${i} and ${i + 1} are ${gap} px apart`);
}
return faults;
"""


def key_file_properties(path):
    """The [Properties] of the stand-in service's key file, in order."""
    properties, group = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
            elif group == "Properties" and "=" in line and not line.startswith("#"):
                name, value = line.split("=", 1)
                properties.append((name.strip(), value.lstrip(" \t")))
    return properties


class Browser:
    """Headless Chromium with a new profile, driven through chromedriver.

    Both are started here, on 127.0.0.1, and chromedriver attaches to the
    running browser: left to themselves, Selenium 4.8 and chromedriver reach
    each other and the browser by the name "localhost", which a minimal
    Debian need not resolve.
    """

    def __init__(self):
        # The profile and the browser's own temporary files, removed on close.
        self.home = tempfile.mkdtemp(prefix="tessivo-chromium-")
        self.profile = os.path.join(self.home, "profile")
        self.temp = os.path.join(self.home, "tmp")
        os.mkdir(self.temp)
        self.chromium = self.chromedriver = self.driver = None
        try:
            options = webdriver.ChromeOptions()
            options.debugger_address = self.start_chromium()
            self.driver = webdriver.Remote(command_executor=self.start_chromedriver(), options=options)
        except Exception:
            self.close()
            raise

    def start_chromium(self):
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=900,1280", "--lang=en-US", "--user-data-dir=" + self.profile,
                 "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        binary = shutil.which("chromium") or "/usr/bin/chromium"
        # A group of its own, so that its helper processes end with it.
        # Dates in a known zone and language: the page shows them in the reader's.
        environment = {**os.environ, "TMPDIR": self.temp, "TZ": "UTC", "LANG": "en_US.UTF-8"}
        self.chromium = subprocess.Popen([binary, *flags, "about:blank"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True, env=environment)
        # The browser writes the port it chose into the profile.
        active = os.path.join(self.profile, "DevToolsActivePort")
        for _ in range(600):
            if self.chromium.poll() is not None:
                break
            try:
                with open(active, encoding="utf-8") as f:
                    port = f.readline().strip()
                if port.isdigit():
                    return f"127.0.0.1:{port}"
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("chromium did not start")

    def start_chromedriver(self):
        """Starts chromedriver on a free port of 127.0.0.1 and gives its URL."""
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        for _ in range(10):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            self.chromedriver = subprocess.Popen([driver_path, f"--port={port}", "--allowed-ips=127.0.0.1"],
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                 env={**os.environ, "TMPDIR": self.temp})
            for _ in range(200):
                if self.chromedriver.poll() is not None:
                    break
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return f"http://127.0.0.1:{port}"
                except OSError:
                    time.sleep(0.05)
            self.stop(self.chromedriver)
        raise RuntimeError("chromedriver did not start")

    @staticmethod
    def stop(process):
        if process is not None and process.poll() is None:
            process.terminate()
        if process is not None:
            process.wait()

    def stop_chromium(self):
        """Ends the browser's process group and waits until it is gone."""
        if self.chromium is None:
            return
        group = self.chromium.pid
        try:
            os.killpg(group, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.chromium.wait()
        for _ in range(200):
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        try:
            if self.driver is not None:
                self.driver.quit()
        finally:
            self.stop(self.chromedriver)
            self.stop_chromium()
            shutil.rmtree(self.home, ignore_errors=True)

    def open(self, url):
        self.driver.get(url)
        self.settled("status")

    def settled(self, status_id):
        """Waits until the request the page made has been answered."""
        try:
            WebDriverWait(self.driver, 30).until(lambda d: d.execute_script(
                "const s = document.getElementById(arguments[0]);"
                "return s.hidden || s.classList.contains('problem');", status_id))
        except TimeoutException:
            pass  # what the page shows then is checked, and reported

    def click(self, button_id, status_id):
        self.driver.find_element(By.ID, button_id).click()
        self.settled(status_id)

    def resize(self, width):
        """Makes the page's viewport WIDTH CSS pixels wide; gives the width it has."""
        self.driver.set_window_size(width, 900)
        return self.driver.execute_script("return window.innerWidth;")

    def status(self, status_id):
        """The sentence of the status, or None while it is hidden."""
        element = self.driver.find_element(By.ID, status_id)
        if not element.is_displayed():
            return None
        return element.find_element(By.CSS_SELECTOR, ".message").text

    def details(self, status_id):
        """What the status holds behind "Details", closed or not."""
        found = self.driver.find_elements(By.CSS_SELECTOR, f"#{status_id} details code")
        return found[0].get_attribute("textContent") if found else None

    def sign_in(self, status_id):
        """Where the status's sign-in link leads, or None."""
        found = self.driver.find_elements(By.CSS_SELECTOR, f"#{status_id} a.sign-in")
        return found[0].get_attribute("href") if found else None

    def build_date(self, table_id):
        """The build date's cell: its text, its title and its datetime."""
        found = self.driver.find_elements(By.CSS_SELECTOR, f"#{table_id} time")
        if not found:
            return None
        return found[0].text, found[0].get_attribute("title"), found[0].get_attribute("datetime")

    def rows(self, table_id):
        table = self.driver.find_element(By.ID, table_id)
        if not table.is_displayed():
            return None
        return [(row.find_element(By.TAG_NAME, "th").text, row.find_element(By.TAG_NAME, "td").text)
                for row in table.find_elements(By.CSS_SELECTOR, "tbody tr")]

    def link(self, table_id):
        links = self.driver.find_elements(By.CSS_SELECTOR, f"#{table_id} a")
        return links[0].get_attribute("href") if links else None

    def layout_faults(self):
        return self.driver.execute_script(LAYOUT_FAULTS)


def with_login(url, user, password):
    parts = urllib.parse.urlsplit(url)
    netloc = f"{urllib.parse.quote(user)}:{urllib.parse.quote(password)}@{parts.netloc}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def end_server(pid, url):
    """Ends the web server and waits until its port refuses connections."""
    os.kill(pid, signal.SIGTERM)
    parts = urllib.parse.urlsplit(url)
    for _ in range(200):
        try:
            socket.create_connection((parts.hostname, parts.port), timeout=1).close()
        except OSError:
            return
        time.sleep(0.05)


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def expect(self, name, got, expected):
        if got == expected:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}\n  got      {got!r}\n  expected {expected!r}")

    def expect_start(self, name, got, prefix):
        if isinstance(got, str) and isinstance(prefix, str):
            got = got[:len(prefix)]
        self.expect(name, got, prefix)


def readable_date(browser, table_id, rows, label, iso):
    """The rows with the build date's text put back to ISO when the page
    shows that date in words, in the reader's language (en-US, UTC here),
    and keeps the ISO text as title and datetime."""
    shown = browser.build_date(table_id)
    if rows is None or shown is None:
        return rows
    text, title, datetime = shown
    if title == iso and datetime == iso and text != iso and all(part in text for part in ("Mar", "18", "2024", "9:41")):
        return [(name, iso if name == label and value == text else value) for name, value in rows]
    return rows


def main():
    state = sys.argv[1] if len(sys.argv) == 2 else sys.exit(__doc__)
    env = os.environ
    properties = key_file_properties(env["KEY_FILE"])
    values = dict(properties)
    device_table = [(label, values[name]) for label, name in DEVICE_ROWS if name in values]
    anonymous = env["ANONYMOUS_PAGE"]
    operator = with_login(env["OPERATOR_PAGE"], env["OPERATOR_USER"], env["OPERATOR_PASSWORD"])
    sign_in = urllib.parse.urljoin(anonymous, "operator/device-page.html")
    shots = env.get("TESSIVO_SCREENSHOT_DIR")
    checks = Checks()
    browser = Browser()
    try:
        # (caller, page, what the device table shows, the status above it,
        #  its details, its sign-in link; after "Show all properties": the
        #  table, the status, its details, its sign-in link)
        if state in ("open", "closed"):
            cases = [
                ("operator", operator, device_table, None, None, None, properties, None, None, None),
                ("anonymous", anonymous, device_table, None, None, None, None, NEEDS_LOGIN, None, sign_in)
                if state == "open" else
                ("anonymous", anonymous, None, OFF, None, sign_in, None, NEEDS_LOGIN, None, sign_in),
            ]
        elif state == "no-service":
            cases = [
                ("operator", operator, None, NOT_RUNNING, READ_FAILED, None, None, NOT_RUNNING, CALL_FAILED, None),
                ("anonymous", anonymous, None, NOT_RUNNING, READ_FAILED, None, None, NEEDS_LOGIN, None, sign_in),
            ]
        elif state == "no-server":
            cases = []
        else:
            sys.exit(__doc__)
        for width in WIDTHS:
            for (caller, page, table, status, details, status_sign_in,
                 all_table, all_status, all_details, all_sign_in) in cases:
                where = f"{state}, {caller}, {width} px:"
                checks.expect(f"{where} window width", browser.resize(width), width)
                browser.open(page)
                checks.expect(f"{where} device table",
                              readable_date(browser, "device", browser.rows("device"), "Build date",
                                            values.get("BuildDate")), table)
                checks.expect(f"{where} status", browser.status("status"), status)
                checks.expect_start(f"{where} status details", browser.details("status"), details)
                checks.expect(f"{where} status sign-in link", browser.sign_in("status"), status_sign_in)
                checks.expect(f"{where} note", browser.driver.find_element(By.ID, "note").text, NOTE)
                if table is not None:
                    checks.expect(f"{where} the link is the device's web address", browser.link("device"),
                                  values.get("WebURL"))
                browser.click("show-all", "all-status")
                checks.expect(f"{where} all properties",
                              readable_date(browser, "all", browser.rows("all"), "BuildDate", values.get("BuildDate")),
                              all_table)
                if all_table is not None:
                    checks.expect(f"{where} all properties: the web address is a link", browser.link("all"),
                                  values.get("WebURL"))
                checks.expect(f"{where} status of all properties", browser.status("all-status"), all_status)
                checks.expect_start(f"{where} details of all properties", browser.details("all-status"), all_details)
                checks.expect(f"{where} sign-in link of all properties", browser.sign_in("all-status"), all_sign_in)
                checks.expect(f"{where} layout", browser.layout_faults(), [])
                if shots:
                    browser.driver.save_screenshot(os.path.join(shots, f"{state}-{caller}-{width}.png"))
                if caller == "operator" and all_table and width == WIDTHS[-1] and env.get("TESSIVO_SCREENSHOT"):
                    # The whole page, not only the window's height of it.
                    height = browser.driver.execute_script("return document.documentElement.scrollHeight;")
                    browser.driver.set_window_size(width, height)
                    browser.driver.save_screenshot(env["TESSIVO_SCREENSHOT"])
        if state == "no-server":
            browser.resize(WIDTHS[-1])
            browser.open(anonymous)
            checks.expect("no-server: the table first",
                          readable_date(browser, "device", browser.rows("device"), "Build date",
                                        values.get("BuildDate")), device_table)
            end_server(int(env["ANONYMOUS_SERVER_PID"]), anonymous)
            browser.click("refresh", "status")
            checks.expect("no-server: asked again, the table is gone", browser.rows("device"), None)
            checks.expect("no-server: status", browser.status("status"), NO_ANSWER)
            if shots:
                browser.driver.save_screenshot(os.path.join(shots, "no-server-anonymous-1200.png"))
    finally:
        browser.close()
    print(f"{checks.passed} passed, {checks.failed} failed")
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
