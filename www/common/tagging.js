// Scripts of the two pages that change the catalogue: the Tag page saves one image's tags
// (c=ts) and says in words what became of them (the answer line in the message's title); the
// Update page sends one c=us request per image of the selection, shows how far it has got,
// waits while the catalogue is being rebuilt, and stops at the first other answer that is not
// X200, at Stop, or (after the browser asked) when the page is left, and says how many were done.
(function () {
  "use strict";

  // The form's values as a query, without the file (added per image).
  function formQuery(form) {
    var parts = [];
    for (var i = 0; i < form.elements.length; i++) {
      var el = form.elements[i];
      if (!el.name || el.name === "file" || el.disabled) continue;
      if ((el.type === "radio" || el.type === "checkbox") && !el.checked) continue;
      if (el.tagName === "SELECT" && !el.name) continue;
      if (el.tagName === "BUTTON") continue;
      parts.push(encodeURIComponent(el.name) + "=" + encodeURIComponent(el.value));
    }
    return parts.join("&");
  }

  // The answer's lines; the last one is the answer line.
  function answerLines(text) {
    var lines = text.split("\r\n");
    if (lines.length && lines[lines.length - 1] === "") lines.pop();
    return lines;
  }

  function send(query) {
    // The header tells the server that our own page sends the write: another site's page
    // cannot send it without the server's consent, which it never gives.
    return fetch("/lum?" + query, { credentials: "same-origin", cache: "no-store",
                                    headers: { "X-Lumora-Write": "1" } })
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.text();
      })
      .then(answerLines);
  }

  function showAnswer(box, text, ok) {
    box.textContent = text;
    box.classList.toggle("failed", !ok);
    box.hidden = false;
  }

  // What a tag write's answer line means for the image, in words; the line itself goes into
  // the message's title for those who want it.
  function savedMessage(answer, name) {
    var found = /^X(\d{3}) ?(.*)$/.exec(answer);
    if (!found) return { ok: false, text: name + " was not saved: the server gave no answer." };
    if (found[1] === "200") return { ok: true, text: "Saved " + name };
    if (found[1] === "409") {
      return { ok: false, changed: true, text: "This photo was changed since this page was " +
               "opened. Reload it to see its tags; your text is kept below." };
    }
    var reason = found[2];
    if (found[1] === "404") reason = "it is no longer in the catalogue";
    if (found[1] === "204") reason = "no image was named";
    return { ok: false, text: name + " was not saved: " + reason + "." };
  }

  function lastPart(path) {
    return path.substring(path.lastIndexOf("/") + 1);
  }

  // The recent titles, keywords and places of a tag write's answer as suggestions.
  function fillSuggestions(lines) {
    function fill(id, values) {
      var list = document.getElementById(id);
      if (!list) return;
      list.innerHTML = "";
      var seen = {};
      values.forEach(function (value) {
        if (!value || seen[value]) return;
        seen[value] = true;
        var option = document.createElement("option");
        option.value = value;
        list.appendChild(option);
      });
    }
    // The lines hold XML-escaped text; a textarea decodes it without running anything.
    var decoder = document.createElement("textarea");
    function text(line) {
      decoder.innerHTML = line;
      return decoder.value;
    }
    var all = lines.slice(0, 80).map(text);
    var places = all.slice(56, 80).map(function (place) { return place.split("|"); });
    fill("hl-list", all.slice(32, 56));
    fill("kw-list", all.slice(0, 8).concat(all.slice(8, 32)));
    fill("ct-list", places.map(function (p) { return p[0]; }));
    fill("st-list", places.map(function (p) { return p[1]; }));
    fill("cy-list", places.map(function (p) { return p[2]; }));
  }

  function initTag() {
    var form = document.getElementById("tagform");
    var box = document.getElementById("answer");
    var save = document.getElementById("save");
    if (!form || !box || !save) return;
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var file = form.elements.file.value;
      if (!file) return;
      save.disabled = true;
      send(formQuery(form) + "&file=" + (form.getAttribute("data-path") || encodeURIComponent(file)))
        .then(function (lines) {
          var answer = lines.length ? lines[lines.length - 1] : "";
          var said = savedMessage(answer, lastPart(file));
          showAnswer(box, said.text, said.ok);
          box.title = answer;
          if (lines.length > 80) fillSuggestions(lines);
          if (said.changed) keepText(form, file);
          if (said.ok) {
            forgetKept(file);
            return readBack(form, file);
          }
        })
        .catch(function (error) {
          var reason = /^HTTP \d+$/.test(error.message) ? "the server answered " + error.message
                                                         : "no answer from the server";
          showAnswer(box, lastPart(file) + " was not saved: " + reason + ".", false);
          box.title = error.message;
        })
        .then(function () { save.disabled = false; });
    });
  }

  var NAMES = ["hl", "kw", "ur", "ct", "st", "cy"];
  // Where a refused save's text is kept for its photo, in this tab, across a reload.
  var KEPT = "lum-kept:";

  // Only the fields typed over: put back, they leave what the other change wrote elsewhere.
  function keepText(form, file) {
    var item = recordItem(file);
    var shown = ((item && item.getAttribute("data-exif")) || "").split("|");
    var values = {};
    NAMES.forEach(function (name, k) {
      var typed = form.elements[name].value;
      if (typed !== (shown[3 + k] || "")) values[name] = typed;
    });
    try {
      if (Object.keys(values).length) {
        window.sessionStorage.setItem(KEPT + file, JSON.stringify(values));
      } else {
        window.sessionStorage.removeItem(KEPT + file);
      }
    } catch (e) { /* nowhere to keep it: the form still holds it */ }
    form.dispatchEvent(new Event("lum:kept"));
  }

  function forgetKept(file) {
    try {
      window.sessionStorage.removeItem(KEPT + file);
    } catch (e) { /* nothing was kept */ }
    var form = document.getElementById("tagform");
    if (form) form.dispatchEvent(new Event("lum:kept"));
  }

  function recordItem(file) {
    var items = document.querySelectorAll("#records li");
    for (var i = 0; i < items.length; i++) {
      if (items[i].getAttribute("data-file") === file) return items[i];
    }
    return null;
  }

  // After a save the page shows what the catalogue now holds for the photo (the keywords as
  // they are stored, say), and its copy of the record is that record, so stepping back shows
  // it and the next save is measured against it. Without an answer, the page keeps what was
  // typed as its copy.
  function readBack(form, file) {
    var item = recordItem(file);
    if (!item) return null;
    function fill(meta, stamp) {
      item.setAttribute("data-exif", meta.join("|"));
      if (stamp !== null) item.setAttribute("data-stamp", stamp);
      if (form.elements.file.value !== file) return;
      for (var k = 0; k < NAMES.length; k++) form.elements[NAMES[k]].value = meta[3 + k] || "";
      if (stamp !== null) form.elements.was.value = stamp;
    }
    var typed = (item.getAttribute("data-exif") || "").split("|");
    while (typed.length < 9) typed.push("");
    for (var k = 0; k < NAMES.length; k++) typed[3 + k] = form.elements[NAMES[k]].value;
    return fetch("/lum?c=t&n=0&p=" + (item.getAttribute("data-ref") || ""),
                 { credentials: "same-origin", cache: "no-store",
                   headers: { "Accept": "text/xml" } })
      .then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.text();
      })
      .then(function (text) {
        var recs = new DOMParser().parseFromString(text, "text/xml").getElementsByTagName("Rec");
        for (var i = 0; i < recs.length; i++) {
          if (recs[i].getAttribute("File") !== file) continue;
          fill((recs[i].getAttribute("Exif") || "").split("|"), recs[i].getAttribute("Stamp"));
          return;
        }
        throw new Error("no record");
      })
      .catch(function () { fill(typed, null); });
  }

  // A percent-encoded path as text; bytes that are not UTF-8 stay encoded.
  function shownName(path) {
    try {
      return decodeURIComponent(path);
    } catch (e) {
      return path;
    }
  }

  // Where a left page's Update is told, when the page is shown again in this tab.
  var LEFT_UPDATE = "lum-update-left";
  // How long an update waits before it asks a catalogue being rebuilt again.
  var RETRY_MS = 3000;

  function initUpdate() {
    var form = document.getElementById("updateform");
    var box = document.getElementById("progress");
    var apply = document.getElementById("apply");
    var stop = document.getElementById("stop");
    if (!form || !box || !apply) return;
    var items = document.querySelectorAll("#updatefiles li");
    var files = [];
    // The stored bytes, percent-encoded, where the page gives them; else the shown name.
    for (var i = 0; i < items.length; i++) {
      files.push(items[i].getAttribute("data-path") ||
                 encodeURIComponent(items[i].getAttribute("data-file")));
    }
    var running = false, stopping = false, done = 0;
    // While the catalogue is being rebuilt: the step that asks again, and its timer.
    var resume = null, resumeTimer = 0;
    try {
      var left = window.sessionStorage.getItem(LEFT_UPDATE);
      if (left) {
        window.sessionStorage.removeItem(LEFT_UPDATE);
        showAnswer(box, left, false);
      }
    } catch (e) { /* no session storage: nothing was kept */ }
    function finish(text, ok) {
      running = false;
      showAnswer(box, text, ok);
      apply.disabled = false;
      if (stop) stop.hidden = true;
    }
    // Leaving stops the update after the image on its way: the browser asks first.
    window.addEventListener("beforeunload", function (event) {
      if (!running) return;
      event.preventDefault();
      event.returnValue = "";
    });
    window.addEventListener("pagehide", function () {
      if (!running) return;
      try {
        window.sessionStorage.setItem(LEFT_UPDATE, "The update was stopped when its page was left: " +
                                      done + " of " + files.length +
                                      " updated, and perhaps the image that was on its way.");
      } catch (e) { /* nowhere to keep it */ }
    });
    if (stop) {
      stop.addEventListener("click", function () {
        if (!running) return;
        stopping = true;
        stop.disabled = true;
        showAnswer(box, done + " of " + files.length + ", stopping after the image on its way", true);
        // Waiting for the catalogue, no image is on its way: stop now.
        if (resume) {
          clearTimeout(resumeTimer);
          resume();
        }
      });
    }
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      if (!files.length || running) return;
      var query = formQuery(form);
      done = 0;
      running = true;
      stopping = false;
      apply.disabled = true;
      if (stop) {
        stop.hidden = false;
        stop.disabled = false;
      }
      showAnswer(box, "0 of " + files.length, true);
      function next() {
        if (done === files.length) {
          finish(done + " of " + files.length + " updated", true);
          return;
        }
        if (stopping) {
          finish("Stopped: " + done + " of " + files.length + " updated, " +
                 (files.length - done) + " left as they were.", false);
          return;
        }
        var file = files[done];
        send(query + "&file=" + file)
          .then(function (lines) {
            var answer = lines.length ? lines[lines.length - 1] : "";
            if (answer.indexOf("X503") === 0) {
              // The catalogue is being rebuilt: nothing was written; the same image again
              // once it is back.
              if (!stopping) {
                showAnswer(box, done + " of " + files.length + " updated; waiting for the " +
                           "catalogue, which is being rebuilt, to go on with " +
                           shownName(file).replace(/^.*\//, "") + "\u2026", true);
              }
              resume = function () {
                resume = null;
                next();
              };
              resumeTimer = setTimeout(resume, RETRY_MS);
              return;
            }
            if (answer.indexOf("X200") !== 0) {
              throw new Error((answer || "No answer") + " (" + shownName(file) + ")");
            }
            done++;
            if (!stopping) showAnswer(box, done + " of " + files.length, true);
            next();
          })
          .catch(function (error) {
            finish("Stopped after " + done + " of " + files.length + ": " + error.message, false);
          });
      }
      next();
    });
  }

  function start() {
    var page = document.body.getAttribute("data-page");
    if (page === "tag") initTag();
    if (page === "update") initUpdate();
  }

  // After the page script (lum.js), which may reload the page to show its own selection: a
  // page about to be replaced neither shows nor uses up what a left Update kept.
  if (window.lumStarted) {
    start();
  } else {
    document.addEventListener("lum:started", start);
  }
})();
