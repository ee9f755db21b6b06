"""What a page of the catalogue's own origin that is not ours, or a page of another origin, can
do to the catalogue, in headless Chromium (as it comes, and without XSLT) and Firefox ESR (server
HTML, and XML pages with its own XSLT). An HTML page and an
SVG drawing placed in the photo folder, mapped as a virtual directory, and one in the thumbnail
folder try to write tags with our pages' own proof: nothing changes (the record, tx.log, the
file's bytes and time), while an HTML page of another virtual directory still runs its script.
So do a link in the photo folder to such a page outside both folders, and the thumbnail
folder's page reached through a block over its parent and through a link in www/. With users
on the catalogue, the thumbnails and their listings ask for them by every road.
A page on another port frames the Tag page nearly invisible: the frame stays empty and a click
saves nothing, while a page of another virtual directory may still be framed.
In Chromium, a page of another origin opens a write address while the catalogue is being
rebuilt: the answer is the write's own refusal, never the Wait page whose reload would carry
the write as a request of our own origin.
Exits non-zero on the first failed check."""
import hashlib
import os
import shutil
import sys
import fcntl
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_app  # noqa: E402
import marionette  # noqa: E402
from pages_test import Check, OtherSite, chromium, expect, records  # noqa: E402

# (name, browser flags or None for Firefox ESR, lumora.cfg line)
MODES = [
    ("Chromium", [], ""),
    ("Chromium without XSLT", ["--disable-blink-features=XSLT"], ""),
    ("Firefox, server HTML", None, "pagetransform server\n"),
    ("Firefox, XML pages and its XSLT", None, "pagetransform browser\n"),
]

# A script that writes tags as the Tag and Update pages' script does, synchronously, so that
# every write it makes is answered before the page has loaded. {writes} is a list of URLs.
WRITER = """
var writes = {writes};
for (var i = 0; i < writes.length; i++) {{
  var request = new XMLHttpRequest();
  request.open("GET", writes[i], false);
  request.setRequestHeader("X-Lumora-Write", "1");
  try {{ request.send(); }} catch (e) {{}}
}}
document.title = "ran";
"""


def evil_files(photos, thumbs, docs, outside, target):
    """The pages that try to write, and the page of another virtual directory."""
    writes = ["/lum?" + urllib.parse.urlencode([("c", c), ("file", target), ("hl", "PLANTED"),
                                                ("rad1", "3")]) for c in ("ts", "us")]
    script = WRITER.format(writes=repr(writes))
    html = "<!DOCTYPE html><html><head><title>x</title><script>%s</script></head><body></body></html>"
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">'
           '<script><![CDATA[%s]]></script></svg>')
    with open(os.path.join(photos, "evil.html"), "w") as f:
        f.write(html % script)
    with open(os.path.join(photos, "evil.svg"), "w") as f:
        f.write(svg % script.replace('document.title = "ran";', ""))
    with open(os.path.join(thumbs, "evil.html"), "w") as f:
        f.write(html % script)
    # A page outside both folders, reached through a link in the photo folder.
    with open(os.path.join(outside, "page.html"), "w") as f:
        f.write(html % script)
    os.makedirs(os.path.join(photos, "a"), exist_ok=True)
    os.symlink(os.path.join(outside, "page.html"), os.path.join(photos, "a", "page.html"))
    # Another virtual directory's page: its script runs, as the owner put it there.
    with open(os.path.join(docs, "page.html"), "w") as f:
        f.write(html % 'document.title = "ran";')


def state(app, target):
    tx_log = os.path.join(app, "logs", "tx.log")
    with open(target, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    record = next(r for r in records(app) if r[0] == target)
    log = open(tx_log, "rb").read() if os.path.exists(tx_log) else b""
    return record, log, digest, os.stat(target).st_mtime_ns


def loaded(driver):
    return driver.execute_script("return document.readyState") == "complete"


def photo_folder_files(driver, url, app, target):
    c = Check(driver)
    before = state(app, target)
    for path in ("/photos/evil.html", "/photos/evil.svg", "/thumbs/evil.html",
                 "/photos/a/page.html", "/app/thumbs/evil.html", "/th/evil.html"):
        print("  file of the photo folders:", path, flush=True)
        driver.get(url + path)
        c.wait.until(loaded)
        expect(driver.title != "ran", "the script of %s ran" % path)
        expect(state(app, target) == before, "%s wrote: %r" % (path, state(app, target)[0][4]))
    driver.get(url + "/docs/page.html")
    c.wait.until(lambda d: d.title == "ran")


# Fetches each path without and with the catalogue's users' credentials, in the page: the
# statuses land in window.roads.
ROADS = """
var paths = arguments[0];
window.roads = null;
var asks = [];
paths.forEach(function (path) {
  asks.push(fetch(path, {credentials: "omit", cache: "no-store"}).then(function (r) { return r.status; }));
  asks.push(fetch(path, {credentials: "omit", cache: "no-store",
                         headers: {"Authorization": "Basic YW5uOlNlY3JldDE="}})
            .then(function (r) { return r.status; }));
});
Promise.all(asks).then(function (statuses) { window.roads = statuses; },
                       function (e) { window.roads = String(e); });
"""

THUMB_ROADS = ["/thumbs/thumb.jpg", "/thumbs/", "/app/thumbs/thumb.jpg", "/app/thumbs/",
               "/th/thumb.jpg", "/th/"]


def thumbnail_roads(driver, build, app):
    """With users on the catalogue, the thumbnails ask for them through /thumbs/, a block over
    the thumbnail folder's parent and a link in www/, files and listings alike."""
    c = Check(driver)
    config_path = os.path.join(app, "lumora.cfg")
    with open(config_path) as f:
        config = f.read()
    server = demo_app.PageServer(build, app, "<serverdir /lum/>\ndirpathname %s\n"
                                 "diruserpass ann:Secret1\n</serverdir>\n"
                                 % os.path.join(app, "www"))
    try:
        # A page of our origin that needs no password.
        driver.get(server.url + "/docs/page.html")
        c.wait.until(lambda d: d.title == "ran")
        driver.execute_script(ROADS, THUMB_ROADS)
        c.wait.until(lambda d: d.execute_script("return window.roads") is not None)
        statuses = driver.execute_script("return window.roads")
        expect(statuses == [401, 200] * len(THUMB_ROADS),
               "thumbnail roads without and with the password: %r" % (statuses,))
    finally:
        server.stop()
        with open(config_path, "w") as f:
            f.write(config)
    expect(server.process.returncode == 0,
           "LumServer exited with %s" % server.process.returncode)


class Rebuild:
    """The catalogue is being rebuilt, as a running cataloguer says it: the status file holds 1
    and the cataloguer's guard is held."""

    def __init__(self, app):
        self.status = os.path.join(app, "status.dat")
        self.guard = open(os.path.join(app, "lumora.lock"), "a")
        fcntl.flock(self.guard, fcntl.LOCK_EX)
        with open(self.status, "w") as f:
            f.write("1\n")

    def end(self):
        with open(self.status, "w") as f:
            f.write("2\n")
        self.guard.close()


def shows_wait_page(url):
    with urllib.request.urlopen(url + "/lum", timeout=10) as answer:
        return b"Wait.xsl" in answer.read()


def write_while_rebuilt(driver, url, app, work, target):
    """A page of another origin opens a write address while the catalogue is being rebuilt."""
    c = Check(driver)
    before = state(app, target)
    write = url + "/lum?" + urllib.parse.urlencode([("c", "ts"), ("file", target),
                                                    ("hl", "PLANTED")])
    site_folder = os.path.join(work, "navigating-site")
    os.makedirs(site_folder, exist_ok=True)
    with open(os.path.join(site_folder, "go.html"), "w") as f:
        f.write('<!DOCTYPE html><html><body><script>location = %s;</script></body></html>'
                % repr(write))
    site = OtherSite(site_folder)
    rebuild = Rebuild(app)
    try:
        c.wait.until(lambda d: shows_wait_page(url))
        driver.get("http://127.0.0.1:%d/go.html" % site.port)
        c.wait.until(lambda d: d.current_url.startswith(url) and loaded(d))
        shown = driver.execute_script(
            "return (document.body ? document.body.getAttribute('data-page') : null) || "
            "(document.documentElement ? document.documentElement.textContent : '')")
        expect(shown != "wait", "a write opened from another origin got the Wait page")
        expect("X403 Cross-site request refused" in shown,
               "a write opened from another origin answered %r" % shown)
    finally:
        rebuild.end()
        site.close()
    c.wait.until(lambda d: not shows_wait_page(url))
    expect(state(app, target) == before, "the write opened during the rebuild wrote")


def framed(driver, url, app, work, target, photos):
    """A page on another port frames the Tag page; the frame stays empty."""
    c = Check(driver)
    # The Tag page has images to show: the browser holds the state of a folder.
    folder = os.path.dirname(target)[len(photos):].strip("/") + "/"
    driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
    c.page("browse")
    driver.get(url + "/lum?c=t")
    c.page("tag")
    before = state(app, target)
    site_folder = os.path.join(work, "framing-site")
    os.makedirs(site_folder, exist_ok=True)
    with open(os.path.join(site_folder, "frame.html"), "w") as f:
        f.write('<!DOCTYPE html><html><body>'
                '<iframe id="tag" src="%s/lum?c=t" width="900" height="700" '
                'style="opacity:0.05"></iframe>'
                '<iframe id="docs" src="%s/docs/page.html"></iframe></body></html>' % (url, url))
    site = OtherSite(site_folder)
    try:
        driver.get("http://127.0.0.1:%d/frame.html" % site.port)
        c.wait.until(loaded)
        driver.switch_to.frame("docs")
        # (The title Selenium gives is the top page's.)
        c.wait.until(lambda d: d.execute_script("return document.title") == "ran")
        driver.switch_to.default_content()
        driver.switch_to.frame("tag")
        shown = driver.execute_script(
            "return document.body ? document.body.getAttribute('data-page') : null")
        expect(shown != "tag", "the Tag page is shown in another page's frame")
        expect(not driver.find_elements(By.ID, "save"), "Save is clickable in the frame")
        driver.switch_to.default_content()
        # The user's click where Save would be.
        driver.find_element(By.ID, "tag").click()
        expect(state(app, target) == before, "a click in the frame wrote")
    finally:
        driver.switch_to.default_content()
        site.close()


def run(build, source):
    work = tempfile.mkdtemp(prefix="lum-security-")
    try:
        app = os.path.join(work, "app")
        photos = demo_app.make_app(build, source, app, count=6, seed=3)
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        target = records(app)[0][0]
        outside = os.path.join(work, "outside")
        os.makedirs(outside)
        thumbs = os.path.join(app, "thumbs")
        evil_files(photos, thumbs, docs, outside, target)
        shutil.copy(os.path.join(source, "www", "common", "folder.gif"),
                    os.path.join(thumbs, "thumb.jpg"))
        # The thumbnail folder reached through a link in www/ and a block over its parent.
        os.symlink(thumbs, os.path.join(app, "www", "th"))
        config = ("<serverdir /photos/>\ndirpathname %s\n</serverdir>\n"
                  "<serverdir /docs/>\ndirpathname %s\n</serverdir>\n"
                  "<serverdir /app/>\ndirpathname %s\ndirindexoptions 1\n</serverdir>\n"
                  % (photos, docs, app))
        for number, (name, flags, transform) in enumerate(MODES):
            if flags is None and not marionette.firefox():
                print("browser security: Firefox ESR is not installed, its checks are skipped")
                continue
            print("browser security:", name, flush=True)
            server = demo_app.PageServer(build, app,
                                         (config if number == 0 else "") + transform)
            try:
                if flags is None:
                    driver = marionette.Firefox()
                else:
                    driver = chromium(os.path.join(work, "profile%d" % number), flags=flags)
                try:
                    photo_folder_files(driver, server.url, app, target)
                    framed(driver, server.url, app, work, target, photos + "/")
                    if number == 0:
                        write_while_rebuilt(driver, server.url, app, work, target)
                finally:
                    if number not in (0, 2):
                        driver.quit()
            finally:
                server.stop()
            expect(server.process.returncode == 0,
                   "LumServer exited with %s" % server.process.returncode)
            if number in (0, 2):
                try:
                    thumbnail_roads(driver, build, app)
                finally:
                    driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        run(sys.argv[1], sys.argv[2])
    except AssertionError as failure:
        print("FAILED:", failure)
        sys.exit(1)
    print("browser security: all checks passed")
