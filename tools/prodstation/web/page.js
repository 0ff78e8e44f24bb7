'use strict';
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
    byId('db-offline').hidden = v.database_offline !== true;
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

    // Shown once a station delivers to an MES.
    const mes = Array.isArray(h.mes) ? h.mes : [];
    byId('mes-panel').hidden = mes.length === 0;
    const outbox = byId('mes-body');
    clear(outbox);
    for (const m of mes) {
      const tr = el('tr', 'mes-row' + (number(m.waiting) ? ' waiting' : ''));
      tr.dataset.station = text(m.station);
      const oldest = m.oldest && typeof m.oldest === 'object' ? m.oldest : null;
      cell(tr, m.station, 'station');
      cell(tr, number(m.waiting), 'num waiting');
      cell(tr, oldest ? localTime(oldest.queued) : '\u2013', 'time oldest');
      cell(tr, number(m.delivered), 'num delivered');
      cell(tr, number(m.rejected), 'num rejected');
      cell(tr, oldest && oldest.last_error ? oldest.last_error : '', 'message');
      outbox.appendChild(tr);
    }
  }

  poll('/api/line', LIVE_MS, byId('live'), drawLine);
  // The window the address asks for (?since=, a local time as --since takes it).
  const since = new URLSearchParams(location.search).get('since');
  poll('/api/history' + (since === null ? '' : '?since=' + encodeURIComponent(since)), HISTORY_MS, byId('history'),
    drawHistory);
})();
