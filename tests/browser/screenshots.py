"""Screenshots of every catalogue page in headless Chromium and Firefox ESR, at a laptop and
a phone width, for people to look at. Usage: screenshots.py BUILD SOURCE OUTPUT"""
import os
import shutil
import subprocess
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
    ("12-wait", "/wait-sample.xml"),
]

WAIT_SAMPLE = ('<?xml version="1.0" encoding="utf-8"?>\r\n'
               '<?xml-stylesheet type="text/xsl" href="Wait.xsl"?>\r\n'
               '<Wait>\r\n<Owner>Demo Owner</Owner>\r\n</Wait>\r\n')


# The state the search above leaves in the cookie LUM.
SEARCH_STATE = "c=s&d=&f1=6&f2=&f3=&f4=&o1=1&o2=&o3=&o4=&q1=beach&q2=&q3=&q4=&r=0"

# Firefox's screenshot mode starts a new browser for every picture and keeps no cookie from
# one to the next: this page stores the state first, then shows the page in a frame.
SHOT_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; } iframe { border: 0; width: 100%; height: 100%; display: block; }
</style></head><body><script>
var p = new URLSearchParams(location.search);
document.cookie = "LUM=" + p.get("state") + "; path=/";
var f = document.createElement("iframe");
f.src = p.get("to");
document.body.appendChild(f);
</script></body></html>
"""


def folder_address(photos, depth):
    """The page of the first folder depth levels down that holds anything."""
    for root, dirs, files in sorted(os.walk(photos)):
        dirs.sort()
        relative = os.path.relpath(root, photos)
        if relative != "." and relative.count(os.sep) == depth - 1:
            return "/lum?d=" + urllib.parse.quote(relative) + "/"
    return "/lum"


def chromium_shots(url, pages, out):
    import pages_test
    from selenium.webdriver.support.ui import WebDriverWait
    for size, (width, height) in SIZES.items():
        profile = tempfile.mkdtemp(prefix="lum-chromium-")
        driver = pages_test.chromium(profile, width, height)
        try:
            for name, address in pages:
                driver.get(url + address)
                WebDriverWait(driver, 20).until(lambda d: d.execute_script(
                    "return !!(document.body && document.body.getAttribute('data-page'))"))
                pages_test.dismiss_xslt_notice(driver)
                time.sleep(0.5)  # images and placeholders settle
                height_needed = driver.execute_script(
                    "return document.documentElement.scrollHeight")
                driver.set_window_size(width, max(height, min(height_needed + 140, 4000)))
                driver.save_screenshot(os.path.join(out, "chromium-%s-%s.png" % (size, name)))
                driver.set_window_size(width, height)
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)


def firefox_shots(url, pages, out):
    firefox = shutil.which("firefox-esr") or shutil.which("firefox")
    if not firefox:
        print("Firefox ESR is not installed: no Firefox screenshots")
        return
    for size, (width, height) in SIZES.items():
        # One profile per size, so the cookie a page stores serves the pages after it.
        profile = tempfile.mkdtemp(prefix="lum-firefox-")
        try:
            for name, address in pages:
                target = os.path.join(out, "firefox-%s-%s.png" % (size, name))
                shot = "%s/shot.html?state=%s&to=%s" % (
                    url, urllib.parse.quote(SEARCH_STATE), urllib.parse.quote(address))
                subprocess.run([firefox, "--headless", "--no-remote", "--profile", profile,
                                "--window-size=%d,%d" % (width, height), "--screenshot", target,
                                shot], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=120)
        finally:
            shutil.rmtree(profile, ignore_errors=True)


def main(build, source, out):
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="lum-shots-")
    try:
        app = os.path.join(work, "app")
        photos = demo_app.make_app(build, source, app, count=60, seed=3)
        with open(os.path.join(app, "www", "wait-sample.xml"), "w") as f:
            f.write(WAIT_SAMPLE)
        with open(os.path.join(app, "www", "shot.html"), "w") as f:
            f.write(SHOT_PAGE)
        found = {"02-browse-year": folder_address(photos, 1),
                 "03-browse-event": folder_address(photos, 3)}
        pages = [(n, a if a else found[n]) for n, a in PAGES]
        with demo_app.PageServer(build, app) as server:
            chromium_shots(server.url, pages, out)
            firefox_shots(server.url, pages, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots in", out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
