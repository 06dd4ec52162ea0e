"""fb.view's page: its HTML, script and style (served as /, /view.js, /view.css).

Every name from the server reaches the page as JSON and goes into it as
text (textContent), never as markup; the one name in the HTML, the title,
is escaped by the server.
"""

_HTML = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>%(title)s &middot; fbview</title>
<link rel="stylesheet" href="/view.css">
</head>
<body>
<header>
  <strong id="title">%(title)s</strong>
  <nav id="crumbs"></nav>
  <span id="note"></span>
</header>
<section id="sheet" hidden></section>
<section id="viewer" hidden>
  <div id="bar">
    <button id="back" title="the contact sheet (Esc)">Sheet</button>
    <span id="moves">
    <button id="first" title="first frame (Home)">|&#9664;</button>
    <button id="prev" title="frame back (&larr;)">&#9664;</button>
    <button id="play" title="play or pause (space)">Play</button>
    <button id="next" title="frame on (&rarr;)">&#9654;</button>
    <button id="last" title="last frame (End)">&#9654;|</button>
    <label>fps <input id="fps" type="number" min="1" max="120" value="24"></label>
    <input id="scrub" type="range" min="0" max="0" value="0">
    <span id="frameno"></span>
    </span>
    <label title="scales linear light by 2^stops">exposure
      <input id="stops" type="range" min="-10" max="10" step="0.1" value="0"></label>
    <output id="stopsv">+0.0</output>
    <button id="stops0" title="exposure 0">0</button>
    <label>zoom <select id="zoom">
      <option value="0.25">25%%</option><option value="0.5">50%%</option>
      <option value="1" selected>100%%</option><option value="2">200%%</option>
      <option value="4">400%%</option><option value="8">800%%</option></select></label>
    <a id="png" href="" target="_blank" rel="noopener">PNG</a>
  </div>
  <div id="status"><span id="readout"></span><span id="info"></span><span id="rows"></span></div>
  <div id="stage"><canvas id="canvas" width="0" height="0"></canvas></div>
</section>
<script src="/view.js"></script>
</body>
</html>
"""

_CSS = """
:root { color-scheme: dark; }
[hidden] { display: none !important; }
body { margin: 0; background: #202124; color: #e8eaed; font: 13px/1.4 sans-serif; }
header { display: flex; gap: 1em; align-items: baseline; padding: 6px 10px; background: #2b2c2f; }
#crumbs a { color: #8ab4f8; cursor: pointer; margin-right: .6em; }
#note { color: #fdd663; }
#sheet { display: flex; flex-wrap: wrap; gap: 10px; padding: 10px; }
.card { width: 170px; cursor: pointer; text-align: center; }
.card .thumb { width: 170px; height: 130px; display: flex; align-items: center; justify-content: center;
  background: #111; }
.card img { max-width: 160px; max-height: 120px;
  background: repeating-conic-gradient(#999 0 25%, #ccc 0 50%) 0 0 / 8px 8px; }
.card span { display: block; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.card:hover .thumb { outline: 2px solid #8ab4f8; }
#bar { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; padding: 6px 10px; background: #2b2c2f; }
#bar input[type=number] { width: 4em; }
#moves { display: inline-flex; gap: 6px; align-items: center; }
#scrub { width: 200px; }
#status { padding: 4px 10px; font-family: monospace; white-space: pre; min-height: 1.4em; }
#status span { margin-right: 2em; }
#status span:empty { display: none; }
#stage { padding: 0; overflow: auto; }
#canvas { display: block; image-rendering: pixelated;
  background: repeating-conic-gradient(#999999 0 25%, #cccccc 0 50%) 0 0 / 16px 16px; }
a { color: #8ab4f8; }
"""

_JS = r"""
'use strict';
// The state the page shows; window.fbview lets scripts (and the tests) see it.
const S = {catalog: null, text: '', item: -1, frame: 0, view: 'sheet', stops: 0, zoom: 1, fps: 24,
           playing: false};
const fbview = window.fbview = {state: S, shown: null, readout: '', ready: false, error: ''};
const $ = (id) => document.getElementById(id);
const canvas = $('canvas'), ctx = canvas.getContext('2d');
const cache = new Map();   // 'i/j' -> a complete frame
let cacheBytes = 0;
const CACHE_LIMIT = 384 << 20;
let shown = null, growTimer = 0, playTimer = 0;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function readHash() {
  const h = new URLSearchParams(location.hash.slice(1));
  if (h.has('i')) S.item = parseInt(h.get('i'), 10) || 0;
  if (h.has('f')) S.frame = parseInt(h.get('f'), 10) || 0;
  if (h.has('v')) S.view = h.get('v') === 'frame' ? 'frame' : 'sheet';
  if (h.has('stops')) S.stops = Math.max(-10, Math.min(10, parseFloat(h.get('stops')) || 0));
  if (h.has('zoom')) S.zoom = parseFloat(h.get('zoom')) || 1;
  return h.has('v');
}

function writeHash() {
  const h = new URLSearchParams({i: S.item, f: S.frame, v: S.view});
  if (S.stops) h.set('stops', S.stops.toFixed(1));
  if (S.zoom !== 1) h.set('zoom', S.zoom);
  history.replaceState(null, '', '#' + h.toString());
}

function items() { return S.catalog ? S.catalog.items : []; }
function frames() { const it = items()[S.item]; return it ? it.frames : []; }
function frameLabel(it, j) {
  const f = it.frames[j];
  return f && f.number !== null ? String(f.number) : it.name;
}

async function loadCatalog() {
  let text;
  try {
    const r = await fetch('/api/catalog', {cache: 'no-store'});
    text = await r.text();
  } catch (e) {
    $('note').textContent = 'the server does not answer';
    return false;
  }
  $('note').textContent = '';
  if (text === S.text) return false;
  S.text = text;
  S.catalog = JSON.parse(text);
  return true;
}

// --- the contact sheet ---------------------------------------------------
function thumbCard(label, i, j, stamp, onclick) {
  const card = el('div', undefined, 'card');
  const box = el('div', undefined, 'thumb');
  if (j !== null) {
    const img = el('img');
    img.loading = 'lazy';
    img.alt = label;
    img.src = '/thumb/' + i + '/' + j + '.png?v=' + encodeURIComponent(stamp);
    box.appendChild(img);
  }
  card.appendChild(box);
  card.appendChild(el('span', label));
  card.title = label;
  card.addEventListener('click', onclick);
  return card;
}

function renderSheet() {
  const sheet = $('sheet');
  sheet.replaceChildren();
  if (S.item < 0) {
    items().forEach((it, i) => {
      const n = it.frames.length;
      const label = it.kind === 'sequence' ? it.name + ' (' + n + ' frame' + (n === 1 ? '' : 's') + ')' : it.name;
      sheet.appendChild(thumbCard(label, i, n ? 0 : null, n ? it.frames[0].stamp : '', () => {
        S.item = i; S.frame = 0;
        S.view = it.kind === 'picture' ? 'frame' : 'sheet';
        show();
      }));
    });
    if (!items().length) sheet.appendChild(el('p', 'No pictures here yet; the page looks again every 2 s.'));
  } else {
    const it = items()[S.item];
    if (!it) { S.item = -1; renderSheet(); return; }
    it.frames.forEach((f, j) => {
      sheet.appendChild(thumbCard(frameLabel(it, j), S.item, j, f.stamp, () => {
        S.frame = j; S.view = 'frame'; show();
      }));
    });
    if (!it.frames.length) sheet.appendChild(el('p', 'No frames yet; the page looks again every 2 s.'));
  }
}

function renderCrumbs() {
  const nav = $('crumbs');
  nav.replaceChildren();
  const folder = S.catalog && S.catalog.kind === 'folder';
  if (folder) {
    const a = el('a', 'all');
    a.addEventListener('click', () => { S.item = -1; S.view = 'sheet'; show(); });
    nav.appendChild(a);
  }
  const it = items()[S.item];
  if (it && folder) {
    const a = el('a', it.name);
    a.addEventListener('click', () => {
      S.view = it.kind === 'sequence' ? 'sheet' : 'frame'; show();
    });
    nav.appendChild(a);
  }
}

// --- one frame -----------------------------------------------------------
const ARRAYS = {'|u1': Uint8Array, '<u2': Uint16Array, '<f4': Float32Array};

async function fetchFrame(i, j) {
  const it = items()[i], entry = it && it.frames[j];
  const key = i + '/' + j + '/' + (entry ? entry.stamp : '');
  if (cache.has(key)) {
    const f = cache.get(key);
    cache.delete(key); cache.set(key, f);  // most recently used last
    return f;
  }
  const r = await fetch('/raw/' + i + '/' + j, {cache: 'no-store'});
  if (!r.ok) return {item: i, frame: j, error: (await r.text()).trim() || r.statusText};
  const h = (name) => r.headers.get('X-FB-' + name);
  const Kind = ARRAYS[h('Dtype')];
  if (!Kind) return {item: i, frame: j, error: 'samples of type ' + h('Dtype') + ' are new to this page'};
  const f = {item: i, frame: j, width: +h('Width'), height: +h('Height'), rows: +h('Rows'), bits: +h('Bits'),
             dtype: h('Dtype'), linear: h('Transfer') === 'linear', status: h('Status'),
             premultiplied: h('Alpha') === 'premultiplied',
             data: new Kind(await r.arrayBuffer())};
  if (f.status === 'complete') {
    cache.set(key, f);
    cacheBytes += f.data.byteLength;
    for (const [k, old] of cache) {
      if (cacheBytes <= CACHE_LIMIT || k === key) break;
      cache.delete(k);
      cacheBytes -= old.data.byteLength;
    }
  }
  return f;
}

// Code value -> displayed 8-bit value at the exposure: sRGB decoded to
// linear light, times 2^stops, encoded again.
const luts = new Map();
function toLinear(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
function toSrgb(l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * Math.pow(l, 1 / 2.4) - 0.055; }
function lut(max, stops) {
  const key = max + ':' + stops;
  if (luts.has(key)) return luts.get(key);
  const t = new Uint8ClampedArray(max + 1), gain = Math.pow(2, stops);
  for (let v = 0; v <= max; v++)
    t[v] = stops === 0 ? Math.round(v * 255 / max) : Math.round(255 * toSrgb(Math.min(1, toLinear(v / max) * gain)));
  if (luts.size > 8) luts.clear();
  luts.set(key, t);
  return t;
}

function draw() {
  const f = shown;
  if (!f || f.error) return;
  if (canvas.width !== f.width || canvas.height !== f.height) {
    canvas.width = f.width; canvas.height = f.height;
  }
  const img = ctx.createImageData(f.width, f.height), d = img.data, src = f.data;
  const n = Math.min(src.length, f.rows * f.width * 4);
  if (f.dtype === '<f4') {
    const gain = Math.pow(2, S.stops);
    for (let k = 0; k < n; k += 4) {
      // The canvas takes straight colour: premultiplied light is divided first.
      const a = src[k + 3], over = f.premultiplied && a > 0 ? 1 / a : 1;
      for (let c = 0; c < 3; c++) {
        const l = (f.linear ? src[k + c] : toLinear(src[k + c])) * over;
        d[k + c] = Math.round(255 * toSrgb(Math.max(0, Math.min(1, l * gain))));
      }
      d[k + 3] = Math.round(255 * Math.max(0, Math.min(1, a)));
    }
  } else {
    const max = f.dtype === '<u2' ? 65535 : 255, t = lut(max, S.stops), a = lut(max, 0);
    for (let k = 0; k < n; k += 4) {
      d[k] = t[src[k]]; d[k + 1] = t[src[k + 1]]; d[k + 2] = t[src[k + 2]]; d[k + 3] = a[src[k + 3]];
    }
  }
  ctx.putImageData(img, 0, 0);
  canvas.style.width = (f.width * S.zoom) + 'px';
  canvas.style.height = (f.height * S.zoom) + 'px';
  fbview.drawn = (fbview.drawn || 0) + 1;
}

function describe(f) {
  const it = items()[f.item];
  const many = it && it.frames.length > 1;
  $('frameno').textContent = many ? 'frame ' + frameLabel(it, f.frame) + ' (' + (f.frame + 1) + ' of ' +
                                    it.frames.length + ')' : '';
  if (f.error) {
    $('rows').textContent = f.error;
    return;
  }
  $('rows').textContent = f.status === 'complete' ? '' :
      f.status === 'growing' ? 'rows ' + f.rows + ' of ' + f.height + ', still being written' : f.status;
}

async function showFrame(i, j, fromTimer) {
  clearTimeout(growTimer);
  const f = await fetchFrame(i, j);
  if (S.view !== 'frame' || S.item !== i || S.frame !== j) return;  // moved on meanwhile
  shown = f;
  fbview.shown = {item: i, frame: j, width: f.width, height: f.height, rows: f.rows, status: f.status,
                  error: f.error || ''};
  describe(f);
  draw();
  if (!fromTimer) loadInfo(i, j);
  // A frame still being written, or not readable yet: look again.
  if (f.error || f.status === 'growing')
    growTimer = setTimeout(() => showFrame(i, j, true), f.error ? 1000 : 250);
  if (S.playing) {  // the next frame loads while this one shows
    const next = (j + 1) % frames().length;
    if (next !== j) fetchFrame(i, next);
  }
}

async function loadInfo(i, j) {
  $('info').textContent = '';
  try {
    const r = await fetch('/api/info/' + i + '/' + j, {cache: 'no-store'});
    const v = await r.json();
    if (S.item !== i || S.frame !== j) return;
    $('info').textContent = v.error ? v.error :
        v.format + ' ' + v.width + 'x' + v.height + ', ' + v.channels + ' channel' + (v.channels === 1 ? '' : 's') +
        ', ' + v.bits + ' bits' + (v.matte ? ', matte ' + v.matte : '');
  } catch (e) { /* the status line stays empty */ }
}

function readout(ev) {
  const f = shown;
  if (!f || f.error) return;
  const r = canvas.getBoundingClientRect();
  const x = Math.floor((ev.clientX - r.left) * f.width / r.width);
  const y = Math.floor((ev.clientY - r.top) * f.height / r.height);
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
  let text = 'x ' + x + '  y ' + y + '  ';
  if (y >= f.rows) {
    text += 'not written yet';
  } else {
    const k = (y * f.width + x) * 4, v = f.data;
    const fmt = f.dtype === '<f4' ? (s) => s.toFixed(4) : (s) => String(s);
    text += 'R ' + fmt(v[k]) + '  G ' + fmt(v[k + 1]) + '  B ' + fmt(v[k + 2]) + '  A ' + fmt(v[k + 3]) +
            (f.dtype === '<f4' ? '  (float)' : f.dtype === '<u2' ? '  (16-bit)' : '  (8-bit)');
  }
  fbview.readout = text;
  $('readout').textContent = text;
}

// --- moving through frames -------------------------------------------------
function goto(j) {
  const n = frames().length;
  if (!n) return;
  S.frame = ((j % n) + n) % n;
  $('scrub').value = S.frame;
  writeHash();
  return showFrame(S.item, S.frame);
}

function play(on) {
  S.playing = on;
  $('play').textContent = on ? 'Pause' : 'Play';
  clearTimeout(playTimer);
  if (!on) return;
  const tick = async () => {
    if (!S.playing || S.view !== 'frame') return;
    const t0 = performance.now();
    await goto(S.frame + 1);
    // As fast as frames arrive, at most fps of them a second.
    playTimer = setTimeout(tick, Math.max(0, 1000 / S.fps - (performance.now() - t0)));
  };
  playTimer = setTimeout(tick, 1000 / S.fps);
}

function show() {
  writeHash();
  renderCrumbs();
  const frameView = S.view === 'frame' && items()[S.item];
  $('sheet').hidden = !!frameView;
  $('viewer').hidden = !frameView;
  if (!frameView) {
    play(false);
    clearTimeout(growTimer);
    renderSheet();
    fbview.ready = true;
    return;
  }
  const n = frames().length;
  $('scrub').max = Math.max(0, n - 1);
  $('scrub').value = S.frame;
  $('moves').hidden = n < 2;
  $('back').hidden = n < 2 && !(S.catalog && S.catalog.kind === 'folder');
  $('png').href = '/frame/' + S.item + '/' + S.frame + '.png';
  showFrame(S.item, S.frame).then(() => { fbview.ready = true; });
}

function wire() {
  $('back').addEventListener('click', () => {
    const it = items()[S.item];
    if (it && it.kind === 'picture') S.item = -1;
    S.view = 'sheet'; show();
  });
  $('first').addEventListener('click', () => goto(0));
  $('last').addEventListener('click', () => goto(frames().length - 1));
  $('prev').addEventListener('click', () => goto(S.frame - 1));
  $('next').addEventListener('click', () => goto(S.frame + 1));
  $('play').addEventListener('click', () => play(!S.playing));
  $('fps').addEventListener('change', () => {
    S.fps = Math.max(1, Math.min(120, parseFloat($('fps').value) || 24));
    $('fps').value = S.fps;
  });
  $('scrub').addEventListener('input', () => goto(parseInt($('scrub').value, 10)));
  const setStops = (v) => {
    S.stops = Math.round(v * 10) / 10;
    $('stops').value = S.stops;
    $('stopsv').textContent = (S.stops >= 0 ? '+' : '') + S.stops.toFixed(1);
    writeHash();
    draw();
  };
  $('stops').addEventListener('input', () => setStops(parseFloat($('stops').value)));
  $('stops0').addEventListener('click', () => setStops(0));
  fbview.setStops = setStops;
  $('zoom').addEventListener('change', () => { S.zoom = parseFloat($('zoom').value); writeHash(); draw(); });
  canvas.addEventListener('mousemove', readout);
  document.addEventListener('keydown', (ev) => {
    if (S.view !== 'frame' || ev.target.tagName === 'INPUT' || ev.target.tagName === 'SELECT') return;
    const keys = {ArrowLeft: () => goto(S.frame - 1), ArrowRight: () => goto(S.frame + 1),
                  Home: () => goto(0), End: () => goto(frames().length - 1), ' ': () => play(!S.playing),
                  Escape: () => { if (!$('back').hidden) $('back').click(); }};
    if (keys[ev.key]) { ev.preventDefault(); keys[ev.key](); }
  });
  $('stops').value = S.stops;
  $('stopsv').textContent = (S.stops >= 0 ? '+' : '') + S.stops.toFixed(1);
  $('zoom').value = String(S.zoom);
}

async function start() {
  const asked = readHash();
  wire();
  await loadCatalog();
  if (!asked) {
    const all = items();
    if (S.catalog.kind !== 'folder' || all.length === 1) {
      S.item = 0;
      S.view = all[0] && all[0].frames.length === 1 ? 'frame' : 'sheet';
    }
  }
  show();
  // New frames and files appear, frames change: the listing is looked at again.
  setInterval(async () => {
    if (S.playing) return;
    if (!await loadCatalog()) return;
    if (S.view === 'sheet') { renderCrumbs(); renderSheet(); return; }
    $('scrub').max = Math.max(0, frames().length - 1);
    $('moves').hidden = frames().length < 2;
    if (!shown || shown.status !== 'growing') showFrame(S.item, S.frame, true);  // it may have changed
  }, 2000);
}

start();
"""


def page(title: str) -> bytes:
    """The HTML with `title` (already escaped) in it."""
    return (_HTML % {"title": title}).encode()


ASSETS = {
    "/view.js": ("text/javascript; charset=utf-8", _JS),
    "/view.css": ("text/css; charset=utf-8", _CSS),
}
