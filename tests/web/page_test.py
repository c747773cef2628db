#!/usr/bin/python3
# The bridge's live page in a real browser (headless Chromium through
# chromium-driver), on loopback: what it shows against the stream the line
# carried, by /events and through a broker's MQTT over WebSockets.
# Usage: page_test.py VEXBRIDGE VEXMON SOURCE_DIR [unittest arguments]
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BRIDGE = sys.argv[1]
VEXMON = sys.argv[2]
SOURCE = sys.argv[3]
del sys.argv[1:4]

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service


def panel_table():
    """The PC's own table of groups: (x_offset, y_offset, four labels), in frame order."""
    text = open(os.path.join(SOURCE, 'vexmon', 'decoder.cpp')).read()
    groups = re.findall(r'\{(\d+), (\d+), \{"([^"]+)", "([^"]+)", "([^"]+)", "([^"]+)"\}\}', text)
    assert len(groups) == 14, groups
    return [(int(g[0]), int(g[1]), list(g[2:])) for g in groups]


TABLE = panel_table()
LABELS = [label for g in TABLE for label in g[2]]
DTMF = '0123456789ABCD*#'


def frame(bits):
    """A status frame setting the 56 lamps as bits (lamp i is bit i%4 of digit i//4)."""
    digits = ''.join('%X' % sum(1 << b for b in range(4) if bits[4 * g + b]) for g in range(14))
    return ('[' + digits + ']').encode()


def wait_for(what, timeout, step=0.02):
    end = time.monotonic() + timeout
    while True:
        v = what()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Controller:
    """The controller's end of a network line: the bridge (and a vexmon) connect to it, and get the same bytes."""

    def __init__(self, expect=1):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(('127.0.0.1', 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.expect = expect
        self.conns = []
        self.ready = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns.append(c)
            if len(self.conns) >= self.expect:
                self.ready.set()

    def send(self, data):
        assert self.ready.wait(10), 'not everyone connected to the line'
        for c in self.conns:
            c.sendall(data)
        return time.time() * 1000

    def hang_up(self):
        self.ready.clear()
        conns, self.conns = self.conns, []
        for c in conns:
            c.close()

    def close(self):
        self.hang_up()
        self.server.close()


class Vexmon:
    """vexmon on a pseudo-terminal of 80 by 25 with COM1 on the line, its screen kept by a terminal emulator."""

    def __init__(self, line_port):
        import pyte
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Lock()
        master, slave = os.openpty()
        import fcntl
        import struct
        import termios
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 25, 80, 0, 0))
        self.dir = tempfile.mkdtemp()
        env = {'TERM': 'xterm-256color', 'LANG': 'C.UTF-8', 'LC_ALL': 'C.UTF-8', 'PATH': '/usr/bin:/bin',
               'HOME': self.dir, 'VEXMON_COM1': 'tcp:127.0.0.1:%d' % line_port}
        self.proc = subprocess.Popen([VEXMON, '1'], stdin=slave, stdout=slave, stderr=slave, env=env, cwd=self.dir,
                                     start_new_session=True)
        os.close(slave)
        self.master = master
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                d = os.read(self.master, 65536)
            except OSError:
                return
            if not d:
                return
            with self.lock:
                self.stream.feed(d)

    def lamps(self):
        """Each lamp as drawn: 'on' for X, 'off' for '.', 'unknown' where its group was never drawn."""
        out = {}
        with self.lock:
            for x, y, labels in TABLE:
                for b, label in enumerate(labels):
                    row, col = y + b + 3, x + 4
                    line = ''.join(self.screen.buffer[row][c].data for c in range(80))
                    mark = line[col]
                    if line[col + 2:col + 2 + len(label)] != label:
                        out[label] = 'unknown'
                    else:
                        out[label] = {'X': 'on', '.': 'off'}.get(mark, 'unknown')
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)
        shutil.rmtree(self.dir, ignore_errors=True)


class Bridge:
    def __init__(self, *args, http='127.0.0.1:0', env=None):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BRIDGE, '--http', http, *args], stdout=subprocess.DEVNULL, stderr=self.err,
                                     env=dict(os.environ, **(env or {})))
        found = wait_for(lambda: self._said(r'live page at (http://[^/]+)/'), 10)
        assert found, 'vexbridge did not say where its page is: ' + self.stderr()
        self.base = found

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors='replace')

    def _said(self, pattern):
        m = re.search(pattern, self.stderr())
        return m.group(1) if m else None

    def get(self, path, method='GET'):
        req = urllib.request.Request(self.base + path, method=method)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def rss_kb(self):
        with open('/proc/%d/status' % self.proc.pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])

    def cpu_ticks(self):
        with open('/proc/%d/stat' % self.proc.pid) as stat:
            f = stat.read().rsplit(')', 1)[1].split()
        return int(f[11]) + int(f[12])

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


class Broker:
    """mosquitto with MQTT on one port and MQTT over WebSockets on another."""

    def __init__(self):
        self.dir = tempfile.mkdtemp()
        for _ in range(5):
            self.port, self.ws = free_port(), free_port()
            conf = os.path.join(self.dir, 'm.conf')
            with open(conf, 'w') as f:
                f.write('listener %d 127.0.0.1\nallow_anonymous true\nlistener %d 127.0.0.1\nprotocol websockets\n'
                        % (self.port, self.ws))
            self.proc = subprocess.Popen(['mosquitto', '-c', conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if wait_for(lambda: self._listening(), 5):
                return
            self.proc.kill()
            self.proc.wait()
        raise AssertionError('mosquitto did not start')

    def _listening(self):
        if self.proc.poll() is not None:
            return False
        for p in (self.port, self.ws):
            try:
                socket.create_connection(('127.0.0.1', p), 0.2).close()
            except OSError:
                return False
        return True

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def browser():
    assert shutil.which('chromium') and shutil.which('chromedriver'), \
        'chromium and chromium-driver are needed: scripts/setup.sh --test installs them'
    o = Options()
    for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--window-size=390,844',
              '--no-first-run', '--disable-extensions', '--disable-background-networking'):
        o.add_argument(a)
    o.binary_location = shutil.which('chromium')
    o.set_capability('goog:loggingPrefs', {'performance': 'ALL', 'browser': 'ALL'})
    d = webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=o)
    d.set_page_load_timeout(20)
    d.set_script_timeout(20)
    d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                      {'width': 390, 'height': 844, 'deviceScaleFactor': 1, 'mobile': True})
    return d


SHOWN = 'return Object.fromEntries([...document.querySelectorAll("[data-lamp]")].map(e => [e.dataset.lamp, e.dataset.state]))'


def expected_states(bits):
    return {LABELS[i]: ('on' if bits[i] else 'off') for i in range(56)}


# Records, for the test, when each lamp's state changed in the page.
OBSERVE = '''
window.__changes = [];
new MutationObserver(ms => { const t = Date.now();
  for (const m of ms) window.__changes.push([m.target.dataset.lamp, m.target.dataset.state, t]); })
  .observe(document.getElementById('lamps'), {subtree: true, attributes: true, attributeFilter: ['data-state']});
'''


def p99(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * 0.99))]


def time_lamp_changes(test, controller, bits, label, count, gap, route):
    """Toggles one lamp count times, gap seconds apart, and returns the p99 in
    ms from each line write to the page's change of that lamp (timed in the
    page by its MutationObserver), printing the figures."""
    test.driver.execute_script(OBSERVE)
    lamp = LABELS.index(label)
    sent = []
    for _ in range(count):
        bits[lamp] = not bits[lamp]
        sent.append(controller.send(frame(bits)))
        time.sleep(gap)
    test.assertTrue(wait_for(lambda: len(test.driver.execute_script(
        'return window.__changes.filter(c => c[0] === arguments[0])', label)) >= count, 5))
    seen = [t for l, s, t in test.driver.execute_script('return window.__changes') if l == label]
    lat = [s - w for w, s in zip(sent, seen)]
    print('\n%s: line byte to the lamp, p50 %.1f ms, p99 %.1f ms' % (route, sorted(lat)[len(lat) // 2], p99(lat)),
          file=sys.stderr)
    return p99(lat)


class browser_case(unittest.TestCase):
    """One headless browser for a class's tests; what each test starts is
    stopped after it, last first."""
    @classmethod
    def setUpClass(cls):
        cls.driver = browser()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.stoppers = []

    def tearDown(self):
        for s in reversed(self.stoppers):
            s()


class page(browser_case):
    def start_bridge(self, *args, **kw):
        b = Bridge(*args, **kw)
        self.stoppers.append(b.stop)
        return b

    def line(self):
        c = Controller()
        self.stoppers.append(c.close)
        return c

    def shown(self):
        return self.driver.execute_script(SHOWN)

    def open(self, url):
        self.driver.get(url)
        wait_for(lambda: self.driver.execute_script('return document.readyState') == 'complete', 10)

    def test_shows_lamp_for_lamp_what_the_panel_shows_on_random_streams(self):
        rnd = random.Random(23)
        c = Controller(expect=2)
        self.stoppers.append(c.close)
        b = self.start_bridge('--site', 'hilltop', '--publish-dtmf', 'tcp:127.0.0.1:%d' % c.port)
        vexmon = Vexmon(c.port)
        self.stoppers.append(vexmon.stop)
        self.open(b.base + '/')
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            'return document.documentElement.dataset.line') == 'connecting' or c.ready.is_set(), 5))
        # The panel's blocks and their order: block k holds the groups at x_offset 17k, top to bottom.
        blocks = self.driver.execute_script(
            'return [...document.querySelectorAll("#lamps .block")].map(b => [...b.querySelectorAll("[data-lamp]")].map(e => e.dataset.lamp))')
        want = [[l for _, g in sorted(((y, g) for x, y, g in TABLE if x == 17 * k), key=lambda t: t[0]) for l in g]
                for k in range(4)]
        self.assertEqual(blocks, want)
        self.assertTrue(all(s == 'unknown' for s in self.shown().values()))
        tape = ' ' * 60
        for round_ in range(12):
            bits = [rnd.random() < 0.4 for _ in range(56)]
            data = b''
            for _ in range(rnd.randrange(1, 4)):
                data += frame([rnd.random() < 0.5 for _ in range(56)])
                if rnd.random() < 0.5:
                    d = rnd.choice(DTMF)
                    data += b'{0%X}' % DTMF.index(d)
                    tape = tape[1:] + d
            data += frame(bits)
            # Cut anywhere: the line brings bytes, not frames.
            cut = rnd.randrange(len(data))
            c.send(data[:cut])
            time.sleep(0.01)
            c.send(data[cut:])
            # What vexmon on the same line draws, and what the stream says it must.
            self.assertTrue(wait_for(lambda: vexmon.lamps() == expected_states(bits), 5), 'vexmon, round %d' % round_)
            self.assertTrue(wait_for(lambda: self.shown() == vexmon.lamps(), 5), 'round %d' % round_)
            ticker = lambda: self.driver.execute_script('return document.querySelector("[data-ticker]").textContent')
            self.assertTrue(wait_for(lambda: ticker() == tape, 3), (ticker(), tape))
        self.assertEqual(self.driver.execute_script('return document.documentElement.dataset.line'), 'up')
        # A page loaded late shows the same from the snapshot.
        self.open(b.base + '/')
        self.assertTrue(wait_for(lambda: self.shown() == vexmon.lamps(), 5), self.shown())
        drawn = self.driver.execute_script(
            'const m = performance.getEntriesByName("panel-drawn"); return m.length ? m[0].startTime : null')
        print('\npanel drawn %.0f ms after navigation' % drawn, file=sys.stderr)
        self.assertLess(drawn, 5000)

    def test_a_line_byte_reaches_the_lamp_in_the_page(self):
        c = self.line()
        b = self.start_bridge('--site', 'hilltop', 'tcp:127.0.0.1:%d' % c.port)
        self.open(b.base + '/')
        bits = [False] * 56
        c.send(frame(bits))
        self.assertTrue(wait_for(lambda: self.shown()['COR Main'] == 'off', 5))
        p99_ms = time_lamp_changes(self, c, bits, 'COR Main', 120, 0.03, '/events')
        self.assertLess(p99_ms, 1000)

    def test_a_restarted_bridge_and_a_lost_line_are_shown(self):
        c = self.line()
        b = self.start_bridge('--site', 'hilltop', 'tcp:127.0.0.1:%d' % c.port)
        port = b.base.rsplit(':', 1)[1]
        self.open(b.base + '/')
        bits = [i % 3 == 0 for i in range(56)]
        c.send(frame(bits))
        self.assertTrue(wait_for(lambda: self.shown() == expected_states(bits), 5))
        # The line lost: every lamp unknown, and the loss said.
        c.hang_up()
        # Lost, and why in the bridge's words, until the line is back.
        lost = lambda: self.driver.execute_script(
            'return [document.documentElement.dataset.line, document.getElementById("line").textContent,'
            ' document.getElementById("line-reason").textContent,'
            ' [...document.querySelectorAll("[data-lamp]")].every(e => e.dataset.state === "unknown")]')
        seen = wait_for(lambda: (lambda v: v if v[0] in ('lost', 'connecting') else None)(lost()), 5, 0.005)
        self.assertTrue(seen)
        self.assertTrue(seen[1].startswith('line '), seen)
        self.assertIn('closed by 127.0.0.1 port %d' % c.port, seen[2])
        self.assertTrue(seen[3], 'every lamp unknown while the line is lost')
        self.assertTrue(wait_for(lambda: c.ready.is_set(), 10))
        c.send(frame(bits))
        self.assertTrue(wait_for(lambda: self.shown() == expected_states(bits), 5))
        # The bridge gone: said; back on the same port: current again within 3 s.
        b.stop()
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            'return document.documentElement.dataset.line') == 'offline', 5))
        self.assertFalse(self.driver.find_element('id', 'notice').get_attribute('hidden'))
        c.hang_up()
        bits = [i % 5 == 0 for i in range(56)]
        b2 = self.start_bridge('--site', 'hilltop', 'tcp:127.0.0.1:%d' % c.port, http='127.0.0.1:' + port)
        started = time.monotonic()
        self.assertTrue(wait_for(lambda: c.ready.is_set(), 5))
        c.send(frame(bits))
        self.assertTrue(wait_for(lambda: self.shown() == expected_states(bits), 3.5), self.shown())
        print('\nrestarted bridge: the page current %.2f s after its start' % (time.monotonic() - started),
              file=sys.stderr)
        self.assertLessEqual(time.monotonic() - started, 3.5)

    def test_on_a_phone_nothing_is_wider_than_the_screen(self):
        c = self.line()
        b = self.start_bridge('--site', 'hilltop', '--publish-dtmf', 'tcp:127.0.0.1:%d' % c.port)
        self.open(b.base + '/')
        c.send(frame([i % 2 == 0 for i in range(56)]) + b'{01}{02}')
        self.assertTrue(wait_for(lambda: self.shown()['COR Main'] != 'unknown', 5))
        width, wide, small = self.driver.execute_script('''
            const w = document.documentElement.clientWidth;
            const wide = [...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > w + 0.5)
                .map(e => e.tagName + '.' + e.className);
            const small = [...document.querySelectorAll('.label, dt, dd, h2')]
                .filter(e => parseFloat(getComputedStyle(e).fontSize) < 12).length;
            return [w, wide, small];''')
        self.assertEqual(width, 390)
        self.assertEqual(wide, [])
        self.assertEqual(small, 0)
        self.assertLessEqual(self.driver.execute_script('return document.documentElement.scrollWidth'), 390)
        # Every label whole, none cut by its box.
        cut = self.driver.execute_script(
            'return [...document.querySelectorAll(".lamp .label")].filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.textContent)')
        self.assertEqual(cut, [])
        # The newest digits, at the right, are the ones shown.
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            'return document.querySelector("[data-ticker]").textContent.endsWith("12")'), 3))
        self.assertTrue(self.driver.execute_script(
            'const t = document.querySelector("[data-ticker]"), s = t.firstElementChild;'
            'return s.getBoundingClientRect().right <= t.getBoundingClientRect().right + 0.5;'))
        shot = os.environ.get('VEXMON_SCREENSHOT')
        if shot:
            self.driver.save_screenshot(shot)

    def test_the_script_sleeps_while_nothing_changes_and_ticks_only_while_a_spell_runs(self):
        # Every timer or frame callback that fires is a wake-up of the page's script.
        added = self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': """
            window.__wakes = 0;
            for (const name of ['setTimeout', 'setInterval']) {
              const orig = window[name];
              window[name] = function (f, ...rest) {
                return orig.call(window, function (...a) { window.__wakes++; if (typeof f === 'function') f.apply(this, a); }, ...rest);
              };
            }
            const raf = window.requestAnimationFrame;
            window.requestAnimationFrame = (f) => raf.call(window, (t) => { window.__wakes++; f(t); });"""})
        try:
            c = self.line()
            b = self.start_bridge('--site', 'hilltop', 'tcp:127.0.0.1:%d' % c.port)
            self.open(b.base + '/')
            c.send(frame([False] * 56))
            self.assertTrue(wait_for(lambda: self.shown()['PTT Main'] == 'off', 5))
            time.sleep(0.5)
            wakes = lambda: self.driver.execute_script('return window.__wakes')
            before = wakes()
            time.sleep(5)
            idle = wakes() - before
            bits = [False] * 56
            bits[LABELS.index('PTT Main')] = True
            c.send(frame(bits))
            timer = lambda: self.driver.find_element('css selector', '[data-path=main] .timer').text
            self.assertTrue(wait_for(lambda: timer() == '0:00', 3), timer())
            before = wakes()
            time.sleep(5)
            running = wakes() - before
            print('\nthe page\'s script woke %d times in 5 s idle, %d times in 5 s of a spell' % (idle, running),
                  file=sys.stderr)
            self.assertLessEqual(idle, 1)
            self.assertGreaterEqual(running, 3)
            self.assertLessEqual(running, 7)
            self.assertIn(timer(), ('0:04', '0:05', '0:06'))
        finally:
            self.driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', {'identifier': added['identifier']})

    def requests(self):
        urls = []
        for entry in self.driver.get_log('performance'):
            m = json.loads(entry['message'])['message']
            if m['method'] == 'Network.requestWillBeSent':
                urls.append(m['params']['request']['url'])
            elif m['method'] == 'Network.webSocketCreated':
                urls.append(m['params']['url'])
        return urls

    def test_no_request_leaves_the_origin_and_bad_requests_are_refused(self):
        c = self.line()
        b = self.start_bridge('--site', 'hilltop', 'tcp:127.0.0.1:%d' % c.port)
        self.driver.get_log('performance')
        self.open(b.base + '/')
        c.send(frame([True] * 56))
        self.assertTrue(wait_for(lambda: self.shown()['COR Main'] == 'on', 5))
        urls = self.requests()
        self.assertTrue(urls)
        self.assertEqual([u for u in urls if not u.startswith(b.base + '/')], [])
        status, headers, _ = b.get('/')
        self.assertEqual(status, 200)
        self.assertTrue(headers['Content-Security-Policy'].startswith("default-src 'self'"))
        self.assertNotIn('connect-src', headers['Content-Security-Policy'])
        # Only a ws: or wss: origin is let into the policy.
        _, headers, _ = b.get('/?mqtt=ws://broker.example:9001/&site=x')
        self.assertIn("connect-src 'self' ws://broker.example:9001", headers['Content-Security-Policy'])
        _, headers, _ = b.get('/?mqtt=ws://evil%3B%20script-src%20*/')
        self.assertNotIn('connect-src', headers['Content-Security-Policy'])
        for path in ('/nope', '/state/x', '/events/', '/index.html'):
            self.assertEqual(b.get(path)[0], 404, path)
        for method in ('POST', 'PUT', 'DELETE', 'OPTIONS', 'PATCH'):
            status, headers, _ = b.get('/state', method)
            self.assertEqual(status, 405, method)
            self.assertEqual(headers.get('Allow'), 'GET, HEAD')
        self.assertEqual(b.get('/state', 'HEAD')[0], 200)
        for path, size in (('/', 0), ('/panel.js', 0), ('/panel.css', 0)):
            self.assertEqual(b.get(path)[0], 200)
        size = sum(len(b.get(p)[2]) for p in ('/', '/panel.js', '/panel.css'))
        print('\nthe page with its script and styles: %d bytes' % size, file=sys.stderr)
        self.assertLessEqual(size, 40 * 1024)
        state = json.loads(b.get('/state')[2])
        self.assertEqual([l['label'] for l in state['lamps']], LABELS)
        self.assertNotIn('ticker', state)

    def test_a_quiet_stream_outlives_the_request_deadline_and_hears_the_keep_alive(self):
        c = self.line()
        b = self.start_bridge('--site', 'hilltop', 'tcp:127.0.0.1:%d' % c.port)
        host, port = b.base[len('http://'):].rsplit(':', 1)
        c.send(frame([False] * 56))
        time.sleep(0.3)
        s = socket.create_connection((host, int(port)), 5)
        self.stoppers.append(s.close)
        s.sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
        s.settimeout(1)
        got = b''
        started = time.monotonic()
        # Nothing happens on the line: only the keep-alive, about 15 s on.
        while b'event: alive' not in got and time.monotonic() - started < 25:
            try:
                d = s.recv(65536)
            except socket.timeout:
                continue
            self.assertTrue(d, 'the stream was closed after %.1f s' % (time.monotonic() - started))
            got += d
        self.assertIn(b': keep-alive', got)
        self.assertIn(b'event: alive', got)
        self.assertGreater(time.monotonic() - started, 10)
        # Still open, and still told of changes.
        c.send(frame([True] + [False] * 55))
        end = time.monotonic() + 5
        while b'"DTMF Link 1","state":"on"' not in got and time.monotonic() < end:
            try:
                got += s.recv(65536)
            except socket.timeout:
                pass
        self.assertIn(b'"DTMF Link 1","state":"on"', got)

    def test_thirty_streams_stay_current_and_one_that_does_not_read_is_dropped(self):
        c = self.line()
        # A sanitizer build would keep what is freed in quarantine, which is not the bridge's memory.
        b = self.start_bridge('--site', 'hilltop', '--http-clients', '31', 'tcp:127.0.0.1:%d' % c.port,
                              env={'ASAN_OPTIONS': 'quarantine_size_mb=0:thread_local_quarantine_size_kb=0'})
        host, port = b.base[len('http://'):].rsplit(':', 1)
        c.send(frame([False] * 56))
        time.sleep(0.3)

        def flood(n, pace=0.002):
            t0 = b.cpu_ticks()
            bits = [False] * 56
            for i in range(n):
                bits[i % 56] = not bits[i % 56]
                c.send(frame(bits))
                time.sleep(pace)
            time.sleep(0.5)
            return bits, b.cpu_ticks() - t0

        _, idle_cpu = flood(1500)
        rss0 = b.rss_kb()

        class reader:
            def __init__(self):
                self.s = socket.create_connection((host, int(port)), 5)
                self.s.sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
                self.buf = b''
                self.closed = False
                threading.Thread(target=self.run, daemon=True).start()

            def run(self):
                while True:
                    try:
                        d = self.s.recv(65536)
                    except OSError:
                        d = b''
                    if not d:
                        self.closed = True
                        return
                    self.buf = self.buf[-200000:] + d

            def last_lamps(self):
                out = {}
                for m in re.finditer(rb'event: lamp\r?\ndata: (\{[^\n]*\})', self.buf):
                    d = json.loads(m.group(1))
                    out[d['label']] = d['state']
                return out

        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect((host, int(port)))
        stalled.sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
        readers = [reader() for _ in range(30)]
        self.stoppers.append(lambda: [r.s.close() for r in readers] and None)
        self.stoppers.append(stalled.close)
        time.sleep(0.5)
        # Past the bound (30 and the stalled one): refused.
        status = b.get('/events')[0]
        self.assertEqual(status, 503)
        bits, busy_cpu = flood(1500)
        rss1 = b.rss_kb()
        for _ in range(3):
            bits, _ = flood(1500, 0.0005)
        want = expected_states(bits)
        self.assertTrue(wait_for(lambda: all(r.last_lamps() == want for r in readers), 5),
                        [len(r.buf) for r in readers])
        self.assertFalse(any(r.closed for r in readers))
        rss2 = b.rss_kb()
        print('\n30 streams: bridge CPU %d ticks against %d with none (ratio %.2f); RSS %d kB with none, '
              '%d kB with 30, %d kB after 4500 changes more' % (busy_cpu, idle_cpu, busy_cpu / max(idle_cpu, 1),
                                                               rss0, rss1, rss2), file=sys.stderr)
        # Flat: the streams cost their buffers, and the changes through them nothing that stays.
        self.assertLess(rss1 - rss0, 10000)
        self.assertLess(rss2 - rss1, 4000)
        # The stalled one was dropped: what it holds drains to the end of the stream.
        stalled.settimeout(1)
        ended = False
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not ended:
            try:
                ended = stalled.recv(65536) == b''
            except socket.timeout:
                pass
            except OSError:
                ended = True
        self.assertTrue(ended, 'the stream that did not read is still open')
        # And its place is free again.
        self.assertTrue(wait_for(lambda: b.get('/state')[0] == 200, 2))


class through_the_broker(browser_case):
    def setUp(self):
        self.broker = Broker()
        self.stoppers = [self.broker.stop]

    def bridge(self, site, *args):
        c = Controller()
        self.stoppers.append(c.close)
        b = Bridge('--site', site, '--mqtt', 'mqtt://127.0.0.1:%d' % self.broker.port, '--no-discovery', *args,
                   'tcp:127.0.0.1:%d' % c.port)
        self.stoppers.append(b.stop)
        return c, b

    def shown(self):
        return self.driver.execute_script(SHOWN)

    def ws(self):
        return 'ws://127.0.0.1:%d/' % self.broker.ws

    def test_the_page_follows_the_site_through_the_broker(self):
        c, b = self.bridge('hilltop')
        bits = [i % 4 == 1 for i in range(56)]
        c.send(frame(bits))
        self.driver.get_log('performance')
        self.driver.get(b.base + '/?mqtt=' + self.ws() + '&site=hilltop')
        # What is skipped (--skip, "1 Second" by default) is never published.
        want = dict(expected_states(bits), **{'1 Second': 'unknown'})
        self.assertTrue(wait_for(lambda: self.shown() == want, 10), self.shown())
        self.assertEqual(self.driver.execute_script('return document.documentElement.dataset.line'), 'up')
        p99_ms = time_lamp_changes(self, c, bits, 'PTT Link 1', 60, 0.05, 'broker')
        self.assertLess(p99_ms, 1000)
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            'return document.querySelector("[data-path=link_1]").dataset.activity') in ('idle', 'transmitting'), 3))
        # Nothing but the bridge's origin and the broker's.
        urls = [u for u in page.requests(self) if not (u.startswith(b.base + '/') or u.startswith(self.ws()))]
        self.assertEqual(urls, [])
        # The bridge gone: offline, said.
        b.stop()
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            'return document.documentElement.dataset.line') == 'offline', 5))
        self.assertIn('offline', self.driver.find_element('id', 'notice').text)
        self.assertTrue(all(s == 'unknown' for s in self.shown().values()))

    def test_a_site_nobody_publishes_is_said(self):
        _, b = self.bridge('hilltop')
        self.driver.get(b.base + '/?mqtt=' + self.ws() + '&site=nowhere')
        self.assertTrue(wait_for(lambda: self.driver.find_element('id', 'notice').text == 'no bridge publishes site nowhere', 8),
                        self.driver.find_element('id', 'notice').text)

    def test_every_site_at_a_glance(self):
        bridges = {name: self.bridge(name) for name in ('alpha', 'bravo', 'charlie')}
        for name, (c, _) in bridges.items():
            bits = [False] * 56
            if name == 'alpha':
                bits[LABELS.index('PTT Main')] = True
            c.send(frame(bits))
        bridges['bravo'][1].stop()
        base = bridges['alpha'][1].base
        self.driver.get(base + '/?mqtt=' + self.ws())
        sites = lambda: self.driver.execute_script(
            'return Object.fromEntries([...document.querySelectorAll("[data-site]")].map(e => [e.dataset.site, [e.dataset.bridge, e.textContent]]))')
        self.assertTrue(wait_for(lambda: {k: v[0] for k, v in sites().items()} ==
                                 {'alpha': 'online', 'bravo': 'offline', 'charlie': 'online'}, 10), sites())
        self.assertTrue(wait_for(lambda: 'transmitting: main' in sites()['alpha'][1], 5), sites())
        self.assertIn('not transmitting', sites()['charlie'][1])
        self.assertIn('line up', sites()['charlie'][1])
        # Live: charlie goes too.
        bridges['charlie'][1].stop()
        self.assertTrue(wait_for(lambda: sites()['charlie'][0] == 'offline', 5), sites())
        link = self.driver.find_element('css selector', '[data-site=alpha] a').get_attribute('href')
        self.assertIn('site=alpha', link)


if __name__ == '__main__':
    unittest.main(verbosity=2)
