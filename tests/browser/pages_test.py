"""The catalogue pages in a real browser: headless Chromium opens /lum, goes into folders,
views an image and the next one, searches from the form, tags the first hit and updates the
whole search, and opens Compare for that search. Exits non-zero on the first failed check."""
import os
import re
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_app  # noqa: E402

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"]


def chromium(profile, width=1280, height=900):
    options = webdriver.ChromeOptions()
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + profile,
                                  "--window-size=%d,%d" % (width, height)]:
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def dismiss_xslt_notice(driver):
    """Chromium 156 lays a notice over pages made by XSLT (it is to drop XSLT); a user closes
    it once, the test closes it on every page."""
    driver.execute_script(
        "document.querySelectorAll('xslt-warning-banner').forEach(function (b) { b.remove(); });")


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
        demo_app.make_app(build, source, app, count=40, seed=1)
        catalogue = records(app)
        with demo_app.PageServer(build, app) as server:
            driver = chromium(os.path.join(work, "profile"))
            try:
                walk(driver, server.url, catalogue, app, os.environ.get("LUM_SHOTS"))
            finally:
                driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def walk(driver, url, catalogue, app, shots):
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
    expect(first == in_folder[0][0], "View shows the first image: %s" % first)
    expect(c.text("#where") == "1 of %d" % tiles, "position: " + c.text("#where"))
    headers = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#meta th")]
    expect("Camera Model" in headers and "Image Size" in headers, "metadata rows: %s" % headers)
    driver.find_element(By.ID, "next").click()
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != first)
    expect(c.text("#file") == in_folder[1][0], "next image: " + c.text("#file"))
    expect(c.text("#where") == "2 of %d" % tiles, "position: " + c.text("#where"))
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_LEFT)
    c.wait.until(lambda d: d.find_element(By.ID, "file").text == first)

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
    expect(c.text("#file") == hit_names[0], "Tag starts at the first hit: " + c.text("#file"))
    expect(c.text("#where") == "1 of %d" % len(hits), "Tag position: " + c.text("#where"))
    title = driver.find_element(By.NAME, "hl").get_attribute("value")
    expect(title == hits[0][4], "Tag form holds the title: %r" % title)

    # Save a new title: the answer line shows, the catalogue file and the View page have it.
    field = driver.find_element(By.NAME, "hl")
    field.clear()
    field.send_keys("Harbour at dawn")
    driver.find_element(By.ID, "save").click()
    c.wait.until(lambda d: d.find_element(By.ID, "answer").text != "")
    expect(c.text("#answer") == "X200 OK " + hit_names[0], "Tag answer: " + c.text("#answer"))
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
    expect(c.text(".summary").startswith("%d image" % len(hits)),
           "Update counts the search: " + c.text(".summary"))
    driver.find_element(By.NAME, "ct").send_keys("Testville")
    driver.find_element(By.CSS_SELECTOR, "input[name=rad3][value='3']").click()
    driver.find_element(By.ID, "apply").click()
    done = "%d of %d updated" % (len(hits), len(hits))
    c.wait.until(lambda d: d.find_element(By.ID, "progress").text in (done,) or
                 d.find_element(By.ID, "progress").text.startswith("Stopped"))
    expect(c.text("#progress") == done, "Update progress: " + c.text("#progress"))
    updated = [r for r in records(app) if r[0] in hit_names]
    expect(all(r[7] == "Testville" for r in updated), "every hit has the new city")
    if shots:
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})",
                              driver.find_element(By.ID, "progress"))
        driver.save_screenshot(os.path.join(shots, "update-done.png"))

    driver.find_element(By.LINK_TEXT, "Compare").click()
    c.page("compare")
    expect(c.count(".compare a.tile") == len(hits), "Compare shows every hit")
    captions = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".compare .caption")]
    expect(captions == [os.path.basename(n) for n in hit_names], "Compare order: %s" % captions)

    # A tile leads to the View page at that image of the search.
    driver.find_elements(By.CSS_SELECTOR, ".compare a.tile")[-1].click()
    c.page("view")
    c.wait.until(lambda d: d.find_element(By.ID, "file").text != "")
    expect(c.text("#file") == hit_names[-1], "View from Compare: " + c.text("#file"))


if __name__ == "__main__":
    try:
        run(sys.argv[1], sys.argv[2])
    except AssertionError as failure:
        print("FAILED:", failure)
        sys.exit(1)
    print("browser pages: all checks passed")
