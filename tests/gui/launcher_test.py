#!/usr/bin/env python3
"""End-to-end tests of the real launcher under a display.

Usage: launcher_test.py CASE   (TOLVANE_LAUNCHER names the executable; TOLVANE_SAMPLE_STORE the
loopback sample store; TOLVANE_SCREENSHOTS, when set, the folder that keeps each step's picture)

The cases drive the launcher through Debian's WebKitWebDriver, which starts it with --automation;
the WebDriver client is plain urllib. Every case gets its own HOME, XDG folders and
XDG_RUNTIME_DIR, so no two share the single-instance lock. Every run's standard output and error
(the page's console under automation, and "[ui] " lines) are checked when the run ends: no
content-policy refusal, no script error, nothing logged by the page but its first-paint time.
"""

import base64
import contextlib
import fcntl
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zipfile
import zlib

LAUNCHER = os.environ.get("TOLVANE_LAUNCHER", "")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


# ctest shows a case that ends with this code as skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def cannot_run(reason):
    """A case that can't run here fails; a developer's machine may skip it by TOLVANE_TESTS_MAY_SKIP=1,
    which CI never sets, and ctest's summary then lists it as skipped."""
    if os.environ.get("TOLVANE_TESTS_MAY_SKIP") != "1":
        fail("can't run here: " + reason)
    print("skipped (TOLVANE_TESTS_MAY_SKIP=1): " + reason)
    sys.exit(SKIPPED)


def settled(predicate, seconds):
    """Whether the predicate came true within the seconds; for a step that looks again at what it finds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


# A wait's deadline only bounds a fault: a starved web process or X server can take tens of seconds to
# get where a quiet machine gets at once, so no wait gives up sooner than this.
LEAST_WAIT = 60


def wait_for(predicate, seconds=30, what="condition"):
    deadline = time.monotonic() + max(seconds, LEAST_WAIT)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + (what() if callable(what) else what))


SAMPLE_STORE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
OFFER_UPDATE = os.path.join(os.path.dirname(SAMPLE_STORE), "scripts", "fixtures-offer-update.sh")

PAGE_READY = "return typeof S !== 'undefined' && Boolean(S.boot);"


def private_environment(root, fixtures=None, api=None):
    """A sandbox HOME; offline over `fixtures` (an empty folder when None) unless `api` names a store."""
    env = dict(os.environ)
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "run")
    for folder in (home, runtime):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TOLVANE_API", "TOLVANE_FIXTURES",
                 "TOLVANE_FIXTURES_DIR", "TOLVANE_FIXTURES_LATENCY_MS"):
        env.pop(name, None)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime)
    if api:
        env.update(TOLVANE_API=api)
    else:
        if fixtures is None:
            fixtures = os.path.join(root, "fixtures")
            os.makedirs(fixtures, mode=0o700, exist_ok=True)
        env.update(TOLVANE_FIXTURES="1", TOLVANE_FIXTURES_DIR=fixtures, TOLVANE_FIXTURES_LATENCY_MS="0")
    return env


def local_folder(env):
    folder = os.path.join(env["HOME"], ".local", "share", "com.tolvane.launcher")
    return os.path.join(folder, "fixtures") if env.get("TOLVANE_FIXTURES") else folder


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# What the page may say through "ui_log" in a sound run.
HARMLESS_UI_LOG = ("[ui] first paint ", "[ui] content painted ", "[ui] hero slide changed ")


def log_problems(text):
    """Lines of a run's output that show a fault: a policy refusal, a script error, a page report."""
    problems = []
    for line in text.splitlines():
        if line.startswith("[ui] ") and not line.startswith(HARMLESS_UI_LOG):
            problems.append(line)
        elif "CONSOLE " in line and ("ERROR" in line or "Refused" in line or "Content Security Policy" in line):
            problems.append(line)
    return problems


class WebDriver:
    """The few WebDriver commands the tests use; `log` collects the launcher's output."""

    def __init__(self, env, log=None):
        self.log = log
        # A case running beside this one can take the free port before the driver binds it: the driver
        # then ends, and another port is tried.
        for _ in range(5):
            self.port = free_port()
            output = open(log, "ab") if log else subprocess.DEVNULL
            self.driver = subprocess.Popen(
                ["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % self.port],
                env=env, stdout=output, stderr=subprocess.STDOUT if log else subprocess.DEVNULL)
            if log:
                output.close()
            wait_for(lambda: self.driver.poll() is not None or self._ready(), 20, "WebKitWebDriver")
            if self.driver.poll() is None:
                break
        check(self.driver.poll() is None, "WebKitWebDriver found no free port")
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": LAUNCHER, "args": ["--automation"]},
            # A script that waits for a frame (SETTLE) waits as long as a starved web process needs.
            "timeouts": {"script": 180000}}}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]
        with open("/proc/%d/task/%d/children" % (self.driver.pid, self.driver.pid)) as children:
            self.launcher = int(children.read().split()[0])

    def _ready(self):
        try:
            # Another case's server on the port answers something else.
            return (self.request("GET", "/status", tolerate=True, failed=None) or {}).get("ready")
        except OSError:
            return False

    def request(self, method, path, body=None, tolerate=False, failed=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            # Starting a session starts the launcher: on two busy cores that alone can take minutes.
            with urllib.request.urlopen(request, timeout=900) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as error:
            if tolerate:
                return failed
            # A script that failed is named by its start.
            script = (body or {}).get("script", "") if isinstance(body, dict) else ""
            fail("%s %s%s: %s" % (method, path, " (%s)" % script[:100] if script else "", error.read().decode(errors="replace")))

    def command(self, method, path, body=None):
        return self.request(method, "/session/%s%s" % (self.session, path), body)

    def script(self, code, *args):
        return self.command("POST", "/execute/sync", {"script": code, "args": list(args)})

    def async_script(self, code, *args):
        return self.command("POST", "/execute/async", {"script": code, "args": list(args)})

    def find(self, css):
        element = self.command("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(element.values()))

    def click(self, css):
        """Clicks the element once it is there; a page that repaints it meanwhile gets another try."""
        def clicked():
            element = self.request("POST", "/session/%s/element" % self.session,
                                   {"using": "css selector", "value": css}, tolerate=True)
            if not element:
                return False
            path = "/session/%s/element/%s/click" % (self.session, next(iter(element.values())))
            return self.request("POST", path, {}, tolerate=True, failed=False) is not False
        wait_for(clicked, 20, css)

    def type_into(self, css, text):
        field = self.find(css)
        self.command("POST", "/element/%s/clear" % field, {})
        self.command("POST", "/element/%s/value" % field, {"text": text})

    def text(self, css):
        return self.script("return document.querySelector(arguments[0])?.textContent ?? null;", css)

    def launcher_ended(self):
        try:
            with open("/proc/%d/stat" % self.launcher) as status:
                return status.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            return True

    def close(self):
        try:
            # Ending the session closes the launcher's window, and with it the launcher.
            self.request("DELETE", "/session/%s" % self.session, tolerate=True)
            wait_for(self.launcher_ended, 20, "the launcher's end once its window closed")
        finally:
            self.driver.terminate()
            self.driver.wait(10)


# Keeps the title of every toast, since a toast leaves after a few seconds whether read or not.
RECORD_TOASTS = """
window.__toasts = Array.from(document.querySelectorAll('#toasts .toast b'), (e) => e.textContent);
new MutationObserver((changes) => {
  for (const change of changes) {
    for (const node of change.addedNodes) {
      const title = node.querySelector && node.querySelector('b');
      if (title) window.__toasts.push(title.textContent);
    }
  }
}).observe(document.getElementById('toasts'), {childList: true});
"""


def start_launcher(root, env, log_name="launcher.log"):
    """One run of the launcher with its page booted; its output goes to the case's log."""
    driver = WebDriver(env, os.path.join(root, log_name))
    # While the page is still loading, a script can fail outright: it is tried again.
    wait_for(lambda: driver.request("POST", "/session/%s/execute/sync" % driver.session,
                                    {"script": PAGE_READY, "args": []}, tolerate=True, failed=False),
             180, "the page's bootstrap")
    driver.script(RECORD_TOASTS)
    driver.toasts_taken = {}
    return driver


def check_log(root, log_name="launcher.log"):
    path = os.path.join(root, log_name)
    with open(path, errors="replace") as log:
        text = log.read()
    problems = log_problems(text)
    check(not problems, "the run reported faults:\n" + "\n".join(problems))
    return text


class Run:
    """A launcher run whose output is checked when it ends."""

    def __init__(self, root, env, log_name="launcher.log"):
        self.root, self.env, self.log_name = root, env, log_name
        self.driver = None

    def __enter__(self):
        self.driver = start_launcher(self.root, self.env, self.log_name)
        self.driver.root = self.root
        return self.driver

    def __exit__(self, kind, value, trace):
        self.driver.close()
        if kind is None:
            check_log(self.root, self.log_name)
        return False


def png_row(png, y):
    """The RGB pixels of one row of an 8-bit RGB or RGBA PNG, without outside libraries."""
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    position, chunks, header = 8, [], None
    while position < len(png):
        length, kind = struct.unpack(">I4s", png[position:position + 8])
        body = png[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, colour = header[0], header[1], header[2], header[3]
    check(depth == 8 and colour in (2, 6), "unexpected PNG format")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    previous = bytearray(stride)
    row = None
    for line in range(y + 1):
        start = line * (stride + 1)
        kind, data = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = data[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                data[i] = (data[i] + left) & 0xFF
            elif kind == 2:
                data[i] = (data[i] + up) & 0xFF
            elif kind == 3:
                data[i] = (data[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                data[i] = (data[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        previous, row = data, data
    return [tuple(row[x:x + 3]) for x in range(0, stride, channels)]


def png_pixel(png, x, y):
    return png_row(png, y)[x]


def second_launch(env, *args, display=False):
    """A later launch: it must end with 0 quickly, without needing a display."""
    env = dict(env)
    if not display:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    # The deadline only bounds a hang: a launch on a busy machine may take a while to start.
    return subprocess.run([LAUNCHER, *args], env=env, capture_output=True, timeout=90)


# Waits until the finite animations and transitions of the page (a dialog's fade-in, a toast's slide)
# have ended and a frame has been drawn since: a picture taken earlier shows them half-way.
SETTLE = """
const done = arguments[arguments.length - 1];
const short = (a) => {
  const t = a.effect && a.effect.getComputedTiming();
  return t && Number.isFinite(t.endTime) && t.endTime <= 2000;
};
Promise.all(document.getAnimations().filter(short).map((a) => a.finished.catch(() => null)))
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""


def screenshot(driver, name):
    """The window as PNG bytes, also kept in the run's screenshots folder when there is one. On a starved
    machine the window can still show a frame from before what the page already holds, so the picture is
    taken again until two in a row agree (a blinking caret never agrees: then the last one is kept)."""
    shot = None
    for _ in range(8):
        driver.async_script(SETTLE)
        again = base64.b64decode(driver.command("GET", "/screenshot"))
        if again == shot:
            break
        shot = again
    folder = os.environ.get("TOLVANE_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(shot)
    return shot


def search_store(driver, query, expected):
    """Types a search into the top bar and waits for exactly the expected result cards, painted by the store's
    answer: the cached page's cards are painted again when it comes, and a press on them in between is lost."""
    driver.type_into("#q", query + "\ue007")
    found = lambda: driver.script(
        "return S.view !== 'browse' || S.browse.q !== arguments[0] || S.browse.loading ? null"
        " : Array.from(document.querySelectorAll('#v-browse .card'), (e) => e.dataset.slug).join(' ');", query)
    wait_for(lambda: found() == expected, 30, "the search result " + expected)


def open_first_result(driver):
    driver.click("#v-browse .card")
    wait_for(lambda: driver.script("return !document.getElementById('v-game').hidden && "
                                   "document.querySelector('#v-game .prose') !== null;"), 30, "the game page's detail")


def open_game_page(driver, slug, title):
    search_store(driver, title.lower(), slug)
    open_first_result(driver)
    check(driver.text("#v-game h1") == title, "game page title %r" % driver.text("#v-game h1"))


def wait_for_toast(driver, title, seconds=30):
    """Waits for one more toast with this title than the case has taken so far."""
    taken = driver.toasts_taken.get(title, 0)
    shown = lambda: driver.script("return window.__toasts;")
    wait_for(lambda: shown().count(title) > taken, seconds, lambda: "the toast %r (shown: %r)" % (title, shown()))
    driver.toasts_taken[title] = taken + 1


ACTION_STATE = ("const b = document.querySelector(arguments[0]);"
                "return b && {kind: b.dataset.kind, label: b.querySelector('.lbl')?.textContent, disabled: b.disabled || b.getAttribute('aria-disabled') === 'true',"
                " same: b.marked === true};")


def game_button(slug):
    return '#v-game [data-slot="act"][data-slug="%s"]' % slug


def action_state(driver, slug):
    return driver.script(ACTION_STATE, game_button(slug))


def wait_for_action(driver, slug, kind, label, seconds=30):
    expected = {"kind": kind, "label": label, "disabled": kind == "running", "same": False}
    seen = []

    def shown():
        seen[:] = [action_state(driver, slug)]
        return seen[0] == expected
    wait_for(shown, seconds, lambda: "the %s button (it shows %r)" % (label, seen[0]))


# Keeps every "dl://progress" payload and every text of the downloads bar, from now on.
RECORD_PROGRESS = """
if (!window.__progress) {
  window.__progress = [];
  window.__barTexts = [];
  window.__barWidths = [];
  window.__TOLVANE__.listen('dl://progress', ({payload}) => window.__progress.push(payload));
  new MutationObserver(() => window.__barTexts.push(document.getElementById('dl-text').textContent))
    .observe(document.getElementById('dl-text'), {childList: true, characterData: true, subtree: true});
  new MutationObserver(() => window.__barWidths.push(parseFloat(document.getElementById('dl-fill').style.width)))
    .observe(document.getElementById('dl-fill'), {attributes: true, attributeFilter: ['style']});
}
window.__progress.length = 0;
window.__barTexts.length = 0;
window.__barWidths.length = 0;
"""


def phases_seen(driver, slug):
    phases = driver.script("return window.__progress.filter((p) => p.slug === arguments[0]).map((p) => p.phase);", slug)
    # Repeats of one phase fold into one step.
    return [phase for i, phase in enumerate(phases) if i == 0 or phases[i - 1] != phase]


def install_from_game_page(driver, slug, title, shot_prefix, update=False):
    """Presses Install (or Update) and follows the download to the end; the game's folder comes back."""
    driver.script(RECORD_PROGRESS)
    check(action_state(driver, slug)["label"] == ("Update" if update else "Install"),
          "before the install: %r" % action_state(driver, slug))
    driver.click(game_button(slug))
    # The button is marked in the same script that sees it downloading: a download that ends in between
    # would leave the mark on the Play button that replaced it.
    first = wait_for(lambda: driver.script(
        "const b = document.querySelector(arguments[0]); const label = b?.querySelector('.lbl')?.textContent;"
        "if (b?.dataset.kind !== 'progress' || !label?.startsWith('Downloading ') || label === 'Downloading 0%')"
        " return null;"
        "b.marked = true; return {label};", game_button(slug)), 30, "the download's progress on the button")
    screenshot(driver, shot_prefix + "-progress.png")
    # Progress patches the button in place rather than replacing it under the pointer.
    later = wait_for(lambda: (lambda s: s if s and s["label"] != first["label"] else None)(action_state(driver, slug)),
                     30, "the progress moving on")
    check(later["kind"] != "progress" or later["same"], "the progress button was replaced: %r" % later)

    wait_for_action(driver, slug, "play", "Play")
    done = "%s updated" % title if update else "%s is ready to play" % title
    wait_for_toast(driver, done, 10)
    screenshot(driver, shot_prefix + "-done.png")
    phases = phases_seen(driver, slug)
    check(phases[-4:] == ["downloading", "verifying", "installing", "done"], "the phases of the install: %r" % phases)
    # The downloads bar went through every state, its fill part of the way.
    texts = driver.script("return window.__barTexts;")
    check(any(text.startswith(title + ": Downloading ") and text != title + ": Downloading 0%" for text in texts),
          "the downloads bar never showed the download: %r" % texts)
    for phase in ("Verifying...", "Installing..."):
        check(title + ": " + phase in texts, "the downloads bar never showed %s: %r" % (phase, texts))
    widths = driver.script("return window.__barWidths;")
    check(any(0 < width < 100 for width in widths), "the downloads bar's fill: %r" % widths)
    folder = driver.script("return S.installed.get(arguments[0]).dir;", slug)
    check(folder.startswith(driver.root + os.sep), "install folder outside the sandbox: " + folder)
    return folder


def press_back(driver):
    """Alt+Left, the page's way back."""
    alt, left = "\ue00a", "\ue012"
    driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": alt}, {"type": "keyDown", "value": left},
        {"type": "keyUp", "value": left}, {"type": "keyUp", "value": alt}]}]})
    wait_for(lambda: driver.script("return S.view === 'game' && !document.getElementById('v-game').hidden;"), 10,
             "the way back to the game page")


def press_key(driver, key):
    driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


# The focused control as the user sees it: on screen, not transparent, not covered, ringed in the accent.
FOCUS_STATE = """
const el = document.activeElement;
const box = el.getBoundingClientRect();
let opacity = 1;
for (let node = el; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
const accent = 'rgb(255, 181, 71)';
const ringed = (node) => {
  const style = node && getComputedStyle(node);
  return Boolean(style) && ((style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 && style.outlineColor === accent)
    || (style.borderTopColor === accent && style.boxShadow.includes(accent)));
};
// A card is ringed on its cover.
const ring = ringed(el) || ringed(el.querySelector(':scope > .cv'));
return {name: el.outerHTML.slice(0, 70), seen: box.width > 0 && opacity > 0.5 && Boolean(hit) && (el.contains(hit) || hit.contains(el)),
        ring: ring, chip: el.matches('.chips .chip')};
"""


def focus_state(driver):
    """FOCUS_STATE once the page's short transitions have ended: a control may fade in as it takes the focus."""
    driver.async_script(SETTLE)
    return driver.script(FOCUS_STATE)


def press_tab(driver):
    """Tab, and the wait for the focus to leave the control it was on."""
    driver.script("window.__focusBefore = document.activeElement;")
    press_key(driver, "\ue004")
    wait_for(lambda: driver.script("return document.activeElement !== window.__focusBefore;"), 10, "Tab to move the focus")


def catalog_shown(driver, title):
    """Waits for the catalog to show this title with its games loaded."""
    wait_for(lambda: driver.script("return S.view === 'browse' && !S.browse.loading && document.querySelector('#v-browse h2')"
                                   "?.textContent === arguments[0] && document.querySelectorAll('#v-browse .card').length > 0;",
                                   title), 30, lambda: "the catalog %r (it shows %r)" % (title, driver.text("#v-browse h2")))


def open_library_entry(driver, slug):
    driver.click(".tab[data-tab='library']")
    driver.click('#lib-list .lib-item[data-slug="%s"]' % slug)
    wait_for(lambda: driver.script("return document.querySelector('#lib-main [data-slot=\"libtools\"]')?.dataset.slug;")
             == slug, 10, "the library entry of " + slug)


def verify_from_library(driver, slug):
    driver.click('#lib-main [data-act="verify"][data-slug="%s"]' % slug)


def x_windows_named(name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], capture_output=True,
                           text=True)
    return [int(window) for window in found.stdout.split()]


def x_property(window, name):
    return subprocess.run(["xprop", "-id", str(window), name], capture_output=True, text=True).stdout.strip()


def x_window_picture(window, strict=True):
    """The window's pixels from xwd as (width, height, rows of RGB tuples); not strict, None while the
    window cannot be had whole."""
    taken = subprocess.run(["xwd", "-silent", "-id", str(window)], capture_output=True, check=strict)
    dump = taken.stdout
    if not strict and (taken.returncode != 0 or len(dump) < 100):
        return None
    header = struct.unpack(">25I", dump[:100])
    header_size, width, height, depth, line_bytes, colours = header[0], header[4], header[5], header[3], \
        header[12], header[19]
    # Pixels 0x00RRGGBB. When windows of another visual (a popup, a tooltip) overlap the window, xwd reads the
    # screen's area instead and says 24 bits a pixel though each still takes 32: the line's length tells.
    unit = line_bytes // width if width else 0
    if not strict and (unit not in (3, 4) or depth != 24):
        return None
    check(depth == 24 and header[14:17] == (0xff0000, 0xff00, 0xff) and unit in (3, 4) and header[11] >= 24,
          "unexpected xwd format: %r" % (header,))
    pixels = dump[header_size + colours * 12:]
    if not strict and len(pixels) < line_bytes * height:
        return None
    # In the byte order the header names (0: least significant byte first).
    at = (lambda o: (pixels[o + 2], pixels[o + 1], pixels[o])) if header[7] == 0 else \
        (lambda o: (pixels[o + unit - 3], pixels[o + unit - 2], pixels[o + unit - 1]))
    rows = [[at(y * line_bytes + x * unit) for x in range(width)] for y in range(height)]
    return width, height, rows


def save_png(rows, name):
    folder = os.environ.get("TOLVANE_SCREENSHOTS")
    if not folder:
        return
    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in rows)
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def wait_drawn(window):
    """Waits for a window's widgets to be drawn: light text on its dark backdrop."""
    def drawn():
        picture = x_window_picture(window, strict=False)
        return picture is not None and sum(1 for row in picture[2][::2] for pixel in row[::2] if min(pixel) > 180) > 50
    wait_for(drawn, 10, "the window %d drawn" % window)


def completion_popup(dialog, any_size=False):
    """The completion popup of a text field in the dialog, while it shows; unless any_size, only one that
    reaches down to the screen's bottom (some 35 rows): the listing of a folder as full as /proc, not of "/"
    (a few dozen rows) shown while the keys typed are still being taken."""
    for window in x_windows_named("tolvane-launcher"):
        if x_property(window, "WM_TRANSIENT_FOR").endswith(hex(dialog)) and \
                "_NET_WM_WINDOW_TYPE_COMBO" in x_property(window, "_NET_WM_WINDOW_TYPE"):
            shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)], capture_output=True,
                                   text=True).stdout
            size = dict(line.split("=", 1) for line in shape.split())
            if any_size or int(size.get("Y", 0)) + int(size.get("HEIGHT", 0)) >= 990:
                return window
    return None


def shell_dialog():
    """The launcher's own message dialog over window "main": (dialog, main window)."""
    def found():
        windows = x_windows_named("Tolvane Games")
        dialogs = [w for w in windows if "window id #" in x_property(w, "WM_TRANSIENT_FOR")]
        return (dialogs[0], [w for w in windows if w != dialogs[0]]) if dialogs and len(windows) == 2 else None
    dialog, others = wait_for(found, 10, "the launcher's confirmation dialog")
    return dialog, others[0]


def focus_ring(rows):
    """The box of the accent ring in a dialog's picture, when it is a solid line all round; else None."""
    accent = (255, 181, 71)
    marked = [(x, y) for y, row in enumerate(rows) for x, pixel in enumerate(row)
              if all(abs(channel - want) <= 40 for channel, want in zip(pixel, accent))]
    if len(marked) < 100:
        return None
    left, right = min(x for x, _ in marked), max(x for x, _ in marked)
    top, bottom = min(y for _, y in marked), max(y for _, y in marked)
    points = set(marked)
    # Solid: each side is marked all along (its rounded corners aside), as a dotted or dashed line is not.
    across, down = range(left + 6, right - 5), range(top + 6, bottom - 5)
    sides = [[(x, top) for x in across], [(x, bottom) for x in across], [(left, y) for y in down],
             [(right, y) for y in down]]
    solid = all(sum(point in points for point in side) >= 0.95 * len(side) for side in sides)
    return (left, top, right, bottom) if solid and right - left >= 40 and bottom - top >= 20 else None


def ringed_button(dialog, side, name):
    """Waits for the dialog's focused button, on the given half of its buttons' row, to be ringed."""
    seen = [None]

    def ringed():
        width, _, rows = x_window_picture(dialog)
        seen[0] = box = focus_ring(rows)
        if box and (box[2] < width // 2 if side == "left" else box[0] > width // 2):
            save_png(rows, name)
            return True
        return False
    wait_for(ringed, 10, lambda: "a solid ring on the %s button (ring: %r)" % (side, seen[0]))


def answer_shell_dialog(dialog, keys):
    """Keys typed into the dialog, as a user would (there is no window manager to focus it)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog)], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)
    wait_for(lambda: dialog not in x_windows_named("Tolvane Games"), 10, "the dialog to close")


def uninstall_from_library(driver, slug, title, folder):
    """Uninstall through the launcher's own dark confirmation: "Cancel" keeps the game, "Uninstall" removes it."""
    open_library_entry(driver, slug)
    button = '#lib-main [data-act="uninstall"][data-slug="%s"]' % slug
    driver.click(button)
    dialog, main = shell_dialog()
    prompt = driver.request("GET", "/session/%s/alert/text" % driver.session, tolerate=True)
    check(prompt == "Uninstall %s?\n\nThis deletes %s" % (title, folder), "confirmation %r" % prompt)
    check(x_property(dialog, "WM_TRANSIENT_FOR").endswith(hex(main)), "the dialog is not over window main")
    check("_NET_WM_WINDOW_TYPE_DIALOG" in x_property(dialog, "_NET_WM_WINDOW_TYPE"), "not a dialog window")
    width, height, rows = x_window_picture(dialog)
    save_png(rows, "launcher-uninstall-dialog.png")
    # The dark variant of the theme: a dark backdrop with light text on it.
    corner = rows[4][4]
    check(max(corner) < 80, "the dialog's backdrop %r is not dark" % (corner,))
    check(any(min(pixel) > 180 for row in rows[:height // 2] for pixel in row), "no light text in the dialog")
    # The focused button is plainly marked once the dialog has the keyboard (a window manager gives it):
    # Cancel, which Enter answers, from the start; Uninstall after Tab.
    subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog)], check=True)
    ringed_button(dialog, "left", "launcher-uninstall-dialog-cancel.png")
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Tab"], check=True)
    ringed_button(dialog, "right", "launcher-uninstall-dialog-uninstall.png")
    answer_shell_dialog(dialog, "Escape")
    # The page runs this script only once its question is answered, and a cancel asks the launcher nothing.
    check(os.path.isdir(folder) and driver.script("return Boolean(S.installed.get(arguments[0]));", slug),
          "cancelling the dialog uninstalled the game")

    driver.click(button)
    dialog, _ = shell_dialog()
    answer_shell_dialog(dialog, "alt+u")
    done = title + " uninstalled"
    wait_for_toast(driver, done)
    check(not os.path.exists(folder), "the game folder is still there: " + folder)
    # An uninstall begun by the cancel would have answered before this one.
    toasts = driver.script("return window.__toasts;")
    check(toasts.count(done) == driver.toasts_taken[done] and "Couldn't uninstall" not in toasts,
          "the cancelled dialog uninstalled too: %r" % toasts)


def game_process(executable):
    """The pid of the running process whose command line names the executable, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
        except OSError:
            continue
        if executable.encode() in arguments:
            return int(entry)
    return None


def process_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as environ:
        pairs = [item.split(b"=", 1) for item in environ.read().split(b"\0") if b"=" in item]
    return {key.decode(errors="replace"): value.decode(errors="replace") for key, value in pairs}


def sha256_of(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


def case_window_and_page(root):
    env = private_environment(root)
    with Run(root, env) as driver:
        # Under automation the page's console reaches the run's log, where every case looks for faults.
        driver.script("console.info('console reaches the log');")
        check(driver.command("GET", "/title") == "Tolvane Games", "document title")
        url = driver.command("GET", "/url")
        check(url.startswith("tolvane-app://localhost/"), "page origin: " + url)
        rect = driver.command("GET", "/window/rect")
        check((rect["width"], rect["height"]) == (1280, 800), "window size %r" % rect)

        # No store in this case's empty fixtures folder: the store says so and offers to try again.
        wait_for(lambda: driver.text("#v-store .empty h3") == "Can't reach Tolvane Games", 30, "the offline store")
        check(driver.text("#account") == "Sign in", "account button")

        answer = driver.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TOLVANE__.invoke('bootstrap').then((info) => done(info), (error) => done({error}));")
        check(answer.get("fixtures") is True and answer.get("img_base") == "timg://localhost/", "bootstrap answer")
        missing = driver.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TOLVANE__.invoke('nope', {}).then(() => done('answered'), (error) => done(error));")
        check(missing == "Command nope not found", "unknown command: %r" % (missing,))

        shot = base64.b64decode(driver.command("GET", "/screenshot"))
        check(png_pixel(shot, 5, 700) == (10, 12, 16), "background colour %r" % (png_pixel(shot, 5, 700),))

        # A refused navigation leaves the page as it was. The launcher decides it before it answers the
        # calls the page makes after it, so once they are answered the page that made them still shows.
        stayed = driver.async_script(
            "const done = arguments[arguments.length - 1]; window.__stays = true;"
            "location.href = 'https://tolvane.games/';"
            "const round = () => new Promise((next) => setTimeout(next, 0)).then(() => window.__TOLVANE__.invoke('bootstrap'));"
            "round().then(round).then(round).then(() => done(window.__stays === true));")
        check(stayed is True and driver.command("GET", "/url") == url, "the page navigated away")
    log = check_log(root)
    check(any("CONSOLE" in line and "console reaches the log" in line for line in log.splitlines()),
          "the page's console is not in the log: %r" % log)


def case_store_search_game(root):
    """First start over the sample store: the store paints at once; browse, search and a game page; the mouse's
    back button going back from every view."""
    env = private_environment(root, SAMPLE_STORE)
    with Run(root, env) as driver:
        wait_for(lambda: driver.script("return document.querySelectorAll('#v-store .card img.ld').length;") >= 4,
                 30, "store cards with their images")
        titles = driver.script(
            "return Array.from(document.querySelectorAll('#v-store .card .ct'), (e) => e.textContent);")
        check("Lanternfall" in titles, "store cards: %r" % titles)
        check(driver.text("#v-store .hero h2") is not None, "the featured banner")
        screenshot(driver, "launcher-store.png")

        # The keyboard in the engine the launcher ships: from the account button to the first tag every
        # stop is seen and ringed in the accent; the slides not shown take no focus.
        driver.script("document.getElementById('account').focus();")
        stops = []
        for _ in range(30):
            press_tab(driver)
            stops.append(focus_state(driver))
            if stops[-1]["chip"]:
                break
        featured = driver.script("return document.querySelectorAll('#hero .slide').length;")
        check(stops[-1]["chip"] and len(stops) == 2 + 2 + featured + 1, "stops to the first tag: %r" % stops)
        check(all(stop["seen"] and stop["ring"] for stop in stops), "stops not seen or not ringed: %r" % stops)
        screenshot(driver, "launcher-keyboard.png")

        # Browse one tag of the store front.
        tag = driver.script("return document.querySelector('#v-store .chip[data-act=\"browse-tag\"]').dataset.tag;")
        driver.click('#v-store .chip[data-act="browse-tag"]')
        wait_for(lambda: driver.script("return !document.getElementById('v-browse').hidden && "
                                       "document.querySelectorAll('#v-browse .card').length;"), 30, "the tag's games")
        check(driver.script("return S.browse.tag;") == tag, "the browsed tag")
        screenshot(driver, "launcher-browse.png")

        search_store(driver, "lanternfall", "lanternfall")
        check(driver.text("#v-browse h2") == 'Results for "lanternfall"', "results title")
        open_first_result(driver)
        check(driver.text("#v-game h1") == "Lanternfall", "game title")
        label = driver.script("return document.querySelector('#v-game [data-slot=\"act\"] .lbl').textContent;")
        check(label == "Install", "action button: %r" % label)
        shot = screenshot(driver, "launcher-game.png")
        check(png_pixel(shot, 5, 790) == (10, 12, 16), "background colour %r" % (png_pixel(shot, 5, 790),))

        # The mouse's back button (X button 8) goes back in every view, as Alt+Left does, and presses nothing:
        # the first press is over the game's Install button. Store, tag, search, game; then library and settings.
        window = wait_for(lambda: x_windows_named("Tolvane Games"), 10, "the launcher's window")[0]
        driver.script("""window.__presses = [];
for (const kind of ['mousedown', 'click']) document.addEventListener(kind, (e) => window.__presses.push(kind + ' ' + e.button), true);""")
        install = driver.script("const r = document.querySelector('#v-game [data-slot=\"act\"]').getBoundingClientRect();"
                                " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")

        def mouse_back(at, view, what):
            driver.script("window.__presses.length = 0;")
            subprocess.run(["xdotool", "mousemove", "--window", str(window), str(at[0]), str(at[1]), "click", "8"],
                           check=True)
            wait_for(lambda: driver.script("return S.view;") == view, 10,
                     lambda: "the back button from %s: the view is %r" % (what, driver.script("return S.view;")))
            check(driver.script("return window.__presses;") == [] and not driver.script("return S.downloads.size;"),
                  "the back button from %s pressed the page: %r" % (what, driver.script("return window.__presses;")))

        mouse_back(install, "browse", "the game page")
        check(driver.text("#v-browse h2") == 'Results for "lanternfall"', "the search's results after the back button")
        mouse_back((640, 400), "browse", "the search's results")
        wait_for(lambda: driver.script("return S.browse.tag === arguments[0] && !S.browse.q;", tag), 10, "the tag's catalog")
        mouse_back((640, 400), "store", "the tag's catalog")
        driver.click('.tab[data-tab="library"]')
        driver.click('.icon-btn[data-tab="settings"]')
        wait_for(lambda: driver.script("return S.view;") == "settings", 10, "the settings")
        mouse_back((640, 400), "library", "the settings")
        mouse_back((640, 400), "store", "the library")
        screenshot(driver, "launcher-mouse-back.png")


def case_sign_in(root):
    """Password sign-in (a refusal first), sign-out, then the device road and the library it brings."""
    env = private_environment(root, SAMPLE_STORE)
    with open(os.path.join(SAMPLE_STORE, "library.json")) as library:
        owned = [entry["game"]["slug"] for entry in json.load(library)["games"]]
    with Run(root, env) as driver:
        driver.click("#account")
        wait_for(lambda: driver.script("return document.activeElement?.id === 'lg-login';"), 10, "the login field")
        screenshot(driver, "launcher-signin.png")
        driver.type_into("#lg-login", "sample-player")
        driver.type_into("#lg-pass", "wrong\ue007")
        wait_for(lambda: driver.text("#lg-err") == "Wrong username or password", 30, "the refusal")
        driver.type_into("#lg-pass", "right\ue007")
        wait_for(lambda: driver.script("return document.getElementById('modal').hidden && "
                                       "document.querySelector('#account .avatar') !== null;"), 30, "the sign-in")
        check(driver.text("#account") == "Sample Player", "account name %r" % driver.text("#account"))
        wait_for_toast(driver, "Signed in as Sample Player")
        auth = os.path.join(env["HOME"], ".config", "com.tolvane.launcher", "fixtures", "auth.json")
        check(os.path.isfile(auth), "the sign-in was not stored")
        driver.click("#account")
        driver.click('#menu [data-act="signout"]')
        wait_for_toast(driver, "Signed out")
        wait_for(lambda: driver.text("#account") == "Sign in", 10, "the signed-out account button")

        driver.click("#account")
        driver.click("[data-act='device-login']")
        code = wait_for(lambda: driver.text("#signin-card .code"), 30, "the device code")
        check(len(code) >= 4, "device code %r" % code)
        box = driver.script("const r = document.querySelector('#signin-card .code').getBoundingClientRect();"
                            "return [Math.round(r.left), Math.round(r.right), Math.round((r.top + r.bottom) / 2)];")
        shot = screenshot(driver, "launcher-device.png")
        # The dialog itself, not only the dimmed store behind it: the code's row shows its amber letters
        # (unless the sample store approved the code meanwhile and the dialog has gone).
        if driver.script("return document.querySelector('#signin-card .code') !== null;"):
            row = png_row(shot, box[2])
            amber = [pixel for pixel in row[box[0]:box[1]] if pixel[0] > 200 and pixel[2] < 140]
            check(amber, "the device dialog is not shown")
        wait_for(lambda: driver.script("return document.getElementById('modal').hidden && "
                                       "document.querySelector('#account .avatar') !== null;"), 30,
                 "the device sign-in")
        check(driver.text("#account") == "Sample Player", "account name")

        driver.click(".tab[data-tab='library']")
        shown = wait_for(lambda: driver.script(
            "return Array.from(document.querySelectorAll('#lib-list .lib-item'), (e) => e.dataset.slug);"), 30,
            "the library list")
        check(shown == owned, "library %r, expected %r" % (shown, owned))
        check(driver.text("#lib-main h1") != "", "the detail pane")
        screenshot(driver, "launcher-library.png")


@contextlib.contextmanager
def installed_from_game_page(root, slug, title, shots, fixtures=SAMPLE_STORE):
    """The launcher offline over `fixtures` with the game installed from its page: (env, driver, its folder)."""
    env = private_environment(root, fixtures)
    with Run(root, env) as driver:
        open_game_page(driver, slug, title)
        yield env, driver, install_from_game_page(driver, slug, title, shots)


def case_install_single_play(root):
    """The single-file road: install from the game page, played from the "ready to play" toast reached with Tab
    long after a plain toast would have gone, the game run for real, the play time queued, uninstall."""
    slug, title = "drift-garden", "Drift Garden"
    with installed_from_game_page(root, slug, title, "launcher-single") as (env, driver, folder):
        executable = os.path.join(folder, "drift_garden-3.2.2.x86_64")
        check(sha256_of(executable) == sha256_of(os.path.join(SAMPLE_STORE, "builds", "drift_garden-3.2.2.x86_64")),
              "the installed game differs from the store's build")

        # A toast with an action waits for the user: past the time a plain one stays (6 s, an error 9 s) it is
        # still there, and Tab reaches its Play after every control of the page.
        driver.script("window.__since = performance.now();")
        wait_for(lambda: driver.script("return performance.now() - window.__since > 9500;"), 30, "9.5 s on the page's clock")
        play = '#toasts .toast [data-toast="act"]'
        check(driver.script("return document.querySelector(arguments[0])?.textContent;", play) == "Play",
              "the toast with Play has gone by itself")
        keys = Keyboard(driver)
        keys.tab_until(play, "the toast's Play", limit=100)
        keys.check_seen("the toast's Play")
        screenshot(driver, "launcher-single-toast-play.png")
        keys.press("Return")
        wait_for_action(driver, slug, "running", "Running")
        pid = wait_for(lambda: game_process(executable), 10, "the game's process")
        check(os.path.realpath("/proc/%d/cwd" % pid) == os.path.realpath(folder), "the game's working folder")
        variables = process_environment(pid)
        check(variables.get("TOLVANE_LAUNCHER") == "1" and variables.get("TOLVANE_GAME") == slug,
              "the game's variables: %r" % {k: v for k, v in variables.items() if k.startswith("TOLVANE")})
        screenshot(driver, "launcher-single-running.png")
        # The sample game ends by itself after six seconds; signed out, its time waits in the queue.
        wait_for_action(driver, slug, "play", "Play")
        check(game_process(executable) is None, "the game is still running")
        queue = os.path.join(local_folder(env), "pending-playtime.json")
        pending = wait_for(lambda: os.path.isfile(queue) and json.load(open(queue)), 10, "the queued play time")
        check(pending.get(slug, 0) >= 6, "queued play time %r" % pending)

        uninstall_from_library(driver, slug, title, folder)
        # Back to the game's page: it offers the install again.
        press_back(driver)
        wait_for(lambda: (action_state(driver, slug) or {}).get("label") == "Install", 10, "the Install button")


def case_install_tar_repair(root):
    """The tar.gz road: install, verify, a damaged file found and repaired, uninstall."""
    slug, title = "bramble-keep", "Bramble Keep"
    with installed_from_game_page(root, slug, title, "launcher-tar") as (env, driver, folder):
        # The archive's own top folder stays; the executable is found inside it.
        readme = os.path.join(folder, "bramble-keep", "README.txt")
        executable = os.path.join(folder, json.load(open(os.path.join(folder, ".tolvane.json")))["exec"])
        check(executable == os.path.join(folder, "bramble-keep", "bramble-keep") and os.access(executable, os.X_OK),
              "the game's executable: " + executable)
        with open(readme, "rb") as original:
            good = original.read()

        open_library_entry(driver, slug)
        verify_from_library(driver, slug)
        wait_for_toast(driver, "All files verified")
        with open(readme, "ab") as damaged:
            damaged.write(b"damage")
        # The pointer rests on the warning as it comes, which holds it: a slow step could outlast its time.
        driver.script("new MutationObserver(() => document.querySelectorAll('#toasts .toast.warn')"
                      ".forEach((t) => t.dispatchEvent(new PointerEvent('pointerenter'))))"
                      ".observe(document.getElementById('toasts'), {childList: true});")
        verify_from_library(driver, slug)
        wait_for_toast(driver, "1 file damaged or missing")
        screenshot(driver, "launcher-tar-damaged.png")
        driver.script(RECORD_PROGRESS)
        driver.click("#toasts .toast.warn [data-toast='act']")
        wait_for(lambda: "done" in phases_seen(driver, slug), 180, "the repair")
        check(phases_seen(driver, slug)[-3:] == ["verifying", "installing", "done"], "repair phases")
        with open(readme, "rb") as repaired:
            check(repaired.read() == good, "the damaged file was not repaired")
        # The launcher reports a reinstall as an update; the page says what it was.
        wait_for_toast(driver, title + " repaired")
        verify_from_library(driver, slug)
        wait_for_toast(driver, "All files verified")

        uninstall_from_library(driver, slug, title, folder)


def case_install_zip_update(root):
    """The zip road, then an update offered by the store while the game runs: a link asking for it is answered at
    once that it waits for the game to close, Uninstall pressed meanwhile says to close the game without asking to
    delete anything; the game closed, the new release is put in place with the save kept."""
    fixtures = os.path.join(root, "store")
    shutil.copytree(SAMPLE_STORE, fixtures)
    slug, title = "lanternfall", "Lanternfall"
    with installed_from_game_page(root, slug, title, "launcher-zip", fixtures) as (env, driver, folder):
        with zipfile.ZipFile(os.path.join(fixtures, "builds", "lanternfall-1.2.0.zip")) as archive:
            for name in archive.namelist():
                with open(os.path.join(folder, name), "rb") as placed:
                    check(placed.read() == archive.read(name), "installed %s differs from the archive" % name)
        record = os.path.join(folder, ".tolvane.json")
        check(json.load(open(record))["version"] == "1.2.0", "the installed version")
        save = os.path.join(folder, "saves", "slot-1.sav")
        os.makedirs(os.path.dirname(save))
        with open(save, "wb") as out:
            out.write(b"level 7, lantern lit")

        # The game runs until the case lets it end.
        stop = os.path.join(root, "stop-the-game")
        executable = os.path.join(folder, json.load(open(record))["exec"])
        with open(executable, "w") as game:
            game.write('#!/bin/sh\nwhile [ ! -e "%s" ]; do sleep 0.1; done\n' % stop)
        driver.click(game_button(slug))
        wait_for_action(driver, slug, "running", "Running")

        subprocess.run(["bash", OFFER_UPDATE, fixtures], check=True, capture_output=True, timeout=120)
        # Games update by themselves unless the setting says otherwise: the check starts the update, which
        # waits for the game to close.
        driver.click('.icon-btn[data-view="settings"]')
        driver.script(RECORD_PROGRESS)
        driver.click('#v-settings [data-act="check-games"]')
        wait_for_toast(driver, "1 update found")
        # Asked for by a link meanwhile: the page says at once that it waits, and the game's button shows it.
        result = second_launch(env, "tolvane://install/" + slug)
        check(result.returncode == 0, "second launch exit code %d: %s" % (result.returncode, result.stderr))
        wait_for_toast(driver, title + " will update when you close it")
        wait_for(lambda: driver.script("return S.view === 'game' && document.querySelector(arguments[0] + ' small')?.textContent;",
                                       game_button(slug)) == "Update waits until it closes", 10, "the waiting update on the button")
        check(phases_seen(driver, slug) == [], "the update started while the game runs: %r" % phases_seen(driver, slug))
        screenshot(driver, "launcher-zip-update-waits.png")

        # Uninstall pressed with the mouse while it runs: the reason at once, no question about deleting it.
        window = Keyboard(driver).window
        mouse_click(driver, window, ".tab[data-tab='library']")
        wait_for(lambda: driver.script("return document.querySelector('#lib-list .lib-item[data-slug=\"%s\"] .st')?.textContent;"
                                       % slug) == "Running - update waits until it closes", 10, "the library's status of the game")
        mouse_click(driver, window, '#lib-main [data-act="uninstall"][data-slug="%s"]' % slug)
        wait_for_toast(driver, "Couldn't uninstall")
        said = driver.script("return document.querySelector('#toasts .toast.err .tx div')?.textContent;")
        check(said == "Close the game first: %s is running" % title, "the refusal: %r" % said)
        check(len(x_windows_named("Tolvane Games")) == 1, "a dialog opened over the window")
        check(os.path.isfile(executable) and os.path.isfile(save), "the running game's files went")
        screenshot(driver, "launcher-zip-uninstall-running.png")

        with open(stop, "w"):
            pass
        wait_for_toast(driver, title + " updated")
        screenshot(driver, "launcher-zip-updated.png")
        phases = phases_seen(driver, slug)
        check(phases[-4:] == ["downloading", "verifying", "installing", "done"],
              "the phases of the update: %r" % phases)
        check(all(p["update"] for p in driver.script("return window.__progress;")), "progress not marked as update")
        press_back(driver)
        wait_for_action(driver, slug, "play", "Play")
        check(json.load(open(record))["version"] == "1.3.0", "the updated version")
        with zipfile.ZipFile(os.path.join(fixtures, "builds", "lanternfall-1.3.0.zip")) as archive:
            for name in archive.namelist():
                with open(os.path.join(folder, name), "rb") as placed:
                    check(placed.read() == archive.read(name), "updated %s differs from the archive" % name)
        with open(save, "rb") as kept:
            check(kept.read() == b"level 7, lantern lit", "the save file was not kept")


class SampleStore:
    """The loopback sample store over real HTTP, with its request log."""

    def __init__(self, root, fixtures):
        program = os.environ.get("TOLVANE_SAMPLE_STORE", "")
        check(os.access(program, os.X_OK), "TOLVANE_SAMPLE_STORE must name the loopback sample store")
        self.log = os.path.join(root, "store-requests.log")
        self.process = subprocess.Popen([program, "--fixtures", fixtures, "--log", self.log],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.base = self.process.stdout.readline().strip()
        check(self.base.startswith("http://127.0.0.1:"), "the sample store's base: %r" % self.base)

    def control(self, what, body):
        request = urllib.request.Request(self.base + "/_control/" + what, data=json.dumps(body).encode(), method="PUT",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=LEAST_WAIT) as answer:
            answer.read()

    def requests(self, target_part):
        with open(self.log) as log:
            entries = [json.loads(line) for line in log if line.strip()]
        return [entry for entry in entries if target_part in entry["target"]]

    def close(self):
        self.process.terminate()
        self.process.wait(10)


def partial_files(env):
    downloads = os.path.join(env["HOME"], ".local", "share", "Tolvane", "Games", ".downloads")
    if not os.path.isdir(downloads):
        return []
    return [os.path.join(downloads, name) for name in os.listdir(downloads) if not name.endswith("part.json")]


def case_http_pause_resume(root):
    """Against the loopback store: an install paused, the launcher quit and started again, the rest fetched."""
    store = SampleStore(root, SAMPLE_STORE)
    slug, title, build = "lanternfall", "Lanternfall", "lanternfall-1.2.0.zip"
    size = os.path.getsize(os.path.join(SAMPLE_STORE, "builds", build))
    try:
        env = private_environment(root, api=store.base)
        with Run(root, env) as driver:
            wait_for(lambda: driver.script("return document.querySelectorAll('#v-store .card img.ld').length;") >= 4,
                     30, "store cards with their images over HTTP")
            screenshot(driver, "launcher-http-store.png")
            open_game_page(driver, slug, title)
            wait_for(lambda: driver.script("return Array.from(document.querySelectorAll('#v-game img'))"
                                           ".every((i) => i.matches('.ld, .broken'));"), 30, "the game page's images")
            # The store's files come slowly from here on: the pause lands mid-download even on a loaded machine.
            store.control("throttle", {"bytes_per_second": 40})
            driver.script(RECORD_PROGRESS)
            driver.click(game_button(slug))
            wait_for(lambda: (lambda s: s and s["label"].startswith("Downloading ") and
                              s["label"] != "Downloading 0%")(action_state(driver, slug)), 60, "the download under way")
            driver.click(game_button(slug))
            wait_for(lambda: (action_state(driver, slug) or {}).get("label", "").startswith("Paused "), 10,
                     lambda: "the pause (%r, %r)" % (action_state(driver, slug), phases_seen(driver, slug)))
            screenshot(driver, "launcher-http-paused.png")
        parts = partial_files(env)
        check(len(parts) == 1, "one partial download: %r" % parts)
        resume_point = os.path.getsize(parts[0])
        check(0 < resume_point < size, "the partial holds %d of %d bytes" % (resume_point, size))

        store.control("throttle", {"bytes_per_second": 0})
        with Run(root, env) as driver:
            open_game_page(driver, slug, title)
            driver.click(game_button(slug))
            wait_for_action(driver, slug, "play", "Play")
            wait_for_toast(driver, title + " is ready to play", 10)
            screenshot(driver, "launcher-http-resumed.png")
            folder = driver.script("return S.installed.get(arguments[0]).dir;", slug)
        check(partial_files(env) == [], "the partial download is still there")
        with zipfile.ZipFile(os.path.join(SAMPLE_STORE, "builds", build)) as archive:
            for name in archive.namelist():
                with open(os.path.join(folder, name), "rb") as placed:
                    check(placed.read() == archive.read(name), "installed %s differs from the archive" % name)

        fetches = [entry for entry in store.requests("/files/builds/" + build) if entry["method"] == "GET"]
        check(len(fetches) == 2, "two fetches of the build: %r" % fetches)
        first, second = fetches
        check(first["range"] is None and first["sent"] >= resume_point, "the first fetch: %r" % first)
        check(second["range"] == "bytes=%d-" % resume_point and second["status"] == 206, "the resume: %r" % second)
        check(second["sent"] == size - resume_point, "the resume fetched %d bytes again" % second["sent"])
        check(not any(entry["authorization"] for entry in store.requests("/files/")), "a token went to the files")
    finally:
        store.close()


def case_back_over_overlays_and_searches(root):
    """Real keys and the mouse's back button: over a dialog or a menu Back closes it and the game page behind stays
    with the focus back on the control that opened it; Back right after typing a search cancels the search; Back
    from search results leaves no query in the search field."""
    env = private_environment(root, SAMPLE_STORE)
    slug, title = "lanternfall", "Lanternfall"
    with Run(root, env) as driver:
        open_game_page(driver, slug, title)
        keys = Keyboard(driver)
        window = keys.window

        def mouse_back():
            subprocess.run(["xdotool", "mousemove", "--window", str(window), "640", "400", "click", "8"], check=True)

        place = lambda: driver.script("return [S.view, S.gameSlug, S.stack.length];")
        here = place()
        # The control that opens it (with Return), and the box that opens; the account menu needs a user.
        overlays = [('#v-game .gd-head [data-act="lib-add"]', "#modal"), ("#v-game .shot-main", "#lightbox"),
                    ("#dl-btn", "#dlpanel"), ("#account", "#menu")]
        for opener, box in overlays:
            if box == "#menu":
                driver.async_script("const done = arguments[arguments.length - 1];"
                                    "window.__TOLVANE__.invoke('auth_login', {login: 'sample-player', password: 'right'})"
                                    ".then(() => done(true), () => done(false));")
                wait_for(lambda: driver.script("return document.querySelector('#account .avatar') !== null && "
                                               "document.querySelector('#v-game .prose') !== null;"), 30, "the sign-in")
            for way, press in (("Alt+Left", lambda: keys.press("alt+Left")), ("the mouse's back button", mouse_back)):
                what = "%s over %s" % (way, box)
                # The keys reach the control as a user's would (after the first way, the focus is back on it).
                keys.tab_until(opener, opener, key="shift+Tab" if opener == "#dl-btn" else "Tab")
                keys.press("Return")
                wait_for(lambda: driver.script("const b = document.querySelector(arguments[0]);"
                                               " return !b.hidden && b.contains(document.activeElement);", box), 10,
                         what + ": the box open with the focus in it")
                if way == "Alt+Left":
                    screenshot(driver, "launcher-back-over-%s-open.png" % box[1:])
                press()
                wait_for(lambda: driver.script("return document.querySelector(arguments[0]).hidden;", box), 10,
                         what + ": the box closed")
                check(place() == here, "%s: the page behind moved to %r" % (what, place()))
                keys.wait_focus_on(opener, what)
                # After a key the control given the focus back shows it (after a press of the mouse, it needn't).
                if way == "Alt+Left":
                    keys.check_seen(what + ": the control that opened it")
        screenshot(driver, "launcher-back-over-menu-closed.png")

        # Typed and Back at once, before the search's wait is over: the search never runs and the results of
        # the game's search show again. The page notes whether the search was still waiting when Back came
        # (it would have left the game page): a turn where it was not checks nothing and is taken again.
        driver.script("""window.__waiting = null;
document.addEventListener('keydown', (e) => { if (e.altKey && e.key === 'ArrowLeft') window.__waiting = S.view === 'game'; }, true);""")
        for _ in range(10):
            driver.script("window.__waiting = null;")
            keys.press("ctrl+k")
            keys.wait_focus_on("#q", "Ctrl+K on the game page")
            subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "20", "m", "o", "s", "s", "alt+Left"], check=True)
            # Which turn this was is known once Back has reached the page: a search that ran first (a busy
            # machine can spend the wait on the typing) is left by Back for the game page, not the results.
            wait_for(lambda: driver.script("return window.__waiting !== null;"), 30, "Alt+Left on the page")
            if driver.script("return window.__waiting;"):
                catalog_shown(driver, 'Results for "lanternfall"')
                break
            driver.script("go('game', {slug: arguments[0]});", slug)
            wait_for(lambda: driver.script("return S.view === 'game' && document.querySelector('#v-game .prose') !== null;"),
                     30, "the game page again")
        else:
            fail("Back never came while the search was waiting")
        # A timer set now for the search's wait (220 ms) is due after the typing's: a search still waiting
        # would have run by its turn.
        driver.async_script("setTimeout(arguments[arguments.length - 1], 220);")
        check(driver.script("return S.view === 'browse' && S.browse.q === 'lanternfall';"),
              "the search typed before Back ran: %r" % driver.script("return [S.view, S.browse.q];"))
        check(driver.script("return document.getElementById('q').value;") == "lanternfall", "the field of the results")

        # Back from results, by the key and by the mouse: the field is empty on the view that shows none.
        for way, press in (("Alt+Left", lambda: keys.press("alt+Left")), ("the mouse's back button", mouse_back)):
            if way != "Alt+Left":
                search_store(driver, "moss", "moss-protocol")
                subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
            before = driver.script("return S.stack.at(-1).view;")
            press()
            wait_for(lambda: driver.script("return S.view;") == before, 10, way + " from the results")
            check(driver.script("return [document.getElementById('q').value, S.browse.q];") == ["", ""],
                  "%s from the results left the query: %r" % (way, driver.script("return document.getElementById('q').value;")))
        screenshot(driver, "launcher-back-from-results.png")

        # The forward button (X button 9) over a game's Install button presses nothing: the page has no forward.
        open_game_page(driver, slug, title)
        driver.script("""window.__presses = [];
for (const kind of ['mousedown', 'mouseup', 'click']) document.addEventListener(kind, (e) => window.__presses.push(kind + ' ' + e.button), true);""")
        install = driver.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", game_button(slug))
        subprocess.run(["xdotool", "mousemove", "--window", str(window), str(install[0]), str(install[1]), "click", "9",
                        "click", "3"], check=True)
        # The right button comes after the forward button: once its release is there, any press of the other would be too.
        wait_for(lambda: "mouseup 2" in driver.script("return window.__presses;"), 10, "the right button's release")
        check(driver.script("return window.__presses;") == ["mousedown 2", "mouseup 2"] and
              not driver.script("return S.downloads.size;"),
              "the forward button pressed the page: %r" % driver.script("return window.__presses;"))
        check(place()[:2] == ["game", slug], "the forward button moved the page to %r" % place())

        # A search typed on the game page, then a tab or a tag pressed with the mouse right after the typing
        # (xdotool's one command, the spot taken before): the field shows the search of the view shown, none on
        # the library or a tag's games. A turn whose search ran before the press (a busy machine can spend the
        # wait on the typing) pressed another view: it is taken again.
        field = lambda: driver.script("return document.getElementById('q').value;")
        driver.script("document.addEventListener('pointerdown', () => { window.__pressedOn = S.view; }, true);")
        for way, control, view in (("the Library tab", ".tab[data-tab='library']", "library"),
                                   ("a tag", "#v-game .side-card .tag", "browse")):
            for _ in range(10):
                driver.script("S.stack = []; go('game', {slug: arguments[0]}); window.__pressedOn = null;", slug)
                wait_for(lambda: driver.script("return S.view === 'game' && document.querySelector('#v-game .side-card .tag') !== null;"),
                         30, "the game page")
                check(field() == "", "the field on the game page: %r" % field())
                spot = driver.script("const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'nearest'});"
                                     " const r = e.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                                     control)
                keys.press("ctrl+k")
                keys.wait_focus_on("#q", "Ctrl+K on the game page")
                subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "20", "m", "o", "s", "s", "mousemove",
                                "--window", str(window), str(spot[0]), str(spot[1]), "click", "1"], check=True)
                wait_for(lambda: driver.script("return window.__pressedOn !== null;"), 30, way + ": the press on the page")
                if driver.script("return window.__pressedOn;") == "game":
                    break
            else:
                fail("%s was never pressed before the search ran" % way)
            wait_for(lambda: driver.script("return S.view === arguments[0] && !S.browse.loading;", view), 30, way)
            wait_for(lambda: field() == "", 10, lambda: "%s: the field still reads %r" % (way, field()))
            if view == "browse":
                check(driver.script("return Boolean(S.browse.tag) && !S.browse.q;"), "%s: the tag's catalog" % way)
            screenshot(driver, "launcher-search-field-after-%s.png" % view)


# A browser game's page that tells the loopback server every press of a mouse button it receives.
PLAY_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Play</title>
<style>html, body { margin: 0; height: 100%; background: #203040; color: #e8ecf3; font: 24px sans-serif; }
body { display: flex; align-items: center; justify-content: center; }</style></head>
<body><p>Presses reach the game here</p><script>
// Every report holds all lines so far: reports that overtake each other lose nothing.
const lines = [];
const send = (line) => {
  lines.push(line);
  fetch('/log', {method: 'POST', body: lines.join('\\n')});
};
for (const kind of ['mousedown', 'mouseup', 'click', 'auxclick', 'contextmenu']) {
  // The page under the pointer stays as it is: the engine drops a click whose press and release meet different nodes.
  document.addEventListener(kind, (e) => send(kind + ' ' + e.button), true);
}
send('ready');
</script></body></html>"""


class PlayPageServer:
    """The play page over loopback HTTP, with the lines the page sent back."""

    def __init__(self):
        import http.server
        import threading
        lines = self.lines = []
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(PLAY_PAGE)))
                self.end_headers()
                self.wfile.write(PLAY_PAGE)

            def do_POST(self):
                sent = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode().split("\n")
                with lock:
                    if len(sent) > len(lines):
                        lines[:] = sent
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/play/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def case_play_window_side_buttons(root):
    """A browser game in its play window: the mouse's side buttons (X buttons 8 and 9) reach the game as no press of
    its main button; the main button itself does."""
    play = PlayPageServer()
    try:
        fixtures = os.path.join(root, "store")
        shutil.copytree(SAMPLE_STORE, fixtures)
        slug, title = "kite-season", "Kite Season"
        game_file = os.path.join(fixtures, "games", slug + ".json")
        with open(game_file) as source:
            text = source.read()
        with open(game_file, "w") as out:
            out.write(text.replace("https://play.tolvane.games/kite-season/", play.url))
        env = private_environment(root, fixtures)
        with Run(root, env) as driver:
            open_game_page(driver, slug, title)
            driver.click('#v-game .gd-head [data-act="web"]')
            window = wait_for(lambda: x_windows_named(title + " - Tolvane Games"), 20, "the play window")[0]
            wait_for(lambda: "ready" in play.lines, 20, "the game's page in its window")
            wait_drawn(window)
            subprocess.run(["xdotool", "mousemove", "--window", str(window), "640", "400", "click", "8", "click", "9",
                            "click", "1"], check=True)
            # The main button's press arrives after the side buttons': once it is there, they would be too.
            wait_for(lambda: "click 0" in play.lines, 10, lambda: "the main button's click (the game got %r)" % play.lines)
            check(play.lines == ["ready", "mousedown 0", "mouseup 0", "click 0"],
                  "the side buttons reached the game as %r" % play.lines[1:-3])
            save_png(x_window_picture(window)[2], "launcher-play-window.png")
    finally:
        play.close()


def case_play_refused_repair(root):
    """Play refused because the last update stopped partway offers Repair, and the game page shows Repair in place of
    Play; Repair from the keys mends the game with the page staying where it is and the focus on Play, ringed; Play
    then runs it."""
    slug, title = "drift-garden", "Drift Garden"
    with installed_from_game_page(root, slug, title, "launcher-partway") as (env, driver, folder):
        # What an update or uninstall cut short leaves: the list of the paths it was placing (the file list).
        placing = os.path.join(folder, ".tolvane-placing.json")
        shutil.copy(os.path.join(folder, ".tolvane-files.json"), placing)
        driver.click(game_button(slug))
        wait_for_toast(driver, "Can't start the game")
        refusal = driver.script("const t = document.querySelector('#toasts .toast.err');"
                                " return t && [t.querySelector('.tx div').textContent, t.querySelector('[data-toast=\"act\"]')?.textContent];")
        check(refusal == ["The last update or uninstall of this game stopped partway. Repair the game to play it", "Repair"],
              "the refusal: %r" % (refusal,))
        wait_for_action(driver, slug, "repair", "Repair")
        screenshot(driver, "launcher-partway-refused.png")

        keys = Keyboard(driver)
        # From the page's Back button, Tab reaches Repair, as a user's keys do (the page a little scrolled).
        driver.script("document.getElementById('v-game').scrollTop = 60;"
                      " document.querySelector('#v-game .back').focus({preventScroll: true});")
        keys.press_heard("Tab")
        keys.tab_until(game_button(slug), "the Repair button")
        keys.check_seen("the Repair button")
        top = driver.script("return document.getElementById('v-game').scrollTop;")
        check(top > 0, "the game page did not scroll down: %r" % top)
        keys.press("Return")
        wait_for_toast(driver, title + " repaired")
        check(not os.path.exists(placing), "the repair left the placing list")
        wait_for_action(driver, slug, "play", "Play")
        keys.wait_focus_on(game_button(slug), "after Repair")
        keys.check_seen("Play after Repair")
        check(driver.script("return document.getElementById('v-game').scrollTop;") == top,
              "the page moved during the repair: %r, was %r" % (driver.script("return document.getElementById('v-game').scrollTop;"), top))
        screenshot(driver, "launcher-partway-repaired-focus.png")
        keys.press("Return")
        wait_for_action(driver, slug, "running", "Running")
        screenshot(driver, "launcher-partway-repaired.png")
        wait_for_action(driver, slug, "play", "Play")


def mouse_click(driver, window, css):
    """A real press of the main button on the middle of the element, brought into view first."""
    spot = wait_for(lambda: driver.script(
        "const e = document.querySelector(arguments[0]); if (!e) return null; e.scrollIntoView({block: 'nearest'});"
        " const r = e.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
        css), 20, css)
    subprocess.run(["xdotool", "mousemove", "--window", str(window), str(spot[0]), str(spot[1]), "click", "1"], check=True)


def files_under(folder):
    return {os.path.relpath(os.path.join(at, name), folder): sha256_of(os.path.join(at, name))
            for at, _, names in os.walk(folder) for name in names}


def case_disk_not_connected(root):
    """A game installed onto a disk that is unplugged before the next start: the library keeps it as "Disk not
    connected" with its folder, its page offers only Uninstall with "Disk not connected" beside it, and Uninstall,
    by real mouse and keys, asks to remove it from the list (its files staying, back with the disk) with a plain
    Remove, then forgets it saying where its files stay; they are still there once the disk is back."""
    if os.geteuid() != 0:
        cannot_run("a loop mount needs root")
    env = private_environment(root, SAMPLE_STORE)
    slug, title = "drift-garden", "Drift Garden"
    # An ext4 file system in a sparse file (room beyond the installer's reserve), the install folder: a USB disk.
    image, disk = os.path.join(root, "usb.img"), os.path.join(root, "usb")
    with open(image, "wb") as sparse:
        sparse.truncate(512 * 1024 * 1024)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
    os.makedirs(disk)
    settings = os.path.join(env["HOME"], ".config", "com.tolvane.launcher", "fixtures")
    os.makedirs(settings)
    with open(os.path.join(settings, "settings.json"), "w") as out:
        json.dump({"install_dir": disk}, out)
    subprocess.run(["mount", "-o", "loop", image, disk], check=True)
    try:
        with Run(root, env) as driver:
            open_game_page(driver, slug, title)
            folder = install_from_game_page(driver, slug, title, "launcher-unplugged")
            check(os.path.dirname(folder) == disk, "installed outside the disk: " + folder)
        installed = files_under(folder)
        check(installed, "no files installed in " + folder)
        # Unplugged: the mount point's folder stays, empty.
        subprocess.run(["umount", disk], check=True)

        with Run(root, env, "launcher-unplugged.log") as driver:
            driver.script("""window.__toastTexts = [];
new MutationObserver((changes) => { for (const change of changes) for (const node of change.addedNodes)
  if (node.querySelector && node.querySelector('b')) window.__toastTexts.push([node.querySelector('b').textContent,
    node.querySelector('.tx div')?.textContent ?? null]); }).observe(document.getElementById('toasts'), {childList: true});""")
            window = Keyboard(driver).window
            item = '#lib-list .lib-item[data-slug="%s"]' % slug
            mouse_click(driver, window, ".tab[data-tab='library']")
            wait_for(lambda: driver.script("return document.querySelector(arguments[0] + ' .st')?.textContent;", item)
                     == "Disk not connected", 20, lambda: "the library's status of the game (%r)" %
                     driver.script("return document.querySelector('#lib-list')?.textContent;"))
            mouse_click(driver, window, item)
            wait_for(lambda: driver.script("return document.querySelector('#lib-main [data-slot=\"libtools\"]')?.dataset.slug;")
                     == slug, 10, "the library entry of " + slug)
            check(driver.text("#lib-main .lib-body .mono") == folder, "the folder shown: %r" % driver.text("#lib-main .lib-body .mono"))
            tools = driver.script("return Array.from(document.querySelectorAll('#lib-main [data-slot=\"libtools\"] button'),"
                                  " (b) => b.dataset.act + ':' + b.textContent.trim()).filter((t) => !t.startsWith('lib-'));")
            check(tools == ["uninstall:Uninstall"], "the library's actions: %r" % tools)
            beside = "return document.querySelector(arguments[0] + ' .away-note')?.textContent ?? null;"
            check(driver.script(beside, '#lib-main [data-slot="libtools"]') == "Disk not connected",
                  "the detail pane does not say the disk isn't connected beside Uninstall")
            screenshot(driver, "launcher-unplugged-library.png")

            mouse_click(driver, window, '#lib-main [data-act="game"][data-slug="%s"]' % slug)
            wait_for(lambda: driver.script("return S.view === 'game' && S.gameSlug === arguments[0] &&"
                                           " document.querySelector('#v-game .prose') !== null;", slug), 30, "the game page")
            actions = driver.script("return Array.from(document.querySelectorAll('#v-game .gd-head .actions button'),"
                                    " (b) => [b.dataset.act, b.textContent.trim()]);")
            check([act for act, _ in actions] == ["uninstall", "lib-add"] and actions[0][1] == "Uninstall",
                  "the game page's actions: %r" % actions)
            check(driver.script(beside, "#v-game .gd-head .actions") == "Disk not connected",
                  "the game page does not say the disk isn't connected beside Uninstall")
            screenshot(driver, "launcher-unplugged-game.png")

            # Pressed with the mouse; the confirmation answered with the keyboard. Nothing is deleted: it asks to
            # remove the game from the list, and its button says so (Alt+R), not a red Uninstall.
            mouse_click(driver, window, '#v-game .gd-head [data-act="uninstall"]')
            dialog, _ = shell_dialog()
            prompt = driver.request("GET", "/session/%s/alert/text" % driver.session, tolerate=True)
            expected = ("Remove {0} from your games?\n\nIts disk isn't connected, so nothing is deleted: {0} leaves the list and"
                        " its files stay on that disk at {1}. Plug the disk in again and {0} comes back the next time the"
                        " launcher starts.").format(title, folder)
            check(prompt == expected, "confirmation %r" % prompt)
            subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog)], check=True)
            ringed_button(dialog, "left", "launcher-unplugged-remove-dialog.png")
            answer_shell_dialog(dialog, "alt+r")
            message = "%s is removed from your games; its files stay on the disk that isn't connected: %s" % (title, folder)
            wait_for(lambda: [title, message] in driver.script("return window.__toastTexts;"), 20,
                     lambda: "the toast %r (shown: %r)" % (message, driver.script("return window.__toastTexts;")))
            wait_for(lambda: (action_state(driver, slug) or {}).get("kind") == "install", 10,
                     lambda: "Install on the game page (%r)" % action_state(driver, slug))
            screenshot(driver, "launcher-unplugged-forgotten.png")
            mouse_click(driver, window, ".tab[data-tab='library']")
            wait_for(lambda: driver.script("return S.view === 'library' && document.querySelector(arguments[0]) === null;", item)
                     and driver.script("return !S.installed.has(arguments[0]) && !S.unplugged.has(arguments[0]);", slug),
                     10, lambda: "the game to leave the library (listed %r, known %r)" % (
                         driver.script("return document.querySelector(arguments[0] + ' .st')?.textContent ?? null;", item),
                         driver.script("return [S.installed.has(arguments[0]), S.unplugged.has(arguments[0])];", slug)))
            screenshot(driver, "launcher-unplugged-forgotten-library.png")
            check(not os.listdir(disk), "made at the bare mount point: %r" % os.listdir(disk))

        subprocess.run(["mount", "-o", "loop", image, disk], check=True)
        check(files_under(folder) == installed, "the game's files changed on the disk")
        # As the question said: with the disk plugged in again, the next start has the game back.
        with Run(root, env, "launcher-plugged-again.log") as driver:
            check(driver.script("return S.installed.has(arguments[0]) && !S.unplugged.has(arguments[0]);", slug),
                  "the game is not back with its disk")
    finally:
        if os.path.ismount(disk) and subprocess.run(["umount", disk]).returncode != 0:
            subprocess.run(["umount", "-l", disk])


def case_second_launch_hands_over(root):
    env = private_environment(root, SAMPLE_STORE)
    with Run(root, env) as driver:
        result = second_launch(env, "tolvane://game/lanternfall")
        check(result.returncode == 0, "second launch exit code %d: %s" % (result.returncode, result.stderr))
        wait_for(lambda: driver.script(
            "return S.view === 'game' && S.gameSlug === 'lanternfall' && !document.getElementById('v-game').hidden;"),
            15, "the handed-over link")
        wait_for(lambda: driver.text("#v-game h1") == "Lanternfall", 15, "the linked game's page")
        windows = driver.command("GET", "/window/handles")
        check(len(windows) == 1, "one window only: %r" % windows)
        screenshot(driver, "launcher-deeplink.png")


# The focused element as a signature that survives a repaint, whether it lies in the box, and the box's
# controls a Tab stops at, in document order.
FOCUS_IN_BOX = """
const box = document.querySelector(arguments[0]);
const name = (el) => !el || el === document.body ? 'body' : [el.tagName.toLowerCase(), el.id, el.dataset.act,
  el.dataset.slug, el.dataset.dir, el.getAttribute('aria-label'), el.textContent.trim().slice(0, 24)].filter(Boolean).join(' ');
const stops = box ? Array.from(box.querySelectorAll('button, a[href], input, select, textarea, [tabindex]'))
  .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length) : [];
return {focused: name(document.activeElement), inside: Boolean(box && box.contains(document.activeElement)),
        stops: stops.map(name)};
"""

# How many keys the page has heard let go of since it counted.
KEYS_HEARD = """
if (window.__keysHeard === undefined) {
  window.__keysHeard = 0;
  addEventListener('keyup', () => { window.__keysHeard += 1; }, true);
}
return window.__keysHeard;
"""


class Keyboard:
    """Real key presses: X key events (XTEST) into the launcher's window, which has the input focus."""

    def __init__(self, driver):
        self.driver = driver
        self.window = wait_for(lambda: x_windows_named("Tolvane Games"), 10, "the launcher's window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.window)], check=True)

    def press(self, keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)

    def press_heard(self, keys):
        """Presses the keys and returns once the page has heard them let go: what they do (a Tab's move) is done."""
        before = self.driver.script(KEYS_HEARD)
        self.press(keys)
        wait_for(lambda: self.driver.script(KEYS_HEARD) > before, 10, "the page to hear " + keys)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text], check=True)

    def focus(self, box):
        return self.driver.script(FOCUS_IN_BOX, box)

    def press_until(self, keys, box, expected, what):
        """Presses the keys and waits for the focus to land on the expected control, inside the box."""
        self.press(keys)
        seen = [None]

        def landed():
            seen[0] = self.focus(box)
            return seen[0]["focused"] == expected and seen[0]["inside"]
        wait_for(landed, 5, lambda: "%s: %s should focus %r; focus: %r" % (what, keys, expected, seen[0]))

    def tab_to(self, box, part, what):
        """Tabs forward inside the box to the control whose signature is or holds `part`."""
        stops = self.focus(box)["stops"]
        target = part if part in stops else next((stop for stop in stops if part in stop), None)
        check(target, "%s: no %s among %r" % (what, part, self.focus(box)["stops"]))
        for _ in range(len(self.focus(box)["stops"]) + 1):
            if self.focus(box)["focused"] == target:
                return target
            self.press_heard("Tab")
            check(self.focus(box)["inside"], "%s: Tab left %s" % (what, box))
        fail("%s: Tab never reached %s" % (what, target))

    def tab_until(self, css, what, limit=60, key="Tab"):
        """Tabs through the page until the control matching css has the focus, as a user gets there."""
        for _ in range(limit):
            if self.driver.script("return Boolean(document.activeElement?.matches(arguments[0]));", css):
                return
            self.press_heard(key)
        fail("Tab never reached %s" % what)

    def wait_focus_on(self, css, what, seconds=10):
        """Waits for the control matching css to hold the focus."""
        focused = lambda: self.driver.script("return Boolean(document.activeElement?.matches(arguments[0]));", css)
        wait_for(focused, seconds, lambda: "%s: the focus on %s (it is on %r)" % (what, css, self.focus("body")["focused"]))

    def check_seen(self, what):
        """The focused control is on screen and ringed, so the user sees where the keys go."""
        # A ring that fades in (a card's) is judged once it has.
        self.driver.async_script(SETTLE)
        state = self.driver.script(FOCUS_STATE)
        check(state["seen"] and state["ring"], "%s: the focus is not seen or not ringed: %r" % (what, state))

    def check_trap(self, box, what):
        """Tab and Shift+Tab go round every control of the box, wrapping at both ends, and never leave it."""
        stops = self.focus(box)["stops"]
        check(len(stops) >= 2, "%s has too few controls: %r" % (what, stops))
        self.tab_to(box, stops[0], what)
        self.press_until("shift+Tab", box, stops[-1], what + ", Shift+Tab from the first control")
        self.press_until("Tab", box, stops[0], what + ", Tab from the last control")
        for stop in stops[1:] + stops[:1]:
            self.press_until("Tab", box, stop, what + ", Tab round")
        for stop in list(reversed(stops)):
            self.press_until("shift+Tab", box, stop, what + ", Shift+Tab round")


def case_keyboard_walk(root):
    """The keyboard alone, with real key events: views opened and left, catalogs one step back each, an uninstall
    while signed out, the sign-in dialog, the screenshot viewer and links that close it, an install from the library, the downloads panel while another
    download ends, the settings' actions and the install folder's chooser."""
    store = SampleStore(root, SAMPLE_STORE)
    slug, title = "lanternfall", "Lanternfall"
    try:
        env = private_environment(root, api=store.base)
        with Run(root, env) as driver:
            keys = Keyboard(driver)
            wait_for(lambda: driver.script("return document.querySelectorAll('#v-store .card').length;") >= 4,
                     30, "the store's cards")

            # Enter on a tag opens the catalog with the focus in it. Another tag chosen there is a step of its
            # own: Escape shows the first tag's catalog again, and Alt+Left brings the focus back to the tag.
            # Enter on a card opens the game's page, whose Back (the first Tab there) brings it back to the card.
            chip = '#v-store .chips [data-act="browse-tag"]'
            keys.tab_until(chip, "the first tag")
            tag = driver.script("return document.activeElement.dataset.tag;")
            keys.press("Return")
            keys.wait_focus_on("#v-browse", "Enter on a tag")
            catalog_shown(driver, tag + " games")
            other = driver.script("return Array.from(document.querySelectorAll('#v-browse .chips [data-act=\"browse-tag\"]'),"
                                  " (e) => e.dataset.tag).find((t) => t !== arguments[0]);", tag)
            keys.tab_until('#v-browse .chips [data-tag="%s"]' % other, "another tag in the catalog")
            keys.press("Return")
            catalog_shown(driver, other + " games")
            keys.press("Escape")
            catalog_shown(driver, tag + " games")
            keys.press("alt+Left")
            keys.wait_focus_on('%s[data-tag="%s"]' % (chip, tag), "Escape and Alt+Left from the catalogs")
            keys.check_seen("the tag after going back")

            # A search, then a tag: the catalog's Back shows the search's results again.
            keys.press("ctrl+k")
            keys.wait_focus_on("#q", "Ctrl+K")
            keys.type("moss")
            keys.press("Return")
            catalog_shown(driver, 'Results for "moss"')
            keys.tab_until('#v-browse .chips [data-tag="%s"]' % other, "a tag after the search")
            keys.press("Return")
            catalog_shown(driver, other + " games")
            keys.tab_until('#v-browse [data-act="back"]', "the catalog's Back", key="shift+Tab")
            keys.press("Return")
            catalog_shown(driver, 'Results for "moss"')
            check(driver.script("return document.getElementById('q').value;") == "moss", "the search field after Back")
            screenshot(driver, "launcher-walk-back-to-search.png")
            keys.press("alt+Left")
            wait_for(lambda: driver.script("return S.view === 'store';"), 10, "the store")
            keys.tab_until("#v-store .row .card", "the first card")
            card = driver.script("return document.activeElement.dataset.slug;")
            keys.press("Return")
            keys.wait_focus_on("#v-game", "Enter on a card")
            wait_for(lambda: driver.script("return document.querySelector('#v-game .prose') !== null;"), 30,
                     "the card's game page")
            keys.press("Tab")
            keys.wait_focus_on("#v-game .back", "the first Tab on the game page")
            keys.press("Return")
            keys.wait_focus_on('#v-store .row .card[data-slug="%s"]' % card, "Back from the game page")
            keys.check_seen("the card after Back")
            screenshot(driver, "launcher-walk-back-to-card.png")

            # Signed out, the library lists the installed games. The second one uninstalled from the keys,
            # confirmed in the launcher's dialog, leaves the list: the keyboard stays on the list, at the
            # game now selected, and not on that game's Play.
            for game in ("ironbark", "moss-protocol"):
                driver.script("doInstall(arguments[0]);", game)
                wait_for(lambda: driver.script("return S.installed.has(arguments[0]);", game), 30, game + " installed")
            keys.press("ctrl+k")
            keys.wait_focus_on("#q", "Ctrl+K")
            keys.press("shift+Tab")
            keys.wait_focus_on('.tab[data-tab="library"]', "Shift+Tab from the search")
            keys.press("Return")
            keys.wait_focus_on("#v-library", "Enter on the Library tab")
            keys.tab_until("#lib-list .lib-item", "the library's list")
            listed = driver.script("return Array.from(document.querySelectorAll('#lib-list .lib-item'), (e) => e.dataset.slug);")
            check(sorted(listed) == ["ironbark", "moss-protocol"], "the library lists %r" % listed)
            keys.press("Down")
            wait_for(lambda: driver.script("return S.lib.sel;") == listed[1], 5, "the second game selected")
            keys.tab_until('#lib-main [data-act="uninstall"]', "the Uninstall button")
            gone = driver.script("return S.installed.get(arguments[0]).title;", listed[1])
            keys.press("Return")
            dialog, _ = shell_dialog()
            answer_shell_dialog(dialog, "alt+u")
            wait_for_toast(driver, gone + " uninstalled")
            subprocess.run(["xdotool", "windowfocus", "--sync", str(keys.window)], check=True)
            keys.wait_focus_on('#lib-list .lib-item[data-slug="%s"]' % listed[0], "after the uninstall")
            check(driver.script("return S.lib.sel;") == listed[0], "the selection after the uninstall")
            keys.check_seen("the list after the uninstall")
            screenshot(driver, "launcher-walk-uninstalled.png")
            keys.press("Escape")
            keys.wait_focus_on('.tab[data-tab="library"]', "Escape from the library")

            # The sign-in dialog, opened with Enter on the account button.
            keys.tab_until("#account", "the account button")
            keys.press("Return")
            wait_for(lambda: driver.script("return document.activeElement?.id === 'lg-login';"), 10,
                     "the login field's focus")
            keys.check_trap("#modal", "the sign-in dialog")
            keys.check_seen("the sign-in dialog")
            screenshot(driver, "launcher-walk-signin.png")
            keys.tab_to("#modal", "input lg-login", "the sign-in dialog")
            keys.type("sample-player")
            keys.press_until("Tab", "#modal", "input lg-pass", "the sign-in dialog")
            keys.type("right")
            keys.press("Return")
            wait_for(lambda: driver.script("return document.getElementById('modal').hidden && "
                                           "document.querySelector('#account .avatar') !== null;"), 30, "the sign-in")
            wait_for_toast(driver, "Signed in as Sample Player")

            # The screenshot viewer, opened with Enter on the game page's screenshot; Escape gives the
            # focus back to it.
            open_game_page(driver, slug, title)
            keys.tab_until("#v-game .shot-main", "the screenshot")
            keys.press("Return")
            wait_for(lambda: driver.script("return !document.getElementById('lightbox').hidden;"), 10,
                     "the screenshot viewer")
            check(keys.focus("#lightbox")["inside"], "the viewer did not take the focus")
            keys.check_trap("#lightbox", "the screenshot viewer")
            keys.check_seen("the screenshot viewer")
            screenshot(driver, "launcher-walk-viewer.png")
            keys.press("Escape")
            wait_for(lambda: driver.script("return document.getElementById('lightbox').hidden;"), 10,
                     "the viewer to close")
            check(driver.script("return document.activeElement?.matches('#v-game .shot-main');"),
                  "the focus did not come back to the screenshot: %r" % keys.focus("#v-game")["focused"])

            # A link from a second launch while the viewer is open: the viewer closes with the view it
            # belongs to, and Right then steps through no game's pictures.
            for link, view, heading in (("tolvane://game/ember-and-ash", "game", "Ember & Ash"),
                                        ("tolvane://library", "library", None)):
                keys.tab_until("#v-game .shot-main", "the screenshot")
                keys.press("Return")
                wait_for(lambda: driver.script("return !document.getElementById('lightbox').hidden;"), 10,
                         "the screenshot viewer")
                result = second_launch(env, link)
                check(result.returncode == 0, "second launch exit code %d: %s" % (result.returncode, result.stderr))
                wait_for(lambda: driver.script("return S.view === arguments[0] && document.getElementById('lightbox').hidden"
                                               " && (!arguments[1] || document.querySelector('#v-game h1')?.textContent"
                                               " === arguments[1]);", view, heading), 15, "the view of " + link)
                subprocess.run(["xdotool", "windowfocus", "--sync", str(keys.window)], check=True)
                keys.press("Right")
                check(driver.script("return document.getElementById('lightbox').hidden;"), "Right opened the viewer")
                screenshot(driver, "launcher-walk-link-over-viewer-%s.png" % view)
            # Escape goes back to the game's page, with the focus on the screenshot that opened the viewer.
            keys.press("Escape")
            keys.wait_focus_on("#v-game .shot-main", "Escape from the linked library")
            check(driver.script("return S.gameSlug;") == "ember-and-ash", "the game page after the library")

            # Install from the library with Enter: the button is drawn again as the download's, and the
            # focus is on the control in its place. The store holds the download at a trickle until the
            # test lets it go, so it still runs at every step below however busy the machine is.
            store.control("throttle", {"bytes_per_second": 4, "hold": True})
            open_library_entry(driver, slug)
            driver.script(RECORD_PROGRESS)
            act = '#lib-main [data-slot="act"][data-slug="%s"]' % slug
            keys.tab_until(act, "the Install button")
            check(driver.script("return document.querySelector(arguments[0]).dataset.kind;", act) == "install",
                  "the library does not offer the install")
            keys.press("Return")
            wait_for(lambda: driver.script("return document.querySelector(arguments[0])?.dataset.kind === 'progress';",
                                           act), 30, "the download's button in the library")
            # The focus stays there through the button's next repaint, for the download's next progress.
            painted = driver.script("return window.__progress.length;")
            wait_for(lambda: driver.script("return window.__progress.length;") > painted, 30, "the download's next progress")
            check(driver.script("return document.activeElement === document.querySelector(arguments[0]);", act),
                  "after Install the focus is on %r" % keys.focus("#lib-main")["focused"])
            keys.check_seen("the download's button")
            screenshot(driver, "launcher-walk-install.png")

            # The downloads panel, opened with Enter on the downloads bar: the focus goes into it, Tab
            # stays in it, Pause and Resume work from the keys, Escape gives the focus back.
            keys.tab_until("#dlbar .dl-sum", "the downloads bar")
            keys.press("Return")
            wait_for(lambda: driver.script("return !document.getElementById('dlpanel').hidden;"), 10,
                     "the downloads panel")
            wait_for(lambda: keys.focus("#dlpanel")["inside"], 5,
                     lambda: "the panel to take the focus (it is on %r)" % keys.focus("#dlpanel")["focused"])
            keys.check_trap("#dlpanel", "the downloads panel")
            pause = keys.tab_to("#dlpanel", "dl-pause", "the downloads panel")
            keys.press("Return")
            wait_for(lambda: "paused" in phases_seen(driver, slug), 10, "the pause")
            resume = wait_for(lambda: next((stop for stop in keys.focus("#dlpanel")["stops"] if "dl-resume" in stop),
                                           None), 10, "the Resume button")
            wait_for(lambda: keys.focus("#dlpanel")["focused"] == resume, 5,
                     lambda: "the focus on Resume after the pause (it is on %r)" % keys.focus("#dlpanel")["focused"])
            keys.check_seen("the Resume button")
            screenshot(driver, "launcher-walk-paused.png")
            keys.press("Return")
            wait_for(lambda: phases_seen(driver, slug)[-1] in ("queued", "downloading"), 10, "the resume")
            wait_for(lambda: keys.focus("#dlpanel")["focused"] == pause, 5,
                     lambda: "the focus on Pause after the resume (it is on %r)" % keys.focus("#dlpanel")["focused"])
            keys.press("Escape")
            wait_for(lambda: driver.script("return document.getElementById('dlpanel').hidden;"), 10,
                     "the panel to close")
            check(driver.script("return document.activeElement?.matches('#dlbar .dl-sum');"),
                  "Escape left the focus on %r" % keys.focus("#dlbar")["focused"])
            keys.check_seen("the downloads bar")
            screenshot(driver, "launcher-walk-panel-closed.png")

            # A second download queued below the first. The focus on the first one's Pause stays with that
            # entry while it verifies, installs (with no buttons) and leaves; then it is on the entry in its
            # place, never on another game's button before, and it stays on that entry when its download starts.
            second = "ember-and-ash"
            keys.press("Return")
            wait_for(lambda: keys.focus("#dlpanel")["inside"], 5, "the panel's focus once more")
            driver.script("doInstall(arguments[0]);", second)
            wait_for(lambda: phases_seen(driver, second) == ["queued"], 30, "the second download queued")
            keys.tab_to("#dlpanel", "dl-pause " + slug, "the downloads panel")
            # Which game's entry each stop of the focus is in, and whether the first one's entry was still there.
            driver.script("""window.__visits = [];
document.addEventListener('focusin', (event) => window.__visits.push([
  event.target.dataset.slug || event.target.closest('.dl-item')?.dataset.slug || 'none', S.downloads.has(arguments[0]),
  event.target.dataset.act || 'entry']));""", slug)
            # The first download goes; the second is held in its turn, so it is still there to cancel.
            store.control("throttle", {"bytes_per_second": 4, "hold": True})
            wait_for(lambda: "done" in phases_seen(driver, slug), 120, "the first download to finish")
            wait_for(lambda: driver.script("return document.querySelectorAll('#dlpanel .dl-item').length;") == 1, 10,
                     "the finished download gone from the panel")
            wait_for(lambda: driver.script("return document.querySelector('#dlpanel .dl-item.downloading[data-slug=\"%s\"]')"
                                           " !== null;" % second), 30, "the second download started in the panel")
            check(driver.script("return document.activeElement?.matches('#dlpanel .dl-item[data-slug=\"%s\"]');" % second),
                  "the focus left the entry of the download that started: %r" % keys.focus("#dlpanel")["focused"])
            visits = driver.script("return window.__visits;")
            check(all(game == slug for game, there, _ in visits if there),
                  "the focus went to another game while %s's entry was there: %r" % (slug, visits))
            after = [visit for visit in visits if not visit[1]]
            check(after and all(visit == [second, False, "entry"] for visit in after),
                  "the focus went to another game's button after %s's entry left: %r" % (slug, visits))
            keys.check_seen("the entry in the place of the download that left")
            screenshot(driver, "launcher-walk-panel-other-left.png")
            cancel = keys.tab_to("#dlpanel", "dl-cancel " + second, "the downloads panel")

            # Cancel from the keys ends the download; the panel closes with it, its focus going to the
            # header's downloads button. The library shows the finished game's Play.
            keys.press("Return")
            wait_for(lambda: "cancelled" in phases_seen(driver, second), 10, "the cancel")
            keys.wait_focus_on("#dl-btn", "the panel closed with the last download")
            wait_for(lambda: driver.script("return document.querySelector(arguments[0])?.dataset.kind;", act)
                     == "play", 10, "the Play button of the finished game")

            # The install folder's chooser opens on the install folder: Select at once keeps it. A folder
            # nothing can be written to is refused, the setting as it was.
            def open_chooser():
                """The chooser, focused and drawn (keys sent sooner are lost)."""
                chooser = wait_for(lambda: x_windows_named("Choose install folder"), 10, "the folder chooser")[0]
                subprocess.run(["xdotool", "windowfocus", "--sync", str(chooser)], check=True)
                wait_drawn(chooser)
                return chooser
            root_folder = driver.script("return S.boot.install_root;")
            driver.click('.icon-btn[data-view="settings"]')
            change = '#v-settings [data-act="pick-dir"]'
            keys.tab_until(change, "the install folder's Change button")
            keys.press("Return")
            chooser = open_chooser()
            save_png(x_window_picture(chooser)[2], "launcher-walk-folder-chooser.png")
            keys.press("alt+s")
            wait_for_toast(driver, "Install folder changed")
            check(driver.script("return S.boot.install_root;") == root_folder, "the chooser did not open on "
                  + root_folder + ": " + driver.script("return S.boot.install_root;"))
            keys.wait_focus_on(change, "Change after the folder was chosen")
            settings = driver.script("return JSON.stringify(S.settings);")
            subprocess.run(["xdotool", "windowfocus", "--sync", str(keys.window)], check=True)
            keys.tab_until(change, "the install folder's Change button")
            keys.press("Return")
            chooser = open_chooser()
            keys.press("ctrl+l")
            keys.type("/proc/")
            # The location field lists /proc in its completion popup, which takes the keyboard: Return or
            # Alt+S sent while it shows only close it. The list can show again while /proc is still being
            # read, so each time it shows Right closes it, leaving the field as typed; with none showing,
            # Return answers the chooser with the folder typed, or opens it, and then Select answers.
            wait_for(lambda: completion_popup(chooser) is not None, 10, "the location field's list of /proc")
            closed = lambda: chooser not in x_windows_named("Choose install folder")
            listing = lambda: completion_popup(chooser, any_size=True) is not None
            answers = iter(["Return"])
            deadline = time.monotonic() + LEAST_WAIT
            while not closed() and time.monotonic() < deadline:
                if listing():
                    keys.press("Right")
                    settled(lambda: closed() or not listing(), 5)
                else:
                    keys.press(next(answers, "alt+s"))
                    settled(lambda: closed() or listing(), 5)
            try:
                wait_for(closed, 10, "the chooser to close")
            except SystemExit:
                stuck = x_window_picture(chooser, strict=False)
                if stuck:
                    save_png(stuck[2], "launcher-walk-folder-stuck.png")
                raise
            wait_for_toast(driver, "Couldn't save settings")
            refusal = driver.script("return Array.from(document.querySelectorAll('#toasts .toast.err'),"
                                    " (e) => e.textContent).join(' ');")
            check("Can't use that folder: files can't be written there" in refusal, "the refusal: %r" % refusal)
            check(driver.script("return JSON.stringify(S.settings);") == settings, "the refused folder was kept")
            check(driver.script("return S.boot.install_root;") == root_folder, "the install folder changed")
            screenshot(driver, "launcher-walk-folder-refused.png")

            # Check now and Clear cache paint their rows again: the keyboard stays on the button pressed.
            subprocess.run(["xdotool", "windowfocus", "--sync", str(keys.window)], check=True)
            for action in ("check-games", "cache-clear"):
                button = '#v-settings [data-act="%s"]' % action
                keys.tab_until(button, action)
                toasts = len(driver.script("return window.__toasts;"))
                keys.press("Return")
                wait_for(lambda: len(driver.script("return window.__toasts;")) > toasts, 30, "the toast of " + action)
                keys.wait_focus_on(button, "after " + action)
            keys.check_seen("Clear cache after the cache was cleared")
            screenshot(driver, "launcher-walk-settings-actions.png")

            # Signed out, Sign in from the settings: signed in, the account row has Sign out in its place,
            # and the keyboard is on it.
            driver.script("window.__TOLVANE__.invoke('auth_logout');")
            signin = '#v-settings [data-act="signin"]'
            wait_for(lambda: driver.script("return document.querySelector(arguments[0]) !== null;", signin), 10,
                     "the settings signed out")
            keys.tab_until(signin, "Sign in in the settings", key="shift+Tab")
            keys.press("Return")
            keys.wait_focus_on("#lg-login", "the sign-in dialog from the settings")
            keys.type("sample-player")
            keys.press_until("Tab", "#modal", "input lg-pass", "the sign-in dialog")
            keys.type("right")
            keys.press("Return")
            wait_for_toast(driver, "Signed in as Sample Player")
            keys.wait_focus_on('#v-settings [data-act="signout"]', "after signing in from the settings")
            keys.check_seen("Sign out after signing in")
            screenshot(driver, "launcher-walk-settings-signed-in.png")
    finally:
        store.close()


def case_unreachable_first_instance(root):
    env = private_environment(root)
    folder = os.path.join(env["XDG_RUNTIME_DIR"], "com.tolvane.launcher")
    os.makedirs(folder, mode=0o700)
    # An instance that holds the lock but never listens.
    with open(os.path.join(folder, "instance.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # A launch that hung on the silent instance would outlast second_launch's deadline.
        result = second_launch(env, "tolvane://store")
        check(result.returncode == 0, "exit code %d: %s" % (result.returncode, result.stderr))


def case_setup_failure(root):
    if os.geteuid() != 0:
        cannot_run("switching to a user without a passwd entry needs root")
    uid = 54321
    env = private_environment(root)
    os.chmod(root, 0o755)
    for folder in ("home", "run", "fixtures"):
        os.chown(os.path.join(root, folder), uid, uid)
    env.pop("HOME")
    authority = env.get("XAUTHORITY")
    if authority:
        copy = os.path.join(root, "Xauthority")
        shutil.copy(authority, copy)
        os.chown(copy, uid, uid)
        env["XAUTHORITY"] = copy
    def become_user():
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
    # The checkout may sit in a folder that user cannot enter: the launcher runs from a copy here.
    launcher = os.path.join(root, "tolvane-launcher")
    shutil.copy(LAUNCHER, launcher)
    os.chmod(launcher, 0o755)
    # Without HOME and without a passwd entry the per-user folders cannot be found.
    result = subprocess.run([launcher], env=env, capture_output=True, timeout=240, preexec_fn=become_user)
    check(result.returncode == 1, "exit code %d" % result.returncode)
    message = b"Failed to setup app: error encountered during setup hook: " \
              b"The home folder of the current user could not be found\n"
    check(result.stderr.endswith(message), "stderr: %r" % result.stderr)


def start_own_display():
    """An X server of the case's own. Cases run side by side, and on one shared display without a
    window manager the window mapped last takes the input focus: keys, focus rings and dialogs would
    belong to whichever case mapped a window last. Keys never repeat on it: a busy machine can hold back
    xdotool between a key's press and its release past the repeat delay, and the repeats would act again."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten",
                               "tcp", "-ardelay", str(24 * 3600 * 1000)], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        check(chunk != b"", "Xvfb did not start")
        number += chunk
    os.close(read_end)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


def main():
    check(os.access(LAUNCHER, os.X_OK), "TOLVANE_LAUNCHER must name the launcher")
    if not os.environ.get("DISPLAY"):
        cannot_run("no display")
    case = globals()["case_" + sys.argv[1]]
    root = tempfile.mkdtemp(prefix="tolvane-gui-")
    display = start_own_display()
    try:
        case(root)
    finally:
        display.terminate()
        display.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("passed: " + sys.argv[1])


if __name__ == "__main__":
    main()
