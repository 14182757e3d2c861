// The gallery page: the catalogue comes from catalog.js (window.TESSRA_GALLERY);
// everything is drawn here from it, with no request beyond the page's own files.
(function () {
  "use strict";
  var PAGE = 60;
  var data = window.TESSRA_GALLERY || { states: [], files: [] };
  var files = data.files, states = data.states;
  var $ = function (id) { return document.getElementById(id); };
  var shown = [], page = 0, descending = false;

  // Lower-cased text searched by the search box, built once.
  files.forEach(function (f, i) {
    f.index = i;
    f.title = f.name || f.file;
    f.haystack = [f.name, f.author, f.file, f.path].filter(Boolean).join("\n").toLowerCase();
  });

  function number(n) { return n == null ? "" : n.toLocaleString("en-US"); }
  function bytes(n) {
    if (n == null) return "";
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(1) + " MiB";
  }
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text != null) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  // States whose text contains the query; files holding any of them pass.
  function stateFilter(query) {
    if (!query) return null;
    var wanted = new Set();
    states.forEach(function (s, i) { if (s.toLowerCase().indexOf(query) >= 0) wanted.add(i); });
    return wanted;
  }

  var keys = {
    name: function (f) { return f.title.toLowerCase(); },
    size: function (f) { return f.size == null ? -1 : f.size; },
    blocks: function (f) { return f.blocks == null ? -1 : f.blocks; },
    date: function (f) { return f.mtime || ""; }
  };

  function update(keepPage) {
    var query = $("search").value.trim().toLowerCase();
    var wanted = stateFilter($("state").value.trim().toLowerCase());
    var key = keys[$("sort").value];
    shown = files.filter(function (f) {
      if (query && f.haystack.indexOf(query) < 0) return false;
      if (wanted && !f.states.some(function (s) { return wanted.has(s); })) return false;
      return true;
    });
    shown.sort(function (a, b) {
      var x = key(a), y = key(b);
      var order = x < y ? -1 : x > y ? 1 : a.index - b.index;
      return descending ? -order : order;
    });
    if (!keepPage) page = 0;
    draw();
  }

  function card(f) {
    var c = el("button", null, "card" + (f.error ? " failed" : ""));
    c.type = "button";
    c.setAttribute("role", "listitem");
    c.dataset.index = f.index;
    var thumb = el("div", null, "thumb");
    if (f.image) {
      var img = el("img");
      img.src = f.image;
      img.alt = "";
      img.loading = "lazy";
      thumb.appendChild(img);
    } else {
      thumb.textContent = f.error ? "does not read" : "no picture";
    }
    c.appendChild(thumb);
    var text = el("div", null, "text");
    text.appendChild(el("div", f.title, "title"));
    var facts = el("div", null, "facts");
    facts.appendChild(el("span", f.format || (f.error ? "error" : "?"), "badge"));
    facts.appendChild(document.createTextNode(
      bytes(f.size) + (f.blocks != null ? " · " + number(f.blocks) + " blocks" : "")));
    text.appendChild(facts);
    c.appendChild(text);
    c.addEventListener("click", function () { location.hash = "file=" + f.index; });
    return c;
  }

  function draw() {
    var pages = Math.max(1, Math.ceil(shown.length / PAGE));
    page = Math.min(page, pages - 1);
    var grid = $("grid");
    grid.textContent = "";
    var part = document.createDocumentFragment();
    shown.slice(page * PAGE, (page + 1) * PAGE).forEach(function (f) { part.appendChild(card(f)); });
    grid.appendChild(part);
    $("count").textContent = shown.length === files.length
      ? number(files.length) + " files" : number(shown.length) + " of " + number(files.length) + " files";
    $("empty").hidden = shown.length > 0;
    $("page").textContent = "page " + (page + 1) + " of " + pages;
    $("previous").disabled = page === 0;
    $("next").disabled = page >= pages - 1;
  }

  function row(list, label, value) {
    if (value == null || value === "") return;
    list.appendChild(el("dt", label));
    var dd = el("dd");
    if (value instanceof Node) dd.appendChild(value); else dd.textContent = value;
    list.appendChild(dd);
  }

  function counts(title, pairs, name) {
    var part = document.createDocumentFragment();
    if (!pairs.length) return part;
    part.appendChild(el("h3", title));
    var table = el("table");
    pairs.forEach(function (p) {
      var tr = el("tr");
      tr.appendChild(el("td", number(p[1]), "n"));
      tr.appendChild(el("td", name(p[0])));
      table.appendChild(tr);
    });
    part.appendChild(table);
    return part;
  }

  function detail(f) {
    $("detail-title").textContent = f.title;
    var body = $("detail-body");
    body.textContent = "";
    if (f.image) {
      var img = el("img");
      img.src = f.image;
      img.alt = "Picture of " + f.title;
      body.appendChild(img);
    }
    var list = el("dl");
    var link = el("a", f.path);
    link.href = f.link;
    row(list, "File", link);
    if (f.error) row(list, "Error", el("span", f.error, "error"));
    row(list, "Format", f.format);
    row(list, "Name", f.name);
    row(list, "Author", f.author);
    row(list, "Description", f.description);
    row(list, "Created", f.created);
    row(list, "Size", f.size == null ? null : bytes(f.size) + " (" + number(f.size) + " bytes)");
    row(list, "Modified", f.mtime);
    row(list, "SHA-256", f.sha256);
    if (f.box) {
      row(list, "Box", f.box[3] + " × " + f.box[4] + " × " + f.box[5] +
        " from (" + f.box[0] + ", " + f.box[1] + ", " + f.box[2] + ")");
    }
    row(list, "Blocks", f.blocks == null ? null : number(f.blocks) + " not air");
    row(list, "States", f.distinct == null ? null : number(f.distinct) + " distinct");
    row(list, "Data version", f.data_version);
    body.appendChild(list);
    var ident = function (x) { return x === "" ? "(no id)" : x; };
    body.appendChild(counts("Most common states", f.top, function (i) { return states[i]; }));
    body.appendChild(counts("Block entities", f.block_entities, ident));
    body.appendChild(counts("Entities", f.entities, ident));
    $("detail").hidden = false;
    $("close").focus();
  }

  function route() {
    var match = /^#file=(\d+)$/.exec(location.hash);
    if (match && files[+match[1]]) detail(files[+match[1]]);
    else $("detail").hidden = true;
  }

  function close() {
    if (location.hash) history.pushState(null, "", location.pathname + location.search);
    $("detail").hidden = true;
  }

  var typing = null;
  function soon() { clearTimeout(typing); typing = setTimeout(function () { update(false); }, 120); }
  $("search").addEventListener("input", soon);
  $("state").addEventListener("input", soon);
  $("sort").addEventListener("change", function () { update(false); });
  $("order").addEventListener("click", function () {
    descending = !descending;
    $("order").innerHTML = descending ? "&#8595;" : "&#8593;";
    update(false);
  });
  $("previous").addEventListener("click", function () { page--; draw(); window.scrollTo(0, 0); });
  $("next").addEventListener("click", function () { page++; draw(); window.scrollTo(0, 0); });
  $("close").addEventListener("click", close);
  $("detail").addEventListener("click", function (e) { if (e.target === $("detail")) close(); });
  document.addEventListener("keydown", function (e) { if (e.key === "Escape" && !$("detail").hidden) close(); });
  window.addEventListener("hashchange", route);
  update(false);
  route();
})();
