// Scripts of the catalogue pages: keep the page state in the cookie "LUM", step through the
// records on the View page, and lay out the Tag and Update forms.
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

  // The server reads back exactly the text of the page's Cookie element.
  function storeState() {
    var body = document.body;
    if (!body || !body.hasAttribute("data-store-state")) return;
    var state = body.getAttribute("data-store-state");
    document.cookie = "LUM=" + state + "; path=/; max-age=31536000; SameSite=Lax";
  }

  function records() {
    var items = document.querySelectorAll("#records li");
    var list = [];
    for (var i = 0; i < items.length; i++) {
      list.push({
        file: items[i].getAttribute("data-file"),
        meta: (items[i].getAttribute("data-exif") || "").split("|")
      });
    }
    return list;
  }

  function imageUrl(path, width, height, attach) {
    var url = "/image?path=" + encodeURIComponent(path);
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
    if (index === KEYWORDS) return value.split(",").join(", ");
    return value;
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
    if (!table.rows.length) {
      table.insertRow(-1).insertCell(-1).textContent = "No metadata recorded.";
    }
  }

  // A record list with a current position, stepped by buttons and the arrow keys.
  function stepper(count, start, show) {
    var at = Math.min(Math.max(start, 0), Math.max(count - 1, 0));
    function go(delta) {
      if (!count) return;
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
    if (count) show(at);
  }

  function setImage(stage, path) {
    stage.classList.remove("missing");
    stage.innerHTML = "";
    var img = document.createElement("img");
    img.alt = baseName(path);
    img.addEventListener("error", function () {
      stage.innerHTML = "";
      stage.classList.add("missing");
    });
    var box = Math.ceil(Math.max(window.innerWidth, window.innerHeight) * (window.devicePixelRatio || 1));
    img.src = imageUrl(path, box, box, false);
    stage.appendChild(img);
  }

  function initView() {
    var list = records();
    var stage = document.getElementById("stage");
    var table = document.getElementById("meta");
    var where = document.getElementById("where");
    var file = document.getElementById("file");
    var download = document.getElementById("download");
    var start = parseInt(document.body.getAttribute("data-first"), 10) || 0;
    stepper(list.length, start, function (at) {
      var rec = list[at];
      setImage(stage, rec.file);
      fillMetadata(table, rec.meta);
      where.textContent = (at + 1) + " of " + list.length;
      file.textContent = rec.file;
      download.href = imageUrl(rec.file, 0, 0, true);
      // Preload the next image so stepping feels immediate.
      if (list.length > 1) {
        var box = Math.ceil(Math.max(window.innerWidth, window.innerHeight) * (window.devicePixelRatio || 1));
        new Image().src = imageUrl(list[(at + 1) % list.length].file, box, box, false);
      }
    });
  }

  function initTag() {
    var list = records();
    var stage = document.getElementById("stage");
    var where = document.getElementById("where");
    var file = document.getElementById("file");
    var form = document.getElementById("tagform");
    stepper(list.length, 0, function (at) {
      var rec = records()[at];  // afresh: a save updates the page's copy
      setImage(stage, rec.file);
      where.textContent = (at + 1) + " of " + list.length;
      file.textContent = rec.file;
      form.elements.file.value = rec.file;
      form.elements.hl.value = rec.meta[TITLE] || "";
      form.elements.kw.value = rec.meta[KEYWORDS] || "";
      form.elements.ur.value = rec.meta[RANKING] || "";
      form.elements.ct.value = rec.meta[CITY] || "";
      form.elements.st.value = rec.meta[STATE] || "";
      form.elements.cy.value = rec.meta[COUNTRY] || "";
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

  function start() {
    storeState();
    var page = document.body.getAttribute("data-page");
    if (page === "view") initView();
    if (page === "compare") initCompare();
    if (page === "tag") initTag();
    if (page === "tag" || page === "update") initHistory();
    if (page === "wait") setTimeout(function () { location.reload(); }, 5000);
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
