"""The record pages a photographer can trust, in headless Chromium (the server's HTML, the
server's HTML without XSLT in Chromium, and the XML pages with Chromium's XSLT) and Firefox ESR
(server HTML, and XML pages with its XSLT):
a Tag page made before another save or an Update changed its photo refuses to save over it,
keeps the typed text below the form across a reload and saves it once put back; a save shows the
keywords as they are stored; a View or Tag address of a photo that is no longer catalogued says
so and leads to its folder, never to another photo; an Update waits while the catalogue is
rebuilt and goes on with the same image (Stop still stops it); an Update left mid-way and come
back to by Back says how far it got; Compare opened from a photo shown by itself marks that
photo, not the one at its number; and the finish: on a phone the photo's box fits the photo and
links and buttons are 40 px tall, muted text has 4.5:1 contrast, and at 1366x768 the Tag page's
Keywords field is wide and the photo's foot is in the window on View and Tag.
Exits non-zero on the first failed check."""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_app  # noqa: E402
import marionette  # noqa: E402
from pages_test import (LEAVING, MODES, Check, PhotoPages, answer_leaving, chromium,  # noqa: E402
                        event_folders, expect, records, short)

# Firefox ESR on both kinds of page: (name, lumora.cfg line)
FIREFOX_MODES = [
    ("Firefox, server HTML", "pagetransform server\n"),
    ("Firefox, XML pages and its XSLT", "pagetransform browser\n"),
]

# A portrait photo taller than a laptop's window, in a folder of its own.
TALL = "2019/Portraits/DSCF2000.png"

REFUSED = ("This photo was changed since this page was opened. Reload it to see its tags; "
           "your text is kept below.")

# Holds every update request of the page until the test lets it go; once lumGateOff is set,
# requests pass.
GATE = """
if (!window.lumGate) {
  window.lumGate = [];
  var real = window.fetch;
  window.fetch = function (address, options) {
    if (window.lumGateOff || String(address).indexOf("c=us") < 0) return real(address, options);
    return new Promise(function (resolve) {
      window.lumGate.push(function () { resolve(real(address, options)); });
    });
  };
}
"""
RELEASE = "var go = window.lumGate.shift(); if (go) go(); return !!go;"
WAITING = "return window.lumGate ? window.lumGate.length : -1;"
OPEN_GATE = "window.lumGateOff = true; while (window.lumGate.length) window.lumGate.shift()();"


def write(url, command, path, fields):
    """A tag write or update as the pages' script sends it, from another tab."""
    query = urllib.parse.urlencode([("c", command), ("file", path)] + fields)
    request = urllib.request.Request(url + "/lum?" + query, headers={"X-Lumora-Write": "1"})
    with urllib.request.urlopen(request, timeout=120) as answer:
        lines = answer.read().decode("utf-8", "replace").splitlines()
    expect(lines and lines[-1].startswith("X200 OK"), "%s of %s: %s" % (command, path, lines[-1:]))


def record_of(app, path):
    return next(r for r in records(app) if r[0] == path)


class Rebuild:
    """The catalogue being rebuilt, as a running `Lumora scan` shows it: its guard held and the
    status file at 1; the server sees it at its next status poll."""

    def __init__(self, app, url):
        self.app, self.url = app, url
        self.guard = None

    def busy(self):
        return "<Wait>" in urllib.request.urlopen(self.url + "/lum", timeout=60).read().decode(
            "utf-8", "replace")

    def set(self, rebuilding):
        if rebuilding and self.guard is None:
            self.guard = open(os.path.join(self.app, "lumora.lock"), "a")
            fcntl.flock(self.guard, fcntl.LOCK_EX)
        with open(os.path.join(self.app, "status.dat"), "w") as f:
            f.write("1\n" if rebuilding else "0\n")
        if not rebuilding and self.guard is not None:
            self.guard.close()
            self.guard = None
        WebDriverWait(None, 30, poll_frequency=0.2).until(
            lambda _: self.busy() == rebuilding, "the server sees the rebuild %s" %
            ("begin" if rebuilding else "end"))


def stale_save(driver, url, app, photos, label, shots):
    """A Tag page made before another tab's save or an Update changed its photo: its save is
    refused and writes nothing, the typed text stays in the form and below it, a reload shows
    the photo's tags with the text still below, and put back it saves."""
    pages = PhotoPages(driver, url, records(app), photos)
    c = pages.c
    image = pages.images_a[1]
    target = photos + image
    where = "2 of %d" % pages.count
    # (what changes the photo meanwhile, the request, the keywords it leaves)
    others = [
        ("a save in another tab", "ts", [("hl", "Old title"), ("kw", "Harbour, Boats")],
         "Boats,Harbour"),
        ("an Update adding a keyword", "us", [("kw", "Lighthouse"), ("rad2", "4")],
         "Boats,Harbour,Lighthouse"),
    ]
    for number, (other, command, fields, keywords) in enumerate(others):
        pages.open_at(1)
        driver.find_element(By.LINK_TEXT, "Tag").click()
        pages.shows("tag", image, where)
        write(url, command, target, fields)
        before = record_of(app, target)
        expect(before[5] == keywords, "%s left the keywords %r" % (other, before[5]))
        typed = "Quay %s %d" % (label, number)
        title = driver.find_element(By.NAME, "hl")
        title.clear()
        title.send_keys(typed)
        driver.find_element(By.ID, "save").click()
        answer = driver.find_element(By.ID, "answer")
        c.wait.until(lambda d: answer.text != "")
        expect(answer.text == REFUSED, "after %s the save is refused: %r" % (other, answer.text))
        expect("failed" in answer.get_attribute("class").split(), "the refusal looks like one")
        expect(answer.get_attribute("title").startswith("X409 "),
               "the answer line: %r" % answer.get_attribute("title"))
        expect(record_of(app, target) == before, "a refused save wrote: %s" %
               record_of(app, target)[4:10])
        expect(title.get_attribute("value") == typed, "the form keeps the typed title")
        expect(typed in driver.find_element(By.ID, "kept").text, "the text is kept below")
        if shots:
            driver.save_screenshot(os.path.join(shots, "tag-refused-%s-%d.png" % (label, number)))
        driver.refresh()
        pages.shows("tag", image, where)
        c.wait.until(lambda d: d.find_element(By.NAME, "kw").get_attribute("value") == keywords,
                     "the reloaded page shows the keywords of %s" % other)
        kept = driver.find_element(By.ID, "kept")
        expect(kept.is_displayed() and typed in kept.text, "after the reload the text is kept: %r"
               % kept.text)
        if shots:
            driver.save_screenshot(os.path.join(shots, "tag-kept-%s-%d.png" % (label, number)))
        driver.find_element(By.ID, "kept-use").click()
        title = driver.find_element(By.NAME, "hl")
        expect(title.get_attribute("value") == typed, "the kept title is back in the form")
        answer = driver.find_element(By.ID, "answer")
        driver.find_element(By.ID, "save").click()
        c.wait.until(lambda d: answer.text != "")
        expect(answer.text == "Saved " + os.path.basename(image), "saved again: " + answer.text)
        after = record_of(app, target)
        expect(after[4] == typed and after[5] == keywords,
               "the save keeps what %s wrote: %s" % (other, after[4:6]))
        c.wait.until(lambda d: not d.find_element(By.ID, "kept").is_displayed(),
                     "the kept text goes once it is saved")


def stored_keywords(driver, url, app, photos, label):
    """After a save the Tag page shows the keywords as they are stored, also after a step."""
    pages = PhotoPages(driver, url, records(app), photos)
    c = pages.c
    image = pages.images_a[2]
    pages.open_at(2)
    driver.find_element(By.LINK_TEXT, "Tag").click()
    pages.shows("tag", image, "3 of %d" % pages.count)
    field = driver.find_element(By.NAME, "kw")
    field.clear()
    field.send_keys("iPhone, eBay")
    driver.find_element(By.ID, "save").click()
    c.wait.until(lambda d: d.find_element(By.ID, "answer").text.startswith("Saved"))
    stored = record_of(app, photos + image)[5]
    expect(stored == "Ebay,Iphone", "stored keywords: %r" % stored)
    c.wait.until(lambda d: field.get_attribute("value") == stored,
                 "the form shows what is stored: %r" % field.get_attribute("value"))
    expect(not driver.execute_script(LEAVING), "what is shown is saved: the page leaves freely")
    for button, n in (("next", 3), ("prev", 2)):
        driver.find_element(By.ID, button).click()
        pages.shows("tag", pages.images_a[n], "%d of %d" % (n + 1, pages.count))
    expect(field.get_attribute("value") == stored, "back at the photo: %r" %
           field.get_attribute("value"))


def missing_photo(driver, url, app, photos, label, shots):
    """A View or Tag address whose photo is no longer catalogued: the page says so, naming it,
    shows no other photo and no form, and leads to its folder; with a stored selection or
    none."""
    pages = PhotoPages(driver, url, records(app), photos)
    c = pages.c
    folder = pages.folder_a
    gone = folder + "IMG 0001 <gone>.jpg"
    for kind, page in (("v", "view"), ("t", "tag")):
        for stored in (True, False):
            if stored:
                pages.browse(pages.folder_b)
            else:
                driver.delete_all_cookies()
            driver.get(url + "/lum?c=%s&n=1&p=%s" % (kind, urllib.parse.quote(gone)))
            case = "%s, %s" % (page, "a stored selection" if stored else "no stored state")
            try:
                c.page(page)
            except Exception:
                raise AssertionError("%s: not the %s page (%s)" % (case, page, driver.execute_script(
                    "return document.body && document.body.getAttribute('data-page')")))
            expect(c.count("#missing") == 1, "%s: the page says the photo is gone" % case)
            expect(gone in c.text("#missing"), "%s: it names the photo: %s" % (case,
                                                                               c.text("#missing")))
            expect(c.count("#stage, #tagform, #records li, #meta") == 0,
                   "%s: no other photo, no form" % case)
            link = driver.find_element(By.ID, "missing-folder")
            expect(link.text == "Browse " + folder, "%s: the way on: %s" % (case, link.text))
            if shots and stored:
                driver.save_screenshot(os.path.join(shots, "missing-%s-%s.png" % (page, label)))
            link.click()
            c.page("browse")
            expect(c.text("h1").rstrip("/") == folder.rstrip("/"), "%s: Browse of its folder: %s" %
                   (case, c.text("h1")))


def update_rides_out_rescan(driver, url, app, photos, label, shots):
    """An Update that meets a rebuild of the catalogue waits, saying so, and goes on with the
    same image once the catalogue is back, until every image is updated; Stop while it waits
    stops it at once."""
    c = Check(driver)
    folder, images = next(f for f in event_folders(records(app), photos) if len(f[1]) >= 5)
    count = len(images)
    rebuild = Rebuild(app, url)

    def cities():
        return [r[7] for r in records(app) if short(r[0], photos) in images]

    try:
        driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
        c.page("browse")
        driver.get(url + "/lum?c=u")
        c.page("update")
        city = "Rescanville %s" % label
        driver.find_element(By.NAME, "ct").send_keys(city)
        driver.find_element(By.CSS_SELECTOR, "input[name=rad3][value='3']").click()
        driver.execute_script(GATE)
        progress = driver.find_element(By.ID, "progress")
        driver.find_element(By.ID, "apply").click()
        for done in (1, 2):
            c.wait.until(lambda d: d.execute_script(WAITING) == 1)
            driver.execute_script(RELEASE)
            c.wait.until(lambda d: progress.text == "%d of %d" % (done, count))
        c.wait.until(lambda d: d.execute_script(WAITING) == 1)
        rebuild.set(True)
        driver.execute_script(RELEASE)
        c.wait.until(lambda d: "waiting for the catalogue" in progress.text or
                     progress.text.startswith("Stopped"))
        expect(progress.text.startswith("2 of %d updated; waiting for the catalogue" % count),
               "while the catalogue is rebuilt: " + progress.text)
        expect(driver.execute_script(LEAVING), "a waiting update still asks before it is left")
        if shots:
            driver.save_screenshot(os.path.join(shots, "update-waiting-%s.png" % label))
        rebuild.set(False)
        driver.execute_script(OPEN_GATE)
        WebDriverWait(driver, 60).until(lambda d: progress.text == "%d of %d updated" %
                                        (count, count) or progress.text.startswith("Stopped"))
        expect(progress.text == "%d of %d updated" % (count, count), "after the rebuild: " +
               progress.text)
        expect(cities().count(city) == count, "every image updated: %s" % cities())

        # Stop while it waits: stopped at once, nothing more written.
        rebuild.set(True)
        field = driver.find_element(By.NAME, "ct")
        field.clear()
        field.send_keys(city + " again")
        driver.find_element(By.ID, "apply").click()
        c.wait.until(lambda d: "waiting for the catalogue" in progress.text)
        driver.find_element(By.ID, "stop").click()
        c.wait.until(lambda d: progress.text.startswith("Stopped"))
        expect(progress.text == "Stopped: 0 of %d updated, %d left as they were." % (count, count),
               "Stop while waiting: " + progress.text)
        expect(not driver.execute_script(LEAVING), "a stopped update lets the page go")
    finally:
        rebuild.set(False)
    expect(cities().count(city) == count, "nothing written while stopped: %s" % cities())


def update_left_by_back(driver, url, app, photos, label):
    """An Update left while it runs and come back to by Back says how far it got."""
    c = Check(driver)
    folder, images = [f for f in event_folders(records(app), photos) if len(f[1]) >= 5][-1]
    count = len(images)
    driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
    c.page("browse")
    driver.get(url + "/lum?c=u")
    c.page("update")
    city = "Backville %s" % label
    driver.find_element(By.NAME, "ct").send_keys(city)
    driver.find_element(By.CSS_SELECTOR, "input[name=rad3][value='3']").click()
    driver.execute_script(GATE)
    driver.find_element(By.ID, "apply").click()
    c.wait.until(lambda d: d.execute_script(WAITING) == 1)
    driver.execute_script(RELEASE)
    c.wait.until(lambda d: d.find_element(By.ID, "progress").text == "1 of %d" % count)
    c.wait.until(lambda d: d.execute_script(WAITING) == 1)
    # Away by a page link, which stores another selection, then Back.
    driver.execute_script("setTimeout(function () { location.href = '/lum?d='; }, 0);")
    answer_leaving(driver, "browse")
    driver.back()
    told = "The update was stopped when its page was left: 1 of %d updated" % count
    try:
        c.wait.until(lambda d: d.execute_script(
            "return document.body.getAttribute('data-page') === 'update' &&"
            " document.getElementById('progress').textContent") .startswith(told))
    except Exception:
        raise AssertionError("after Back: %r" % driver.execute_script(
            "var p = document.getElementById('progress'); return p && p.textContent;"))
    cities = [r[7] for r in records(app) if short(r[0], photos) in images]
    expect(cities.count(city) == 1, "one image updated before leaving: %s" % cities)


def compare_marks(driver, url, app, photos):
    """Compare marks the photo its address names: none when that photo is not in the selection
    (it was shown by itself), its own tile where it stands elsewhere than its number."""
    pages = PhotoPages(driver, url, records(app), photos)
    c = pages.c

    def marked():
        c.page("compare")
        tiles = driver.find_elements(By.CSS_SELECTOR, ".compare a.tile")
        return [k for k, t in enumerate(tiles) if "current" in t.get_attribute("class").split()]

    pages.open_at(2)
    address = driver.current_url
    pages.browse(pages.folder_b)
    driver.get(address)
    pages.shows("view", pages.images_a[2], "1 of 1")
    driver.find_element(By.LINK_TEXT, "Compare").click()
    expect(marked() == [], "Compare from a photo shown by itself marks %s" % marked())
    # (stored folder, address's n, photo named, tile marked)
    for folder, n, image, tile in ((pages.folder_a, 0, pages.images_a[2], 2),
                                   (pages.folder_a, 3, pages.images_a[1], 1),
                                   (pages.folder_b, 1, pages.images_a[1], None)):
        pages.browse(folder)
        driver.get(url + "/lum?c=c&n=%d&p=%s" % (n, urllib.parse.quote(image)))
        expect(marked() == ([] if tile is None else [tile]),
               "Compare at n=%d naming %s marks %s" % (n, image, marked()))


# The contrast of each element's text against the background it stands on, for the selectors.
CONTRAST = """
function rgb(text) {
  var v = (text.match(/[\\d.]+/g) || []).map(Number);
  return {r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1};
}
function lum(c) {
  return [c.r, c.g, c.b].map(function (x) {
    x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
  }).reduce(function (s, x, i) { return s + x * [0.2126, 0.7152, 0.0722][i]; }, 0);
}
var out = [];
document.querySelectorAll(arguments[0]).forEach(function (el) {
  if (!el.getClientRects().length || !el.textContent.trim()) return;
  var bg = {r: 255, g: 255, b: 255, a: 1};
  for (var a = el; a; a = a.parentElement) {
    var c = rgb(getComputedStyle(a).backgroundColor);
    if (c.a > 0) { bg = c; break; }
  }
  var l1 = lum(rgb(getComputedStyle(el).color)), l2 = lum(bg);
  out.push([el.textContent.trim().slice(0, 30),
            (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05)]);
});
return out;
"""

# Links and buttons shown, with their heights.
TARGETS = """
var out = [];
document.querySelectorAll(".nav a, .brand, .button, button").forEach(function (el) {
  var r = el.getBoundingClientRect();
  if (r.width > 0 && getComputedStyle(el).visibility === "visible") {
    out.push([el.textContent.trim().slice(0, 24), Math.round(r.height * 10) / 10]);
  }
});
return out;
"""

# The photo of View or Tag once loaded: [photo height, box height, photo bottom, window height].
PHOTO = """
var i = document.querySelector('#stage img');
if (!i || !i.complete || !i.naturalWidth) return null;
var r = i.getBoundingClientRect(), s = document.getElementById('stage').getBoundingClientRect();
return [r.height, s.height, r.bottom, window.innerHeight];
"""


def finish(driver, url, app, photos, label, phone_width, shots):
    """Phone and desktop finish of the record pages."""
    c = Check(driver)
    failed = []

    def check(condition, message):
        if not condition:
            failed.append(message)

    def photo():
        c.wait.until(lambda d: d.execute_script(PHOTO) is not None, "the photo loads")
        return driver.execute_script(PHOTO)

    def size(width, height):
        driver.set_window_size(width, height)
        c.wait.until(lambda d: d.execute_script("return window.innerWidth") <= max(width, 500))

    folder, images = next(f for f in event_folders(records(app), photos) if len(f[1]) >= 4)
    panorama = urllib.parse.quote(demo_app.PANORAMA)
    try:
        # On a phone the photo's box fits the photo, and every link and button is 40 px tall.
        size(phone_width, 844)
        driver.get(url + "/lum?d=" + urllib.parse.quote(demo_app.LONG_FOLDER + "/"))
        c.page("browse")
        for kind, page in (("v", "view"), ("t", "tag")):
            driver.get(url + "/lum?c=%s&n=0&p=%s" % (kind, panorama))
            c.page(page)
            height, box, _, _ = photo()
            check(box <= height + 8, "%s at %d px: a %d px panorama in a %d px box" %
                  (page, phone_width, height, box))
            if shots:
                driver.save_screenshot(os.path.join(shots, "finish-%s-phone-%s.png" % (page, label)))
        for name, address, page in (
                ("browse", "/lum?d=" + urllib.parse.quote(folder), "browse"),
                ("search", "/lum?c=s&f1=6&o1=1&q1=beach", "search"),
                ("view", "/lum?c=v&n=0&p=" + urllib.parse.quote(images[0]), "view"),
                ("tag", "/lum?c=t&n=0&p=" + urllib.parse.quote(images[0]), "tag"),
                ("update", "/lum?c=u", "update"),
                ("no-state", "/lum?c=v&n=2", "nostate")):
            if name == "no-state":
                driver.delete_all_cookies()
            driver.get(url + address)
            c.page(page)
            low = [t for t in driver.execute_script(TARGETS) if t[1] < 40]
            check(not low, "%s at %d px: targets under 40 px: %s" % (name, phone_width, low))

        # Muted text: 4.5:1 at least.
        size(1366, 768)
        driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
        c.page("browse")
        for name, address, page, selectors in (
                ("browse", "/lum?d=" + urllib.parse.quote(folder), "browse", ".summary, .count"),
                ("view", "/lum?c=v&n=0&p=" + urllib.parse.quote(images[0]), "view",
                 ".where, .hint, #meta th"),
                ("view-alone", "/lum?c=v&n=0&p=" + panorama, "view", "#alone, .where"),
                ("tag", "/lum?c=t&n=0&p=" + urllib.parse.quote(images[0]), "tag",
                 ".form-row label, .where")):
            driver.get(url + address)
            c.page(page)
            if page != "browse":
                c.wait.until(lambda d: d.find_element(By.ID, "where").text != "")
            low = [t for t in driver.execute_script(CONTRAST, selectors) if t[1] < 4.5]
            check(not low, "%s: contrast under 4.5: %s" % (name, low))

        # At 1366x768: the Keywords field is wide, and the photo's foot is in the window.
        driver.get(url + "/lum?d=" + urllib.parse.quote(os.path.dirname(TALL) + "/"))
        c.page("browse")
        for kind, page in (("v", "view"), ("t", "tag")):
            driver.get(url + "/lum?c=%s&n=0&p=%s" % (kind, urllib.parse.quote(TALL)))
            c.page(page)
            _, _, bottom, window = photo()
            check(bottom <= window, "%s at 1366x768: the photo ends at %s of %s" %
                  (page, bottom, window))
            if page == "tag":
                width = driver.execute_script(
                    "return document.getElementsByName('kw')[0].getBoundingClientRect().width;")
                check(width >= 300, "the Keywords field at 1366 px: %d px" % width)
            if shots:
                driver.save_screenshot(os.path.join(shots, "finish-%s-1366-%s.png" % (page, label)))
    finally:
        driver.set_window_size(1280, 900)
    expect(not failed, "; ".join(failed))


def checks(driver, url, app, photos, label, phone_width):
    shots = os.environ.get("LUM_SHOTS")
    for name, run in (
            ("stale save", lambda: stale_save(driver, url, app, photos, label, shots)),
            ("stored keywords", lambda: stored_keywords(driver, url, app, photos, label)),
            ("missing photo", lambda: missing_photo(driver, url, app, photos, label, shots)),
            ("update and rebuild", lambda: update_rides_out_rescan(driver, url, app, photos,
                                                                   label, shots)),
            ("update left by Back", lambda: update_left_by_back(driver, url, app, photos, label)),
            ("compare marks", lambda: compare_marks(driver, url, app, photos)),
            ("finish", lambda: finish(driver, url, app, photos, label, phone_width, shots))):
        only = os.environ.get("LUM_ONLY")
        if only and only not in name:
            continue
        print("  ", name, flush=True)
        run()


def run(build, source):
    work = tempfile.mkdtemp(prefix="lum-trust-")
    try:
        app = os.path.join(work, "app")
        photos = demo_app.make_app(build, source, app, count=40, seed=2) + "/"
        os.makedirs(os.path.dirname(photos + TALL), exist_ok=True)
        demo_app.png(photos + TALL, 900, 1200)
        scan = subprocess.run([os.path.join(build, "cataloguer", "Lumora"), "scan"], cwd=app,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        expect(scan.returncode == 0, "Lumora scan exits %d" % scan.returncode)
        # LUM_BROWSER=chromium or firefox runs one browser's checks (by hand, while working).
        browser = os.environ.get("LUM_BROWSER", "")
        for number, (name, flags, config) in enumerate(MODES):
            if browser == "firefox":
                break
            print("browser trust:", name, flush=True)
            with demo_app.PageServer(build, app, config) as server:
                driver = chromium(os.path.join(work, "profile%d" % number), flags=flags)
                try:
                    checks(driver, server.url, app, photos, "mode%d" % number, 390)
                finally:
                    driver.quit()
        if browser == "chromium":
            return
        if not marionette.firefox():
            print("browser trust: Firefox ESR is not installed, its checks are skipped")
            return
        for number, (name, config) in enumerate(FIREFOX_MODES):
            print("browser trust:", name, flush=True)
            with demo_app.PageServer(build, app, config) as server:
                driver = marionette.Firefox()
                try:
                    checks(driver, server.url, app, photos, "firefox%d" % number, 500)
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
    print("browser trust: all checks passed")
