"""The catalogue pages in a real browser: headless Chromium opens /lum, goes into folders,
views an image and the next one, searches from the form, tags the first hit and updates the
whole search (in the last run), and opens Compare for that search; two tabs and the Back button each open the images of the page shown.
The record pages keep their place: Tag and Compare open at the image viewed, the address
holds it for a reload, stepping away from typed tags asks first, and a save's answer belongs
to its image; these checks run in Firefox ESR too, on both kinds of page. Chromium runs
three times: the server's HTML in Chromium as it comes, the server's HTML in Chromium without
XSLT (as Chromium ships from version 158), and the XML pages with Chromium's own XSLT.
In the first run pages of other origins (another port of the same host, and another host name
mapped to 127.0.0.1) try to write tags through an image, a GET form, a navigation, a no-cors
fetch and a POST form; nothing changes, while the Tag and Update pages reached by a host name
(where Chromium sends no Sec-Fetch-Site) still save.
In every Chromium and Firefox run the View and Tag addresses name their photo (after another
selection was stored, after a save took it out of its search, by Back and Forward), Back after
a save shows what was saved, a running Update stays in sight, asks before it is left, stops
and says how many were done, the Tag page's photo has View's room, and every page kind is laid
out at phone widths without overflow, text over text, cut page links, file names broken inside,
cut captions or placeholder signs around panoramas.
Exits non-zero on the first failed check."""
import hashlib
import http.server
import os
import re
import shutil
import sys
import tempfile
import threading
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, TimeoutException,
                                        UnexpectedAlertPresentException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_app  # noqa: E402
import marionette  # noqa: E402

# The catalogue's own host name and another site's, both on this machine.
OWN_NAME = "photos.test"
OTHER_NAME = "evil.test"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--host-resolver-rules=MAP %s 127.0.0.1, MAP %s 127.0.0.1" % (OWN_NAME,
                                                                               OTHER_NAME)]


# Firefox ESR runs the record-page checks on both kinds of page: (name, lumora.cfg line)
FIREFOX_MODES = [
    ("Firefox, server HTML", "pagetransform server\n"),
    ("Firefox, XML pages and its XSLT", "pagetransform browser\n"),
]

# (name, Chromium flags, lumora.cfg line)
MODES = [
    ("server HTML", [], "pagetransform server\n"),
    ("server HTML, no XSLT in Chromium", ["--disable-blink-features=XSLT"],
     "pagetransform server\n"),
    ("XML pages, Chromium's XSLT", [], "pagetransform browser\n"),
]


def chromium(profile, width=1280, height=900, flags=()):
    options = webdriver.ChromeOptions()
    for flag in CHROMIUM_FLAGS + list(flags) + ["--user-data-dir=" + profile,
                                                "--window-size=%d,%d" % (width, height)]:
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium")
    # A question the page asks stays open until the test answers it.
    options.set_capability("unhandledPromptBehavior", "ignore")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def dismiss_xslt_notice(driver):
    """Chromium 156 lays a notice over pages made by XSLT (it is to drop XSLT); a user closes
    it once, the test closes it on every page."""
    driver.execute_script(
        "document.querySelectorAll('xslt-warning-banner').forEach(function (b) { b.remove(); });")


# A one-finger swipe of arguments[0] pixels across the View page's image.
SWIPE = """
var stage = document.getElementById("stage");
var box = stage.getBoundingClientRect();
var x = box.left + box.width / 2, y = box.top + box.height / 2;
function touch(type, at) {
  var t = new Touch({identifier: 1, target: stage, clientX: at, clientY: y});
  stage.dispatchEvent(new TouchEvent(type, {touches: type === "touchend" ? [] : [t],
      changedTouches: [t], bubbles: true, cancelable: true}));
}
touch("touchstart", x);
touch("touchend", x + arguments[0]);
"""


# Whether the page would ask before it is left: it cancels the unload.
LEAVING = """
var event = new Event("beforeunload", {cancelable: true});
window.dispatchEvent(event);
return event.defaultPrevented;
"""


def records(app):
    """The catalogue's records as lists of fields, read from database.dat."""
    out = []
    with open(os.path.join(app, "database.dat"), "rb") as f:
        data = f.read()
    for at in range(0, len(data), 1024):
        out.append(data[at:at + 1023].decode("utf-8", "replace").rstrip().split("|"))
    return out


class Check:
    def __init__(self, driver):
        self.driver = driver
        self.wait = WebDriverWait(driver, 20)

    def page(self, kind):
        """Waits until the page of this kind is rendered (its stylesheet applied)."""
        self.wait.until(lambda d: d.execute_script(
            "return document.body && document.body.getAttribute('data-page')") == kind)
        dismiss_xslt_notice(self.driver)

    def text(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css).text

    def count(self, css):
        return len(self.driver.find_elements(By.CSS_SELECTOR, css))


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def run(build, source):
    work = tempfile.mkdtemp(prefix="lum-browser-")
    try:
        app = os.path.join(work, "app")
        photos = demo_app.make_app(build, source, app, count=40, seed=1)
        for number, (name, flags, config) in enumerate(MODES):
            print("browser pages:", name, flush=True)
            # Read again each run: the last run's tag write and update change the catalogue.
            catalogue = records(app)
            tagging = number == len(MODES) - 1
            with demo_app.PageServer(build, app,
                                     config + "serveraliases %s\n" % OWN_NAME) as server:
                driver = chromium(os.path.join(work, "profile%d" % number), flags=flags)
                try:
                    if number == 0:
                        other_origins(driver, server.url, app, work, photos + "/")
                        catalogue = records(app)
                    walk(driver, server.url, catalogue, photos + "/", app,
                         os.environ.get("LUM_SHOTS") if tagging else None, tagging)
                    record_pages(driver, server.url, records(app), photos + "/",
                                 os.environ.get("LUM_SHOTS"), "mode%d" % number)
                    catalogue = records(app)
                    tabs_and_back(driver, server.url, catalogue, photos + "/")
                    map_link(driver, server.url, catalogue, photos + "/")
                    no_state(driver, server.url)
                    own_pages(driver, server.url, app, photos + "/", "mode%d" % number,
                              CHROMIUM_PHONE_WIDTHS)
                finally:
                    driver.quit()
        if not marionette.firefox():
            print("browser pages: Firefox ESR is not installed, its checks are skipped")
            return
        for number, (name, config) in enumerate(FIREFOX_MODES):
            print("browser pages:", name, flush=True)
            with demo_app.PageServer(build, app, config) as server:
                driver = marionette.Firefox()
                try:
                    record_pages(driver, server.url, records(app), photos + "/",
                                 os.environ.get("LUM_SHOTS"), "firefox%d" % number)
                    own_pages(driver, server.url, app, photos + "/", "firefox%d" % number,
                              FIREFOX_PHONE_WIDTHS)
                finally:
                    driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def short(path, photos):
    return path[len(photos):] if path.startswith(photos) else path


def walk(driver, url, catalogue, photos, app, shots, tagging):
    c = Check(driver)

    # The root: folders, no images, the state stored in the cookie.
    driver.get(url + "/lum")
    c.page("browse")
    expect(c.text("h1") == "Root/", "root heading: " + c.text("h1"))
    expect(c.count(".folders a.folder") >= 1, "the root lists folders")
    expect(driver.get_cookie("LUM") is not None, "the page state is stored in the cookie LUM")

    # Down the folders (year, month, event) until a folder holds images.
    for _ in range(5):
        if c.count(".grid a.tile"):
            break
        folders = [a for a in driver.find_elements(By.CSS_SELECTOR, ".folders a.folder")
                   if "Up one folder" not in a.text]
        expect(folders, "a folder without images has sub-folders")
        name = folders[0].find_element(By.CSS_SELECTOR, ".name").text
        folders[0].click()
        c.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "h1").text.rstrip("/")
                     .endswith(name))
        c.page("browse")
    tiles = c.count(".grid a.tile")
    expect(tiles >= 2, "an event folder shows its images: %d" % tiles)
    listing = c.text("h1")
    in_folder = [r for r in catalogue if os.path.dirname(r[0]).endswith("/" + listing.rstrip("/"))]
    expect(tiles == len(in_folder), "tiles %d, records in %s %d" % (tiles, listing, len(in_folder)))
    expect(c.text(".summary").startswith("%d images" % tiles), "summary: " + c.text(".summary"))
    # Thumbnails not made yet show the neutral placeholder, never a broken image.
    c.wait.until(lambda d: all(
        d.execute_script("var i=arguments[0].querySelector('img');"
                         "return !i || (i.complete && i.naturalWidth > 0) ||"
                         " arguments[0].classList.contains('missing');", f)
        for f in d.find_elements(By.CSS_SELECTOR, ".grid .frame")))

    # View: the first image with its metadata, then the next one.
    driver.find_elements(By.CSS_SELECTOR, ".grid a.tile")[0].click()
    c.page("view")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    first = c.text("#file")
    expect(first == short(in_folder[0][0], photos), "View shows the first image: %s" % first)
    expect(c.text("#where") == "1 of %d" % tiles, "position: " + c.text("#where"))
    headers = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#meta th")]
    expect("Camera Model" in headers and "Image Size" in headers, "metadata rows: %s" % headers)
    driver.find_element(By.ID, "next").click()
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != first)
    expect(c.text("#file") == short(in_folder[1][0], photos), "next image: " + c.text("#file"))
    expect(c.text("#where") == "2 of %d" % tiles, "position: " + c.text("#where"))
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_LEFT)
    c.wait.until(lambda d: d.find_element(By.ID, "file").text == first)
    # A swipe to the left across the image shows the next one, to the right the previous.
    for dx, expected in ((-120, in_folder[1][0]), (120, in_folder[0][0])):
        driver.execute_script(SWIPE, dx)
        c.wait.until(lambda d: d.find_element(By.ID, "file").text == short(expected, photos))

    # On a phone the header keeps to one line.
    driver.set_window_size(390, 844)
    c.wait.until(lambda d: d.execute_script("return window.innerWidth") <= 420)
    bar = driver.execute_script(
        "var b = document.querySelector('.topbar').getBoundingClientRect();"
        "var a = document.querySelector('.brand').getBoundingClientRect();"
        "return [b.height, a.height];")
    expect(bar[0] < 2 * bar[1] + 20, "phone header height %s" % bar)
    driver.set_window_size(1280, 900)

    # Search from the form: keywords matching "beach".
    driver.find_element(By.LINK_TEXT, "Search").click()
    c.page("search")
    Select(driver.find_element(By.NAME, "f1")).select_by_visible_text("Keywords")
    Select(driver.find_element(By.NAME, "o1")).select_by_value("1")
    driver.find_element(By.NAME, "q1").send_keys("beach")
    driver.find_element(By.CSS_SELECTOR, "#searchform button[type=submit]").click()
    c.wait.until(lambda d: "q1=beach" in d.current_url)
    c.page("search")
    hits = [r for r in catalogue if len(r) > 5 and "beach" in r[5].lower()]
    expect(hits, "the demo collection has beach photos")
    summary = c.text(".summary")
    expect(summary.startswith("%d images" % len(hits)) or summary == "1 image",
           "search count: %s, expected %d" % (summary, len(hits)))
    expect(c.count(".grid a.tile") == len(hits), "result tiles")
    expect(driver.find_element(By.NAME, "q1").get_attribute("value") == "beach",
           "the form keeps the query")
    expect("q1=beach" in driver.get_cookie("LUM")["value"], "the search is the stored state")

    # Tag, Update and Compare work on that search.
    hit_names = [r[0] for r in hits]
    driver.find_element(By.CSS_SELECTOR, ".actions a[href='/lum?c=t']").click()
    c.page("tag")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    expect(c.text("#file") == short(hit_names[0], photos),
           "Tag starts at the first hit: " + c.text("#file"))
    expect(c.text("#where") == "1 of %d" % len(hits), "Tag position: " + c.text("#where"))
    title = driver.find_element(By.NAME, "hl").get_attribute("value")
    expect(title == hits[0][4], "Tag form holds the title: %r" % title)

    if tagging:
        tag_and_update(driver, c, app, hit_names, len(hits), shots)
        # The saved title is the first hit's caption from now on.
        catalogue = records(app)
        now = {r[0]: r for r in catalogue}
        hits = [now[name] for name in hit_names]
    else:
        driver.find_element(By.LINK_TEXT, "Update").click()
        c.page("update")
        expect(c.text(".summary").startswith("%d image" % len(hits)),
               "Update counts the search: " + c.text(".summary"))

    driver.find_element(By.LINK_TEXT, "Compare").click()
    c.page("compare")
    expect(c.count(".compare a.tile") == len(hits), "Compare shows every hit")
    captions = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".compare .caption")]
    expect(captions == [r[4] or os.path.basename(r[0]) for r in hits],
           "Compare order and captions: %s" % captions)

    # A tile leads to the View page at that image of the search.
    driver.find_elements(By.CSS_SELECTOR, ".compare a.tile")[-1].click()
    c.page("view")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    expect(c.text("#file") == short(hit_names[-1], photos), "View from Compare: " + c.text("#file"))
    # Dates taken read like the file time, not as the camera writes them.
    for row in driver.find_elements(By.CSS_SELECTOR, "#meta tr"):
        cells = row.find_elements(By.CSS_SELECTOR, "th, td")
        if cells and cells[0].text == "Date/Time Original":
            expect(not re.match(r"^\d{4}:\d\d:\d\d ", cells[1].text), "date taken: " + cells[1].text)
    # Back leads to the search the View page shows.
    back = driver.find_element(By.ID, "back")
    expect(back.text.endswith("Back to the search"), "back link: " + back.text)
    back.click()
    c.page("search")
    expect(c.count(".grid a.tile") == len(hits), "back at the search")

    # A word typed into a fresh form searches the title.
    word = next(w for w in hits[0][4].split() if len(w) > 3)
    driver.get(url + "/lum?c=s")
    c.page("search")
    driver.find_element(By.NAME, "q1").send_keys(word)
    driver.find_element(By.CSS_SELECTOR, "#searchform button[type=submit]").click()
    c.wait.until(lambda d: "q1=" in d.current_url)
    c.page("search")
    titled = [r for r in catalogue if len(r) > 4 and word.lower() in r[4].lower()]
    expect(c.count(".grid a.tile") == len(titled), "title search for %s" % word)
    # A tile's caption is its title.
    captions = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".grid .caption")]
    expect(captions == [r[4] or os.path.basename(r[0]) for r in titled], "captions %s" % captions)

    # A pattern that does not compile: one note beside the box, the text as typed, however often
    # it is searched again.
    box = driver.find_element(By.NAME, "q1")
    box.clear()
    box.send_keys("(beach")
    for _ in range(2):
        driver.find_element(By.CSS_SELECTOR, "#searchform button[type=submit]").click()
        c.wait.until(lambda d: "beach" in d.current_url)
        c.page("search")
    expect(driver.find_element(By.NAME, "q1").get_attribute("value") == "(beach",
           "the pattern as typed: " + driver.find_element(By.NAME, "q1").get_attribute("value"))
    expect(c.count(".box-note") == 1, "one note")
    expect("not a valid pattern" in c.text(".box-note"), "note: " + c.text(".box-note"))


def event_folders(catalogue, photos):
    """Folders (relative, ending in '/') holding images, with their images in catalogue order."""
    folders = {}
    for r in catalogue:
        if not r[0].startswith(photos):
            continue
        folder = os.path.dirname(short(r[0], photos)) + "/"
        folders.setdefault(folder, []).append(short(r[0], photos))
    return sorted(folders.items())


def view_first_tile(driver, c):
    driver.find_elements(By.CSS_SELECTOR, ".grid a.tile")[0].click()
    c.page("view")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    return c.text("#file")


def tabs_and_back(driver, url, catalogue, photos):
    """The page the user sees decides which images its links open, whatever another tab or a
    page left by Back stored since."""
    c = Check(driver)
    (folder_a, images_a), (folder_b, images_b) = event_folders(catalogue, photos)[:2]
    address = lambda folder: url + "/lum?d=" + urllib.parse.quote(folder)

    driver.get(address(folder_a))
    c.page("browse")
    tab_a = driver.current_window_handle
    driver.switch_to.new_window("tab")
    driver.get(address(folder_b))
    c.page("browse")
    tab_b = driver.current_window_handle
    driver.switch_to.window(tab_a)
    shown = view_first_tile(driver, c)
    expect(shown == images_a[0], "first tab opens its own image: %s, not %s" % (shown, images_a[0]))
    driver.switch_to.window(tab_b)
    driver.close()
    driver.switch_to.window(tab_a)

    driver.get(address(folder_a))
    c.page("browse")
    driver.get(address(folder_b))
    c.page("browse")
    driver.back()
    c.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "h1").text == folder_a)
    c.page("browse")
    shown = view_first_tile(driver, c)
    expect(shown == images_a[0], "after Back: %s, not %s" % (shown, images_a[0]))


def map_link(driver, url, catalogue, photos):
    """A GPS position links to the map at that place (south and west negative)."""
    c = Check(driver)
    for folder, images in event_folders(catalogue, photos):
        for n, image in enumerate(images):
            record = next(r for r in catalogue if short(r[0], photos) == image)
            if len(record) > 42 and record[40] and record[42]:
                lat = float(record[40]) * (-1 if record[39].startswith("S") else 1)
                lon = abs(float(record[42])) * (-1 if record[41].startswith("W") else 1)
                driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
                c.page("browse")
                driver.find_elements(By.CSS_SELECTOR, ".grid a.tile")[n].click()
                c.page("view")
                c.wait.until(lambda d: d.find_element(By.ID, "file").text == image)
                link = driver.find_element(By.CSS_SELECTOR, "#meta a")
                href = link.get_attribute("href")
                expect(href.startswith("https://www.openstreetmap.org/?mlat="), "map: " + href)
                query = urllib.parse.parse_qs(urllib.parse.urlparse(href).query)
                expect(abs(float(query["mlat"][0]) - lat) < 1e-6 and
                       abs(float(query["mlon"][0]) - lon) < 1e-6,
                       "map at %s, %s: %s" % (lat, lon, href))
                return
    raise AssertionError("the demo collection has GPS positions")


# Phone widths the layout is checked at; headless Firefox keeps a window at least 500 wide.
CHROMIUM_PHONE_WIDTHS = [390, 500]
FIREFOX_PHONE_WIDTHS = [500]


def own_pages(driver, url, app, photos, label, phone_widths):
    """The checks of the pages' own addresses, Update's course and the layout, in one browser."""
    shots = os.environ.get("LUM_SHOTS")
    # Titles that begin alike, for the captions.
    for name, title in ((demo_app.PANORAMA, "Lavender fields at dusk 1"),
                        (demo_app.LONG_PHOTO, "Lavender fields at dusk 2")):
        write_tags(url, photos + name, title)
    photo_addresses(driver, url, records(app), photos, label)
    back_and_forward(driver, url, records(app), photos)
    back_after_save(driver, url, records(app), photos, label)
    update_course(driver, url, app, photos, label, shots)
    tag_room(driver, url, label, shots)
    phone_layout(driver, url, records(app), photos, label, phone_widths, shots)


def write_tags(url, path, title):
    """Saves a title through the server's tag write, as the Tag page's script does."""
    query = urllib.parse.urlencode([("c", "ts"), ("file", path), ("hl", title)])
    request = urllib.request.Request(url + "/lum?" + query, headers={"X-Lumora-Write": "1"})
    with urllib.request.urlopen(request, timeout=120) as answer:
        lines = answer.read().decode("utf-8", "replace").splitlines()
    expect(lines and lines[-1].startswith("X200 OK"), "tag write of %s: %s" % (path, lines[-1:]))


def meta_rows(driver):
    return {r.find_element(By.TAG_NAME, "th").text: r.find_elements(By.TAG_NAME, "td")[0].text
            for r in driver.find_elements(By.CSS_SELECTOR, "#meta tr")
            if r.find_elements(By.TAG_NAME, "th")}


class PhotoPages:
    """The View and Tag pages of the first folders holding four images or more."""

    def __init__(self, driver, url, catalogue, photos):
        self.c = Check(driver)
        self.driver, self.url, self.photos = driver, url, photos
        (self.folder_a, self.images_a), (self.folder_b, self.images_b) = [
            f for f in event_folders(catalogue, photos) if len(f[1]) >= 4][:2]
        self.count = len(self.images_a)

    def browse(self, folder):
        self.driver.get(self.url + "/lum?d=" + urllib.parse.quote(folder))
        self.c.page("browse")

    def shows(self, kind, image, where):
        c = self.c
        c.page(kind)
        c.wait.until(lambda d: d.find_element(By.ID, "file").text == image and
                     d.find_element(By.ID, "where").text == where,
                     "%s shows %s, %s: %s, %s" % (kind, image, where, c.text("#file"),
                                                 c.text("#where")))

    def open_at(self, n):
        """The View page at image n of folder A, reached by a tile and Next."""
        self.browse(self.folder_a)
        self.driver.find_elements(By.CSS_SELECTOR, ".grid a.tile")[n - 1].click()
        self.shows("view", self.images_a[n - 1], "%d of %d" % (n, self.count))
        self.driver.find_element(By.ID, "next").click()
        self.shows("view", self.images_a[n], "%d of %d" % (n + 1, self.count))

    def save_title(self, title):
        field = self.driver.find_element(By.NAME, "hl")
        field.clear()
        field.send_keys(title)
        self.driver.find_element(By.ID, "save").click()
        self.c.wait.until(lambda d: d.find_element(By.ID, "answer").text.startswith("Saved"))


def photo_addresses(driver, url, catalogue, photos, label):
    """The View and Tag addresses name their photo: opened after another selection was stored,
    or reloaded after a save took the photo out of its search, they show that photo, alone
    and saying so."""
    pages = PhotoPages(driver, url, catalogue, photos)
    c = pages.c
    pages.open_at(2)
    address = driver.current_url
    pages.browse(pages.folder_b)
    driver.get(address)
    pages.shows("view", pages.images_a[2], "1 of 1")
    expect("not among the images" in c.text("#alone"), "the note: " + c.text("#alone"))

    word = "Zebra" + label
    write_tags(url, photos + pages.images_b[1], word + " crossing")
    driver.get(url + "/lum?c=s&f1=5&o1=1&q1=" + word)
    c.page("search")
    expect(c.count(".grid a.tile") == 1, "one photo has the title %s" % word)
    driver.find_element(By.CSS_SELECTOR, ".actions a[href='/lum?c=t']").click()
    pages.shows("tag", pages.images_b[1], "1 of 1")
    pages.save_title("Plain crossing")
    driver.refresh()
    pages.shows("tag", pages.images_b[1], "1 of 1")
    expect(driver.find_element(By.NAME, "hl").get_attribute("value") == "Plain crossing",
           "the reloaded Tag page holds the saved title")
    expect(c.count("#alone") == 1, "the photo has left the search: the page says so")


def back_and_forward(driver, url, catalogue, photos):
    """Back and Forward after leaving View or Tag by the page links (which store another
    selection): the photo at its place in the selection it was shown in, Next and Previous
    going on from there."""
    pages = PhotoPages(driver, url, catalogue, photos)
    c, images, count = pages.c, pages.images_a, pages.count
    for kind in ("view", "tag"):
        pages.open_at(2)
        if kind == "tag":
            driver.find_element(By.LINK_TEXT, "Tag").click()
            pages.shows("tag", images[2], "3 of %d" % count)
        for leave, lands in (("Folders", "browse"), ("Search", "search")):
            driver.find_element(By.LINK_TEXT, leave).click()
            c.page(lands)
            driver.back()
            pages.shows(kind, images[2], "3 of %d" % count)
            expect(c.count("#alone") == 0, "%s after Back is in its selection" % kind)
            if kind == "tag":
                expect(driver.find_element(By.NAME, "file").get_attribute("value") ==
                       photos + images[2], "a save would go to the photo shown")
            driver.find_element(By.ID, "next").click()
            pages.shows(kind, images[3], "4 of %d" % count)
            driver.find_element(By.ID, "prev").click()
            pages.shows(kind, images[2], "3 of %d" % count)
        driver.forward()
        c.page("search")
        driver.back()
        pages.shows(kind, images[2], "3 of %d" % count)


def back_after_save(driver, url, catalogue, photos, label):
    """Back from Tag to View after a save: View shows the saved title, not the browser's copy."""
    pages = PhotoPages(driver, url, catalogue, photos)
    pages.open_at(1)
    driver.find_element(By.LINK_TEXT, "Tag").click()
    pages.shows("tag", pages.images_a[1], "2 of %d" % pages.count)
    fresh = "Fresh title %s" % label
    pages.save_title(fresh)
    driver.back()
    pages.shows("view", pages.images_a[1], "2 of %d" % pages.count)
    pages.c.wait.until(lambda d: meta_rows(d).get("Title") == fresh,
                       "View after Back shows the saved title")


# Holds every update request of the page until the test lets it go, so the test sees the
# update while it runs.
GATE = """
if (!window.lumGate) {
  window.lumGate = [];
  var real = window.fetch;
  window.fetch = function (address, options) {
    if (String(address).indexOf("c=us") < 0) return real(address, options);
    return new Promise(function (resolve) {
      window.lumGate.push(function () { resolve(real(address, options)); });
    });
  };
}
"""
RELEASE = "var go = window.lumGate.shift(); if (go) go(); return !!go;"
WAITING = "return window.lumGate ? window.lumGate.length : -1;"


def answer_leaving(driver, page):
    """Follows a navigation away: accepts the browser's question where it asks one."""
    def landed(d):
        try:
            d.switch_to.alert.accept()
            return False
        except NoAlertPresentException:
            pass
        try:
            return d.execute_script(
                "return document.body && document.body.getAttribute('data-page')") == page
        except UnexpectedAlertPresentException:
            return False
    WebDriverWait(driver, 30).until(landed, "the page was left")


def update_course(driver, url, app, photos, label, shots):
    """Update while it runs: how far it has got stays in sight however the page is scrolled,
    leaving asks, Stop ends it after the image on its way and says how many were done, and a
    page left while it ran says so when it is shown again."""
    c = Check(driver)
    folder, images = next(f for f in event_folders(records(app), photos) if len(f[1]) >= 5)
    count = len(images)

    def cities():
        return [r[7] for r in records(app) if short(r[0], photos) in images]

    for size, (width, height) in (("laptop", (1366, 768)), ("phone", (390, 844))):
        driver.set_window_size(width, height)
        c.wait.until(lambda d: d.execute_script("return window.innerWidth") <= max(width, 500))
        driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
        c.page("browse")
        driver.get(url + "/lum?c=u")
        c.page("update")
        city = "Stopville %s %s" % (label, size)
        driver.find_element(By.NAME, "ct").send_keys(city)
        driver.find_element(By.CSS_SELECTOR, "input[name=rad3][value='3']").click()
        driver.execute_script(GATE)
        apply = driver.find_element(By.ID, "apply")
        progress = driver.find_element(By.ID, "progress")
        driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", apply)
        apply.click()
        c.wait.until(lambda d: d.execute_script(WAITING) == 1)
        expect(progress.text == "0 of %d" % count, "progress: " + progress.text)
        failed = []
        for scroll in ("window.scrollTo(0, 0)", "arguments[0].scrollIntoView({block: 'end'})",
                       "window.scrollTo(0, document.body.scrollHeight)"):
            driver.execute_script(scroll, apply)
            if scroll.endswith("scrollHeight)"):
                # Down among the tiles the form has gone; back to where the button was.
                driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", apply)
            if not in_view(driver, progress):
                failed.append("%s: progress out of sight after %s" % (size, scroll))
        if not driver.execute_script(LEAVING):
            failed.append("leaving a running update does not ask")
        expect(not failed, "; ".join(failed))
        for done in (1, 2):
            driver.execute_script(RELEASE)
            c.wait.until(lambda d: progress.text == "%d of %d" % (done, count))
            c.wait.until(lambda d: d.execute_script(WAITING) == 1)
        driver.find_element(By.ID, "stop").click()
        driver.execute_script(RELEASE)
        stopped = "Stopped: 3 of %d updated, %d left as they were." % (count, count - 3)
        c.wait.until(lambda d: progress.text.startswith("Stopped"))
        expect(progress.text == stopped, "after Stop: " + progress.text)
        expect(in_view(driver, progress), "the result is in sight")
        expect(cities().count(city) == 3, "three images updated: %s" % cities())
        expect(not driver.execute_script(LEAVING), "a stopped update lets the page go")
        if shots:
            driver.save_screenshot(os.path.join(shots, "update-stopped-%s-%s.png" % (label, size)))

        # Left while it runs: the page, shown again, says how many were done.
        field = driver.find_element(By.NAME, "ct")
        field.clear()
        field.send_keys(city + " again")
        apply.click()
        c.wait.until(lambda d: d.execute_script(WAITING) == 1)
        driver.execute_script(RELEASE)
        c.wait.until(lambda d: progress.text == "1 of %d" % count)
        c.wait.until(lambda d: d.execute_script(WAITING) == 1)
        # As a page link would (on a phone the link may be scrolled out of sight).
        driver.execute_script("setTimeout(function () { location.href = '/lum?d='; }, 0);")
        answer_leaving(driver, "browse")
        driver.get(url + "/lum?c=u")
        c.page("update")
        progress = driver.find_element(By.ID, "progress")
        expect(progress.text.startswith("The update was stopped when its page was left: "
                                        "1 of %d updated" % count), "told: " + progress.text)
        expect(cities().count(city + " again") == 1, "one image updated before leaving")
    driver.set_window_size(1280, 900)


def tag_room(driver, url, label, shots):
    """The Tag page's photo takes the room its form leaves, as the View page's does."""
    c = Check(driver)
    driver.set_window_size(1366, 768)
    c.wait.until(lambda d: d.execute_script("return window.innerWidth") > 1000)
    driver.get(url + "/lum?d=" + urllib.parse.quote(demo_app.LONG_FOLDER + "/"))
    c.page("browse")
    sizes = {}
    for kind, page in (("v", "view"), ("t", "tag")):
        driver.get(url + "/lum?c=%s&n=0&p=%s" % (kind, urllib.parse.quote(demo_app.PANORAMA)))
        c.page(page)
        c.wait.until(lambda d: d.execute_script(
            "var i = document.querySelector('#stage img'); return !!i && i.complete &&"
            " i.naturalWidth > 0;"))
        sizes[page] = driver.execute_script(
            "var i = document.querySelector('#stage img').getBoundingClientRect();"
            "var s = document.getElementById('stage').getBoundingClientRect();"
            "return [i.width, s.width, s.height];")
        if shots:
            driver.save_screenshot(os.path.join(shots, "room-%s-%s.png" % (page, label)))
    view, tag = sizes["view"], sizes["tag"]
    expect(tag[0] >= 0.95 * view[0] and tag[1] >= 0.8 * view[1] and tag[2] >= 0.8 * view[2],
           "Tag's photo %s against View's %s (image width, stage width, stage height)" %
           (tag, view))
    driver.set_window_size(1280, 900)


# What a person would see wrong in the page as laid out now: wider than the window, text
# beyond its right edge, text over other text (text under a pinned bar is covered, not over).
LAYOUT = """
var problems = [];
var width = document.documentElement.clientWidth;
if (document.documentElement.scrollWidth > width + 1) {
  problems.push("the page is " + document.documentElement.scrollWidth + " px wide");
}
function clipped(el, r) {
  var box = {left: r.left, right: r.right, top: r.top, bottom: r.bottom};
  for (var a = el; a && a !== document.documentElement; a = a.parentElement) {
    var style = getComputedStyle(a);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") {
      var c = a.getBoundingClientRect();
      box.left = Math.max(box.left, c.left); box.right = Math.min(box.right, c.right);
      box.top = Math.max(box.top, c.top); box.bottom = Math.min(box.bottom, c.bottom);
    }
  }
  return box.right - box.left > 0.5 && box.bottom - box.top > 0.5 ? box : null;
}
function covered(el, box) {
  var x = (box.left + box.right) / 2, y = (box.top + box.bottom) / 2;
  if (y < 0 || y >= window.innerHeight) return false;
  var top = document.elementFromPoint(x, y);
  if (!top || el.contains(top) || top.contains(el)) return false;
  return !!top.closest(".savebar, .topbar");
}
var boxes = [];
var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
  var node = walker.currentNode;
  var text = node.nodeValue.trim();
  var el = node.parentElement;
  if (!text || !el || el.closest("option, select, script, style, [hidden], xslt-warning-banner")) continue;
  if (getComputedStyle(el).visibility !== "visible") continue;
  var range = document.createRange();
  range.selectNodeContents(node);
  var rects = range.getClientRects();
  for (var i = 0; i < rects.length; i++) {
    var box = clipped(el, rects[i]);
    if (!box || covered(el, box)) continue;
    if (box.right > width + 1) problems.push("beyond the right edge: " + text.slice(0, 40));
    boxes.push({box: box, node: node, text: text});
  }
}
for (var p = 0; p < boxes.length; p++) {
  for (var q = p + 1; q < boxes.length; q++) {
    var a = boxes[p], b = boxes[q];
    if (a.node === b.node) continue;
    var w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
    var h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
    if (w > 1 && h > 1) problems.push("'" + a.text.slice(0, 30) + "' over '" + b.text.slice(0, 30) + "'");
  }
}
return problems.slice(0, 8);
"""

# A link of the page links that begins left of their strip shows only its end: a fragment.
NAV_FRAGMENTS = """
var nav = document.querySelector(".nav");
nav.scrollLeft = arguments[0];
var left = nav.getBoundingClientRect().left;
var cut = [];
nav.querySelectorAll("a").forEach(function (a) {
  if (getComputedStyle(a).visibility === "visible" && a.getBoundingClientRect().left < left - 1 &&
      a.getBoundingClientRect().right > left + 1) cut.push(a.textContent);
});
return cut;
"""

# The file name shown (#file): on how many lines its last part, the name itself, stands.
NAME_LINES = """
var file = document.getElementById("file");
var full = file.textContent, name = full.substring(full.lastIndexOf("/") + 1);
var start = full.length - name.length, walker = document.createTreeWalker(file, NodeFilter.SHOW_TEXT);
var seen = 0, range = document.createRange(), begun = false;
while (walker.nextNode()) {
  var node = walker.currentNode, length = node.nodeValue.length;
  if (!begun && seen + length > start) { range.setStart(node, start - seen); begun = true; }
  seen += length;
  if (seen === full.length) range.setEnd(node, length);
}
var tops = {};
Array.prototype.forEach.call(range.getClientRects(), function (r) {
  if (r.width > 0) tops[Math.round(r.top)] = true;
});
return Object.keys(tops).length;
"""


def phone_layout(driver, url, catalogue, photos, label, widths, shots):
    """Every page kind at phone widths: nothing wider than the window, no text over text; the
    page links leave no fragment beside the name, a file name does not break inside, captions
    wrap to two lines instead of being cut, and a panorama's tile shows no placeholder sign."""
    c = Check(driver)
    failed = []

    def check(condition, message):
        if not condition:
            failed.append(message)

    def settle(test):
        """Waits until test() holds, for a while: a check after it says what is wrong."""
        try:
            WebDriverWait(driver, 10).until(lambda d: test())
        except TimeoutException:
            pass

    folder, _ = event_folders(catalogue, photos)[0]
    long_folder = "/lum?d=" + urllib.parse.quote(demo_app.LONG_FOLDER + "/")
    pages = [
        ("browse-root", "/lum", "browse"),
        ("browse-event", "/lum?d=" + urllib.parse.quote(folder), "browse"),
        ("untagged", "/lum?c=e", "untagged"),
        ("search-empty", "/lum?c=s", "search"),
        ("search-error", "/lum?c=s&f1=6&o1=1&q1=(beach", "search"),
        ("search", "/lum?c=s&f1=6&o1=1&q1=beach", "search"),
        ("browse-long", long_folder, "browse"),
        ("view", "/lum?c=v&n=1&p=" + urllib.parse.quote(demo_app.LONG_PHOTO), "view"),
        ("tag", "/lum?c=t&n=0&p=" + urllib.parse.quote(demo_app.PANORAMA), "tag"),
        ("update", "/lum?c=u", "update"),
        ("compare", "/lum?c=c", "compare"),
        ("no-state", "/lum?c=v&n=2", "nostate"),
        ("view-alone", "/lum?c=v&n=0&p=" + urllib.parse.quote(demo_app.LONG_PHOTO), "view"),
        ("thumbs", "/thumbs/", None),
        ("thumbs-folder", "/thumbs/" + urllib.parse.quote(demo_app.LONG_FOLDER) + "/", None),
    ]
    for width in widths:
        driver.set_window_size(width, 844)
        c.wait.until(lambda d: d.execute_script("return window.innerWidth") <= max(width, 500))
        for name, address, kind in pages:
            if name == "no-state":
                driver.delete_all_cookies()
            driver.get(url + address)
            try:
                if kind:
                    c.page(kind)
                else:
                    c.wait.until(lambda d: d.execute_script(
                        "return document.readyState") == "complete")
                # Thumbnails and images come, or show their placeholder.
                c.wait.until(lambda d: d.execute_script(
                    "return Array.prototype.every.call(document.images, function (i) {"
                    " return i.complete; });"))
                if kind == "view":
                    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
            except TimeoutException:
                failed.append("%s at %d px: not the %s page it should be" % (name, width, kind))
                continue
            problems = driver.execute_script(LAYOUT)
            if shots:
                driver.save_screenshot(os.path.join(shots, "phone-%s-%d-%s.png" % (label, width, name)))
            check(not problems, "%s at %d px: %s" % (name, width, problems))
            if kind == "browse" and name == "browse-long":
                frames = driver.execute_script(
                    "return Array.prototype.map.call(document.querySelectorAll('.grid .frame'),"
                    " function (f) { var i = f.querySelector('img');"
                    " return [!!i && i.complete && i.naturalWidth > 0,"
                    " getComputedStyle(f).backgroundImage]; });")
                check(frames and all(loaded and image == "none" for loaded, image in frames),
                      "a shown thumbnail covers its placeholder sign at %d px: %s" %
                      (width, [image[:30] for loaded, image in frames]))
                cut = driver.execute_script(
                    "return Array.prototype.filter.call(document.querySelectorAll('.grid .caption'),"
                    " function (e) { return e.scrollWidth > e.clientWidth + 1 ||"
                    " e.scrollHeight > e.clientHeight + 1; }).map(function (e) {"
                    " return e.textContent; });")
                check(not cut, "captions cut at %d px: %s" % (width, cut))
            if name == "view":
                # The page links, however far they are scrolled, leave no fragment beside the name.
                for scroll in (0, 23, 61, 97, 150, 10000):
                    settle(lambda: not driver.execute_script(NAV_FRAGMENTS, scroll))
                    cut = driver.execute_script(NAV_FRAGMENTS, scroll)
                    check(not cut, "page links cut beside the name at %d px, scrolled %d: %s" %
                          (width, scroll, cut))
                # The file name moves to the next line whole, at several widths.
                for step in range(0, 200, 8):
                    driver.set_window_size(width + step, 844)
                    c.wait.until(lambda d: d.execute_script("return window.innerWidth") in
                                 (width + step, max(width + step, 500)))
                    lines = driver.execute_script(NAME_LINES)
                    check(lines == 1, "the file name on %d lines at %d px" % (lines, width + step))
                driver.set_window_size(width, 844)
    driver.set_window_size(1280, 900)
    expect(not failed, "; ".join(failed))


def no_state(driver, url):
    """A record page opened without a stored state (bookmark, cookies off) says so and leads
    back to Browse."""
    c = Check(driver)
    driver.delete_all_cookies()
    driver.get(url + "/lum?c=v&n=3")
    c.page("nostate")
    expect("cookies may be off" in c.text("main"), "the page explains: " + c.text("main"))
    driver.find_element(By.LINK_TEXT, "Browse the catalogue").click()
    c.page("browse")

def in_view(driver, element):
    """The element lies wholly inside the window, as it is scrolled now."""
    return driver.execute_script(
        "var r = arguments[0].getBoundingClientRect();"
        "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;", element)


def record_pages(driver, url, catalogue, photos, shots, label):
    """Tag and Compare open at the image viewed; the address keeps the image for a reload and
    Back; stepping away from typed tags asks first, by every way of stepping; the save's answer
    is a message about its image, gone when the page steps, in sight on a phone."""
    c = Check(driver)
    folder, images = next((f, i) for f, i in event_folders(catalogue, photos) if len(i) >= 3)
    count = len(images)
    driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
    c.page("browse")

    def shows(n, kind):
        c.page(kind)
        c.wait.until(lambda d: d.find_element(By.ID, "file").text == images[n])
        expect(c.text("#where") == "%d of %d" % (n + 1, count),
               "%s at %d: %s" % (kind, n, c.text("#where")))

    def view(n):
        """The View page at image n, reached by a tile and a step."""
        driver.get(url + "/lum?d=" + urllib.parse.quote(folder))
        c.page("browse")
        driver.find_elements(By.CSS_SELECTOR, ".grid a.tile")[max(n - 1, 0)].click()
        shows(max(n - 1, 0), "view")
        if n > 0:
            driver.find_element(By.ID, "next").click()
        shows(n, "view")

    # Tag and Compare opened from View start at the image viewed; Back returns to it.
    for n in (0, count // 2, count - 1):
        view(n)
        driver.find_element(By.LINK_TEXT, "Tag").click()
        shows(n, "tag")
        driver.back()
        shows(n, "view")
        driver.find_element(By.LINK_TEXT, "Compare").click()
        c.page("compare")
        tiles = driver.find_elements(By.CSS_SELECTOR, ".compare a.tile")
        expect(len(tiles) == count, "Compare shows the folder")
        marked = [k for k, t in enumerate(tiles) if "current" in t.get_attribute("class").split()]
        expect(marked == [n], "Compare from View at %d marks %s" % (n, marked))
        c.wait.until(lambda d: in_view(d, tiles[n]))
        if shots and n == count - 1:
            driver.save_screenshot(os.path.join(shots, "compare-from-view-%s.png" % label))

    # Next, Next, Previous: a reload shows the same image, on View and on Tag.
    for kind, link in (("view", None), ("tag", "Tag")):
        view(0)
        if link:
            driver.find_element(By.LINK_TEXT, link).click()
            shows(0, kind)
        for button, n in (("next", 1), ("next", 2), ("prev", 1)):
            driver.find_element(By.ID, button).click()
            shows(n, kind)
        driver.refresh()
        shows(1, kind)

    # On the Tag page at image 1: stepping away from a typed title asks first, by the button,
    # the arrow key and a swipe; "stay" keeps the page and the text.
    title = driver.find_element(By.NAME, "hl")
    saved_title = title.get_attribute("value")
    title.send_keys(" draft")
    typed = title.get_attribute("value")
    ways = [
        ("button", lambda: driver.find_element(By.ID, "next").click()),
        ("arrow key", lambda: (driver.execute_script("document.activeElement.blur()"),
                               driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT))),
        ("swipe", lambda: driver.execute_script(
            "var a = arguments; setTimeout(function () { (function () {" + SWIPE + "}).apply(null, a); }, 0);",
            -120)),
    ]
    for way, step in ways:
        step()
        c.wait.until(expected_conditions.alert_is_present(), "%s: no question" % way)
        alert = driver.switch_to.alert
        expect(os.path.basename(images[1]) in alert.text, "%s asks about its image: %s" % (way, alert.text))
        alert.dismiss()
        shows(1, "tag")
        expect(title.get_attribute("value") == typed, "%s keeps the typed title" % way)
    # Leaving the page asks too (the browser asks when the page cancels its unload; a
    # headless one leaves without asking).
    expect(driver.execute_script(LEAVING), "leaving the page with typed text asks first")
    # Dropping the change steps on; back at image 1 the title is the stored one.
    driver.find_element(By.ID, "next").click()
    c.wait.until(expected_conditions.alert_is_present())
    driver.switch_to.alert.accept()
    shows(2, "tag")
    driver.find_element(By.ID, "prev").click()
    shows(1, "tag")
    expect(title.get_attribute("value") == saved_title, "the dropped text is gone")
    expect(not driver.execute_script(LEAVING), "nothing typed: the page leaves without asking")

    # The save's answer: a message about the image, the answer line in its title; gone after
    # a step; a failure in words and in the error style.
    answer = driver.find_element(By.ID, "answer")
    for size, (width, height) in (("laptop", (1280, 800)), ("phone", (390, 844))):
        driver.set_window_size(width, height)
        # Headless Firefox keeps its window at least 500 pixels wide: a phone's layout still.
        c.wait.until(lambda d: d.execute_script("return window.innerWidth") <= max(width, 500))
        title.clear()
        title.send_keys("Quay %s %s" % (size, label))
        save = driver.find_element(By.ID, "save")
        # Save at the foot of the window: the answer below it still shows.
        driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", save)
        save.click()
        c.wait.until(lambda d: answer.text != "")
        name = os.path.basename(images[1])
        expect(answer.text == "Saved " + name, "answer: " + answer.text)
        expect(answer.get_attribute("title") == "X200 OK " + photos + images[1],
               "the answer line: %r" % answer.get_attribute("title"))
        expect("failed" not in answer.get_attribute("class"), "a save is no failure")
        expect(in_view(driver, answer), "the answer is in sight at %s width" % size)
        if shots:
            driver.save_screenshot(os.path.join(shots, "tag-saved-%s-%s.png" % (label, size)))
        step = driver.find_element(By.ID, "next")
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", step)
        step.click()
        shows(2, "tag")
        expect(not answer.is_displayed() and answer.text == "", "the answer went with its image")
        if shots:
            driver.save_screenshot(os.path.join(shots, "tag-stepped-%s-%s.png" % (label, size)))
        driver.find_element(By.ID, "prev").click()
        shows(1, "tag")
    driver.execute_script(
        "var f = document.getElementById('tagform'); f.elements.file.value = '/gone/x.jpg';"
        "f.setAttribute('data-path', '%2Fgone%2Fx.jpg');")
    driver.find_element(By.ID, "save").click()
    c.wait.until(lambda d: answer.text != "")
    expect(answer.text == "x.jpg was not saved: it is no longer in the catalogue.",
           "failure: " + answer.text)
    expect("failed" in answer.get_attribute("class").split(), "a failure looks like one")
    expect(answer.get_attribute("title") == "X404 NOT FOUND /gone/x.jpg",
           "failure line: " + answer.get_attribute("title"))
    if shots:
        driver.save_screenshot(os.path.join(shots, "tag-failed-%s-phone.png" % label))
    driver.set_window_size(1280, 900)


def tag_and_update(driver, c, app, hit_names, count, shots):
    # Save a new title: the answer line shows, the catalogue file and the View page have it.
    field = driver.find_element(By.NAME, "hl")
    field.clear()
    field.send_keys("Harbour at dawn")
    driver.find_element(By.ID, "save").click()
    c.wait.until(lambda d: d.find_element(By.ID, "answer").text != "")
    expect(c.text("#answer") == "Saved " + os.path.basename(hit_names[0]),
           "Tag answer: " + c.text("#answer"))
    saved = [r for r in records(app) if r[0] == hit_names[0]][0]
    expect(saved[4] == "Harbour at dawn", "the slot holds the new title: %r" % saved[4])
    if shots:
        driver.save_screenshot(os.path.join(shots, "tag-saved.png"))
    driver.find_element(By.LINK_TEXT, "View").click()
    c.page("view")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    rows = {r.find_element(By.TAG_NAME, "th").text: r.find_elements(By.TAG_NAME, "td")[0].text
            for r in driver.find_elements(By.CSS_SELECTOR, "#meta tr")
            if r.find_elements(By.TAG_NAME, "th")}
    expect(rows.get("Title") == "Harbour at dawn", "View shows the new title: %r" % rows)

    # Update every image of the search: the count reaches the number of hits.
    driver.find_element(By.LINK_TEXT, "Update").click()
    c.page("update")
    expect(c.text(".summary").startswith("%d image" % count),
           "Update counts the search: " + c.text(".summary"))
    driver.find_element(By.NAME, "ct").send_keys("Testville")
    driver.find_element(By.CSS_SELECTOR, "input[name=rad3][value='3']").click()
    driver.find_element(By.ID, "apply").click()
    done = "%d of %d updated" % (count, count)
    c.wait.until(lambda d: d.find_element(By.ID, "progress").text in (done,) or
                 d.find_element(By.ID, "progress").text.startswith("Stopped"))
    expect(c.text("#progress") == done, "Update progress: " + c.text("#progress"))
    updated = [r for r in records(app) if r[0] in hit_names]
    expect(all(r[7] == "Testville" for r in updated), "every hit has the new city")
    if shots:
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})",
                              driver.find_element(By.ID, "progress"))
        driver.save_screenshot(os.path.join(shots, "update-done.png"))


class OtherSite:
    """Static pages of another origin, served from a folder on a free port of 127.0.0.1."""

    def __init__(self, folder):
        handler = lambda *args: QuietHandler(*args, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# The ways another page can send a request without our script: (name, body of the page).
# {url} is the whole write address, {action} and {inputs} the same as a form.
VECTORS = [
    ("image", '<img referrerpolicy="no-referrer" src="{url}" onload="done()" onerror="done()">'),
    ("GET form", '<form method="get" action="{action}">{inputs}</form>'
                 '<script>document.forms[0].submit()</script>'),
    ("navigation", '<script>location = "{url}";</script>'),
    ("no-cors fetch", '<script>fetch("{url}", {{mode: "no-cors", credentials: "include"}})'
                      '.then(done, done);</script>'),
    ("POST form", '<form method="post" action="{action}">{inputs}</form>'
                  '<script>document.forms[0].submit()</script>'),
]


def other_origins(driver, url, app, work, photos):
    """Pages of other origins cannot write tags; our own pages reached by a host name can."""
    c = Check(driver)
    catalogue = records(app)
    target = catalogue[0][0]
    port = urllib.parse.urlparse(url).port
    folder = os.path.join(work, "other-site")
    os.makedirs(folder, exist_ok=True)
    site = OtherSite(folder)
    tx_log = os.path.join(app, "logs", "tx.log")

    def state():
        with open(target, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        record = next(r for r in records(app) if r[0] == target)
        log = open(tx_log, "rb").read() if os.path.exists(tx_log) else b""
        return record, log, digest, os.stat(target).st_mtime_ns

    before = state()
    try:
        # Another host name (cross-site), and another port of the catalogue's own host
        # (same-site, and no Referer from the image).
        for page_origin, catalogue_base in (
                ("http://%s:%d" % (OTHER_NAME, site.port), "http://%s:%d" % (OWN_NAME, port)),
                ("http://127.0.0.1:%d" % site.port, "http://127.0.0.1:%d" % port)):
            for command in ("ts", "us"):
                fields = [("c", command), ("file", target), ("hl", "PLANTED"), ("rad1", "3")]
                write = catalogue_base + "/lum?" + urllib.parse.urlencode(fields)
                inputs = "".join('<input type="hidden" name="%s" value="%s">' % (k, v)
                                 for k, v in fields)
                for number, (name, body) in enumerate(VECTORS):
                    page = "%s-%s-%d.html" % (command, "name" if OTHER_NAME in page_origin
                                              else "port", number)
                    with open(os.path.join(folder, page), "w") as f:
                        f.write("<!DOCTYPE html><html><head><script>function done() {"
                                " document.title = 'done'; }</script></head><body>" +
                                body.format(url=write, action=catalogue_base + "/lum",
                                            inputs=inputs) + "</body></html>")
                    print("  other origin %s: %s, c=%s" % (page_origin, name, command),
                          flush=True)
                    driver.get(page_origin + "/" + page)
                    # The request has been answered once the page says so, or once the browser
                    # shows the catalogue server's answer.
                    c.wait.until(lambda d: d.title == "done" or (
                        d.current_url.startswith(catalogue_base) and
                        d.execute_script("return document.readyState") == "complete"))
                    expect(state() == before, "%s from %s wrote: %s" % (name, page_origin,
                                                                       state()[0][4]))
    finally:
        site.close()

    # Our own Tag and Update pages, reached by a host name: Chromium sends them no
    # Sec-Fetch-Site, and they still save.
    own = "http://%s:%d" % (OWN_NAME, port)
    event, images = event_folders(catalogue, photos)[0]
    driver.get(own + "/lum?d=" + urllib.parse.quote(event))
    c.page("browse")
    driver.get(own + "/lum?c=t")
    c.page("tag")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    shown = photos + c.text("#file")
    field = driver.find_element(By.NAME, "hl")
    field.clear()
    field.send_keys("Saved by name")
    driver.find_element(By.ID, "save").click()
    c.wait.until(lambda d: d.find_element(By.ID, "answer").text != "")
    answer = driver.find_element(By.ID, "answer")
    expect(c.text("#answer") == "Saved " + shown.rsplit("/", 1)[-1] and
           answer.get_attribute("title") == "X200 OK " + shown,
           "Tag answer by name: %s (%s)" % (c.text("#answer"), answer.get_attribute("title")))
    saved = next(r for r in records(app) if r[0] == shown)
    expect(saved[4] == "Saved by name", "the slot holds the title saved by name: %r" % saved[4])
    driver.get(own + "/lum?c=u")
    c.page("update")
    driver.find_element(By.NAME, "ct").send_keys("Nameville")
    driver.find_element(By.CSS_SELECTOR, "input[name=rad3][value='3']").click()
    driver.find_element(By.ID, "apply").click()
    done = "%d of %d updated" % (len(images), len(images))
    c.wait.until(lambda d: d.find_element(By.ID, "progress").text == done or
                 d.find_element(By.ID, "progress").text.startswith("Stopped"))
    expect(c.text("#progress") == done, "Update by name: " + c.text("#progress"))
    updated = [r for r in records(app) if r[0] in (photos + i for i in images)]
    expect(len(updated) == len(images) and all(r[7] == "Nameville" for r in updated),
           "every image of the folder has the new city")


if __name__ == "__main__":
    try:
        run(sys.argv[1], sys.argv[2])
    except AssertionError as failure:
        print("FAILED:", failure)
        sys.exit(1)
    print("browser pages: all checks passed")

