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
TESSIVO_SCREENSHOT, a PNG file to write the operator's page to.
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
OFF = "Anonymous access is turned off on this device: sign in as an operator to see its information."
NEEDS_LOGIN = "Showing all properties needs an operator login."
NO_ANSWER = "The device's web server does not answer. Check that the device is on and reachable, then ask again."
READ_FAILED = "The device answered with error 8000: DBus property read failed: GDBus.Error:"
CALL_FAILED = "The device answered with error 8000: DBus call failed: GDBus.Error:"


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
        self.profile = tempfile.mkdtemp(prefix="tessivo-chromium-")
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
                 "--window-size=900,1280", "--user-data-dir=" + self.profile, "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        binary = shutil.which("chromium") or "/usr/bin/chromium"
        # A group of its own, so that its helper processes end with it.
        self.chromium = subprocess.Popen([binary, *flags, "about:blank"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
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
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
            shutil.rmtree(self.profile, ignore_errors=True)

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

    def status(self, status_id):
        element = self.driver.find_element(By.ID, status_id)
        return element.text if element.is_displayed() else None

    def rows(self, table_id):
        table = self.driver.find_element(By.ID, table_id)
        if not table.is_displayed():
            return None
        return [(row.find_element(By.TAG_NAME, "th").text, row.find_element(By.TAG_NAME, "td").text)
                for row in table.find_elements(By.CSS_SELECTOR, "tbody tr")]

    def link(self):
        links = self.driver.find_elements(By.CSS_SELECTOR, "#device a")
        return links[0].get_attribute("href") if links else None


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


def main():
    state = sys.argv[1] if len(sys.argv) == 2 else sys.exit(__doc__)
    env = os.environ
    properties = key_file_properties(env["KEY_FILE"])
    values = dict(properties)
    device_table = [(label, values[name]) for label, name in DEVICE_ROWS if name in values]
    anonymous = env["ANONYMOUS_PAGE"]
    operator = with_login(env["OPERATOR_PAGE"], env["OPERATOR_USER"], env["OPERATOR_PASSWORD"])
    checks = Checks()
    browser = Browser()
    try:
        # (caller, page, what the device table shows, the status above it,
        #  after "Show all properties": the table, the status)
        if state in ("open", "closed"):
            cases = [
                ("operator", operator, device_table, None, properties, None),
                ("anonymous", anonymous, device_table, None, None, NEEDS_LOGIN)
                if state == "open" else ("anonymous", anonymous, None, OFF, None, NEEDS_LOGIN),
            ]
        elif state == "no-service":
            cases = [
                ("operator", operator, None, READ_FAILED, None, CALL_FAILED),
                ("anonymous", anonymous, None, READ_FAILED, None, NEEDS_LOGIN),
            ]
        elif state == "no-server":
            cases = []
        else:
            sys.exit(__doc__)
        for caller, page, table, status, all_table, all_status in cases:
            where = f"{state}, {caller}:"
            browser.open(page)
            checks.expect(f"{where} device table", browser.rows("device"), table)
            checks.expect_start(f"{where} status", browser.status("status"), status)
            if table is not None:
                checks.expect(f"{where} the link is the device's web address", browser.link(),
                              values.get("WebURL"))
                checks.expect(f"{where} API version shown", browser.driver.find_element(By.ID, "api-version").text,
                              "1.3")
            browser.click("show-all", "all-status")
            checks.expect(f"{where} all properties", browser.rows("all"), all_table)
            checks.expect_start(f"{where} status of all properties", browser.status("all-status"), all_status)
            if caller == "operator" and all_table and env.get("TESSIVO_SCREENSHOT"):
                browser.driver.save_screenshot(env["TESSIVO_SCREENSHOT"])
        if state == "no-server":
            browser.open(anonymous)
            checks.expect("no-server: the table first", browser.rows("device"), device_table)
            end_server(int(env["ANONYMOUS_SERVER_PID"]), anonymous)
            browser.click("refresh", "status")
            checks.expect("no-server: asked again, the table is gone", browser.rows("device"), None)
            checks.expect("no-server: status", browser.status("status"), NO_ANSWER)
    finally:
        browser.close()
    print(f"{checks.passed} passed, {checks.failed} failed")
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
