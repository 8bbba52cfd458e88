// The live view: reads the frame stream of zelcap serve, draws the image and
// its histogram, and sends the controls back. Nothing is fetched from
// anywhere but the server that served this page.
'use strict';

// What the page has seen; the browser tests read it too.
const live = {
  view: 'delivered',
  frames: 0,          // frames with pixels received by this page
  lastFrame: 0,       // the library's frame count of the newest one
  width: 0, height: 0,
  meta: null,
  frameMeta: null,    // the newest message that carried pixels
  times: [],          // arrival times of recent frames, for the page's frame rate
  histogramLabels: [], // where the black and white labels were drawn, in CSS pixels
};
window.zelLive = live;

const $ = (id) => document.getElementById(id);
let pending = null;   // newest frame not yet drawn
let drawScheduled = false;
let streamAbort = null;
const edited = new Set(); // inputs changed by the user and not applied yet

function setConnection(text, kind) {
  const c = $('connection');
  c.textContent = text;
  c.className = 'connection ' + (kind || '');
}

// Stream messages: "ZELF", metadata length (32 bits), width and height (16
// bits each, little-endian), JSON metadata, then width x height grey pixels.
function takeMessages(buffer) {
  let at = 0;
  while (buffer.length - at >= 12) {
    const v = new DataView(buffer.buffer, buffer.byteOffset + at, 12);
    if (v.getUint32(0, false) !== 0x5a454c46) throw new Error('not a frame stream');
    const metaBytes = v.getUint32(4, true);
    const w = v.getUint16(8, true), h = v.getUint16(10, true);
    const total = 12 + metaBytes + w * h;
    if (buffer.length - at < total) break;
    const meta = JSON.parse(new TextDecoder().decode(buffer.subarray(at + 12, at + 12 + metaBytes)));
    const pixels = buffer.slice(at + 12 + metaBytes, at + total);
    received(meta, w, h, pixels);
    at += total;
  }
  return buffer.subarray(at);
}

async function runStream() {
  for (;;) {
    const view = live.view;
    streamAbort = new AbortController();
    try {
      const response = await fetch('/stream?view=' + encodeURIComponent(view),
                                   { signal: streamAbort.signal, cache: 'no-store' });
      if (!response.ok) throw new Error('the server answered ' + response.status);
      setConnection('live', 'live');
      const reader = response.body.getReader();
      let buffer = new Uint8Array(0);
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const joined = new Uint8Array(buffer.length + value.length);
        joined.set(buffer);
        joined.set(value, buffer.length);
        buffer = takeMessages(joined);
      }
      setConnection('stream ended, reconnecting…', 'lost');
    } catch (e) {
      if (e.name !== 'AbortError') setConnection('no connection (' + e.message + '), retrying…', 'lost');
    }
    if (view === live.view) await new Promise((r) => setTimeout(r, 1000));
  }
}

function received(meta, w, h, pixels) {
  live.meta = meta;
  if (w * h > 0) {
    live.frameMeta = meta;
    live.frames += 1;
    live.lastFrame = meta.frame;
    live.width = w;
    live.height = h;
    const now = performance.now();
    live.times.push(now);
    while (live.times.length > 0 && now - live.times[0] > 2000) live.times.shift();
    pending = { w, h, pixels };
  }
  showFacts(meta);
  if (!drawScheduled) {
    drawScheduled = true;
    requestAnimationFrame(draw);
  }
}

function draw() {
  drawScheduled = false;
  if (pending) {
    const { w, h, pixels } = pending;
    pending = null;
    const canvas = $('image');
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const zoom = Number($('zoom').value);
    canvas.style.width = w * zoom + 'px';
    canvas.style.height = h * zoom + 'px';
    const ctx = canvas.getContext('2d');
    const image = ctx.createImageData(w, h);
    const d = image.data;
    for (let i = 0, j = 0; i < pixels.length; i += 1, j += 4) {
      d[j] = d[j + 1] = d[j + 2] = pixels[i];
      d[j + 3] = 255;
    }
    ctx.putImageData(image, 0, 0);
  }
  // The newest frame's histogram: a failure in between has none.
  if (live.frameMeta) drawHistogram(live.frameMeta);
}

// The histogram is drawn in CSS pixels at the size the page shows it (and
// the screen's pixel density), so that its labels stay as large as the
// page's own text at every width.
const LABEL_PX = 13;      // the labels' font size, like the page's small text
const LABEL_ROW = LABEL_PX + 6;

function drawHistogram(meta) {
  const canvas = $('histogram');
  const scale = window.devicePixelRatio || 1;
  const W = Math.max(1, canvas.clientWidth), H = Math.max(1, canvas.clientHeight);
  if (canvas.width !== Math.round(W * scale) || canvas.height !== Math.round(H * scale)) {
    canvas.width = Math.round(W * scale);
    canvas.height = Math.round(H * scale);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(canvas.width / W, 0, 0, canvas.height / H, 0, 0);
  ctx.fillStyle = '#111';
  ctx.fillRect(0, 0, W, H);
  live.histogramLabels = [];
  if (!meta.histogram) return;
  const counts = meta.histogram;
  // Square-root scale: the ridges' levels stay visible beside the background's
  // peak. The labels have two rows of their own above the bars.
  const top = 2 * LABEL_ROW;
  const peak = Math.sqrt(Math.max(1, ...counts));
  const bar = W / 256;
  for (let level = 0; level < 256; level += 1) {
    const height = Math.round((Math.sqrt(counts[level]) / peak) * (H - top));
    ctx.fillStyle = level > 250 ? '#555' : `rgb(${80 + level * 0.6}, ${120 + level * 0.5}, 200)`;
    ctx.fillRect(level * bar, H - height, Math.max(1, bar - 0.5), height);
  }
  if (meta.black === undefined) return;
  ctx.font = `bold ${LABEL_PX}px system-ui, sans-serif`;
  ctx.textBaseline = 'middle';
  // The black point's label ends at its line, the white point's starts at
  // its line; one that would run into the other goes to the second row.
  const marks = [
    { level: meta.black, colour: '#ffb454', text: 'black ' + meta.black, before: true },
    { level: meta.white, colour: '#ffffff', text: 'white ' + meta.white, before: false },
  ];
  let previous = null;
  for (const m of marks) {
    const x = Math.round(m.level * bar + bar / 2) + 0.5;
    const width = Math.ceil(ctx.measureText(m.text).width) + 8;
    const left = Math.min(Math.max(0, m.before ? x - width : x), W - width);
    let row = 0;
    if (previous && left < previous.left + previous.width && left + width > previous.left) row = previous.row + 1;
    const box = { text: m.text, left, top: row * LABEL_ROW + 1, width, height: LABEL_ROW - 2, row, px: LABEL_PX };
    ctx.strokeStyle = m.colour;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(x, box.top);
    ctx.lineTo(x, H);
    ctx.stroke();
    ctx.fillStyle = 'rgba(0, 0, 0, 0.85)';
    ctx.fillRect(box.left, box.top, box.width, box.height);
    ctx.fillStyle = m.colour;
    ctx.textAlign = 'left';
    ctx.fillText(m.text, box.left + 4, box.top + box.height / 2);
    live.histogramLabels.push(box);
    previous = box;
  }
}

function answerText(a) {
  return a.call + ' answered ' + a.status + ' (' + a.name + ')';
}

function showAnswer(control, a) {
  const out = $('answer-' + control);
  if (!out) return;
  out.textContent = answerText(a);
  out.className = a.status === 0 ? 'ok' : 'failed';
}

function pageRate() {
  const t = live.times;
  if (t.length < 2 || performance.now() - t[t.length - 1] > 2000) return 0;
  return (1000 * (t.length - 1)) / (t[t.length - 1] - t[0]);
}

// Shows the library's value unless the user is editing the field.
function setIfIdle(element, value) {
  if (document.activeElement !== element && !edited.has(element.id)) element.value = String(value);
}

// The server's list of the last few failed calls, newest first, with the
// time each happened.
function showRecentFailures(failures) {
  const list = $('recent-failures');
  const key = JSON.stringify(failures);
  if (list.dataset.shown === key) return;
  list.dataset.shown = key;
  list.replaceChildren();
  for (const f of failures) {
    const item = document.createElement('li');
    item.textContent = new Date(f.time).toLocaleTimeString([], { hour12: false }) + ' ' + f.call + ' answered ' + f.status +
      ' (' + f.name + ')';
    list.append(item);
  }
  if (failures.length === 0) {
    const none = document.createElement('li');
    none.className = 'note';
    none.textContent = 'none';
    list.append(none);
  }
}

function showFacts(meta) {
  const status = $('status');
  if (meta.status === 0) {
    status.textContent = meta.call + ': ' + meta.statusName;
    status.className = 'status';
  } else {
    status.textContent = meta.call + ' answered ' + meta.status + ' (' + meta.statusName + '): ' + meta.meaning;
    status.className = 'status fault';
  }
  $('delivered').textContent = String(meta.delivered);
  $('fps').textContent = meta.fps.toFixed(1) + ' frames/s from the library, ' + pageRate().toFixed(1) + ' drawn';
  $('failures').textContent = String(meta.failures);
  showRecentFailures(meta.recentFailures || []);
  if (meta.pixels) {
    $('blank').textContent = meta.blank === null ? 'blank test off' : meta.blank ? 'blank (delivered all 250)' : 'not blank';
    // A blank frame is never steady, whatever its distance to the last one.
    const verdict = meta.blank ? 'blank' : meta.steady ? 'steady' : 'moving';
    $('steady').textContent = meta.distance === undefined ? (meta.blank ? 'blank' : '–')
      : meta.distance + ' — ' + verdict + ' (steady below ' + meta.steadyThreshold + ')';
    $('texture').textContent = (meta.texture === undefined ? '– (frame delivered white)' : String(meta.texture)) +
      ' (blank below ' + meta.textureThreshold + ')';
    $('points').textContent = meta.black === undefined ? 'no black and white points for a blank frame'
      : 'black point ' + meta.black + ', white point ' + meta.white + ' (the library’s contrast stretch)';
    const what = { delivered: 'delivered image', raw: 'raw frame', forensic: 'forensic image' }[live.view];
    const dpi = live.view === 'delivered' ? meta.library.dpi : 500;
    $('image-info').textContent = what + ', frame ' + meta.frame + ', ' + live.width + ' × ' + live.height +
      ' at ' + dpi + ' dpi' + (live.view === 'forensic' && !meta.forensic ? ' (starting…)' : '');
  }
  const lib = meta.library;
  $('library').textContent = 'the library reports: mode ' + lib.mode + ', image ' + lib.width + ' × ' + lib.height +
    ' at ' + lib.dpi + ' dpi, orientation ' + lib.orientation + ', settings ' + lib.config.join(', ');
  setIfIdle($('mode'), lib.mode);
  setIfIdle($('orientation'), lib.orientation);
  setIfIdle($('config-a'), lib.config[0]);
  setIfIdle($('config-b'), lib.config[1]);
  setIfIdle($('config-c'), lib.config[2]);
  $('blank-test').checked = meta.blankTest;
  $('stable-wait').checked = meta.stableWait;
  for (const [control, a] of Object.entries(meta.answers)) showAnswer(control, a);
  $('save').disabled = !meta.canSave;
  if (!meta.canSave) $('saved').textContent = 'saving is off (start zelcap serve with --save-dir)';
}

async function post(path) {
  const response = await fetch(path, { method: 'POST', cache: 'no-store' });
  const body = await response.json().catch(() => ({ error: 'the server answered ' + response.status }));
  if (!response.ok) throw new Error(body.error || 'the server answered ' + response.status);
  return body;
}

async function control(name, ...values) {
  const out = $('answer-' + name);
  out.textContent = 'applying…';
  out.className = '';
  const query = 'name=' + encodeURIComponent(name) + '&value=' + encodeURIComponent(values.join(','));
  try {
    showAnswer(name, await post('/control?' + query));
  } catch (e) {
    out.textContent = 'refused: ' + e.message;
    out.className = 'failed';
  }
}

function setUp() {
  for (const radio of document.querySelectorAll('input[name=view]')) {
    radio.addEventListener('change', () => {
      live.view = radio.value;
      if (streamAbort) streamAbort.abort();
    });
  }
  $('zoom').addEventListener('change', () => {
    const c = $('image');
    c.style.width = c.width * Number($('zoom').value) + 'px';
    c.style.height = c.height * Number($('zoom').value) + 'px';
  });
  $('mode').addEventListener('change', (e) => control('mode', e.target.value));
  $('orientation').addEventListener('change', (e) => control('orientation', e.target.value));
  for (const id of ['config-a', 'config-b', 'config-c']) {
    for (const event of ['input', 'change']) $(id).addEventListener(event, () => edited.add(id));
  }
  $('config-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    await control('config', $('config-a').value, $('config-b').value, $('config-c').value);
    edited.clear();
  });
  $('blank-test').addEventListener('change', (e) => control('blank-test', e.target.checked ? 1 : 0));
  $('stable-wait').addEventListener('change', (e) => control('stable-wait', e.target.checked ? 1 : 0));
  $('save').addEventListener('click', async () => {
    const out = $('saved');
    out.textContent = 'saving…';
    out.className = '';
    try {
      const r = await post('/save');
      out.textContent = 'saved frame ' + r.frame + ' as ' + r.files.join(' and ');
      out.className = 'ok';
    } catch (e) {
      out.textContent = 'not saved: ' + e.message;
      out.className = 'failed';
    }
  });
  runStream();
}

setUp();
