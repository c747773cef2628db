// The repeater's panel, live: from the bridge's /events, or with
// ?mqtt=ws://HOST:PORT/&site=SITE from the broker's retained topics, or with
// ?mqtt=... alone the list of every site the broker knows. Read-only.
'use strict';
(function () {
  const params = new URLSearchParams(location.search);
  const broker = params.get('mqtt');
  const site = params.get('site');
  const layout = JSON.parse(document.getElementById('layout').textContent);
  const root = document.documentElement;
  const $ = (id) => document.getElementById(id);
  const make = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  const lampEls = new Map();   // label -> element
  const bySlug = new Map();    // topic name -> label
  const states = new Map();    // label -> "on" | "off", as last received
  const paths = new Map();     // name -> its elements and latest figures
  let lineState = 'connecting';
  let bridgeOnline = null;     // null: not known yet
  let tickTimer = 0;

  // ---- the panel ----
  function buildPanel() {
    const blocks = [];
    for (const l of layout.lamps) {
      (blocks[l.column] = blocks[l.column] || []).push(l);
      bySlug.set(l.slug, l.label);
    }
    for (const b of blocks) {
      b.sort((x, y) => x.row - y.row);
      const block = make('div', 'block');
      let group = null;
      let last = -2;
      for (const l of b) {
        if (l.row !== last + 1) block.append(group = make('div', 'group'));
        last = l.row;
        const d = make('div', 'lamp');
        d.dataset.lamp = l.label;
        d.dataset.state = 'unknown';
        d.append(make('span', 'label', l.label));
        group.append(d);
        lampEls.set(l.label, d);
      }
      $('lamps').append(block);
    }
    for (const p of layout.paths) {
      const s = make('section', 'path');
      s.dataset.path = p.name;
      s.dataset.activity = 'idle';
      s.append(make('h2', '', p.display));
      const now = make('div', 'now');
      const what = make('span', 'what', 'idle');
      const timer = make('span', 'timer', '');
      now.append(what, ' ', timer);
      const dl = make('dl');
      const field = (name) => {
        const dd = make('dd', '', '–');
        dl.append(make('dt', '', name), dd);
        return dd;
      };
      const f = {
        keyups: field('Keyups'), kerchunks: field('Kerchunks'), timeouts: field('Time-outs'),
        rx: field('Receive'), tx: field('Transmit'), heard: field('Last heard'),
      };
      const chart = make('div', 'chart');
      chart.setAttribute('role', 'img');
      chart.setAttribute('aria-label', p.display + ': minutes of receive and transmit per hour today');
      const bars = [];
      for (let h = 0; h < 24; ++h) {
        const hour = make('div', 'hour');
        const rx = make('div', 'bar rx');
        const tx = make('div', 'bar tx');
        hour.append(rx, tx);
        chart.append(hour);
        bars.push([rx, tx]);
      }
      const axis = make('div', 'axis');
      for (const h of ['0', '6', '12', '18', '24']) axis.append(make('span', '', h));
      const legend = make('div', 'legend');
      legend.append(make('span', 'rx', '■ receive'), ' ', make('span', 'tx', '■ transmit'), ' min/hour today');
      s.append(now, dl, chart, axis, legend);
      $('paths').append(s);
      paths.set(p.name, { el: s, what, timer, f, bars, data: null });
    }
    $('panel').hidden = false;
  }

  function showLamp(label) {
    const e = lampEls.get(label);
    if (!e) return;
    const s = lineState === 'up' && bridgeOnline !== false ? states.get(label) || 'unknown' : 'unknown';
    if (e.dataset.state !== s) e.dataset.state = s;
  }
  function setLamp(label, state) {
    if (state === 'unknown') states.delete(label); else states.set(label, state);
    showLamp(label);
  }
  function showAllLamps() { for (const label of lampEls.keys()) showLamp(label); }

  // ---- what the paths do ----
  function duration(s) {
    s = Math.max(0, Math.floor(s));
    const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    return h ? h + ':' + two(m) + ':' + two(sec) : m + ':' + two(sec);
  }
  function ago(t) {
    const s = (Date.now() - Date.parse(t)) / 1000;
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return new Date(t).toLocaleString();
  }
  function spellStart(d) {
    if (!d) return null;
    const t = [d.rx_since, d.tx_since].filter(Boolean).map(Date.parse);
    return t.length ? Math.min(...t) : null;
  }
  function showPath(name) {
    const p = paths.get(name);
    if (!p) return;
    const d = bridgeOnline !== false && lineState === 'up' ? p.data : null;
    const activity = d ? d.state : 'idle';
    if (p.el.dataset.activity !== activity) p.el.dataset.activity = activity;
    p.what.textContent = !d ? (p.data ? 'not known now' : 'not known yet') : activity.replace('+', ' and ');
    const start = spellStart(d);
    p.timer.textContent = start === null ? '' : duration((Date.now() - start) / 1000);
    const fig = p.data;
    if (!fig) return;
    p.f.keyups.textContent = fig.today.keyups;
    p.f.kerchunks.textContent = fig.today.kerchunks;
    p.f.timeouts.textContent = fig.today.timeouts;
    p.f.rx.textContent = duration(fig.today.receive_seconds);
    p.f.tx.textContent = duration(fig.today.transmit_seconds);
    p.f.heard.textContent = fig.last_heard ? ago(fig.last_heard.t) : 'not today';
    const hours = fig.hours || { receive_seconds: [], transmit_seconds: [] };
    p.bars.forEach(([rx, tx], h) => {
      rx.style.height = Math.min(100, (hours.receive_seconds[h] || 0) / 36) + '%';
      tx.style.height = Math.min(100, (hours.transmit_seconds[h] || 0) / 36) + '%';
      rx.title = 'receive ' + Math.round((hours.receive_seconds[h] || 0) / 60) + ' min at ' + h + ':00';
      tx.title = 'transmit ' + Math.round((hours.transmit_seconds[h] || 0) / 60) + ' min at ' + h + ':00';
    });
  }
  function setActivity(name, d) {
    const p = paths.get(name);
    if (!p) return;
    p.data = d;
    showPath(name);
    schedule();
  }
  // Once a second while a spell runs, for its timer; else only for "ago".
  function schedule() {
    clearTimeout(tickTimer);
    let running = false;
    for (const p of paths.values()) if (p.el.dataset.activity !== 'idle') running = true;
    tickTimer = setTimeout(() => {
      for (const name of paths.keys()) showPath(name);
      schedule();
    }, running ? 1000 - (Date.now() % 1000) : 30000);
  }

  // ---- the line, the bridge, the connection ----
  const lineWords = {
    up: 'line up', connecting: 'line connecting', lost: 'line lost', absent: 'line not open yet', offline: 'bridge offline',
  };
  function showLine() {
    const shown = bridgeOnline === false ? 'offline' : lineState;
    if (root.dataset.line !== shown) root.dataset.line = shown;
    $('line').textContent = lineWords[shown] || 'line ' + shown;
    showAllLamps();
    for (const name of paths.keys()) showPath(name);
  }
  function setLine(d) {
    lineState = ['up', 'connecting', 'lost', 'absent'].includes(d.state) ? d.state : 'lost';
    $('line').title = d.path || '';
    // Why it is down, in the bridge's words; how it has done since the start.
    const r = $('line-reason');
    r.hidden = lineState === 'up' && !d.reconnects;
    r.textContent = lineState !== 'up' ? (d.reason || '') + (d.lost_since ? ' (since ' + new Date(d.lost_since).toLocaleTimeString() + ')' : '')
      : 'line back ' + d.reconnects + (d.reconnects === 1 ? ' time' : ' times') + ' since the bridge started';
    if (lineState !== 'up') states.clear();  // nothing is known of the lamps until they are heard again
    showLine();
  }
  function setBridge(online, text) {
    bridgeOnline = online;
    const b = $('bridge');
    b.dataset.bridge = online === null ? 'unknown' : online ? 'online' : 'offline';
    b.textContent = text || (online ? 'bridge online' : online === null ? 'bridge …' : 'bridge offline');
    if (online === false) states.clear();
    showLine();
  }
  function notice(text) {
    const n = $('notice');
    n.hidden = !text;
    n.textContent = text || '';
  }
  const tape = [];
  function setTicker(text) {
    const t = $('ticker');
    t.hidden = false;
    if (!t.firstChild) t.append(make('span'));
    t.firstChild.textContent = text;
  }

  function applySnapshot(s) {
    $('site').textContent = s.site;
    document.title = s.site + ' – vexmon';
    for (const l of s.lamps) {
      if (l.state === 'unknown') states.delete(l.label); else states.set(l.label, l.state);
    }
    for (const [name, d] of Object.entries(s.activity)) paths.get(name) && (paths.get(name).data = d);
    if (s.ticker !== undefined) setTicker(s.ticker);
    setLine(s.line);
    schedule();
    performance.mark('panel-drawn');
  }

  // ---- from the bridge ----
  function fromBridge() {
    let es = null;
    let watchdog = 0;
    // The bridge says something at least every 15 s; silence past this is a bridge gone.
    const alive = () => {
      clearTimeout(watchdog);
      watchdog = setTimeout(() => { es.close(); lostBridge(); setTimeout(open, 1000); }, 40000);
    };
    const lostBridge = () => {
      setBridge(false, 'bridge unreachable');
      notice('The connection to the bridge is lost; trying again…');
    };
    const on = (kind, f) => es.addEventListener(kind, (e) => { alive(); f(JSON.parse(e.data)); });
    function open() {
      es = new EventSource('events');
      on('snapshot', (s) => { notice(''); setBridge(true); applySnapshot(s); });
      on('lamp', (d) => setLamp(d.label, d.state));
      on('activity', (d) => setActivity(d.path, d));
      on('line', setLine);
      on('dtmf', (d) => setTicker(d.ticker));
      on('alive', () => {});
      es.onerror = () => {
        clearTimeout(watchdog);
        lostBridge();
        // A refusal (503, or a bridge that answers no stream) is not retried by the browser.
        if (es.readyState === EventSource.CLOSED) setTimeout(open, 3000);
      };
    }
    open();
  }

  // ---- from the broker ----
  function loadClient(then) {
    const s = document.createElement('script');
    s.src = 'mqtt.min.js';
    s.onload = then;
    s.onerror = () => notice('The MQTT client did not load.');
    document.head.append(s);
  }
  function connectBroker(topics, onMessage, onConnected) {
    const client = window.mqtt.connect(broker, {
      clientId: 'vexmon-page-' + Math.random().toString(16).slice(2, 10),
      clean: true, reconnectPeriod: 2000, connectTimeout: 5000, keepalive: 30,
    });
    client.on('connect', () => {
      notice('');
      client.subscribe(topics, { qos: 0 }, () => onConnected && onConnected());
    });
    client.on('message', (topic, payload) => onMessage(topic, new TextDecoder().decode(payload)));
    const lost = () => notice('The connection to the broker ' + broker + ' is lost; trying again…');
    client.on('offline', lost);
    client.on('error', (e) => notice('The broker ' + broker + ': ' + (e && e.message ? e.message : 'error')));
    return { client, lost };
  }

  function fromBroker() {
    const base = 'vexmon/' + site + '/';
    $('site').textContent = site;
    document.title = site + ' – vexmon';
    let heard = false;
    let nobody = 0;
    const parse = (text) => { try { return JSON.parse(text); } catch (e) { return null; } };
    let conn = null;
    const onMessage = (topic, text) => {
      const rest = topic.slice(base.length);
      if (rest === 'availability') {
        if (text === '') return;
        heard = true;
        notice(text === 'online' ? '' : 'The bridge of ' + site + ' is offline.');
        setBridge(text === 'online');
      } else if (rest === 'line') {
        const d = parse(text);
        if (d) setLine(d);
      } else if (rest.startsWith('lamp/')) {
        const label = bySlug.get(rest.slice(5));
        if (label) setLamp(label, text === 'ON' ? 'on' : text === 'OFF' ? 'off' : 'unknown');
      } else if (rest.startsWith('activity/')) {
        const d = parse(text);
        if (d) setActivity(rest.slice(9), d);
      } else if (rest === 'dtmf') {
        const d = parse(text);
        if (d && d.event_type) {
          tape.push(d.event_type);
          while (tape.length > 60) tape.shift();
          setTicker(tape.join('').padStart(60, ' '));
        }
      }
    };
    conn = connectBroker([base + 'availability', base + 'line', base + 'lamp/+', base + 'activity/+', base + 'dtmf'],
      onMessage, () => {
        // Retained messages come at once; none by then is a site nobody publishes.
        clearTimeout(nobody);
        nobody = setTimeout(() => { if (!heard) notice('no bridge publishes site ' + site); }, 1500);
      });
    conn.client.on('offline', () => { setBridge(null, 'broker unreachable'); lineState = 'connecting'; root.dataset.line = 'offline'; showAllLamps(); });
  }

  function sitesList() {
    $('panel').hidden = true;
    $('sites').hidden = false;
    $('site').textContent = 'vexmon sites';
    $('line').hidden = true;
    $('bridge').hidden = true;
    const sites = new Map();
    const parse = (text) => { try { return JSON.parse(text); } catch (e) { return null; } };
    const render = (name) => {
      const s = sites.get(name);
      let li = document.querySelector('#site-list li[data-site="' + CSS.escape(name) + '"]');
      if (!s.availability) { if (li) li.remove(); return; }
      if (!li) {
        li = make('li');
        li.dataset.site = name;
        const a = make('a', 'name', name);
        a.href = '?mqtt=' + encodeURIComponent(broker) + '&site=' + encodeURIComponent(name);
        li.append(a, make('div', 'summary'));
        const list = $('site-list');
        const after = [...list.children].find((c) => c.dataset.site > name);
        list.insertBefore(li, after || null);
      }
      li.dataset.bridge = s.availability === 'online' ? 'online' : 'offline';
      const keyed = Object.entries(s.activity).filter(([, d]) => d && d.tx_since).map(([p]) => p.replace('_', ' '));
      const timeouts = Object.values(s.activity).reduce((n, d) => n + (d && d.today ? d.today.timeouts : 0), 0);
      const online = s.availability === 'online';
      li.querySelector('.summary').textContent = [
        online ? 'bridge online' : 'bridge offline',
        online ? (s.line ? 'line ' + s.line : 'line …') : 'line not known',
        online && keyed.length ? 'transmitting: ' + keyed.join(', ') : 'not transmitting',
        'time-outs today: ' + timeouts,
      ].join(' · ');
      $('no-sites').hidden = sites.size > 0 && [...sites.values()].some((x) => x.availability);
    };
    connectBroker(['vexmon/+/availability', 'vexmon/+/line', 'vexmon/+/activity/+'], (topic, text) => {
      const parts = topic.split('/');
      const name = parts[1];
      if (!sites.has(name)) sites.set(name, { availability: null, line: null, activity: {} });
      const s = sites.get(name);
      if (parts[2] === 'availability') s.availability = text || null;
      else if (parts[2] === 'line') { const d = parse(text); s.line = d ? d.state : null; }
      else if (parts[2] === 'activity') s.activity[parts[3]] = parse(text);
      render(name);
    });
  }

  buildPanel();
  if (!broker) fromBridge();
  else if (!/^wss?:\/\//.test(broker)) notice('?mqtt= takes a ws:// or wss:// URL of the broker, not ' + broker);
  else if (site) loadClient(fromBroker);
  else loadClient(sitesList);
})();
