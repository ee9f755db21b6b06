"""Screenshots of every catalogue page in headless Chromium (as it comes, and without XSLT as
Chromium ships from version 158) and Firefox ESR, at a laptop and a phone width, for people to
look at. Usage: screenshots.py BUILD SOURCE OUTPUT"""
import fcntl
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_app  # noqa: E402

SIZES = {"laptop": (1366, 900), "phone": (390, 844)}

# (name, address); the record pages work on the selection stored by the search before them.
PAGES = [
    ("01-browse-root", "/lum"),
    ("02-browse-year", None),  # the first year folder, found from the collection
    ("03-browse-event", None),  # the first event folder, likewise
    ("04-untagged", "/lum?c=e"),
    ("05-search-empty", "/lum?c=s"),
    ("06-search-error", "/lum?c=s&f1=6&o1=1&q1=(beach"),
    ("07-search", "/lum?c=s&f1=6&o1=1&q1=beach&r=0"),
    ("08-view", "/lum?c=v&n=0"),
    ("09-tag", "/lum?c=t"),
    ("10-update", "/lum?c=u"),
    ("11-compare", "/lum?c=c"),
    ("12-wait", "/lum"),  # shot while the status file says the catalogue is being rebuilt
    ("13-no-state", "/lum?c=v&n=2"),  # a bookmarked record page, no stored state
    ("14-browse-long", "/lum?d=" + urllib.parse.quote(demo_app.LONG_FOLDER) + "/"),
    ("15-view-long", "/lum?c=v&n=1&p=" + urllib.parse.quote(demo_app.LONG_PHOTO)),
    ("16-tag-panorama", "/lum?c=t&n=0&p=" + urllib.parse.quote(demo_app.PANORAMA)),
    ("17-thumbs", "/thumbs/"),
    ("18-thumbs-folder", "/thumbs/" + urllib.parse.quote(demo_app.LONG_FOLDER) + "/"),
]


class Rebuild:
    """The status file says "rebuilding" while a Wait page is shot, and the cataloguer's guard
    is held as a running cataloguer holds it (without it the server takes the status for one a
    killed cataloguer left); the server sees it within its status poll."""

    def __init__(self, app):
        self.status = os.path.join(app, "status.dat")
        self.guard_path = os.path.join(app, "lumora.lock")
        self.guard = None

    def during(self, name, busy):
        if name != "12-wait":
            return
        if busy:
            self.guard = open(self.guard_path, "a")
            fcntl.flock(self.guard, fcntl.LOCK_EX)
        with open(self.status, "w") as f:
            f.write("1\n" if busy else "0\n")
        if not busy:
            self.guard.close()
            self.guard = None
        time.sleep(2.5)


def folder_address(photos, depth):
    """The page of the first folder depth levels down that holds anything."""
    for root, dirs, files in sorted(os.walk(photos)):
        dirs.sort()
        relative = os.path.relpath(root, photos)
        if relative != "." and relative.count(os.sep) == depth - 1:
            return "/lum?d=" + urllib.parse.quote(relative) + "/"
    return "/lum"


CHROMIUM_MODES = {"chromium": [], "chromium-noxslt": ["--disable-blink-features=XSLT"]}


def shots(driver, url, pages, out, prefix, width, height, rebuild):
    import pages_test
    from selenium.webdriver.support.ui import WebDriverWait
    for name, address in pages:
        rebuild.during(name, True)
        if name == "13-no-state":
            driver.delete_all_cookies()
        driver.get(url + address)
        WebDriverWait(driver, 20).until(lambda d: d.execute_script(
            "return !!(document.body && document.body.getAttribute('data-page')) ||"
            " location.pathname.indexOf('/thumbs/') === 0"))
        pages_test.dismiss_xslt_notice(driver)
        time.sleep(0.5)  # images and placeholders settle
        height_needed = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(width, max(height, min(height_needed + 140, 4000)))
        driver.save_screenshot(os.path.join(out, "%s-%s.png" % (prefix, name)))
        driver.set_window_size(width, height)
        rebuild.during(name, False)


def chromium_shots(url, pages, out, mode, rebuild):
    import pages_test
    for size, (width, height) in SIZES.items():
        profile = tempfile.mkdtemp(prefix="lum-chromium-")
        driver = pages_test.chromium(profile, width, height, CHROMIUM_MODES[mode])
        try:
            shots(driver, url, pages, out, "%s-%s" % (mode, size), width, height, rebuild)
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)


def firefox_shots(url, pages, out, rebuild):
    import marionette
    if not marionette.firefox():
        print("Firefox ESR is not installed: no Firefox screenshots")
        return
    for size, (width, height) in SIZES.items():
        # Headless Firefox keeps its window at least 500 pixels wide: a phone's layout still.
        driver = marionette.Firefox(width, height)
        try:
            shots(driver, url, pages, out, "firefox-%s" % size, width, height, rebuild)
        finally:
            driver.quit()


def main(build, source, out):
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="lum-shots-")
    try:
        app = os.path.join(work, "app")
        photos = demo_app.make_app(build, source, app, count=60, seed=3)
        found = {"02-browse-year": folder_address(photos, 1),
                 "03-browse-event": folder_address(photos, 3)}
        pages = [(n, a if a else found[n]) for n, a in PAGES]
        with demo_app.PageServer(build, app) as server:
            rebuild = Rebuild(app)
            for mode in CHROMIUM_MODES:
                chromium_shots(server.url, pages, out, mode, rebuild)
            firefox_shots(server.url, pages, out, rebuild)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots in", out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
