// The page draws everything from /api/line and /api/history with
// textContent and createElement only: text from chips and the database is
// never read as markup.  The script and style are files of their own so the
// Content-Security-Policy can forbid inline script.
#include "page.h"

namespace prodstation::web {

// Ids are the contract with page_js. Its byId returns null for an id that is gone, and the draw
// function using it then throws before poll can unhide the section. showCount also needs a second
// element named with -box after the same id, as interrupted and interrupted-box, and it hides that
// whole box while the count is 0. The data-name on each pareto div is no style hook: drawPareto
// prints it as the heading of the first column.
const char* const page_html = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>prodstation</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<div id="lost" class="banner lost" role="alert" hidden>Connection lost: the station does not answer. Retrying&hellip;</div>
<div id="problem" class="banner problem" role="alert" hidden></div>

<section id="live" hidden>
  <header class="line-head">
    <div class="ident">
      <h1><span id="station"></span> <span id="stopping" class="badge" hidden>stopping</span>
        <span id="db-silent" class="badge alarm" role="alert" hidden></span>
        <span id="pool-alarm" class="badge alarm" role="alert" hidden></span>
        <span id="unrecorded" class="badge alarm" role="alert" hidden></span></h1>
      <div class="recipe">recipe <span id="recipe"></span></div>
    </div>
    <div class="counters">
      <div class="counter good"><span class="label">passed</span><span id="passed" class="value">0</span></div>
      <div class="counter bad"><span class="label">failed</span><span id="failed" class="value">0</span></div>
      <div id="interrupted-box" class="counter cut" hidden><span class="label">interrupted</span><span id="interrupted" class="value">0</span></div>
      <div class="counter"><span class="label">yield</span><span id="yield" class="value">&ndash;</span></div>
      <div class="counter"><span class="label">units/hour</span><span id="uph" class="value">&ndash;</span></div>
      <div id="left-box" class="counter"><span class="label">numbers left</span><span id="left" class="value">&ndash;</span></div>
      <div class="counter"><span class="label">running</span><span id="running" class="value">0:00:00</span></div>
    </div>
  </header>
  <div id="slots" class="slots"></div>
</section>

<section id="history" hidden>
  <header class="history-head">
    <h2>Production <span id="window" class="window"></span></h2>
    <div class="counters">
      <div class="counter"><span class="label">runs</span><span id="h-runs" class="value">0</span></div>
      <div class="counter"><span class="label">devices</span><span id="h-devices" class="value">0</span></div>
      <div class="counter good"><span class="label">passed</span><span id="h-passed" class="value">0</span></div>
      <div id="h-interrupted-box" class="counter cut" hidden><span class="label">interrupted</span><span id="h-interrupted" class="value">0</span></div>
      <div class="counter"><span class="label">yield</span><span id="h-yield" class="value">&ndash;</span></div>
      <div class="counter"><span class="label">first-pass yield</span><span id="h-fpy" class="value">&ndash;</span></div>
      <div class="counter"><span class="label">units/hour</span><span id="h-uph" class="value">&ndash;</span></div>
    </div>
  </header>
  <div class="panels">
    <div class="panel wide">
      <h3>Runs by hour <span class="legend"><span class="key pass"></span>passed <span class="key fail"></span>failed <span class="key cut"></span>interrupted</span></h3>
      <div id="hours" class="chart-box"></div>
    </div>
    <div class="panel wide">
      <h3>Ports</h3>
      <table id="ports" class="table ports">
        <thead><tr><th>station</th><th>port</th><th class="num">runs</th><th class="num">passed</th><th class="num">failed</th><th class="num">interrupted</th><th>yield</th></tr></thead>
        <tbody id="ports-body"></tbody>
      </table>
    </div>
    <div class="panel">
      <h3>Failures by step</h3>
      <div id="pareto-step" class="pareto" data-name="step"></div>
      <h3>Failures by class</h3>
      <div id="pareto-class" class="pareto" data-name="class"></div>
      <h3 id="interrupted-head" hidden>Interrupted by step <span class="note">cut short by the station's stop, not failures</span></h3>
      <div id="pareto-interrupted" class="pareto cut" data-name="step" hidden></div>
    </div>
    <div class="panel wide">
      <h3>Latest failures</h3>
      <table id="failures" class="table">
        <thead><tr><th>time</th><th>station</th><th>port</th><th>chip</th><th>serial</th><th>step</th><th>class</th><th>message</th></tr></thead>
        <tbody id="failures-body"></tbody>
      </table>
    </div>
  </div>
</section>

<p id="empty" class="empty" hidden>This station serves neither a live view nor the production database.</p>
<noscript><p class="empty">The dashboard draws its views with JavaScript.</p></noscript>
</body>
</html>
)page";

// The script shows and hides elements through the hidden attribute alone. A display value in this
// sheet would win over the browser's own rule for that attribute, so the important rule near the
// top keeps a hidden element hidden even if its class is later given flex or grid.
const char* const page_css = R"page(:root {
  --bg: #0f1419; --panel: #171d24; --line: #2a323c; --text: #e6edf3; --dim: #8b96a3;
  --pass: #1f9d55; --fail: #d93a3a; --amber: #d99a0b; --blue: #2f7fe0; --grey: #5f6b78; --stopped: #3d4652;
  --cut: #8e5bd0; --aside: #b0279a;
}
[hidden] { display: none !important; }
* { box-sizing: border-box; }
body { margin: 0; padding: 16px 20px 32px; background: var(--bg); color: var(--text);
  font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; }
h1 { margin: 0; font-size: 26px; }
h2 { margin: 0; font-size: 20px; }
h3 { margin: 0 0 8px; font-size: 14px; color: var(--dim); font-weight: 600; text-transform: uppercase; letter-spacing: .04em; }
.banner { padding: 10px 14px; border-radius: 6px; margin-bottom: 12px; font-weight: 600; }
.banner.lost { background: var(--fail); color: #fff; }
.banner.problem { background: #4a3a10; color: #ffd77a; border: 1px solid var(--amber); }
body.lost section { opacity: .55; }
.line-head, .history-head { display: flex; flex-wrap: wrap; align-items: flex-end; justify-content: space-between;
  gap: 12px 24px; padding-bottom: 12px; border-bottom: 1px solid var(--line); margin-bottom: 16px; }
.recipe, .window { color: var(--dim); font-weight: 400; }
.recipe span { color: var(--text); }
.badge { font-size: 13px; background: var(--amber); color: #111; border-radius: 4px; padding: 2px 8px; vertical-align: middle; }
.counters { display: flex; flex-wrap: wrap; gap: 8px; }
.counter { background: var(--panel); border: 1px solid var(--line); border-radius: 6px; padding: 6px 14px; min-width: 96px; }
.counter .label { display: block; font-size: 11px; color: var(--dim); text-transform: uppercase; letter-spacing: .05em; }
.counter .value { font-size: 24px; font-weight: 700; font-variant-numeric: tabular-nums; }
.counter.good .value { color: #4fd08a; }
.counter.bad .value { color: #ff7b7b; }
.counter.cut .value { color: #c7a4ff; }
.slots { display: grid; grid-template-columns: repeat(auto-fill, minmax(250px, 1fr)); gap: 12px; }
.slot { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 10px 12px 12px;
  border-top: 6px solid var(--grey); min-height: 210px; display: flex; flex-direction: column; gap: 6px; }
.slot-head { display: flex; justify-content: space-between; color: var(--dim); }
.slot .port { font-weight: 700; color: var(--text); font-size: 16px; }
.slot .state-title { font-size: 30px; font-weight: 800; text-align: center; border-radius: 6px; padding: 8px 4px;
  background: var(--grey); color: #fff; letter-spacing: .03em; }
.slot[data-state="pass"] { border-top-color: var(--pass); }
.slot[data-state="pass"] .state-title { background: var(--pass); }
.slot[data-state="fail"] { border-top-color: var(--fail); }
.slot[data-state="fail"] .state-title { background: var(--fail); }
.slot[data-state="interrupted"] { border-top-color: var(--cut); }
.slot[data-state="interrupted"] .state-title { background: var(--cut); }
.slot[data-state="attention"], .slot[data-state="remove_chip"] { border-top-color: var(--amber); }
.slot[data-state="attention"] .state-title, .slot[data-state="remove_chip"] .state-title { background: var(--amber); color: #111; }
.slot[data-state="burning"], .slot[data-state="checking"], .slot[data-state="recording"] { border-top-color: var(--blue); }
.slot[data-state="burning"] .state-title, .slot[data-state="checking"] .state-title,
.slot[data-state="recording"] .state-title { background: var(--blue); }
.slot[data-state="no_number"], .slot[data-state="unrecorded"] { border-top-color: var(--aside); }
.slot[data-state="no_number"] .state-title, .slot[data-state="unrecorded"] .state-title { background: var(--aside); color: #fff; }
.slot[data-state="no_port"] { border-top-color: var(--amber); }
.slot[data-state="no_port"] .state-title { background: var(--amber); color: #111; }
.badge.alarm { background: var(--aside); color: #fff; }
.counter.low .value { color: #ff8ae8; }
.slot[data-state="stopped"] .state-title { background: var(--stopped); color: var(--dim); }
.slot dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 0; }
.slot dt { color: var(--dim); }
.slot dd { margin: 0; font-family: ui-monospace, "DejaVu Sans Mono", monospace; overflow-wrap: anywhere; }
.slot .step { display: flex; justify-content: space-between; min-height: 1.4em; }
.slot .message { color: var(--dim); overflow-wrap: anywhere; min-height: 1.4em; }
.slot[data-state="fail"] .message { color: #ffb0b0; }
.slot .slot-counts { color: var(--dim); font-size: 12px; margin-top: auto; }
.bar { height: 8px; background: #0b0f13; border-radius: 4px; overflow: hidden; }
.bar .fill { height: 100%; width: 0; background: var(--blue); }
.bar.burn-bar .fill { background: #7fb2f0; }
.panels { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(420px, 100%), 1fr)); gap: 16px; }
/* A panel is a container: the ports table lays itself out by the room it has. */
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; overflow-x: auto;
  container-type: inline-size; min-width: 0; }
.panel.wide { grid-column: 1 / -1; }
.panel h3 + .pareto { margin-bottom: 14px; }
.legend { float: right; text-transform: none; font-weight: 400; }
.legend .key { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; border-radius: 2px; }
.key.pass { background: var(--pass); }
.key.fail { background: var(--fail); }
.key.cut { background: var(--cut); }
.note { text-transform: none; font-weight: 400; letter-spacing: 0; }
.chart { width: 100%; height: auto; display: block; }
.chart .pass { fill: var(--pass); }
.chart .fail { fill: var(--fail); }
.chart .cut { fill: var(--cut); }
.chart .grid { stroke: var(--line); stroke-width: 1; }
.chart text { fill: var(--dim); font-size: 11px; }
.chart .yield-label { fill: var(--text); }
.table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
.table th { text-align: left; color: var(--dim); font-weight: 600; border-bottom: 1px solid var(--line); padding: 4px 8px; }
/* Serial numbers, identities, times and words are never broken; a message wraps between its words. */
.table td { border-bottom: 1px solid #20272f; padding: 4px 8px; vertical-align: top; white-space: nowrap; }
.table th { white-space: nowrap; }
.table td.message { white-space: normal; min-width: 16em; }
.table .num { text-align: right; }
.table .yield-cell { display: flex; align-items: center; gap: 8px; min-width: 110px; }
.table .yield-cell .bar { flex: 1; min-width: 30px; }
/* Too narrow for its columns, a port is a small card: the yield stays whole. */
@container (max-width: 560px) {
  .table.ports thead { display: none; }
  .table.ports, .table.ports tbody { display: block; }
  .table.ports tr { display: grid; grid-template-columns: repeat(4, minmax(0, auto)); justify-content: start;
    gap: 2px 14px; padding: 6px 0; border-bottom: 1px solid #20272f; }
  .table.ports td { border: 0; padding: 0; text-align: left; }
  .table.ports td.station { grid-column: 1 / 4; font-weight: 600; }
  .table.ports td.yield-td { grid-column: 1 / -1; }
  .table.ports td.num::before { content: attr(data-label) " "; color: var(--dim); }
  .table.ports .none td { grid-column: 1 / -1; }
}
.table .yield-cell .fill { background: var(--pass); }
.table .none td { color: var(--dim); }
.pareto-row, .pareto-head { display: grid; grid-template-columns: minmax(80px, 160px) minmax(40px, 1fr) 72px 86px; align-items: center; gap: 8px; padding: 2px 0; }
.pareto-head { color: var(--dim); font-size: 12px; }
.pareto-head span:nth-child(n+3) { text-align: right; }
.pareto.cut .fill { background: var(--cut); }
.pareto-row .bar { height: 14px; }
.pareto-row .fill { background: var(--fail); }
.pareto-row .count { text-align: right; font-weight: 700; }
.pareto-row .cumulative { text-align: right; color: var(--dim); font-size: 12px; }
.pareto .none { color: var(--dim); }
.empty { color: var(--dim); font-size: 16px; }
)page";

// Each poll runs one chain of ticks. The next tick is set only once the current answer has been
// handled, so requests for one path do not overlap, and the real period is the interval plus the
// time of the answer. A failure falls through to the same setTimeout, so polling goes on after an
// outage; the return for a 404 skips it, which ends that chain for as long as the page stays
// loaded.
const char* const page_js = R"page('use strict';
(function () {
  const LIVE_MS = 500, HISTORY_MS = 5000, TIMEOUT_MS = 3000;
  const byId = (id) => document.getElementById(id);
  const text = (v) => (v === null || v === undefined) ? '' : String(v);
  const number = (v) => (typeof v === 'number' && isFinite(v)) ? v : 0;
  const clamp = (v) => Math.max(0, Math.min(1, number(v)));

  function el(tag, cls, content) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = text(content);
    return e;
  }
  function svg(tag, attrs, content) {
    const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
    for (const k of Object.keys(attrs)) e.setAttribute(k, String(attrs[k]));
    if (content !== undefined) e.textContent = text(content);
    return e;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function percent(share) { return (number(share) * 100).toFixed(1) + ' %'; }
  function two(n) { return String(n).padStart(2, '0'); }
  function duration(seconds) {
    const s = Math.max(0, Math.floor(number(seconds)));
    return Math.floor(s / 3600) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  }
  function localTime(utc) {
    const d = new Date(text(utc));
    if (isNaN(d.getTime())) return text(utc);
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }
  function setWidth(fill, share) { fill.style.width = (clamp(share) * 100).toFixed(1) + '%'; }
  // A rate is null while the runs are too close together for one.
  function rate(v) { return typeof v === 'number' && isFinite(v) ? String(Math.round(v)) : '\u2013'; }
  function showCount(id, n) {
    byId(id).textContent = number(n);
    byId(id + '-box').hidden = number(n) === 0;
  }

  // --- the connection and the station's problems
  const problems = {};
  function setLost(on) {
    byId('lost').hidden = !on;
    document.body.classList.toggle('lost', on);
  }
  function setProblem(path, words) {
    problems[path] = words;
    const all = Object.values(problems).filter((w) => w);
    byId('problem').textContent = all.join(' \u2014 ');
    byId('problem').hidden = all.length === 0;
  }

  async function getView(path) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
    try {
      const r = await fetch(path, { cache: 'no-store', signal: abort.signal, headers: { Accept: 'application/json' } });
      if (r.status === 404) return { absent: true };
      let body = null;
      try { body = await r.json(); } catch (e) { body = null; }
      if (!r.ok) return { problem: body && body.error ? text(body.error) : 'the station answered ' + r.status };
      return { view: body };
    } finally {
      clearTimeout(timer);
    }
  }

  // A view the station does not serve (404) is not asked for again.
  const absent = {};
  function poll(path, every, section, draw) {
    async function tick() {
      try {
        const got = await getView(path);
        setLost(false);
        if (got.absent) {
          absent[path] = true;
          section.hidden = true;
          setProblem(path, '');
          byId('empty').hidden = !(absent['/api/line'] && absent['/api/history']);
          return;
        }
        setProblem(path, got.problem ? path.replace('/api/', '').split('?')[0] + ': ' + got.problem : '');
        if (got.view) {
          draw(got.view);
          section.hidden = false;
        }
      } catch (e) {
        setLost(true);
      }
      setTimeout(tick, every);
    }
    tick();
  }

  // --- the live view
  const tiles = new Map();
  function makeTile(port) {
    const t = el('div', 'slot');
    t.dataset.port = text(port);
    const parts = {};
    const head = el('div', 'slot-head');
    head.appendChild(parts.port = el('span', 'port'));
    head.appendChild(parts.key = el('span', 'key'));
    t.appendChild(head);
    t.appendChild(parts.title = el('div', 'state-title'));
    const dl = el('dl');
    dl.appendChild(el('dt', '', 'chip'));
    dl.appendChild(parts.chip = el('dd', 'chip'));
    dl.appendChild(el('dt', '', 'serial'));
    dl.appendChild(parts.sn = el('dd', 'sn'));
    t.appendChild(dl);
    const step = el('div', 'step');
    step.appendChild(parts.step = el('span', 'step-name'));
    step.appendChild(parts.burn = el('span', 'burn-percent'));
    t.appendChild(step);
    parts.stepBar = el('div', 'bar step-bar');
    parts.stepBar.appendChild(parts.stepFill = el('div', 'fill'));
    parts.burnBar = el('div', 'bar burn-bar');
    parts.burnBar.appendChild(parts.burnFill = el('div', 'fill'));
    t.appendChild(parts.stepBar);
    t.appendChild(parts.burnBar);
    t.appendChild(parts.message = el('div', 'message'));
    t.appendChild(parts.counts = el('div', 'slot-counts'));
    t.parts = parts;
    return t;
  }
  function drawTile(t, s) {
    const p = t.parts;
    const burning = s.state === 'burning';
    t.dataset.state = text(s.state);
    p.port.textContent = 'COM' + text(s.port);
    p.key.textContent = s.key ? 'start key ' + text(s.key) : '';
    p.title.textContent = text(s.title || s.state).toUpperCase();
    p.chip.textContent = text(s.chip) || '\u2013';
    p.sn.textContent = text(s.sn) || '\u2013';
    let step = text(s.step);
    if (step && number(s.step_count) > 0) step += ' ' + number(s.step_number) + '/' + number(s.step_count);
    p.step.textContent = step;
    p.burn.textContent = burning ? Math.round(clamp(s.burn_fraction) * 100) + ' %' : '';
    p.stepBar.hidden = p.burnBar.hidden = !burning;
    setWidth(p.stepFill, s.step_fraction);
    setWidth(p.burnFill, s.burn_fraction);
    p.message.textContent = text(s.message);
    p.counts.textContent = 'passed ' + number(s.passed) + ' \u00b7 failed ' + number(s.failed) +
      (number(s.failures_in_a_row) > 1 ? ' \u00b7 ' + number(s.failures_in_a_row) + ' failures in a row' : '');
  }
  function drawLine(v) {
    const c = v.counters || {};
    const recipe = v.recipe || {};
    byId('station').textContent = text(v.station) || 'station';
    byId('recipe').textContent = recipe.name ? text(recipe.name) + (recipe.version ? ' ' + text(recipe.version) : '') : 'none';
    byId('stopping').hidden = !v.stopping;
    document.title = 'prodstation ' + text(v.station);
    byId('passed').textContent = number(c.passed);
    byId('failed').textContent = number(c.failed);
    showCount('interrupted', c.interrupted);
    byId('yield').textContent = number(c.passed) + number(c.failed) > 0 ? percent(c.yield) : '\u2013';
    byId('uph').textContent = rate(c.units_per_hour);
    byId('running').textContent = duration(c.seconds);
    const silent = number(v.database_silent);
    byId('db-silent').hidden = !(silent > 0);
    byId('db-silent').textContent = 'database not answering ' + Math.round(silent) + ' s';
    const pool = v.pool || {};
    const left = typeof pool.left === 'number' && pool.left >= 0 ? pool.left : null;
    const low = left !== null && left < number(pool.warn_below);
    byId('left').textContent = left === null ? '\u2013' : String(left);
    byId('left-box').classList.toggle('low', low || !!pool.empty);
    byId('pool-alarm').hidden = !(pool.empty || low);
    byId('pool-alarm').textContent = pool.empty ? 'pool ' + text(pool.name) + ' empty: no chip is burned'
                                                : 'pool ' + text(pool.name) + ' low';
    byId('unrecorded').hidden = !(number(c.unrecorded) > 0);
    byId('unrecorded').textContent = number(c.unrecorded) + ' not recorded';
    const grid = byId('slots');
    const seen = new Set();
    for (const s of Array.isArray(v.slots) ? v.slots : []) {
      const key = text(s.port);
      let t = tiles.get(key);
      if (!t) {
        t = makeTile(s.port);
        tiles.set(key, t);
        grid.appendChild(t);
      }
      drawTile(t, s);
      seen.add(key);
    }
    for (const [key, t] of tiles) {
      if (seen.has(key)) continue;
      grid.removeChild(t);
      tiles.delete(key);
    }
  }

  // --- the production database's view
  function drawHours(box, hours) {
    clear(box);
    const W = 960, H = 230, left = 40, right = 8, top = 20, bottom = 26, plot = H - top - bottom;
    const chart = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, class: 'chart', role: 'img' });
    chart.setAttribute('aria-label', 'runs by hour, passed and failed');
    const most = Math.max(1, ...hours.map((h) => number(h.runs)));
    for (const f of [0, 0.5, 1]) {
      const y = top + plot * (1 - f);
      chart.appendChild(svg('line', { x1: left, x2: W - right, y1: y, y2: y, class: 'grid' }));
      chart.appendChild(svg('text', { x: left - 6, y: y + 4, 'text-anchor': 'end' }, Math.round(most * f)));
    }
    const slot = (W - left - right) / Math.max(1, hours.length);
    const width = Math.max(1, slot * 0.7);
    const every = Math.max(1, Math.ceil(28 / slot));
    hours.forEach((h, i) => {
      const runs = number(h.runs), passed = number(h.passed), cut = number(h.interrupted);
      const x = left + i * slot + (slot - width) / 2;
      const hp = plot * passed / most, hf = plot * (runs - passed - cut) / most, hc = plot * cut / most;
      const g = svg('g', { class: 'hour', 'data-hour': text(h.hour), 'data-runs': runs, 'data-passed': passed });
      const start = new Date(text(h.hour));
      const label = isNaN(start.getTime()) ? text(h.hour) : two(start.getHours()) + ':00';
      g.appendChild(svg('title', {}, localTime(h.hour).slice(0, 13) + ':00  ' + runs + ' runs, ' + passed +
        ' passed' + (cut ? ', ' + cut + ' interrupted' : '') + (runs ? ', yield ' + percent(h.yield) : '')));
      g.appendChild(svg('rect', { x: x, y: top + plot - hp, width: width, height: hp, class: 'pass' }));
      g.appendChild(svg('rect', { x: x, y: top + plot - hp - hf, width: width, height: hf, class: 'fail' }));
      g.appendChild(svg('rect', { x: x, y: top + plot - hp - hf - hc, width: width, height: hc, class: 'cut' }));
      if (runs && slot >= 30)
        g.appendChild(svg('text', { x: x + width / 2, y: top + plot - hp - hf - hc - 4, 'text-anchor': 'middle',
          class: 'yield-label' }, Math.round(number(h.yield) * 100) + '%'));
      if (i % every === 0)
        g.appendChild(svg('text', { x: x + width / 2, y: H - 8, 'text-anchor': 'middle' }, label));
      chart.appendChild(g);
    });
    box.appendChild(chart);
  }
  function drawPareto(box, rows, counted) {
    clear(box);
    if (!Array.isArray(rows) || rows.length === 0) {
      box.appendChild(el('div', 'none', 'no ' + counted));
      return;
    }
    const head = el('div', 'pareto-head');
    for (const label of [box.dataset.name, '', counted, 'cumulative %']) head.appendChild(el('span', '', label));
    box.appendChild(head);
    const total = rows.reduce((n, r) => n + number(r.count), 0);
    const most = Math.max(1, ...rows.map((r) => number(r.count)));
    let running = 0;
    for (const r of rows) {
      running += number(r.count);
      const row = el('div', 'pareto-row');
      row.dataset.name = text(r.name);
      row.appendChild(el('span', 'name', r.name));
      const bar = el('div', 'bar');
      const fill = el('div', 'fill');
      setWidth(fill, number(r.count) / most);
      bar.appendChild(fill);
      row.appendChild(bar);
      row.appendChild(el('span', 'count', number(r.count)));
      row.appendChild(el('span', 'cumulative', Math.round(100 * running / Math.max(1, total)) + ' %'));
      box.appendChild(row);
    }
  }
  function cell(tr, content, cls, label) {
    const td = el('td', cls || '', content);
    if (label) td.dataset.label = label;  // the name a port's card shows before the number
    tr.appendChild(td);
  }
  function noneRow(body, columns, words) {
    const tr = el('tr', 'none');
    const td = el('td', '', words);
    td.colSpan = columns;
    tr.appendChild(td);
    body.appendChild(tr);
  }
  function drawHistory(h) {
    const t = h.totals || {};
    byId('window').textContent = h.since ? 'since ' + localTime(h.since) : '';
    byId('h-runs').textContent = number(t.runs);
    byId('h-devices').textContent = number(t.devices);
    byId('h-passed').textContent = number(t.passed);
    showCount('h-interrupted', t.interrupted);
    byId('h-yield').textContent = number(t.devices) ? percent(t.final_yield) : '\u2013';
    byId('h-fpy').textContent = number(t.devices) ? percent(t.first_pass_yield) : '\u2013';
    byId('h-uph').textContent = rate(t.units_per_hour);

    const ports = byId('ports-body');
    clear(ports);
    for (const p of Array.isArray(h.ports) ? h.ports : []) {
      const tr = el('tr', 'port-row');
      tr.dataset.station = text(p.station);
      tr.dataset.port = text(p.port);
      const runs = number(p.runs), passed = number(p.passed), cut = number(p.interrupted);
      cell(tr, p.station, 'station');
      cell(tr, 'COM' + text(p.port), 'port');
      cell(tr, runs, 'num runs', 'runs');
      cell(tr, passed, 'num passed', 'passed');
      cell(tr, runs - passed - cut, 'num failed', 'failed');
      cell(tr, cut, 'num interrupted', 'interrupted');
      const td = el('td', 'yield-td');
      const box = el('div', 'yield-cell');
      const bar = el('div', 'bar');
      const fill = el('div', 'fill');
      setWidth(fill, runs ? passed / runs : 0);
      bar.appendChild(fill);
      box.appendChild(bar);
      box.appendChild(el('span', 'yield', runs ? percent(passed / runs) : '\u2013'));
      td.appendChild(box);
      tr.appendChild(td);
      ports.appendChild(tr);
    }
    if (!ports.firstChild) noneRow(ports, 7, 'no runs in this window');

    drawHours(byId('hours'), Array.isArray(h.hours) ? h.hours : []);
    drawPareto(byId('pareto-step'), h.failures_by_step, 'failures');
    drawPareto(byId('pareto-class'), h.failures_by_class, 'failures');
    const cut = Array.isArray(h.interrupted_by_step) ? h.interrupted_by_step : [];
    byId('interrupted-head').hidden = byId('pareto-interrupted').hidden = cut.length === 0;
    drawPareto(byId('pareto-interrupted'), cut, 'interrupted');

    const failures = byId('failures-body');
    clear(failures);
    for (const f of Array.isArray(h.latest_failures) ? h.latest_failures : []) {
      const tr = el('tr', 'failure');
      tr.dataset.run = text(f.run);
      cell(tr, localTime(f.finished), 'time');
      cell(tr, f.station, 'station');
      cell(tr, 'COM' + text(f.port), 'port');
      cell(tr, f.chip, 'chip');
      cell(tr, f.sn, 'sn');
      cell(tr, f.step, 'step');
      cell(tr, f['class'], 'class');
      cell(tr, f.message, 'message');
      failures.appendChild(tr);
    }
    if (!failures.firstChild) noneRow(failures, 8, 'no failures in this window');
  }

  poll('/api/line', LIVE_MS, byId('live'), drawLine);
  // The window the address asks for (?since=, a local time as --since takes it).
  const since = new URLSearchParams(location.search).get('since');
  poll('/api/history' + (since === null ? '' : '?since=' + encodeURIComponent(since)), HISTORY_MS, byId('history'),
    drawHistory);
})();
)page";

}  // namespace prodstation::web
