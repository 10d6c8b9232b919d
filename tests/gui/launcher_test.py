#!/usr/bin/env python3
"""End-to-end tests of the real launcher under a display.

Usage: launcher_test.py CASE   (TOLVANE_LAUNCHER names the executable)

The window case drives the launcher through Debian's WebKitWebDriver, which starts it with
--automation; the WebDriver client is plain urllib. Every case gets its own HOME, XDG folders
and XDG_RUNTIME_DIR, so no two share the single-instance lock.
"""

import base64
import fcntl
import json
import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

LAUNCHER = os.environ.get("TOLVANE_LAUNCHER", "")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def wait_for(predicate, seconds=30, what="condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


SAMPLE_STORE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))

PAGE_READY = "return Boolean(document.body && document.body.classList.contains('fixtures'));"


def private_environment(root):
    env = dict(os.environ)
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "run")
    fixtures = os.path.join(root, "fixtures")
    for folder in (home, runtime, fixtures):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TOLVANE_API"):
        env.pop(name, None)
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, TOLVANE_FIXTURES="1", TOLVANE_FIXTURES_DIR=fixtures)
    return env


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriver:
    """The few WebDriver commands the tests use."""

    def __init__(self, env):
        self.port = free_port()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % self.port],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._ready, 20, "WebKitWebDriver")
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": LAUNCHER, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]

    def _ready(self):
        try:
            return self.request("GET", "/status")["ready"]
        except OSError:
            return False

    def request(self, method, path, body=None, tolerate=False):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as error:
            if tolerate:
                return None
            fail("%s %s: %s" % (method, path, error.read().decode(errors="replace")))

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
        wait_for(lambda: self.script("return document.querySelector(arguments[0]) !== null;", css), 20, css)
        self.command("POST", "/element/%s/click" % self.find(css), {})

    def close(self):
        try:
            # Ending the session closes the launcher's window, and with it the launcher.
            self.request("DELETE", "/session/%s" % self.session, tolerate=True)
        finally:
            self.driver.terminate()
            self.driver.wait(10)


def png_pixel(png, x, y):
    """The RGB of one pixel of an 8-bit RGB or RGBA PNG, without outside libraries."""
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
    return tuple(row[x * channels:x * channels + 3])


def second_launch(env, *args, display=False):
    """A later launch: it must end with 0 quickly, without needing a display."""
    env = dict(env)
    if not display:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    return subprocess.run([LAUNCHER, *args], env=env, capture_output=True, timeout=20)


def screenshot(driver, name):
    """The window as PNG bytes, also kept in the run's screenshots folder when there is one."""
    shot = base64.b64decode(driver.command("GET", "/screenshot"))
    folder = os.environ.get("TOLVANE_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(shot)
    return shot


def search_store(driver, query, expected):
    """Types a search into the top bar and waits for exactly the expected result cards."""
    search = driver.find("#q")
    driver.command("POST", "/element/%s/clear" % search, {})
    driver.command("POST", "/element/%s/value" % search, {"text": query + "\ue007"})
    found = lambda: driver.script(
        "return Array.from(document.querySelectorAll('#v-browse .card'), (e) => e.dataset.slug).join(' ');")
    wait_for(lambda: found() == expected, 30, "the search result " + expected)


def open_first_result(driver):
    driver.command("POST", "/element/%s/click" % driver.find("#v-browse .card"), {})
    wait_for(lambda: driver.script("return !document.getElementById('v-game').hidden && "
                                   "document.querySelector('#v-game .prose') !== null;"), 30, "the game page's detail")


def case_window_and_page(root):
    env = private_environment(root)
    driver = WebDriver(env)
    try:
        wait_for(lambda: driver.script(PAGE_READY), 30, "the page's bootstrap")
        check(driver.command("GET", "/title") == "Tolvane Games", "document title")
        url = driver.command("GET", "/url")
        check(url.startswith("tolvane-app://localhost/"), "page origin: " + url)
        rect = driver.command("GET", "/window/rect")
        check((rect["width"], rect["height"]) == (1280, 800), "window size %r" % rect)

        # No store in this case's empty fixtures folder: the store says so and offers to try again.
        wait_for(lambda: driver.script("return document.querySelector('#v-store .empty h3')?.textContent;") ==
                 "Can't reach Tolvane Games", 30, "the offline store")
        account = driver.find("#account")
        check(driver.command("GET", "/element/%s/text" % account) == "Sign in", "account button")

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

        driver.script("location.href = 'https://tolvane.games/';")
        time.sleep(0.5)
        check(driver.command("GET", "/url") == url, "the page navigated away")
    finally:
        driver.close()


def case_store_search_game(root):
    """The page in WebKitGTK over the sample store: cards with their images, a search, a game page."""
    env = private_environment(root)
    env.update(TOLVANE_FIXTURES_DIR=SAMPLE_STORE, TOLVANE_FIXTURES_LATENCY_MS="0")
    driver = WebDriver(env)
    try:
        wait_for(lambda: driver.script(PAGE_READY), 30, "the page's bootstrap")
        driver.script("window.violations = []; document.addEventListener('securitypolicyviolation',"
                      " (e) => window.violations.push(e.effectiveDirective + ' ' + e.blockedURI));")
        wait_for(lambda: driver.script("return document.querySelectorAll('#v-store .card img.ld').length;") >= 4,
                 30, "store cards with their images")
        titles = driver.script("return Array.from(document.querySelectorAll('#v-store .card .ct'), (e) => e.textContent);")
        check("Lanternfall" in titles, "store cards: %r" % titles)

        search_store(driver, "lanternfall", "lanternfall")
        check(driver.script("return document.querySelector('#v-browse h2').textContent;") == 'Results for "lanternfall"',
              "results title")

        open_first_result(driver)
        check(driver.script("return document.querySelector('#v-game h1').textContent;") == "Lanternfall", "game title")
        label = driver.script("return document.querySelector('#v-game [data-slot=\"act\"] .lbl').textContent;")
        check(label in ("Install", "Play"), "action button: %r" % label)
        check(driver.script("return window.violations;") == [], "policy violations")
        shot = screenshot(driver, "launcher-game.png")
        check(png_pixel(shot, 5, 790) == (10, 12, 16), "background colour %r" % (png_pixel(shot, 5, 790),))
    finally:
        driver.close()


def case_device_sign_in_library(root):
    """Sign in through the device road of the sample store, then the library from the store's list."""
    env = private_environment(root)
    env.update(TOLVANE_FIXTURES_DIR=SAMPLE_STORE, TOLVANE_FIXTURES_LATENCY_MS="0")
    with open(os.path.join(SAMPLE_STORE, "library.json")) as library:
        owned = [entry["game"]["slug"] for entry in json.load(library)["games"]]
    driver = WebDriver(env)
    try:
        wait_for(lambda: driver.script(PAGE_READY), 30, "the page's bootstrap")
        driver.click("#account")
        driver.click("[data-act='device-login']")
        code = wait_for(lambda: driver.script("return document.querySelector('#signin-card .code')?.textContent;"), 30,
                        "the device code")
        check(len(code) >= 4, "device code %r" % code)
        wait_for(lambda: driver.script("return document.getElementById('modal').hidden && "
                                       "document.querySelector('#account .avatar') !== null;"), 30, "the sign-in")
        check(driver.script("return document.getElementById('account').textContent;") == "Sample Player", "account name")

        driver.click(".tab[data-tab='library']")
        shown = wait_for(lambda: driver.script(
            "return Array.from(document.querySelectorAll('#lib-list .lib-item'), (e) => e.dataset.slug);"), 30,
            "the library list")
        check(shown == owned, "library %r, expected %r" % (shown, owned))
        check(driver.script("return document.querySelector('#lib-main h1').textContent;") != "", "the detail pane")
    finally:
        driver.close()


def case_install_play_uninstall(root):
    """A sample game's whole life from its page: install with progress, play, and uninstall from the library."""
    env = private_environment(root)
    env.update(TOLVANE_FIXTURES_DIR=SAMPLE_STORE, TOLVANE_FIXTURES_LATENCY_MS="0")
    slug, title = "drift-garden", "Drift Garden"
    button = '#v-game [data-slot="act"][data-slug="%s"]' % slug
    state_of = ("const b = document.querySelector(arguments[0]);"
                "return b && {kind: b.dataset.kind, label: b.querySelector('.lbl').textContent, disabled: b.disabled,"
                " same: b.marked === true};")
    state = lambda: driver.script(state_of, button)
    toasts = lambda: driver.script("return Array.from(document.querySelectorAll('#toasts .toast b'), (e) => e.textContent);")
    driver = WebDriver(env)
    try:
        wait_for(lambda: driver.script(PAGE_READY), 30, "the page's bootstrap")
        search_store(driver, "drift garden", slug)
        open_first_result(driver)
        check(state() == {"kind": "install", "label": "Install", "disabled": False, "same": False},
              "before the install: %r" % state())

        driver.click(button)
        downloading = lambda: (lambda s: s if s and s["kind"] == "progress" and s["label"].startswith("Downloading ")
                               and s["label"] != "Downloading 0%" else None)(state())
        first = wait_for(downloading, 30, "the download's progress on the button")
        driver.script("document.querySelector(arguments[0]).marked = true;", button)
        screenshot(driver, "launcher-install-progress.png")
        bar = driver.script("return document.getElementById('dl-text').textContent;")
        check(bar.startswith(title + ": Downloading "), "the downloads bar: %r" % bar)
        # Progress patches the button in place rather than replacing it under the pointer.
        later = wait_for(lambda: (lambda s: s if s and s["label"] != first["label"] else None)(state()), 30,
                         "the progress moving on")
        check(later["kind"] != "progress" or later["same"], "the progress button was replaced: %r" % later)

        wait_for(lambda: state() == {"kind": "play", "label": "Play", "disabled": False, "same": False}, 30,
                 "the Play button")
        wait_for(lambda: title + " is ready to play" in toasts(), 10, "the ready to play toast")
        folder = driver.script("return S.installed.get(arguments[0]).dir;", slug)
        check(folder.startswith(root + os.sep), "install folder outside the sandbox: " + folder)
        check(os.path.isfile(os.path.join(folder, "drift_garden-3.2.2.x86_64")), "the installed game in " + folder)
        screenshot(driver, "launcher-install-play.png")

        driver.click(button)
        wait_for(lambda: state() == {"kind": "running", "label": "Running", "disabled": True, "same": False}, 30,
                 "the Running button")
        screenshot(driver, "launcher-install-running.png")
        # The sample game ends by itself after a few seconds.
        wait_for(lambda: state() == {"kind": "play", "label": "Play", "disabled": False, "same": False}, 30,
                 "the end of the session")

        driver.click(".tab[data-tab='library']")
        driver.click('#lib-main [data-act="uninstall"][data-slug="%s"]' % slug)
        prompt = wait_for(lambda: driver.request("GET", "/session/%s/alert/text" % driver.session, tolerate=True), 10,
                          "the confirmation")
        check(prompt == "Uninstall %s?\n\nThis deletes %s" % (title, folder), "confirmation %r" % prompt)
        driver.command("POST", "/alert/accept", {})
        wait_for(lambda: title + " uninstalled" in toasts(), 30, "the uninstalled toast")
        check(not os.path.exists(folder), "the game folder is still there: " + folder)

        # Back to the game's page: it offers the install again.
        alt, left = "\ue00a", "\ue012"
        driver.command("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": alt}, {"type": "keyDown", "value": left},
            {"type": "keyUp", "value": left}, {"type": "keyUp", "value": alt}]}]})
        wait_for(lambda: driver.script("return S.view === 'game' && !document.getElementById('v-game').hidden;"), 10,
                 "the way back to the game page")
        wait_for(lambda: (state() or {}).get("label") == "Install", 10, "the Install button")
    finally:
        driver.close()


def case_second_launch_hands_over(root):
    env = private_environment(root)
    driver = WebDriver(env)
    try:
        wait_for(lambda: driver.script(PAGE_READY), 30, "the page's bootstrap")
        result = second_launch(env, "tolvane://game/neon-drift")
        check(result.returncode == 0, "second launch exit code %d: %s" % (result.returncode, result.stderr))
        wait_for(lambda: driver.script(
            "return S.view === 'game' && S.gameSlug === 'neon-drift' && !document.getElementById('v-game').hidden;"),
            15, "the handed-over link")
        windows = driver.command("GET", "/window/handles")
        check(len(windows) == 1, "one window only: %r" % windows)
    finally:
        driver.close()


def case_unreachable_first_instance(root):
    env = private_environment(root)
    folder = os.path.join(env["XDG_RUNTIME_DIR"], "com.tolvane.launcher")
    os.makedirs(folder, mode=0o700)
    # An instance that holds the lock but never listens.
    with open(os.path.join(folder, "instance.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        started = time.monotonic()
        result = second_launch(env, "tolvane://store")
        check(result.returncode == 0, "exit code %d: %s" % (result.returncode, result.stderr))
        check(time.monotonic() - started < 10, "the launch did not end promptly")


def case_setup_failure(root):
    if os.geteuid() != 0:
        print("skipped: switching to a user without a passwd entry needs root")
        return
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
    result = subprocess.run([launcher], env=env, capture_output=True, timeout=60, preexec_fn=become_user)
    check(result.returncode == 1, "exit code %d" % result.returncode)
    message = b"Failed to setup app: error encountered during setup hook: " \
              b"The home folder of the current user could not be found\n"
    check(result.stderr.endswith(message), "stderr: %r" % result.stderr)


def main():
    check(os.access(LAUNCHER, os.X_OK), "TOLVANE_LAUNCHER must name the launcher")
    if not os.environ.get("DISPLAY"):
        print("skipped: no display")
        return
    case = globals()["case_" + sys.argv[1]]
    root = tempfile.mkdtemp(prefix="tolvane-gui-")
    try:
        case(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("passed: " + sys.argv[1])


if __name__ == "__main__":
    main()
