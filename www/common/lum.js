// Scripts of the catalogue pages: keep the page state in the cookie "LUM", step through the
// records on the View and Tag pages (the image shown kept in the address as n, and carried to
// the other record pages' links), and lay out the Tag and Update forms.
(function () {
  "use strict";

  // Names of catalogue fields 1 to 47, the pieces of a record's metadata text.
  var FIELD_NAMES = [
    "File Time", "File Size", "Image Size", "Title", "Keywords", "Ranking", "City", "State",
    "Country", "Copyright", "Camera Make", "Camera Model", "Camera Serial", "Lens",
    "Date/Time Original", "ISO", "Shutter Speed", "Aperture", "Exposure Bias", "Focal Length",
    "Subject Distance", "Focus Point", "Flash", "Flash Bias", "Exposure Mode", "Metering Mode",
    "Scene Mode", "Capture Type", "Macro Mode", "Image Quality", "Saturation", "Sharpness",
    "Contrast", "White Balance", "Orientation", "Vibration Reduction", "Color Balance",
    "GPS Version", "GPS Latitude Ref", "GPS Latitude", "GPS Longitude Ref", "GPS Longitude",
    "GPS Altitude Ref", "GPS Altitude", "GPS Direction Ref", "GPS Direction", "GPS Map Datum"
  ];
  var TITLE = 3, KEYWORDS = 4, RANKING = 5, CITY = 6, STATE = 7, COUNTRY = 8;
  var DATE_TAKEN = 14, GPS_LAT_REF = 38, GPS_LAT = 39, GPS_LON_REF = 40, GPS_LON = 41;

  function storedState() {
    var parts = document.cookie ? document.cookie.split(/;\s*/) : [];
    for (var i = 0; i < parts.length; i++) {
      if (parts[i].indexOf("LUM=") === 0) return parts[i].substring(4);
    }
    return null;
  }

  // The state this page stands for: its own (Browse, Search: the Cookie element, which the
  // server reads back exactly), or for the record pages the stored one they were made from.
  var pageState = null;

  function rememberState() {
    var body = document.body;
    if (!body) return;
    pageState = body.hasAttribute("data-store-state") ? body.getAttribute("data-store-state")
                                                      : storedState();
  }

  // The page the user sees decides: another tab, or a page left by Back, may have stored
  // another state since this page was made.
  function storeState() {
    if (pageState === null) return;
    document.cookie = "LUM=" + pageState + "; path=/; max-age=31536000; SameSite=Lax";
  }

  function storeBeforeLeaving(event) {
    var target = event.target;
    if (event.type === "submit" || (target && target.closest && target.closest("a[href]"))) {
      storeState();
    }
  }

  // "c=s&d=x/" into {c: "s", d: "x/"}.
  function stateValues(state) {
    var values = {};
    (state || "").split("&").forEach(function (pair) {
      var at = pair.indexOf("=");
      if (at < 0) return;
      try {
        values[pair.substring(0, at)] = decodeURIComponent(pair.substring(at + 1).replace(/\+/g, " "));
      } catch (e) {
        values[pair.substring(0, at)] = pair.substring(at + 1);
      }
    });
    return values;
  }

  function records() {
    var items = document.querySelectorAll("#records li");
    var list = [];
    for (var i = 0; i < items.length; i++) {
      list.push({
        file: items[i].getAttribute("data-file"),
        short: items[i].getAttribute("data-short") || "",
        path: items[i].getAttribute("data-path"),
        ref: items[i].getAttribute("data-ref") || "",
        stamp: items[i].getAttribute("data-stamp") || "",
        meta: (items[i].getAttribute("data-exif") || "").split("|")
      });
    }
    return list;
  }

  // path: the page's Path value, the stored bytes already percent-encoded for a link.
  function imageUrl(path, width, height, attach) {
    var url = "/image?path=" + path;
    if (attach) return url + "&attach=1";
    return url + "&x=" + width + "&y=" + height;
  }

  function baseName(path) {
    var at = path.lastIndexOf("/");
    return at < 0 ? path : path.substring(at + 1);
  }

  function showValue(index, value) {
    if (index === 0 && /^-?\d+$/.test(value)) {
      return new Date(parseInt(value, 10) * 1000).toLocaleString();
    }
    if (index === 1 && /^\d+$/.test(value)) {
      var bytes = parseInt(value, 10);
      if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + " MB";
      if (bytes >= 1024) return Math.round(bytes / 1024) + " KB";
      return bytes + " bytes";
    }
    var taken = /^(\d{4}):(\d\d):(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(value);
    if (index === DATE_TAKEN && taken) {
      return new Date(+taken[1], taken[2] - 1, +taken[3], +taken[4], +taken[5], +taken[6])
        .toLocaleString();
    }
    if (index === KEYWORDS) return value.split(",").join(", ");
    return value;
  }

  // Decimal degrees with the reference letter: south and west are negative.
  function degrees(value, ref) {
    var number = parseFloat(value);
    if (!isFinite(number)) return null;
    if (/^[SW]/i.test(ref || "")) number = -Math.abs(number);
    return number;
  }

  function mapRow(table, meta) {
    var lat = degrees(meta[GPS_LAT], meta[GPS_LAT_REF]);
    var lon = degrees(meta[GPS_LON], meta[GPS_LON_REF]);
    if (lat === null || lon === null || Math.abs(lat) > 90 || Math.abs(lon) > 180) return;
    var row = table.insertRow(-1);
    var th = document.createElement("th");
    th.textContent = "Map";
    row.appendChild(th);
    var link = document.createElement("a");
    link.href = "https://www.openstreetmap.org/?mlat=" + lat + "&mlon=" + lon;
    link.textContent = lat.toFixed(5) + ", " + lon.toFixed(5);
    link.target = "_blank";
    link.rel = "noopener";
    row.insertCell(-1).appendChild(link);
  }

  function fillMetadata(table, meta) {
    while (table.rows.length) table.deleteRow(0);
    for (var j = 0; j < FIELD_NAMES.length; j++) {
      var value = meta[j] || "";
      if (value === "") continue;
      var row = table.insertRow(-1);
      var th = document.createElement("th");
      th.textContent = FIELD_NAMES[j];
      row.appendChild(th);
      row.insertCell(-1).textContent = showValue(j, value);
    }
    mapRow(table, meta);
    if (!table.rows.length) {
      table.insertRow(-1).insertCell(-1).textContent = "No metadata recorded.";
    }
  }

  // The n of the page's address (the image a record page shows), or null.
  function addressPosition() {
    var found = /[?&]n=(\d+)(?:&|$)/.exec(location.search);
    return found ? parseInt(found[1], 10) : null;
  }

  // The photo an address names (its p, decoded), or null.
  function addressPhoto(address) {
    var found = /[?&]p=([^&#]*)/.exec(address || "");
    if (!found) return null;
    try {
      return decodeURIComponent(found[1]);
    } catch (e) {
      return found[1];
    }
  }

  // The address with key set to value; the other keys stay byte for byte as they were.
  function withKey(address, key, value) {
    var hash = address.indexOf("#");
    if (hash >= 0) address = address.substring(0, hash);
    var pair = new RegExp("([?&]" + key + "=)[^&]*");
    if (pair.test(address)) return address.replace(pair, function (all, head) { return head + value; });
    return address + (address.indexOf("?") < 0 ? "?" : "&") + key + "=" + value;
  }

  // The address at the image shown: its place n and the photo itself p (its path below the
  // image folder, escaped by the server), which decides should the stored selection change.
  function withPosition(address, at, ref) {
    address = withKey(address, "n", at);
    return ref ? withKey(address, "p", ref) : address;
  }

  // The links to the other record pages open them at the image shown.
  function positionLinks() {
    var links = [];
    var anchors = document.querySelectorAll(".nav a[href]");
    for (var i = 0; i < anchors.length; i++) {
      var href = anchors[i].getAttribute("href");
      if (/^\/lum\?c=[vct]$/.test(href)) links.push({ a: anchors[i], href: href });
    }
    return function (at, ref) {
      links.forEach(function (link) { link.a.setAttribute("href", withPosition(link.href, at, ref)); });
      // Reload, a bookmark and Back come back to this image.
      if (window.history && history.replaceState) {
        history.replaceState(history.state, "", withPosition(location.pathname + location.search, at, ref));
      }
    };
  }

  // A record list with a current position, stepped by buttons, the arrow keys and a swipe;
  // mayLeave, when given, can keep the page on the image shown.
  function stepper(count, start, show, mayLeave) {
    var at = Math.min(Math.max(start, 0), Math.max(count - 1, 0));
    function go(delta) {
      if (!count) return;
      if (mayLeave && !mayLeave()) return;
      at = (at + delta + count) % count;
      show(at);
    }
    var prev = document.getElementById("prev");
    var next = document.getElementById("next");
    if (prev) prev.addEventListener("click", function () { go(-1); });
    if (next) next.addEventListener("click", function () { go(1); });
    document.addEventListener("keydown", function (event) {
      var tag = event.target && event.target.tagName;
      if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA") return;
      if (event.key === "ArrowLeft") { go(-1); event.preventDefault(); }
      if (event.key === "ArrowRight") { go(1); event.preventDefault(); }
    });
    // A swipe across the image steps as the buttons do.
    var stage = document.getElementById("stage");
    var touch = null;
    if (stage) {
      stage.addEventListener("touchstart", function (event) {
        touch = event.touches.length === 1 ? event.touches[0] : null;
      }, { passive: true });
      stage.addEventListener("touchend", function (event) {
        if (!touch || !event.changedTouches.length) return;
        var dx = event.changedTouches[0].clientX - touch.clientX;
        var dy = event.changedTouches[0].clientY - touch.clientY;
        touch = null;
        if (Math.abs(dx) > 40 && Math.abs(dx) > 1.5 * Math.abs(dy)) go(dx < 0 ? 1 : -1);
      });
    }
    if (count) show(at);
  }

  // The photo as tall as the window leaves below the stage's top (the page scrolled to the
  // top), so its foot is never cut; never less than 40% of the window.
  function fitImage(stage) {
    var img = stage.querySelector("img");
    if (!img) return;
    var top = stage.getBoundingClientRect().top + (window.pageYOffset || 0);
    var room = Math.floor(window.innerHeight - top - 16);
    img.style.maxHeight = Math.max(room, Math.floor(window.innerHeight * 0.4)) + "px";
  }

  var fitting = null;
  function watchFit(stage) {
    if (fitting) return;
    fitting = function () { fitImage(stage); };
    window.addEventListener("resize", fitting);
  }

  function setImage(stage, rec) {
    stage.classList.remove("missing");
    stage.classList.add("loading");
    stage.innerHTML = "";
    var img = document.createElement("img");
    img.alt = baseName(rec.file);
    img.addEventListener("load", function () {
      stage.classList.remove("loading");
      fitImage(stage);
    });
    img.addEventListener("error", function () {
      stage.innerHTML = "";
      stage.classList.remove("loading");
      stage.classList.add("missing");
    });
    watchFit(stage);
    var box = Math.ceil(Math.max(window.innerWidth, window.innerHeight) * (window.devicePixelRatio || 1));
    img.src = imageUrl(rec.path, box, box, false);
    stage.appendChild(img);
    fitImage(stage);
  }

  // The way back from the View page to the folder or search it shows.
  function initBack() {
    var back = document.getElementById("back");
    if (!back || pageState === null) return;
    var values = stateValues(pageState);
    if (values.q1 || values.q2 || values.q3 || values.q4) {
      back.textContent = "\u2190 Back to the search";
    } else {
      back.textContent = "\u2190 Back to " + (values.d ? values.d.replace(/\/$/, "") : "the folder");
    }
  }

  function initView() {
    initBack();
    var list = records();
    var stage = document.getElementById("stage");
    var table = document.getElementById("meta");
    var where = document.getElementById("where");
    var file = document.getElementById("file");
    var download = document.getElementById("download");
    var start = parseInt(document.body.getAttribute("data-first"), 10) || 0;
    var keep = positionLinks();
    stepper(list.length, start, function (at) {
      var rec = list[at];
      keep(at, rec.ref);
      setImage(stage, rec);
      fillMetadata(table, rec.meta);
      where.textContent = (at + 1) + " of " + list.length;
      showFileName(file, rec.short || rec.file);
      download.href = imageUrl(rec.path, 0, 0, true);
      // Preload the next image so stepping feels immediate.
      if (list.length > 1) {
        var box = Math.ceil(Math.max(window.innerWidth, window.innerHeight) * (window.devicePixelRatio || 1));
        new Image().src = imageUrl(list[(at + 1) % list.length].path, box, box, false);
      }
    });
  }

  function initTag() {
    var list = records();
    var stage = document.getElementById("stage");
    var where = document.getElementById("where");
    var file = document.getElementById("file");
    var form = document.getElementById("tagform");
    var answer = document.getElementById("answer");
    var save = document.getElementById("save");
    var keep = positionLinks();
    var shown = 0;
    // Typed values that differ from the page's copy of the record (a save updates the copy).
    function changed() {
      if (!list.length) return false;
      var meta = records()[shown].meta;
      var fields = [["hl", TITLE], ["kw", KEYWORDS], ["ur", RANKING], ["ct", CITY],
                    ["st", STATE], ["cy", COUNTRY]];
      return fields.some(function (f) { return form.elements[f[0]].value !== (meta[f[1]] || ""); });
    }
    function mayLeave() {
      // A save on its way: its answer belongs to this image.
      if (save && save.disabled) return false;
      // Text a refused save kept stays kept for its photo: stepping away loses nothing.
      return !changed() || formIsKept(form) ||
        window.confirm("Your changes to " + baseName(list[shown].file) +
                       " are not saved. Leave them?");
    }
    window.addEventListener("beforeunload", function (event) {
      if (!changed() || formIsKept(form)) return;
      event.preventDefault();
      event.returnValue = "";
    });
    var start = parseInt(document.body.getAttribute("data-first"), 10) || 0;
    stepper(list.length, start, function (at) {
      var rec = records()[at];  // afresh: a save updates the page's copy
      shown = at;
      keep(at, rec.ref);
      if (answer) {
        answer.hidden = true;
        answer.textContent = "";
        answer.removeAttribute("title");
      }
      setImage(stage, rec);
      where.textContent = (at + 1) + " of " + list.length;
      showFileName(file, rec.short || rec.file);
      form.elements.file.value = rec.file;
      // The stored bytes, percent-encoded: a name that is not UTF-8 still finds its record.
      form.setAttribute("data-path", rec.path || "");
      form.elements.hl.value = rec.meta[TITLE] || "";
      form.elements.kw.value = rec.meta[KEYWORDS] || "";
      form.elements.ur.value = rec.meta[RANKING] || "";
      form.elements.ct.value = rec.meta[CITY] || "";
      form.elements.st.value = rec.meta[STATE] || "";
      form.elements.cy.value = rec.meta[COUNTRY] || "";
      form.elements.was.value = rec.stamp;
      showKept();
    }, mayLeave);
    form.addEventListener("lum:kept", showKept);
    var use = document.getElementById("kept-use");
    var forget = document.getElementById("kept-forget");
    if (use) {
      use.addEventListener("click", function () {
        var values = keptText(list[shown].file);
        if (!values) return;
        TAG_FIELDS.forEach(function (f) {
          if (values.hasOwnProperty(f[0])) form.elements[f[0]].value = String(values[f[0]]);
        });
      });
    }
    if (forget) {
      forget.addEventListener("click", function () {
        try {
          window.sessionStorage.removeItem(KEPT + list[shown].file);
        } catch (e) { /* nothing was kept */ }
        showKept();
      });
    }
  }

  // The Tag form's fields and the record fields they show.
  var TAG_FIELDS = [["hl", TITLE, "Title"], ["kw", KEYWORDS, "Keywords"],
                    ["ur", RANKING, "Ranking"], ["ct", CITY, "City"], ["st", STATE, "State"],
                    ["cy", COUNTRY, "Country"]];
  // Where the Tag page's script keeps a refused save's text (by photo), in this tab.
  var KEPT = "lum-kept:";

  function keptText(file) {
    try {
      var text = window.sessionStorage.getItem(KEPT + file);
      var values = text ? JSON.parse(text) : null;
      return values && typeof values === "object" ? values : null;
    } catch (e) {
      return null;
    }
  }

  // The kept text of the photo shown, below its form, until it is saved or forgotten.
  function showKept() {
    var box = document.getElementById("kept");
    var list = document.getElementById("kept-values");
    var form = document.getElementById("tagform");
    if (!box || !list || !form) return;
    var values = form.elements.file.value ? keptText(form.elements.file.value) : null;
    if (values && !Object.keys(values).length) values = null;
    box.hidden = !values;
    list.textContent = "";
    if (!values) return;
    TAG_FIELDS.forEach(function (f) {
      if (!values.hasOwnProperty(f[0])) return;
      var term = document.createElement("dt");
      term.textContent = f[2];
      var value = document.createElement("dd");
      value.textContent = String(values[f[0]] || "");
      list.appendChild(term);
      list.appendChild(value);
    });
  }

  // Whether the form holds just the text kept for its photo: a reload loses nothing then.
  function formIsKept(form) {
    var values = keptText(form.elements.file.value);
    return !!values && TAG_FIELDS.some(function (f) { return values.hasOwnProperty(f[0]); }) &&
      TAG_FIELDS.every(function (f) {
        return !values.hasOwnProperty(f[0]) || form.elements[f[0]].value === String(values[f[0]]);
      });
  }

  // The history lists fill the fields they belong to; a place or tag set fills several.
  function initHistory() {
    var pickers = document.querySelectorAll("select[data-fill]");
    for (var i = 0; i < pickers.length; i++) {
      pickers[i].addEventListener("change", function (event) {
        var select = event.target;
        if (select.selectedIndex <= 0) return;
        var parts = select.value.split("|");
        var names = select.getAttribute("data-fill").split(",");
        var form = select.form;
        for (var k = 0; k < names.length; k++) {
          if (names[k] && form.elements[names[k]]) form.elements[names[k]].value = parts[k] || "";
        }
        select.selectedIndex = 0;
      });
    }
  }

  // Side by side, thumbnails are too small: ask for the images scaled to the tile, and fall
  // back to the thumbnail (then the placeholder) when that fails.
  function initCompare() {
    // Opened from a record page: its image is the one marked, in view. The photo the address
    // names decides (it may stand elsewhere in this selection, or not be in it at all, when it
    // was shown by itself); n only for an address without one.
    var tiles = document.querySelectorAll(".compare a.tile");
    var named = addressPhoto(location.search);
    var at = named === null ? addressPosition() : null;
    for (var t = 0; named !== null && t < tiles.length; t++) {
      if (addressPhoto(tiles[t].getAttribute("href")) === named) at = t;
    }
    if (at !== null && at < tiles.length) {
      tiles[at].classList.add("current");
      tiles[at].setAttribute("aria-current", "true");
      var reveal = function () { tiles[at].scrollIntoView({ block: "center" }); };
      reveal();
      // The page's style sheet may still be on its way, and the tiles grow when it comes.
      if (document.readyState !== "complete") window.addEventListener("load", reveal);
    }
    var images = document.querySelectorAll("img[data-full]");
    var box = Math.ceil(800 * (window.devicePixelRatio || 1));
    for (var i = 0; i < images.length; i++) {
      (function (img) {
        var thumb = img.getAttribute("src");
        var frame = img.parentNode;
        img.onerror = function () {
          if (img.getAttribute("src") !== thumb) {
            img.src = thumb;
          } else {
            frame.classList.add("missing");
            img.remove();
          }
        };
        img.src = imageUrl(img.getAttribute("data-full"), box, box, false);
      })(images[i]);
    }
  }

  // On a phone the page links scroll sideways: show the current one.
  function showActiveLink() {
    var active = document.querySelector(".nav a.active");
    var nav = active && active.parentNode;
    if (nav && nav.scrollWidth > nav.clientWidth) {
      nav.scrollLeft = active.offsetLeft - nav.offsetLeft - (nav.clientWidth - active.offsetWidth) / 2;
    }
  }

  // A record page shows the selection stored when its history entry was made: after Back or
  // Forward, or a reload, once another page or tab stored another one, that one is stored again
  // and the page asked for anew. False when the page stands as it is.
  function restoreOwnSelection() {
    if (!window.history || !history.replaceState) return false;
    var entry = history.state && typeof history.state === "object" ? history.state : {};
    var now = storedState();
    if (entry.lumState && entry.lumState !== now) {
      document.cookie = "LUM=" + entry.lumState + "; path=/; max-age=31536000; SameSite=Lax";
      // Only when the cookie took it: with cookies off the page would ask for ever.
      if (storedState() === entry.lumState) {
        location.reload();
        return true;
      }
    }
    if (now !== null) {
      var state = {};
      for (var key in entry) state[key] = entry[key];
      state.lumState = now;
      history.replaceState(state, "");
    }
    return false;
  }

  // A thumbnail that has come covers the frame's placeholder sign wholly, also where a
  // panorama leaves the frame empty above and below.
  function markLoaded(img) {
    if (img.parentNode && img.parentNode.classList) img.parentNode.classList.add("loaded");
  }

  function watchThumbnails() {
    document.addEventListener("load", function (event) {
      var img = event.target;
      if (img && img.tagName === "IMG" && img.parentNode &&
          img.parentNode.classList && img.parentNode.classList.contains("frame")) {
        markLoaded(img);
      }
    }, true);
    var images = document.querySelectorAll(".frame img");
    for (var i = 0; i < images.length; i++) {
      if (images[i].complete && images[i].naturalWidth > 0) markLoaded(images[i]);
    }
  }

  // On a phone the page links scroll sideways under the name: a link cut at the left edge is
  // hidden whole, so no fragment of a word stands beside the name.
  function hideCutLinks() {
    var nav = document.querySelector(".nav");
    if (!nav) return;
    var pending = false;
    function update() {
      pending = false;
      var left = nav.getBoundingClientRect().left;
      var links = nav.querySelectorAll("a");
      for (var i = 0; i < links.length; i++) {
        var cut = links[i].getBoundingClientRect().left < left - 0.5;
        links[i].style.visibility = cut ? "hidden" : "";
      }
      nav.classList.toggle("more", nav.scrollLeft + nav.clientWidth < nav.scrollWidth - 1);
    }
    function later() {
      if (pending) return;
      pending = true;
      (window.requestAnimationFrame || setTimeout)(update);
    }
    nav.addEventListener("scroll", later, { passive: true });
    window.addEventListener("resize", later);
    update();
  }

  // A file name breaks at its folders, never inside the name itself (unless it is longer than
  // the line): the folders with a break after each '/', then the name as one piece.
  function showFileName(element, name) {
    element.textContent = "";
    var parts = name.split("/");
    for (var i = 0; i < parts.length; i++) {
      if (i < parts.length - 1) {
        element.appendChild(document.createTextNode(parts[i] + "/"));
        element.appendChild(document.createElement("wbr"));
      } else {
        var last = document.createElement("span");
        last.className = "name";
        last.textContent = parts[i];
        element.appendChild(last);
      }
    }
  }

  function start() {
    var page = document.body.getAttribute("data-page");
    if ((page === "view" || page === "tag" || page === "compare" || page === "update") &&
        restoreOwnSelection()) {
      return;
    }
    // The page stays: the Tag and Update pages' own script may start.
    window.lumStarted = true;
    document.dispatchEvent(new Event("lum:started"));
    showActiveLink();
    hideCutLinks();
    watchThumbnails();
    rememberState();
    storeState();
    window.addEventListener("pageshow", storeState);
    document.addEventListener("click", storeBeforeLeaving, true);
    document.addEventListener("auxclick", storeBeforeLeaving, true);
    document.addEventListener("submit", storeBeforeLeaving, true);
    if (page === "view") initView();
    if (page === "compare") initCompare();
    if (page === "tag") initTag();
    if (page === "tag" || page === "update") initHistory();
    if (page === "wait" && changesNothing()) {
      setTimeout(function () { location.reload(); }, 5000);
    }
  }

  // Whether loading this address again changes nothing: the Wait page reloads only such an
  // address, never a tag write or update (c=ts, c=us), which the reload would send as a
  // request of our own origin. An address it cannot read counts as a change.
  function changesNothing() {
    var pairs = location.search.replace(/^\?+/, "").split("&");
    for (var i = 0; i < pairs.length; i++) {
      var at = pairs[i].indexOf("=");
      if (at < 0) continue;
      var name, value;
      try {
        name = decodeURIComponent(pairs[i].slice(0, at).replace(/\+/g, " "));
        value = decodeURIComponent(pairs[i].slice(at + 1).replace(/\+/g, " "));
      } catch (e) {
        return false;
      }
      if (name.toLowerCase() === "c" && (value === "ts" || value === "us")) return false;
    }
    return true;
  }

  // The script stands at the end of the page, so the page is there when it runs. Firefox
  // runs it only after the document made by the stylesheet is complete, when
  // DOMContentLoaded has already passed.
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
