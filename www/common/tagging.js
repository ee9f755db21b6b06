// Scripts of the two pages that change the catalogue: the Tag page saves one image's tags
// (c=ts) and says in words what became of them (the answer line in the message's title); the
// Update page sends one c=us request per image of the selection, shows how far it has got and
// stops at the first answer that is not X200, at Stop, or (after the browser asked) when the
// page is left, and says how many were done.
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
          if (said.ok) rememberTags(form, file);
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

  // Keeps the page's copy of the record in step, so stepping back shows what was saved.
  function rememberTags(form, file) {
    var items = document.querySelectorAll("#records li");
    for (var i = 0; i < items.length; i++) {
      if (items[i].getAttribute("data-file") !== file) continue;
      var meta = (items[i].getAttribute("data-exif") || "").split("|");
      while (meta.length < 9) meta.push("");
      var names = ["hl", "kw", "ur", "ct", "st", "cy"];
      for (var k = 0; k < names.length; k++) meta[3 + k] = form.elements[names[k]].value;
      items[i].setAttribute("data-exif", meta.join("|"));
    }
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

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
