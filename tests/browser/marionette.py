"""Firefox ESR driven through its own remote protocol (Marionette), for the browser test where
no Firefox WebDriver server is packaged: the few driver calls the test makes, with Selenium's
names and exceptions, so the same checks run in Chromium and Firefox."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

from selenium.common.exceptions import (ElementClickInterceptedException,
                                        NoAlertPresentException, NoSuchElementException,
                                        WebDriverException)
from selenium.webdriver.common.by import By

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

ERRORS = {
    "no such element": NoSuchElementException,
    "no such alert": NoAlertPresentException,
    "element click intercepted": ElementClickInterceptedException,
}

LOCATORS = {
    By.CSS_SELECTOR: ("css selector", lambda v: v),
    By.ID: ("css selector", lambda v: "#" + v),
    By.NAME: ("css selector", lambda v: "[name=\"%s\"]" % v),
    By.TAG_NAME: ("css selector", lambda v: v),
    By.LINK_TEXT: ("link text", lambda v: v),
}


def firefox():
    return shutil.which("firefox-esr") or shutil.which("firefox")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Element:
    def __init__(self, driver, ref):
        self.driver = driver
        self.ref = ref

    def _do(self, command, **params):
        params["id"] = self.ref
        return self.driver.command(command, params)

    def click(self):
        self._do("WebDriver:ElementClick")

    @property
    def text(self):
        return self._do("WebDriver:GetElementText")["value"]

    def get_attribute(self, name):
        # Selenium reads the live value of a field, the markup for the rest.
        if name == "value":
            return self._do("WebDriver:GetElementProperty", name=name)["value"]
        return self._do("WebDriver:GetElementAttribute", name=name)["value"]

    def send_keys(self, text):
        self._do("WebDriver:ElementSendKeys", text=text)

    def clear(self):
        self._do("WebDriver:ElementClear")

    def is_displayed(self):
        return self._do("WebDriver:IsElementDisplayed")["value"]

    def find_element(self, by, value):
        using, convert = LOCATORS[by]
        return Element(self.driver, self._do("WebDriver:FindElement", using=using,
                                             value=convert(value), element=self.ref)
                       ["value"][ELEMENT])

    def find_elements(self, by, value):
        using, convert = LOCATORS[by]
        found = self._do("WebDriver:FindElements", using=using, value=convert(value),
                         element=self.ref)
        if isinstance(found, dict):
            found = found.get("value", [])
        return [Element(self.driver, ref[ELEMENT]) for ref in found]


class Alert:
    def __init__(self, driver):
        self.driver = driver
        self.text = driver.command("WebDriver:GetAlertText", {})["value"]

    def dismiss(self):
        self.driver.command("WebDriver:DismissAlert", {})

    def accept(self):
        self.driver.command("WebDriver:AcceptAlert", {})


class SwitchTo:
    def __init__(self, driver):
        self.driver = driver

    @property
    def alert(self):
        return Alert(self.driver)

    def frame(self, name):
        """The frame element whose id or name is name."""
        element = self.driver.find_element(By.CSS_SELECTOR, '#%s, [name="%s"]' % (name, name))
        self.driver.command("WebDriver:SwitchToFrame", {"id": {ELEMENT: element.ref}})

    def default_content(self):
        self.driver.command("WebDriver:SwitchToFrame", {"id": None})


class Firefox:
    """Headless Firefox ESR with a profile of its own; quit() ends it and removes the profile."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="lum-firefox-")
        port = free_port()
        with open(os.path.join(self.profile, "user.js"), "w") as prefs:
            prefs.write('user_pref("marionette.port", %d);\n' % port)
            # Touch events as a phone's browser has them, so a swipe can be sent.
            prefs.write('user_pref("dom.w3c_touch_events.enabled", 1);\n')
            prefs.write('user_pref("browser.shell.checkDefaultBrowser", false);\n')
        self.process = subprocess.Popen(
            [firefox(), "--headless", "--marionette", "--no-remote", "--profile", self.profile,
             "--window-size=%d,%d" % (width, height), "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.next_id = 0
        self.switch_to = SwitchTo(self)
        deadline = time.monotonic() + 90
        while True:
            try:
                self.socket = socket.create_connection(("127.0.0.1", port), timeout=120)
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.quit()
                    raise RuntimeError("Firefox did not open its remote port")
                time.sleep(0.1)
        self._receive()  # the greeting
        self.command("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {
            "unhandledPromptBehavior": "ignore"}}})
        self.set_window_size(width, height)

    def _receive(self):
        head = b""
        while not head.endswith(b":"):
            byte = self.socket.recv(1)
            if not byte:
                raise WebDriverException("Firefox closed its remote port")
            head += byte
        length = int(head[:-1])
        body = b""
        while len(body) < length:
            part = self.socket.recv(length - len(body))
            if not part:
                raise WebDriverException("Firefox closed its remote port")
            body += part
        return json.loads(body)

    def command(self, name, params):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, params]).encode()
        self.socket.sendall(str(len(data)).encode() + b":" + data)
        while True:
            kind, number, error, result = self._receive()
            if kind == 1 and number == self.next_id:
                break
        if error:
            raise ERRORS.get(error.get("error"), WebDriverException)(
                "%s: %s" % (name, error.get("message")))
        return result

    def get(self, url):
        self.command("WebDriver:Navigate", {"url": url})

    def refresh(self):
        self.command("WebDriver:Refresh", {})

    def back(self):
        self.command("WebDriver:Back", {})

    def delete_all_cookies(self):
        self.command("WebDriver:DeleteAllCookies", {})

    def forward(self):
        self.command("WebDriver:Forward", {})

    @property
    def title(self):
        return self.command("WebDriver:GetTitle", {})["value"]

    @property
    def current_url(self):
        return self.command("WebDriver:GetCurrentURL", {})["value"]

    def find_element(self, by, value):
        using, convert = LOCATORS[by]
        found = self.command("WebDriver:FindElement", {"using": using, "value": convert(value)})
        return Element(self, found["value"][ELEMENT])

    def find_elements(self, by, value):
        using, convert = LOCATORS[by]
        found = self.command("WebDriver:FindElements", {"using": using, "value": convert(value)})
        if isinstance(found, dict):
            found = found.get("value", [])
        return [Element(self, ref[ELEMENT]) for ref in found]

    def execute_script(self, script, *args):
        wire = [{ELEMENT: a.ref} if isinstance(a, Element) else a for a in args]
        return self.command("WebDriver:ExecuteScript", {"script": script, "args": wire})["value"]

    def set_window_size(self, width, height):
        # Headless Firefox keeps a window at least 500 pixels wide.
        self.command("WebDriver:SetWindowRect", {"width": width, "height": height})

    def save_screenshot(self, path):
        data = self.command("WebDriver:TakeScreenshot", {})["value"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def quit(self):
        try:
            if getattr(self, "socket", None):
                try:
                    self.command("Marionette:Quit", {})
                except (WebDriverException, OSError):
                    pass
                self.socket.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
