#!/usr/bin/env python3
"""End-to-end tests of the application on a real WebKitGTK: each case starts a private desktop (X server,
session-bus peers), the local https workspace and the application, acts as the user and the system,
and checks what the user and the system see. Run under a private session bus (see run-e2e).

  e2e.py --case NAME --app LAUNCHER --out DIR [--bare BARE_WEBVIEW]
  e2e.py --exec PROGRAM ARGS...     (a test program on the private desktop)
  e2e.py --exec-without-peers PROGRAM ARGS...   (the same, with no desktop services on the bus)
"""

import argparse
import base64
import json
import os
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "workspace"))

import server as workspace_server  # noqa: E402
from Xlib import X as XLIB_X, Xutil as XLIB_XUTIL, protocol as XLIB_PROTOCOL  # noqa: E402
from Xlib.ext import xtest  # noqa: E402
from desktop import BusPeers, Desktop, Dunst, die_with_parent, wait_until  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402


class Failure(AssertionError):
    pass


class Skipped(Exception):
    """The case cannot run here (what it needs is missing from the machine); the run says why."""


SKIPPED = 77  # the exit status ctest reads as a skipped test


def check(condition, message):
    if not condition:
        raise Failure(message)


class Session:
    """One desktop, one workspace server, and the program under test."""

    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.desktop = Desktop(args.out, server=SERVERS.get(args.case, "xvfb"))
        self.dunst = None
        try:
            with_dunst = args.case in DUNST_CASES
            self.bus = BusPeers(notifications=not with_dunst)
            if with_dunst:
                self.dunst = Dunst(self.desktop)
            self.hosts = self.settings()
        except Exception:
            self.desktop.close()
            raise
        self.agent = workspace_server.Agent()
        self.tls_dir = tempfile.mkdtemp(prefix="velmiron-e2e-tls-")
        self.server = workspace_server.WorkspaceServer(
            self.hosts["workspace_host"], [self.hosts["public_host"], self.hosts["public_www_host"]],
            self.tls_dir, agent=self.agent).start()
        self.process = None
        self.helpers = []
        self.log_path = os.path.join(self.out, "e2e-%s.log" % args.case)
        self.log_start = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0  # earlier runs'

    def log_file(self):
        return open(self.log_path, "ab")

    def settings(self):
        if self.args.case == "bare_webview_harness":
            return dict(workspace_host="app.velmiron.test", public_host="velmiron.test",
                        public_www_host="www.velmiron.test", main_title="bare webview")
        out = subprocess.run([self.args.app, "--print-settings"], check=True, capture_output=True, text=True,
                             env=self.desktop.environment()).stdout
        return json.loads(out)

    def start(self, argv=None, wait_for_main=True, env=None):
        cmd = argv or [self.args.app, "--workspace-proxy", self.server.proxy_url, "--workspace-certificate",
                       self.server.cert]
        self.log = open(self.log_path, "ab")
        self.started = time.monotonic()
        self.started_epoch = time.time()
        self.process = subprocess.Popen(cmd, env=env or self.desktop.environment(), stdout=self.log,
                                        stderr=self.log, preexec_fn=die_with_parent)
        if wait_for_main:
            self.main_load = self.wait_load("main", "/workspace")
        return self.process

    def wait_load(self, label, path, timeout=30):
        def matches(r):
            return r["kind"] == "load" and r["label"] == label and r["href"].split("?")[0].endswith(path)
        try:
            return self.agent.wait_report(matches, timeout)
        except TimeoutError:
            seen = ["%s %s %s" % (r["kind"], r["label"], r["href"]) for r in self.agent.history]
            requests = list(self.server.requests.queue)[-10:]
            raise Failure("window %r never finished loading %s; reports: %s; last requests: %s"
                          % (label, path, seen, requests)) from None

    def page(self, code, label="main", timeout=20):
        return self.agent.run(label, code, timeout)

    def main_window(self):
        return self.desktop.window(self.process.pid, self.hosts["main_title"])

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for helper in self.helpers:
            helper.terminate()
            helper.wait(10)
        self.server.stop()
        if self.dunst:
            self.dunst.close()
        self.bus.close()
        self.desktop.close()
        shutil.rmtree(self.tls_dir, ignore_errors=True)


CASES = {}
# Cases on a Wayland compositor (weston) rather than Xvfb.
SERVERS = {"wayland_prefers_xwayland": "weston-xwayland", "wayland_only": "weston"}
# Cases whose notification server is Debian's dunst rather than the one the test plays.
DUNST_CASES = {"page_notification", "notification_click"}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# Watches the page's requests to the ipc scheme (the bridge calls window.fetch at each call).
SPY_ON_IPC = """
if (!window.ipcSeen) {
  window.ipcSeen = [];
  const real = window.fetch;
  window.fetch = (input, init) => {
    const url = String(input);
    if (!url.startsWith('ipc:')) return real(input, init);
    const entry = {url, status: null, response: null};
    window.ipcSeen.push(entry);
    return real(input, init).then((r) => {
      entry.status = r.status;
      entry.response = r.headers.get('Shell-Response');
      return r;
    });
  };
}
"""


def bare_command(s, url):
    return [s.args.bare, "--url", url, "--proxy", s.server.proxy_url, "--cert", s.server.cert,
            "--trust-host", s.hosts["workspace_host"]]


@case
def bare_webview_harness(s):
    # The harness itself: a plain WebKitGTK window reaches the local workspace through the proxy, trusts
    # its certificate for the workspace host only, and the test agent steers its page.
    host = s.hosts["workspace_host"]
    s.start(bare_command(s, "https://%s/workspace?e2e-label=bare" % host), wait_for_main=False)
    s.wait_load("bare", "/workspace")
    check(s.page("return location.protocol + '//' + location.host", "bare") == "https://" + host, "page origin")
    check(s.page("return window.isShell === undefined", "bare"), "a bare page sees the shell")
    for scheme in ("bench", "benchread"):
        check(s.page("return await (await fetch('%s://localhost/x', {method: 'POST', body: '{}'})).json()" % scheme,
                     "bare") is None, "the custom scheme %s did not answer" % scheme)
    # The certificate is trusted for the workspace host only: another host served by the same proxy and
    # certificate fails to load.
    public = s.hosts["public_host"]
    probe = "try { await fetch('https://%s/', {mode: 'no-cors'}); return 'loaded' } catch (e) { return 'refused' }"
    check(s.page(probe % host, "bare") == "loaded", "the probe itself does not work")
    check(s.page(probe % public, "bare") == "refused", "the certificate was trusted beyond the workspace host")


@case
def main_window_opens(s):
    s.start()
    window = s.main_window()
    check(s.desktop.is_mapped(window), "the main window is not shown")
    check(s.page("return location.pathname") == "/workspace", "the main window is not on /workspace")
    check(s.page("return window.isShell === true && workspace.label") == "main", "the page does not see the shell")
    wait_until(lambda: s.page("return workspace.loaded"), what="the workspace page's start-up calls")
    time.sleep(0.3)  # let the last paint land
    path = os.path.join(s.out, "e2e-main-window.png")
    s.desktop.screenshot(window, path)
    check(os.path.getsize(path) > 1000, "the screenshot is empty")
    # The updater's own libraries are opened when it first checks (30 s after start), not at start.
    with open("/proc/%d/maps" % s.process.pid) as f:
        mapped = {os.path.basename(line.split()[-1]) for line in f if "/" in line}
    early = sorted(name for name in mapped if name.startswith(("libcurl.so", "libarchive.so", "libplist-2.0.so")))
    check(not early, "the program maps the updater's libraries at start: %s" % early)


@case
def invoke_round_trip(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's own start-up calls")
    s.page(SPY_ON_IPC)
    check(s.page("return await __SHELL_INTERNALS__.invoke('show_main_window', {})") is None,
          "show_main_window did not reply null")
    err = s.page("try { await __SHELL_INTERNALS__.invoke('show_main_window', {path: 5}); return 'resolved' }"
                 " catch (e) { return e }")
    check(isinstance(err, str) and err.startswith("invalid args `path` for command `show_main_window`"),
          "a malformed argument was not refused with the argument error: %r" % (err,))
    err = s.page("try { await __SHELL_INTERNALS__.invoke('no_such_command'); return 'resolved' } catch (e) { return e }")
    check(err == "Command no_such_command not allowed by ACL", "an unknown command was answered: %r" % (err,))
    seen = s.page("return window.ipcSeen")
    check([(e["url"], e["status"], e["response"]) for e in seen] == [
        ("ipc://localhost/show_main_window", 200, "ok"),
        ("ipc://localhost/show_main_window", 200, "error"),
        ("ipc://localhost/no_such_command", 200, "error")],
        "the calls did not all go over the ipc scheme: %r" % seen)


@case
def unread_count_on_desktop(s):
    s.start()
    check(s.page("return await __SHELL_INTERNALS__.invoke('set_unread_count', {count: 3})") is None,
          "set_unread_count did not reply null")
    # The page's count reached the desktop: the launcher badge and the status item's tooltip.
    wait_until(lambda: any(p.get("count") == 3 and p.get("count-visible") for _, p in s.bus.snapshot("launcher_updates")),
               what="the badge update with count 3")
    # It names the desktop entry that an install puts in place, before any notification has gone out too.
    uris = {uri for uri, _ in s.bus.snapshot("launcher_updates")}
    check(uris == {"application://%s.desktop" % s.hosts["identifier"]}, "the badge names %r" % uris)
    item = wait_until(lambda: s.bus.snapshot("items"), what="the status item")[0]
    tooltip = s.bus.get_property(item[0], item[1], "org.kde.StatusNotifierItem", "ToolTip")
    check(tooltip[2] == "Velmiron (3 unread)", "the tooltip reads %r" % (tooltip,))
    s.page("await __SHELL_INTERNALS__.invoke('set_unread_count', {count: 0})")
    wait_until(lambda: any(not p.get("count-visible") for _, p in s.bus.snapshot("launcher_updates")),
               what="the badge to go")


@case
def fallback_channel(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    # The page's scheme request fails (as when a webview refuses the scheme): the bridge falls back to the
    # script-message channel and the call still gets its reply; later calls use the fallback at once.
    value = s.page("""
        const real = window.fetch;
        let failed = 0;
        window.fetch = (input, init) => {
          if (String(input).startsWith('ipc:')) { failed++; return Promise.reject(new TypeError('Load failed')); }
          return real(input, init);
        };
        try {
          const a = await __SHELL_INTERNALS__.invoke('show_main_window', {});
          const b = await __SHELL_INTERNALS__.invoke('show_main_window', {path: '/calendar'});
          let e = null;
          try { await __SHELL_INTERNALS__.invoke('show_main_window', {path: 5}); } catch (err) { e = err; }
          return {a, b, e, failed};
        } finally { window.fetch = real; }
    """)
    check(value["a"] is None and value["b"] is None, "fallback calls did not reply null: %r" % value)
    check(isinstance(value["e"], str) and "invalid args `path`" in value["e"], "fallback error reply: %r" % value)
    check(value["failed"] == 1, "the page kept trying the scheme after it failed: %r" % value)
    # The command ran: the page was told to route.
    wait_until(lambda: s.page("return location.pathname") == "/calendar", what="the fallback call's effect")


@case
def navigate_event(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    s.page("await __SHELL_INTERNALS__.invoke('show_main_window', {path: '/messages?tab=unread'})")
    events = wait_until(lambda: s.page("return workspace.events.filter(e => e.event === 'desktop://navigate')"),
                        what="desktop://navigate in the page")
    check(events[0]["payload"] == {"path": "/messages?tab=unread"}, "navigate payload: %r" % events)
    check(s.page("return location.pathname + location.search") == "/messages?tab=unread",
          "the page did not route")


@case
def event_right_after_listen(s):
    # A page emits an event at once after asking to listen for it: the delivery can reach the page before
    # the listen call's reply does, and the page's bridge keeps it for the listener until the reply.
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's start-up calls")
    result = s.page("""
const I = __SHELL_INTERNALS__;
const rounds = [];
for (let i = 0; i < 40; i++) {
  const event = 'e2e-early-' + i;
  const got = [];
  const handler = I.transformCallback((e) => got.push(e.payload));
  const listening = I.invoke('plugin:event|listen', {event, target: {kind: 'Any'}, handler});
  const emitted = I.invoke('plugin:event|emit', {event, payload: i});
  await listening;
  const beforeReply = got.length;
  await emitted;
  await new Promise((r) => setTimeout(r, 20));
  rounds.push({got, beforeReply});
}
return rounds;
""", timeout=60)
    for i, r in enumerate(result):
        check(r["got"] == [i], "round %d: the listener got %r" % (i, r["got"]))
    print("event_right_after_listen: %d of %d events reached the page before their listen reply"
          % (sum(r["beforeReply"] for r in result), len(result)))


def no_navigation(s, start_href, seconds=1.0):
    time.sleep(seconds)
    check(s.page("return location.href") == start_href, "the webview navigated away")
    loads = [r for r in drain(s.agent) if r["kind"] == "load" and r["label"] == "main"]
    check(not loads, "the main window loaded another page: %r" % loads)


def drain(agent):
    out = []
    while not agent.reports.empty():
        out.append(agent.reports.get())
    return out


@case
def link_to_other_host(s):
    s.start()
    href = s.page("return location.href")
    drain(s.agent)
    s.page("e2eAfterReply(() => document.getElementById('link-external').click())")
    wait_until(lambda: "https://example.org/docs" in s.desktop.opened_addresses(), what="the opener")
    no_navigation(s, href)


@case
def public_login_link(s):
    s.start()
    s.page("e2eAfterReply(() => document.getElementById('link-login').click())")
    s.wait_load("main", "/desktop/sign-in")
    check(s.page("return location.pathname") == "/desktop/sign-in", "the sign-in page is not shown")
    check(s.desktop.opened_addresses() == [], "the login link went to the browser too")


def press_page_button(s, text):
    """Clicks the local workspace's own button of that text, as the user would."""
    s.page("[...document.querySelectorAll('button')].find((b) => b.textContent === %s).click()" % json.dumps(text))


def dunst_shows(s, summary):
    """Waits until dunst shows exactly one notification, then moves it to its history to read it there."""
    wait_until(lambda: s.dunst.displayed() == 1, what="dunst to show the notification")
    s.dunst.ctl("close-all")
    found = wait_until(lambda: [n for n in s.dunst.history() if n["summary"] == summary],
                       what="%r in dunst's history" % summary)
    return found[0]


@case
def page_notification(s):
    s.start()
    wait_until(lambda: s.page("return Notification.permission") == "granted", what="Notification.permission")
    check(s.page("return Notification.requestPermission()") == "granted", "requestPermission did not grant")
    press_page_button(s, "Web notification")
    n = dunst_shows(s, "Hello")
    check(n["body"] == "A page notification", "notification body: %r" % n)
    s.page("new Notification(undefined, {body: 'No title'})")
    n = dunst_shows(s, s.hosts["main_title"])
    check(n["body"] == "No title", "untitled notification: %r" % n)


@case
def blank_link_to_opener(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's own start-up calls")
    s.page(SPY_ON_IPC)
    href = s.page("return location.href")
    drain(s.agent)
    s.page("e2eAfterReply(() => document.getElementById('link-blank').click())")
    wait_until(lambda: "https://example.org/blank" in s.desktop.opened_addresses(), what="the opener")
    no_navigation(s, href)
    check(s.desktop.opened_addresses() == ["https://example.org/blank"], "opened %r" % s.desktop.opened_addresses())
    # The opener's page script took the click (it never became a new-window request).
    seen = [e["url"] for e in s.page("return window.ipcSeen")]
    check(seen == ["ipc://localhost/plugin%3Aopener%7Copen_url"], "the page's calls: %r" % seen)


def menu_labels(layout):
    _id, props, children = layout
    out = [props.get("label")] if "label" in props else []
    for c in children:
        out += menu_labels(c)
    return out


def status_item(s):
    # The program's own: the watcher keeps the items of programs that ended before.
    from gi.repository import GLib

    def ours():
        found = []
        for item in s.bus.snapshot("items"):
            try:
                pid = s.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", GLib.Variant("(s)", (item[0],)), "(u)")[0]
            except GLib.Error:
                continue  # its program has ended
            if pid == s.process.pid:
                found.append(item)
        return found

    return wait_until(ours, what="the status item registration")[0]


def menu_ids(s, item):
    menu_path = s.bus.get_property(item[0], item[1], "org.kde.StatusNotifierItem", "Menu")
    _rev, layout = s.bus.call(item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                              __import__("gi.repository.GLib", fromlist=["GLib"]).Variant("(iias)", (0, -1, [])),
                              "(u(ia{sv}av))")
    return menu_path, layout


def click_menu_item(s, item, text):
    from gi.repository import GLib
    menu_path, layout = menu_ids(s, item)

    def find(node):
        nid, props, children = node
        if props.get("label") == text:
            return nid
        for c in children:
            r = find(c)
            if r is not None:
                return r
        return None
    nid = find(layout)
    check(nid is not None, "no menu item %r" % text)
    s.bus.call(item[0], menu_path, "com.canonical.dbusmenu", "Event",
               GLib.Variant("(isvu)", (nid, "clicked", GLib.Variant("s", ""), 0)))


@case
def status_item_on_bus(s):
    s.start()
    item = status_item(s)
    get = lambda p: s.bus.get_property(item[0], item[1], "org.kde.StatusNotifierItem", p)  # noqa: E731
    check(get("Id") == "main-tray", "status item id %r" % get("Id"))
    tooltip = get("ToolTip")
    check(tooltip[2] == "Velmiron", "tooltip %r" % (tooltip,))
    pixmaps = get("IconPixmap")
    check(pixmaps and pixmaps[0][0] == 32 and pixmaps[0][1] == 32 and len(pixmaps[0][2]) == 32 * 32 * 4,
          "icon pixmap %r" % ([(w, h, len(d)) for w, h, d in pixmaps],))
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's tray content")
    labels = wait_until(lambda: (lambda ls: ls if "Website relaunch" in ls else None)(menu_labels(menu_ids(s, item)[1])),
                        what="the page's tray content in the menu")
    for text in ("Open Velmiron", "Go to", "Dashboard", "Recent projects", "Status", "Online", "Start at login",
                 "Quit"):
        check(text in labels, "menu lacks %r: %r" % (text, labels))
    # Choosing a status item reaches the page.
    click_menu_item(s, item, "Away")
    wait_until(lambda: s.page("return workspace.status") == "away", what="desktop://set-status in the page")


def layout_shape(node):
    """A dbusmenu layout as a tray host reads it: (kind, label, enabled, check state, children)."""
    _id, props, children = node
    if props.get("type") == "separator":
        return ("separator",)
    kind = "submenu" if props.get("children-display") == "submenu" else (
        "check" if props.get("toggle-type") == "checkmark" else "item")
    shape = (kind, props.get("label"), props.get("enabled", True))
    if kind == "check":
        shape += (props.get("toggle-state"),)
    if kind == "submenu":
        shape += (tuple(layout_shape(c) for c in children),)
    return shape


def expected_menu(checked):
    pages = (("Dashboard",), ("Projects",), ("Messages",), ("Calendar",), ("Desk",), ("Time tracking",))
    return (
        ("item", "Open Velmiron", True), ("separator",),
        ("submenu", "Go to", True, tuple(("item", t, True) for (t,) in pages)),
        ("submenu", "Recent projects", True, (("item", "Website relaunch", True),)),
        ("submenu", "Status", True, (("item", "Online", True), ("item", "Away", True))),
        ("separator",),
        ("check", "Start at login", True, 1 if checked else 0),
        ("separator",),
        ("item", "Quit", True),
    )


@case
def tray_menu_on_bus(s):
    """The whole menu as a tray host reads it, then items chosen through the bus and their effects."""
    s.start()
    item = status_item(s)
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's tray content")

    def shape():
        _rev, layout = menu_ids(s, item)
        return tuple(layout_shape(c) for c in layout[2])
    wait_until(lambda: shape() == expected_menu(False), what="the menu of the page's content")
    # A project item routes the page to the project's board, without a reload.
    click_menu_item(s, item, "Website relaunch")
    wait_until(lambda: s.page("return location.pathname") == "/projects/7/board", what="the project's board")
    click_menu_item(s, item, "Messages")
    wait_until(lambda: s.page("return location.pathname") == "/messages", what="the messages page")
    check(s.page("return workspace.log.filter((l) => l.startsWith('ready')).length") == 1, "the page reloaded")
    # Start at login: the autostart entry appears on disk, the check mark follows, and it goes again.
    entry = os.path.join(s.desktop.home, ".config", "autostart", s.hosts["identifier"] + ".desktop")
    check(not os.path.exists(entry), "an autostart entry before any toggle")
    click_menu_item(s, item, "Start at login")
    wait_until(lambda: os.path.exists(entry), what="the autostart entry")
    wait_until(lambda: shape() == expected_menu(True), what="the check mark")
    subprocess.run(["desktop-file-validate", entry], check=True)
    with open(entry) as f:
        text = f.read()
    check("\nExec=" in text and "Name=Velmiron\n" in text, "autostart entry: %r" % text)
    click_menu_item(s, item, "Start at login")
    wait_until(lambda: not os.path.exists(entry), what="the autostart entry to go")
    wait_until(lambda: shape() == expected_menu(False), what="the check mark to go")
    # Run from the build tree, not from a portable bundle: no update could ever be installed, so the menu
    # has no update items, and one line at start-up says why.
    with open(s.log_path) as f:
        said = [l for l in f.read().splitlines() if l.startswith("[updates] ")]
    check(said == ["[updates] the updater is not available: Failed to determine updater package extract path."],
          "the start-up lines of the updater: %r" % said)


def start_panel(s):
    """Xfce's panel as the desktop's tray host: its status tray plugin is the watcher. Gives a session-bus
    connection and a function that lists the watcher's registered items (None while there is no watcher)."""
    s.bus.close()  # the panel serves the watcher itself
    config = os.path.join(s.desktop.home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(config)
    with open(os.path.join(config, "xfce4-panel.xml"), "w") as f:
        f.write(PANEL_XML)
    env = s.desktop.environment()
    xfconfd = next(p for p in ("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd", "/usr/lib/xfce4/xfconf/xfconfd")
                   if os.path.exists(p))
    s.helpers = [subprocess.Popen([xfconfd], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=die_with_parent)]
    time.sleep(0.5)
    s.helpers.append(subprocess.Popen(["xfce4-panel", "--disable-wm-check"], env=env, stdout=s.log_file(),
                                      stderr=subprocess.STDOUT, preexec_fn=die_with_parent))
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def registered():
        try:
            reply = bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                  "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                        "RegisteredStatusNotifierItems")),
                                  GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return None
    wait_until(lambda: registered() is not None, timeout=30, what="the panel's status-notifier watcher")
    return bus, registered


def panel_window(s):
    for w in s.desktop.x.screen().root.query_tree().children:
        try:
            if (w.get_wm_class() or ("", ""))[1] == "Xfce4-panel" and w.get_attributes().map_state:
                return w
        except Exception:
            continue
    return None


@case
def tray_in_xfce_panel(s):
    """A real tray host: Xfce's panel, whose status tray plugin is the watcher and shows our item."""
    bus, registered = start_panel(s)
    s.start()
    items = wait_until(registered, timeout=30, what="our item in the panel's watcher")
    name = items[0].split("/")[0]
    reply = bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 2000, None)
    check(reply.unpack()[0] == "main-tray", "the panel lists %r" % (items,))
    time.sleep(2)  # the panel draws the icon
    shot = os.path.join(s.out, "xfce-panel-tray.png")
    panel = panel_window(s)
    check(panel is not None, "no panel window")
    s.desktop.screenshot(panel, shot)
    print("panel screenshot: %s" % shot)
    # An empty panel is one flat colour and its border; the icon brings its own.
    colours = int(subprocess.run(["identify", "-format", "%k", shot], check=True, capture_output=True,
                                 text=True).stdout)
    check(colours > 20, "the panel shows no icon (%d colours in %s)" % (colours, shot))


PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""


@case
def close_button_hides_main(s):
    s.start()
    window = s.main_window()
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    time.sleep(0.5)
    check(s.process.poll() is None, "the process ended on the close button")
    check(s.page("return 1 + 1") == 2, "the page stopped running while hidden")
    s.page("await __SHELL_INTERNALS__.invoke('show_main_window', {})")
    wait_until(lambda: s.desktop.is_mapped(window), what="show_main_window to show the main window again")


@case
def tray_open_shows_main(s):
    s.start()
    window = s.main_window()
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    click_menu_item(s, status_item(s), "Open Velmiron")
    wait_until(lambda: s.desktop.is_mapped(window), what="the tray's open item to show the main window")


@case
def close_window_shortcut_hides_main(s):
    s.start()
    window = s.main_window()
    s.desktop.press_keys(window, "Control_L", "w")
    wait_until(lambda: not s.desktop.is_mapped(window), what="Close Window (Ctrl+W) to hide the main window")
    time.sleep(0.5)
    check(s.process.poll() is None, "the process ended on Close Window")


@case
def full_screen_shortcut(s):
    s.desktop.start_window_manager()
    s.start()
    window = s.main_window()
    screen = s.desktop.x.screen()
    full = (screen.width_in_pixels, screen.height_in_pixels)
    size = lambda: (lambda g: (g.width, g.height))(window.get_geometry())  # noqa: E731
    check(size() != full, "the main window starts full screen")
    s.desktop.press_keys(window, "F11")
    wait_until(lambda: size() == full, what="Full Screen (F11) to fill the screen")
    s.desktop.press_keys(window, "F11")
    wait_until(lambda: size() != full, what="Full Screen (F11) again to leave full screen")


@case
def quit_exits_zero(s):
    s.start()
    s.desktop.press_keys(s.main_window(), "Control_L", "q")
    try:
        code = s.process.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("Quit did not end the process") from None
    check(code == 0, "Quit ended the process with %r" % code)


@case
def tray_quit_exits_zero(s):
    s.start()
    click_menu_item(s, status_item(s), "Quit")
    try:
        code = s.process.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("the tray's quit item did not end the process") from None
    check(code == 0, "the tray's quit item ended the process with %r" % code)


@case
def notification_click(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    s.desktop.close_button(s.main_window())
    window = s.main_window()
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    # The local workspace's own button: notify with the path /messages.
    press_page_button(s, "Notify")
    wait_until(lambda: s.dunst.displayed() == 1, what="dunst to show the notification")
    time.sleep(1.5)  # past the delivery deadline: a confirmed notification keeps waiting
    check(not s.desktop.is_mapped(window), "the main window came back before the click")
    s.dunst.ctl("action", "0")  # what dunst does when the user clicks it
    wait_until(lambda: s.desktop.is_mapped(window), what="the click to show the main window")
    navigated = wait_until(lambda: s.page(
        "return workspace.events.filter((e) => e.event === 'desktop://navigate').map((e) => e.payload.path)"),
        what="the page's record of desktop://navigate")
    check(navigated == ["/messages"], "the page was told to route to %r" % navigated)
    check(s.page("return location.pathname") == "/messages", "the page did not route to /messages")
    n = wait_until(lambda: [n for n in s.dunst.history() if n["summary"] == "New message"],
                   what="the clicked notification in dunst's history")[0]
    check(n["body"] == "From the local workspace", "notification body: %r" % n)


def x_geometry(s, window):
    """A window's inner size and its top-left corner on the screen, as the X server has them."""
    g = window.get_geometry()
    origin = s.desktop.x.screen().root.translate_coords(window, 0, 0)
    return (g.width, g.height), (origin.x, origin.y)


def size_hints(window):
    hints = window.get_wm_normal_hints()
    return (hints.min_width, hints.min_height), (hints.max_width, hints.max_height)


def frame_extents(s, window):
    """The window manager's frame around a window: left, right, top, bottom."""
    prop = window.get_full_property(s.desktop.x.intern_atom("_NET_FRAME_EXTENTS"), XLIB_X.AnyPropertyType)
    return tuple(prop.value) if prop else None


def active_window(s):
    prop = s.desktop.x.screen().root.get_full_property(s.desktop.x.intern_atom("_NET_ACTIVE_WINDOW"),
                                                      XLIB_X.AnyPropertyType)
    return prop.value[0] if prop else None


def above_state(s, window):
    state = window.get_full_property(s.desktop.x.intern_atom("_NET_WM_STATE"), XLIB_X.AnyPropertyType) if window else None
    return s.desktop.x.intern_atom("_NET_WM_STATE_ABOVE") in (state.value if state else [])


@case
def app_windows_on_desktop(s):
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    pid = s.process.pid
    # The call window: its page, size, minimum size; resizable.
    press_page_button(s, "Call window")
    s.wait_load("call-42", "/calls/direct/42")
    call = s.desktop.window(pid, "Velmiron call")
    wait_until(lambda: x_geometry(s, call)[0] == (1100, 760), what="the call window at 1100 x 760")
    (min_w, min_h), (max_w, max_h) = size_hints(call)
    check((min_w, min_h) == (640, 480), "the call window's minimum size: %r" % ((min_w, min_h),))
    check((max_w, max_h) in ((0, 0), (32767, 32767)), "the call window is not resizable: %r" % ((max_w, max_h),))
    check(not above_state(s, call), "the call window is kept above")
    # The timer window: 420 x 620, fixed size, kept above.
    press_page_button(s, "Timer window")
    s.wait_load("timer-7", "/time-popup/7")
    timer = s.desktop.window(pid, "Velmiron timer")
    wait_until(lambda: x_geometry(s, timer)[0] == (420, 620), what="the timer window at 420 x 620")
    check(size_hints(timer) == ((420, 620), (420, 620)), "the timer window is resizable: %r" % (size_hints(timer),))
    wait_until(lambda: above_state(s, timer), what="the timer window kept above")
    # The incoming-call window at the primary monitor's corner, without decorations.
    press_page_button(s, "Incoming call")
    s.wait_load("incoming-call", "/calls/incoming/s-1")
    incoming = s.desktop.window(pid, "Incoming call")
    screen = s.desktop.x.screen()
    corner = (screen.width_in_pixels - 360 - 24, screen.height_in_pixels - 176 - 72)
    try:
        wait_until(lambda: x_geometry(s, incoming) == ((360, 176), corner))
    except TimeoutError:
        raise Failure("the incoming-call window is at %r, not 360 x 176 at %r" % (x_geometry(s, incoming), corner))
    wait_until(lambda: above_state(s, incoming), what="the incoming-call window kept above")
    check(size_hints(incoming) == ((360, 176), (360, 176)), "the incoming-call window is resizable")
    check(wait_until(lambda: frame_extents(s, incoming), what="the frame of the incoming-call window")
          == (0, 0, 0, 0), "the incoming-call window has a frame: %r" % (frame_extents(s, incoming),))
    check(frame_extents(s, timer)[2] > 0, "the timer window has no title bar: %r" % (frame_extents(s, timer),))
    # It takes no focus when it opens, and the main window asks for the user's attention.
    check(active_window(s) != incoming.id, "the incoming-call window took focus")
    wait_until(lambda: s.main_window().get_wm_hints().flags & XLIB_XUTIL.UrgencyHint,
               what="the main window's urgency hint")
    for name, w in (("call", call), ("timer", timer), ("incoming", incoming)):
        s.desktop.screenshot(w, os.path.join(s.out, "app-window-%s.png" % name))
    # A second request re-uses the open window.
    count = len(s.desktop.windows_of(pid))
    reply = s.page("return await __SHELL_INTERNALS__.invoke('open_app_window', {kind: 'call', path: '/calls/42'})")
    check(reply == "call-42", "re-use replied %r" % reply)
    time.sleep(0.5)
    check(len(s.desktop.windows_of(pid)) == count, "a second window opened for call-42")
    check([t for _w, t, _m in s.desktop.windows_of(pid)].count("Velmiron call") == 1, "two call windows")


@case
def app_window_links_and_close(s):
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    pid = s.process.pid
    press_page_button(s, "Call window")
    s.wait_load("call-42", "/calls/direct/42")
    call = s.desktop.window(pid, "Velmiron call")
    # A link in the call window that leaves the workspace goes to the opener; the window keeps its page.
    s.page("const a = document.createElement('a'); a.href = 'https://example.org/from-call'; a.id = 'x';"
           "document.body.append(a); e2eAfterReply(() => a.click())", label="call-42")
    wait_until(lambda: "https://example.org/from-call" in s.desktop.opened_addresses(), what="the opener")
    check(s.page("return location.pathname", label="call-42") == "/calls/direct/42", "the call window left")
    # A page load inside the workspace is tracked; the close from the window's own page reports it.
    s.page("e2eAfterReply(() => { location.href = '/calls/direct/42/notes?tab=2'; })", label="call-42")
    s.wait_load("call-42", "/calls/direct/42/notes")
    s.page("e2eAfterReply(() => __SHELL_INTERNALS__.invoke('close_current_window'))", label="call-42")
    wait_until(lambda: not [w for w, t, _m in s.desktop.windows_of(pid) if t == "Velmiron call"],
               what="the call window to close")
    closed = wait_until(lambda: s.page("return workspace.events.filter(e => e.event === 'desktop://window-closed')"),
                        what="desktop://window-closed in the main page")
    check(closed[0]["payload"] == {"label": "call-42", "path": "/calls/direct/42/notes"},
          "window-closed payload: %r" % closed)
    # By label: "main" stays, the timer window goes.
    press_page_button(s, "Timer window")
    s.wait_load("timer-7", "/time-popup/7")
    s.desktop.window(pid, "Velmiron timer")
    s.page("await __SHELL_INTERNALS__.invoke('close_app_window', {label: 'main'})")
    s.page("await __SHELL_INTERNALS__.invoke('close_app_window', {label: 'timer-7'})")
    wait_until(lambda: not [w for w, t, _m in s.desktop.windows_of(pid) if t == "Velmiron timer"],
               what="the timer window to close")
    check(s.desktop.is_mapped(s.main_window()), "close_app_window('main') touched the main window")
    wait_until(lambda: len(s.page("return workspace.events.filter(e => e.event === 'desktop://window-closed')"))
               == 2, what="the timer window's window-closed event")
    ev = s.page("return workspace.events.filter(e => e.event === 'desktop://window-closed')")[1]
    check(ev["payload"] == {"label": "timer-7", "path": "/time-popup/7"}, "timer window-closed: %r" % ev)

# Website data: the sign-in, local storage and the folders they are kept in.

def quit_with_keys(s):
    """Quit (Ctrl+Q) in the main window, as the user ends the application; it must end with status 0."""
    s.desktop.press_keys(s.main_window(), "Control_L", "q")
    try:
        code = s.process.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("Quit did not end the process") from None
    check(code == 0, "Quit ended the process with %r" % code)


def session_state(s):
    return s.page("return await (await fetch('/api/session')).json()")


def sign_in_on_page(s):
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's start-up calls")
    press_page_button(s, "Stay signed in")
    wait_until(lambda: s.page("return document.getElementById('session').textContent") == "signed in",
               what="the page to show it is signed in")


def restart(s, env=None):
    drain(s.agent)  # the last run's reports
    s.start(env=env)
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's start-up calls after the restart")


def stored_cookies(store):
    """The cookies in the store's database, read with Python's own SQLite (name -> (secure, http only))."""
    import sqlite3
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(store, "cookies.sqlite"), uri=True)
    try:
        return {name: (bool(secure), bool(http_only)) for name, secure, http_only in
                db.execute("SELECT name, isSecure, isHttpOnly FROM moz_cookies")}
    finally:
        db.close()


def other_home():
    home = tempfile.mkdtemp(prefix="velmiron-e2e-other-home-")
    return home, {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                  "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CACHE_HOME": os.path.join(home, ".cache")}


@case
def sign_in_survives_restart(s):
    s.start()
    check(session_state(s) == {"signedIn": False, "cookies": []}, "signed in before signing in: %r" % session_state(s))
    sign_in_on_page(s)
    check(session_state(s)["cookies"] == ["velmiron_session", "velmiron_visit"], "cookies: %r" % session_state(s))
    check("velmiron_session" not in s.page("return document.cookie"), "the http-only sign-in cookie is visible")
    s.page("localStorage.setItem('e2e-draft', 'kept over the restart')")
    quit_with_keys(s)
    # In the store named after the identifier, as a database another reader understands.
    store = os.path.join(s.desktop.home, ".local/share", s.hosts["identifier"])
    cookies = stored_cookies(store)
    check(cookies.get("velmiron_session") == (True, True), "the stored sign-in cookie: %r" % cookies)
    check("velmiron_visit" not in cookies, "the session cookie was stored: %r" % cookies)
    check(os.path.isdir(os.path.join(s.desktop.home, ".cache", s.hosts["identifier"])), "no cache folder")

    restart(s)
    state = session_state(s)
    check(state == {"signedIn": True, "cookies": ["velmiron_session"]}, "after the restart: %r" % state)
    check(s.page("return localStorage.getItem('e2e-draft')") == "kept over the restart", "local storage was lost")
    wait_until(lambda: s.page("return document.getElementById('session').textContent") == "signed in",
               what="the page to show it is still signed in")
    s.desktop.screenshot(s.main_window(), os.path.join(s.out, "e2e-signed-in-after-restart.png"))
    quit_with_keys(s)

    # Another user (another home) starts signed out.
    home, env = other_home()
    try:
        environment = s.desktop.environment()
        environment.update(env)
        restart(s, env=environment)
        check(session_state(s) == {"signedIn": False, "cookies": []}, "another home is signed in: %r" % session_state(s))
        check(s.page("return localStorage.getItem('e2e-draft')") is None, "another home sees the local storage")
        quit_with_keys(s)
    finally:
        shutil.rmtree(home, ignore_errors=True)


@case
def unusable_data_folder(s):
    identifier = s.hosts["identifier"]
    share = os.path.join(s.desktop.home, ".local/share")
    store = os.path.join(share, identifier)
    os.makedirs(share, exist_ok=True)
    with open(store, "w") as f:
        f.write("a file where the data folder belongs")
    s.start()
    # The page loads and signing in works for this run; the file is left as it was.
    sign_in_on_page(s)
    check(session_state(s)["signedIn"], "no sign-in without the data folder")
    quit_with_keys(s)
    with open(s.log_path) as f:
        log = f.read()
    line = "website data: %s: not a folder; cookies and page storage are kept in memory until the application ends" % store
    check(line in log, "no word of the unusable folder in the output:\n%s" % log[-2000:])
    with open(store) as f:
        check(f.read() == "a file where the data folder belongs", "the file in the folder's place was changed")

    # A cookie file that is no database: set aside, and a new one keeps the next sign-in.
    os.remove(store)
    os.makedirs(store)
    with open(os.path.join(store, "cookies.sqlite"), "w") as f:
        f.write("this is not an SQLite database")
    restart(s)
    check(not session_state(s)["signedIn"], "signed in from a broken cookie file")
    sign_in_on_page(s)
    quit_with_keys(s)
    with open(os.path.join(store, "cookies.sqlite.unreadable")) as f:
        check(f.read() == "this is not an SQLite database", "the broken cookie file was not kept")
    restart(s)
    check(session_state(s)["signedIn"], "the sign-in after a broken cookie file did not survive the restart")
    quit_with_keys(s)


# Deep links: the generated desktop entry installed for the user as the scheme's default handler, and the
# real xdg-open (which runs the entry's Exec line) and gio open (which calls the running application over
# the session bus, the entry being D-Bus activatable) handing URLs to the application.

def install_scheme_handler(s):
    env = s.desktop.environment()
    identifier = s.hosts["identifier"]
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    with open(s.args.desktop_entry, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # The development launcher in place of the installed program, with the same "%u".
    launcher = [s.args.app, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert]
    lines = ["Exec=" + " ".join(launcher) + " %u" if line.startswith("Exec=") else line for line in lines]
    mime = next(line for line in lines if line.startswith("MimeType=")).split("=", 1)[1].rstrip(";")
    with open(os.path.join(apps, identifier + ".desktop"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["update-desktop-database", apps], env=env, check=True)
    subprocess.run(["xdg-mime", "default", identifier + ".desktop", mime], env=env, check=True)
    chosen = subprocess.run(["xdg-mime", "query", "default", mime], env=env, capture_output=True, text=True)
    check(chosen.stdout.strip() == identifier + ".desktop", "the scheme's handler is %r" % chosen.stdout)


def open_link(s, tool, url):
    """Opens the URL with the desktop's own tool, as a link clicked in another program is; gives its exit
    status and how long it took."""
    argv = ["xdg-open", url] if tool == "xdg-open" else ["gio", "open", url]
    started = time.monotonic()
    with s.log_file() as log:
        log.write(("--- %s\n" % " ".join(argv)).encode())
        log.flush()
        r = subprocess.run(argv, env=s.desktop.environment(), stdout=log, stderr=log, timeout=60)
    return r.returncode, time.monotonic() - started


def page_loads(s, path):
    return [r for r in s.agent.history if r["kind"] == "load" and r["label"] == "main"
            and r["href"].split("?")[0].endswith(path)]


@case
def deep_link_open_path(s):
    install_scheme_handler(s)
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    for tool, path in (("xdg-open", "/projects"), ("gio", "/calendar")):
        status, took = open_link(s, tool, "velmiron://open?path=" + path)
        # The launch that xdg-open ran handed the URL over and ended at once, without a window of its own.
        check(status == 0, "%s ended with status %d" % (tool, status))
        s.wait_load("main", path)
        check(s.page("return location.pathname") == path, "the main window is not at %s" % path)
        check(took < 20, "%s took %.1f s" % (tool, took))
    check(s.process.poll() is None, "the running instance ended")
    titles = [t for _w, t, _m in s.desktop.windows_of(s.process.pid)]
    check(titles.count(s.hosts["main_title"]) == 1, "windows of the instance: %r" % titles)


@case
def deep_link_sign_in(s):
    install_scheme_handler(s)
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    check(s.page("return await __SHELL_INTERNALS__.invoke('start_browser_sign_in')") is None,
          "start_browser_sign_in did not reply null")
    prefix = "https://%s/desktop/handoff?challenge=" % s.hosts["workspace_host"]
    handoff = wait_until(lambda: [a for a in s.desktop.opened_addresses() if a.startswith(prefix)],
                         what="the handoff address in the browser")
    check(len(handoff) == 1 and len(handoff[0]) == len(prefix) + 43, "handoff: %r" % handoff)
    # The browser shows the handoff page, which keeps the challenge, as the workspace does.
    context = ssl.create_default_context(cafile=s.server.cert)
    browser = urllib.request.build_opener(urllib.request.ProxyHandler({"https": s.server.proxy_url}),
                                          urllib.request.HTTPSHandler(context=context))
    page = browser.open(handoff[0], timeout=10)
    code = urllib.parse.unquote(page.headers["Sign-In-Code"])
    page.read()
    # Signed in there, the workspace sends the browser to the callback with the code it issued for that
    # challenge (it holds a space, "+", "&" and "="), which the desktop hands over.
    status, _took = open_link(s, "xdg-open", "velmiron://auth/callback?code=" + urllib.parse.quote_plus(code))
    check(status == 0, "xdg-open ended with status %d" % status)
    s.wait_load("main", "/auth/desktop")
    challenges, completions = s.server.sign_in.snapshot()
    check(challenges == [handoff[0][len(prefix):]], "challenges the handoff page kept: %r" % challenges)
    check(len(completions) == 1, "completions: %r" % completions)
    check(completions[0]["code"] == code, "the code %r reached the workspace as %r" % (code, completions[0]["code"]))
    check(completions[0]["verified"], "the verifier does not match the challenge: %r" % completions[0])
    check(not any(completions[0]["verifier"] in a for a in s.desktop.opened_addresses()),
          "the verifier went to the browser")
    check(s.desktop.is_mapped(s.main_window()), "the main window is not shown")
    time.sleep(0.3)
    s.desktop.screenshot(s.main_window(), os.path.join(s.out, "e2e-signed-in.png"))
    # A second callback finds no sign-in pending: the window only comes forward.
    status, _took = open_link(s, "gio", "velmiron://auth/callback?code=again")
    check(status == 0, "gio open ended with status %d" % status)
    time.sleep(1.5)
    check(len(page_loads(s, "/auth/desktop")) == 1, "the second callback loaded the completion page again")


@case
def deep_link_hidden_window(s):
    install_scheme_handler(s)
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    s.page("await listen('deep-link://new-url', () => {})")
    window = s.main_window()
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    status, _took = open_link(s, "gio", "velmiron://elsewhere/x?y=1")
    check(status == 0, "gio open ended with status %d" % status)
    wait_until(lambda: s.desktop.is_mapped(window), what="the main window to come back")
    events = wait_until(lambda: s.page("return workspace.events.filter(e => e.event === 'deep-link://new-url')"),
                        what="deep-link://new-url in the page")
    check(events[0]["payload"] == ["velmiron://elsewhere/x?y=1"], "the page's event: %r" % events)
    check(s.page("return location.pathname") == "/workspace", "the page moved")
    time.sleep(0.3)
    s.desktop.screenshot(window, os.path.join(s.out, "e2e-deep-link-shown.png"))


@case
def deep_link_starts_app(s):
    install_scheme_handler(s)
    # No instance runs: the URL's launch becomes the application and handles the URL once, after its main
    # window exists. xdg-open waits for the program it ran, so it stays until the end of the case.
    s.log = open(s.log_path, "ab")
    s.process = subprocess.Popen(["xdg-open", "velmiron://open?path=/calendar"], env=s.desktop.environment(),
                                 stdout=s.log, stderr=s.log, preexec_fn=die_with_parent)
    app_pid = None
    try:
        s.wait_load("main", "/calendar", timeout=60)
        children = open("/proc/%d/task/%d/children" % (s.process.pid, s.process.pid)).read().split()
        check(len(children) == 1, "xdg-open's children: %r" % children)
        app_pid = int(children[0])
        time.sleep(1.5)
        check(len(page_loads(s, "/calendar")) == 1, "the launch URL was handled more than once")
        # The instance it started takes the next URL.
        status, _took = open_link(s, "xdg-open", "velmiron://open?path=/projects")
        check(status == 0, "the second xdg-open ended with status %d" % status)
        s.wait_load("main", "/projects")
        check(s.process.poll() is None, "the instance ended")
    finally:
        if app_pid:
            os.kill(app_pid, signal.SIGTERM)
# Calls: camera and microphone with the user's consent, and peer connections.

PROMPT_TITLE = "Camera and microphone"


def start_call_window(s):
    """The application with WebKit's stand-in capture devices, under a window manager, and its call window."""
    s.desktop.start_window_manager()
    s.start([s.args.app, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert,
             "--mock-capture-devices"])
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    press_page_button(s, "Call window")
    s.wait_load("call-42", "/calls/direct/42")
    return s.desktop.window(s.process.pid, "Velmiron call")


def join_call(s):
    """The call page's own button, which asks for the camera and the microphone; does not wait for the answer."""
    s.page("workspace.capture = null; [...document.querySelectorAll('button')]"
           ".find((b) => b.textContent === 'Join with camera and microphone').click()", label="call-42")


def capture_result(s):
    return wait_until(lambda: (lambda c: c if c and not c.get("pending") else None)(
        s.page("return workspace.capture", label="call-42")), what="the page's capture to be answered")


def prompts(s):
    return [w for w, t, mapped in s.desktop.windows_of(s.process.pid) if t == PROMPT_TITLE and mapped]


def no_prompt_for(s, seconds=1.5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(not prompts(s), "a prompt was shown")
        time.sleep(0.1)


def click_prompt_button(s, prompt, button):
    """Clicks a button of the prompt with the pointer, through the X server, as the user does. The two buttons
    share the prompt's bottom row: "Deny" on the left half, "Allow" on the right."""
    g = prompt.get_geometry()
    origin = s.desktop.x.screen().root.translate_coords(prompt, 0, 0)
    x = origin.x + g.width * (3 if button == "Allow" else 1) // 4
    y = origin.y + g.height - 16
    xtest.fake_input(s.desktop.x, XLIB_X.MotionNotify, x=x, y=y)
    s.desktop.x.sync()
    time.sleep(0.2)
    xtest.fake_input(s.desktop.x, XLIB_X.ButtonPress, 1)
    xtest.fake_input(s.desktop.x, XLIB_X.ButtonRelease, 1)
    s.desktop.x.sync()


def the_prompt(s, call):
    prompt = wait_until(lambda: (prompts(s) or [None])[0], what="the camera and microphone prompt")
    check(prompt.get_wm_transient_for() == call or prompt.get_wm_transient_for().id == call.id,
          "the prompt does not belong to the call window")
    state = prompt.get_full_property(s.desktop.x.intern_atom("_NET_WM_STATE"), XLIB_X.AnyPropertyType)
    check(s.desktop.x.intern_atom("_NET_WM_STATE_MODAL") in (state.value if state else []), "the prompt is not modal")
    time.sleep(0.5)  # its first paint
    return prompt


@case
def call_capture_allowed(s):
    call = start_call_window(s)
    join_call(s)
    prompt = the_prompt(s, call)
    s.desktop.screenshot(prompt, os.path.join(s.out, "e2e-capture-prompt.png"))
    s.desktop.screenshot(s.desktop.x.screen().root, os.path.join(s.out, "e2e-capture-prompt-on-screen.png"))
    check(s.page("return workspace.capture", label="call-42") == {"pending": True}, "answered before the user chose")
    click_prompt_button(s, prompt, "Allow")
    result = capture_result(s)
    check(result == {"ok": True, "tracks": ["audio live", "video live"]}, "after Allow: %r" % result)
    wait_until(lambda: not prompts(s), what="the prompt to go")
    # Asked again in this run: no second prompt, the same answer.
    join_call(s)
    result = capture_result(s)
    check(result == {"ok": True, "tracks": ["audio live", "video live"]}, "the second request: %r" % result)
    no_prompt_for(s)
    time.sleep(0.5)
    s.desktop.screenshot(call, os.path.join(s.out, "e2e-capture-on-call.png"))
    # A frame of another origin asks (a sandboxed document, whose origin is an opaque one of its own; a frame
    # from another host does not load in the workspace's windows at all): denied, and nobody is asked.
    frame = s.page("""
        const got = new Promise((res) => addEventListener('message', (e) => res(e.data), {once: true}));
        const f = document.createElement('iframe');
        f.sandbox = 'allow-scripts';
        f.srcdoc = '<script>navigator.mediaDevices.getUserMedia({audio: true, video: true})' +
          '.then(() => parent.postMessage(origin + " allowed", "*"), (e) => parent.postMessage(origin + " " + e.name, "*"))' +
          '</' + 'script>';
        document.body.append(f);
        return await got;""", label="call-42")
    check(frame == "null NotAllowedError", "the other origin's frame: %r" % frame)
    no_prompt_for(s)


@case
def call_capture_denied(s):
    call = start_call_window(s)
    join_call(s)
    click_prompt_button(s, the_prompt(s, call), "Deny")
    result = capture_result(s)
    check(result == {"ok": False, "error": "NotAllowedError"}, "after Deny: %r" % result)
    wait_until(lambda: not prompts(s), what="the prompt to go")
    join_call(s)
    result = capture_result(s)
    check(result == {"ok": False, "error": "NotAllowedError"}, "the second request: %r" % result)
    no_prompt_for(s)


@case
def call_peer_connection(s):
    # Two peer connections in the call page connect over the loopback interface and exchange a message on a
    # data channel; nothing leaves the machine.
    start_call_window(s)
    if s.page("return typeof RTCPeerConnection", label="call-42") == "undefined":
        raise Skipped("this WebKitGTK is built without WebRTC: RTCPeerConnection is not defined, even with "
                      "enable-webrtc on")
    got = s.page("""
        const a = new RTCPeerConnection(), b = new RTCPeerConnection();
        a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
        b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
        const received = new Promise((res) => { b.ondatachannel = (e) => { e.channel.onmessage = (m) => res(m.data); }; });
        const channel = a.createDataChannel('chat');
        const opened = new Promise((res) => { channel.onopen = res; });
        await a.setLocalDescription(await a.createOffer());
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await a.setRemoteDescription(b.localDescription);
        const late = new Promise((res) => setTimeout(() => res('no message; ice ' + a.iceConnectionState), 15000));
        await Promise.race([opened, late]);
        channel.send('hello over loopback');
        const message = await Promise.race([received, late]);
        const state = a.connectionState;
        a.close(); b.close();
        return {message, state};""", label="call-42", timeout=30)
    check(got == {"message": "hello over loopback", "state": "connected"}, "the data channel: %r" % got)


# --- Hostile pages: nested and huge bodies, wrong keys, a cross-origin frame, many calls ---

def process_memory(pid):
    """The process's resident and peak resident memory, in KiB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


def wrong_key_lines(s):
    with open(s.log_path, "rb") as f:
        return f.read().count(b"refused a page call with a wrong invoke key")


# Calls the ipc scheme as a page could without the bridge: any headers, any body, an answer or none.
RAW_IPC = """
window.rawIpc = async (name, body, headers, wait) => {
  const all = Object.assign({'Content-Type': 'application/json', 'Shell-Invoke-Key': 'wrongwrongwrongwrong',
                             'Shell-Callback': '1', 'Shell-Error': '2'}, headers || {});
  for (const k of Object.keys(all)) if (all[k] === null) delete all[k];
  const started = performance.now();
  const reply = fetch('ipc://localhost/' + name, {method: 'POST', headers: all, body})
      .then(async (r) => ({status: r.status, text: await r.text()}), (e) => ({failed: String(e)}));
  const none = new Promise((res) => setTimeout(() => res({none: true}), wait || 1500));
  const out = await Promise.race([reply, none]);
  out.ms = performance.now() - started;
  return out;
};
"""

# A frame of another origin (a sandboxed document has an opaque one) that tries both paths to the native
# side and says what it could reach.
HOSTILE_FRAME = r"""
const script = `
(async () => {
  const out = {webkit: typeof window.webkit, ipc: typeof window.ipc, internals: typeof window.__SHELL_INTERNALS__};
  const message = JSON.stringify({cmd: 'set_unread_count', callback: 1, error: 2, payload: {count: 9},
                                  __SHELL_INVOKE_KEY__: 'guessguessguessguess'});
  try { window.webkit.messageHandlers.ipc.postMessage(message); out.posted = true; } catch (e) { out.posted = false; }
  try { parent.dispatchEvent(new CustomEvent('velmiron-script-message:ipc', {detail: message})); out.relayed = true; }
  catch (e) { out.relayed = false; }
  try { parent.__SHELL_INTERNALS__.invoke('set_unread_count', {count: 9}); out.reachedParent = true; }
  catch (e) { out.reachedParent = false; }
  try {
    const r = await fetch('ipc://localhost/set_unread_count', {method: 'POST', body: '{"count":9}',
        headers: {'Content-Type': 'application/json', 'Shell-Invoke-Key': 'guessguessguessguess',
                  'Shell-Callback': '1', 'Shell-Error': '2'}});
    out.scheme = {status: r.status, text: await r.text()};
  } catch (e) { out.scheme = {failed: String(e)}; }
  parent.postMessage(JSON.stringify(out), '*');
})();`;
const frame = document.createElement('iframe');
frame.sandbox = 'allow-scripts';
frame.srcdoc = '<script>' + script + '<' + '/script>';
const answer = new Promise((res) => window.addEventListener('message', (e) => {
  if (e.source === frame.contentWindow) res(JSON.parse(e.data));
}));
document.body.append(frame);
const out = await answer;
frame.remove();
return out;
"""


@case
def hostile_page_calls(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's own start-up calls")
    pid = s.process.pid
    s.page(RAW_IPC)
    # A payload nested 100000 deep, through the bridge: refused with the reader's error, nothing crashes.
    # (The page's own JSON.stringify stops at some depth: the deepest it writes is sent.)
    err = s.page("for (const depth of [100000, 20000, 5000, 1000]) {"
                 "  let v = []; for (let i = 0; i < depth; i++) v = [v];"
                 "  try { JSON.stringify({payload: v}); } catch (e) { continue; }"
                 "  try { await __SHELL_INTERNALS__.invoke('plugin:event|emit', {event: 'x', payload: v});"
                 "    return 'resolved' } catch (e) { return depth + ': ' + String(e) } }"
                 "return 'nothing was sent'", timeout=60)
    check(err.endswith(": JSON nested deeper than 128 levels"), "a deep payload was answered %r" % (err,))
    print("a payload nested %s deep was refused" % err.split(":")[0])
    # Bodies of 64 MiB with a wrong key: a nested one is refused at once, a well-formed one is checked and
    # dropped, and one byte over the limit is refused as too large.
    rss_before, peak_before = process_memory(pid)
    deep = s.page("return await rawIpc('show_main_window', '['.repeat(64 << 20), {}, 20000)", timeout=60)
    check(deep.get("status") == 500 and deep.get("text") == "JSON nested deeper than 128 levels",
          "the wrong-key nested body: %r" % deep)
    flat = s.page("const body = '[' + '0,'.repeat((32 << 20) - 2) + '0]';"
                  "const dropped = await rawIpc('show_main_window', body, {}, 3000);"
                  "const t = performance.now(); await __SHELL_INTERNALS__.invoke('show_main_window', {});"
                  "return {dropped, next: performance.now() - t}", timeout=60)
    check(flat["dropped"].get("none"), "the wrong-key call was answered: %r" % flat)
    over = s.page("return await rawIpc('show_main_window', new Uint8Array((64 << 20) + 1), "
                  "{'Content-Type': 'application/octet-stream'}, 20000)", timeout=60)
    check(over.get("status") == 500 and over.get("text") == "request body larger than 64 MiB",
          "a body over the limit: %r" % over)
    rss_after, peak_after = process_memory(pid)
    print("wrong-key 64 MiB nested body answered in %.0f ms; flat body dropped; peak memory %d -> %d MiB "
          "(resident %d -> %d MiB)" % (deep["ms"], peak_before >> 10, peak_after >> 10, rss_before >> 10,
                                        rss_after >> 10))
    check(peak_after - peak_before < 512 << 10, "64 MiB bodies raised the peak by %d MiB"
          % ((peak_after - peak_before) >> 10))
    # A frame of another origin reaches neither path: no script-message handler, no way to the top frame's
    # relay, and its scheme request is refused for its origin.
    before = wrong_key_lines(s)
    frame = s.page(HOSTILE_FRAME, timeout=30)
    check(frame["webkit"] == "undefined" and not frame["posted"], "the frame could post messages: %r" % frame)
    check(not frame["relayed"] and not frame["reachedParent"], "the frame reached the top frame: %r" % frame)
    check(frame["ipc"] == "undefined" and frame["internals"] == "undefined", "the frame has the bridge: %r" % frame)
    check(frame["scheme"] == {"status": 500, "text": "Origin header is not a valid URL"},
          "the frame's scheme request: %r" % frame)
    time.sleep(0.5)
    check(wrong_key_lines(s) == before, "a message of the frame reached the bridge")
    # Wrong keys on both paths from the top frame are dropped, one line each.
    s.page("window.ipc.postMessage(JSON.stringify({cmd: 'show_main_window', callback: 1, error: 2,"
           " payload: {}, __SHELL_INVOKE_KEY__: 'wrongwrongwrongwrong'}))")
    wrong = s.page("return await rawIpc('show_main_window', '{}', {}, 500)")
    check(wrong.get("none"), "a wrong key was answered: %r" % wrong)
    wait_until(lambda: wrong_key_lines(s) == before + 2, what="one refusal line for each wrong key")
    # The application goes on answering its own page, over both paths.
    check(s.page("return await __SHELL_INTERNALS__.invoke('show_main_window', {})") is None,
          "the page is no longer answered")
    check(s.process.poll() is None, "the application ended")
    path = os.path.join(s.out, "e2e-hostile-page.png")
    time.sleep(0.3)
    s.desktop.screenshot(s.main_window(), path)


@case
def many_calls_memory_flat(s):
    # Every scheme request hands its body over; 20000 calls with a 2 KiB body leave the memory flat.
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's own start-up calls")
    pid = s.process.pid
    run = """
        const pad = 'x'.repeat(2048);
        let errors = 0, next = 0;
        const worker = async () => {
          while (next < %d) {
            next++;
            try { await __SHELL_INTERNALS__.invoke('show_main_window', {path: 5, pad}); } catch (e) { errors++; }
          }
        };
        await Promise.all([worker(), worker(), worker(), worker(), worker(), worker(), worker(), worker()]);
        return errors;
    """
    check(s.page(run % 3000, timeout=300) == 3000, "the warm-up calls were not all refused")
    time.sleep(1)
    before, _ = process_memory(pid)
    started = time.monotonic()
    check(s.page(run % 20000, timeout=600) == 20000, "the calls were not all answered")
    took = time.monotonic() - started
    time.sleep(1)
    after, _ = process_memory(pid)
    print("20000 calls in %.1f s; resident memory %d -> %d KiB (%+d KiB)" % (took, before, after, after - before))
    check(after - before < 4096, "the memory grew by %d KiB over 20000 calls" % (after - before))


def run_command(argv, out, peers=True):
    """Runs a test program on the private desktop (X server, and unless told otherwise the bus peers) and
    gives its exit status."""
    desktop = Desktop(out)
    served = BusPeers() if peers else None
    try:
        return subprocess.run(argv, env=desktop.environment()).returncode
    finally:
        if served:
            served.close()
        desktop.close()
        shutil.rmtree(out, ignore_errors=True)


@case
def product_keeps_tls_checks(s):
    # The product executable, pointed at the local server through the proxy its environment names (which
    # the webview honours): it reaches the server but does not accept the server's certificate, so no page
    # of it loads. Only the development launcher trusts that certificate.
    env = s.desktop.environment()
    env["https_proxy"] = env["HTTPS_PROXY"] = s.server.proxy_url
    s.log = open(s.log_path, "ab")
    s.process = subprocess.Popen([s.args.product], env=env, stdout=s.log, stderr=s.log)
    host, outcome = wait_until(lambda: next(iter(list(s.server.tunnels.queue)), None), timeout=30,
                               what="the product's connection through the proxy")
    check(host == s.hosts["workspace_host"], "the product first connected to %r" % host)
    check(outcome != "ok", "the product accepted the local server's certificate")
    print("product refused the local server: %s" % outcome)
    time.sleep(2)
    served = [r for r in list(s.server.requests.queue) if r[1] == s.hosts["workspace_host"]]
    check(not served, "the product loaded pages from the local server: %r" % served)
    check(s.process.poll() is None, "the product ended")


# The whole self-update, as a user of the portable bundle lives it.

class Restarted:
    """A process the application started itself (not a child of the test): enough of Popen for stop()."""

    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return 0
        return 0 if state in ("Z", "X") else None

    def send_signal(self, sig):
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout=None):
        try:
            wait_until(lambda: self.poll() is not None, timeout=timeout or 3600, what="process %d to end" % self.pid)
        except TimeoutError:
            raise subprocess.TimeoutExpired("pid %d" % self.pid, timeout) from None
        return 0


def lay_out_bundle(folder, built_bundle, launcher, version=None):
    """A copy of the build's portable bundle in `folder`, with the development launcher (stripped, as a
    release ships it) as its executable; the Info.plist names it and, when given, the version."""
    import plistlib
    app = os.path.join(folder, "Velmiron.app")
    shutil.copytree(built_bundle, app, symlinks=True)
    macos = os.path.join(app, "Contents", "MacOS")
    for name in os.listdir(macos):
        os.unlink(os.path.join(macos, name))
    subprocess.run(["strip", "-o", os.path.join(macos, "velmiron-dev"), launcher], check=True)
    plist = os.path.join(app, "Contents", "Info.plist")
    with open(plist, "rb") as f:
        info = plistlib.load(f)
    info["CFBundleExecutable"] = "velmiron-dev"
    if version:
        info["CFBundleShortVersionString"] = info["CFBundleVersion"] = version
    with open(plist, "wb") as f:
        plistlib.dump(info, f)
    return app


def launcher_version(launcher, env):
    out = subprocess.run([launcher, "--print-settings"], check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out)["version"]


def processes_of(executable):
    """Pids whose running executable is `executable` (a deleted or moved file does not match). A child that
    the program has forked and that has not yet run its own executable is not counted."""
    pids = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % name) == executable:
                    with open("/proc/%s/stat" % name) as f:
                        pids[int(name)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    return sorted(pid for pid, parent in pids.items() if parent not in pids)


def menu_has(s, item, label):
    return label in menu_labels(menu_ids(s, item)[1])


def notified(s, summary):
    return [n for n in s.bus.snapshot("notifications") if n["summary"] == summary]


@case
def whole_update(s):
    """Version A, running from a portable bundle, finds version B on the update server (through the local
    server), downloads it and checks its minisign signature; the tray's restart item installs it and the
    program restarts from the bundle as version B."""
    work = tempfile.mkdtemp(prefix="velmiron-e2e-update-")
    try:
        env = s.desktop.environment()
        # The install unpacks into the temporary folder and renames from there: same file system, and a
        # folder of this test's own so that what stays behind can be seen.
        env["TMPDIR"] = os.path.join(work, "tmp")
        os.mkdir(env["TMPDIR"])
        version_a = launcher_version(s.args.app, env)
        version_b = launcher_version(s.args.next, env)
        check(version_a != version_b, "both launchers are version %s" % version_a)

        # A signing key made for this run, and version B's package signed with it by minisign.
        pub, sec = os.path.join(work, "test.pub"), os.path.join(work, "test.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, stdout=subprocess.DEVNULL)
        with open(pub, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        staging = os.path.join(work, "b")
        os.mkdir(staging)
        app_b = lay_out_bundle(staging, s.args.bundle, s.args.next, version_b)
        package = os.path.join(work, "velmiron-%s.app.tar.gz" % version_b)
        subprocess.run(["tar", "-czf", package, "-C", staging, "Velmiron.app"], check=True)
        subprocess.run(["minisign", "-S", "-s", sec, "-m", package, "-t", "velmiron " + version_b], check=True,
                       stdout=subprocess.DEVNULL)
        with open(package + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(package, "rb") as f:
            package_bytes = f.read()
        package_path = "/downloads/" + os.path.basename(package)

        checks = []  # (current version, arch) of every update check the server answered

        def update_server(path, headers):
            prefix = "/api/desktop/updates/linux/"
            if path.startswith(prefix):
                arch, current = path[len(prefix):].split("/", 1)
                checks.append((current, arch, headers.get("User-Agent")))
                if current != version_a:
                    return 204, "application/json", b""
                record = {"version": "v" + version_b, "notes": "The next release.",
                          "pub_date": "2026-12-16T12:00:00Z",
                          "platforms": {"linux-%s-app" % arch: {
                              "url": "https://%s%s" % (s.hosts["public_host"], package_path),
                              "signature": signature}}}
                return 200, "application/json", json.dumps(record).encode()
            if path == package_path:
                return 200, "application/gzip", package_bytes
            return None
        s.server.public_routes.append(update_server)

        apps = os.path.join(work, "Applications")
        os.mkdir(apps)
        bundle = lay_out_bundle(apps, s.args.bundle, s.args.app)
        exe = os.path.join(bundle, "Contents", "MacOS", "velmiron-dev")
        s.log = open(s.log_path, "ab")
        s.process = subprocess.Popen(
            [exe, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert,
             "--update-pubkey", pubkey], env=env, stdout=s.log, stderr=s.log, preexec_fn=die_with_parent)
        s.wait_load("main", "/workspace", timeout=60)
        item_a = status_item(s)
        wait_until(lambda: menu_has(s, item_a, "Check for updates"), what="the update items in the tray")

        # The user asks for a check: the release is found, downloaded, verified and staged.
        click_menu_item(s, item_a, "Check for updates")
        restart_label = "Restart to update (%s)" % version_b
        wait_until(lambda: menu_has(s, item_a, restart_label), timeout=60, what="the staged update in the tray")
        check(checks and checks[0][0] == version_a, "the update checks: %r" % checks)
        ready = wait_until(lambda: notified(s, "Update ready"), what="the update-ready notification")
        check(ready[0]["body"] == "Velmiron %s is ready. Choose Restart to update in the tray menu." % version_b,
              "notification: %r" % ready)
        fetched = [r for r in list(s.server.requests.queue) if r[3] == package_path]
        check(len(fetched) == 1, "package downloads: %r" % fetched)
        check(s.process.poll() is None, "version A ended before the restart was chosen")

        # Restart to update: version B's bundle takes the place of A's, and the program restarts from it.
        drain(s.agent)
        click_menu_item(s, item_a, restart_label)
        try:
            code = s.process.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("version A did not end after Restart to update") from None
        check(code == 0, "version A ended with %r" % code)
        pids = wait_until(lambda: processes_of(os.path.realpath(exe)), timeout=30, what="the restarted program")
        check(len(pids) == 1, "processes from the bundle: %r" % pids)
        s.process = Restarted(pids[0])
        s.wait_load("main", "/workspace", timeout=60)
        check(s.page("return window.isShell === true && workspace.label") == "main", "version B's page")
        # Version B owns the bus name, which version A let go of before starting it: a link that a launch
        # hands over (as the desktop entry's Exec line does) reaches it as a link.
        identifier = s.hosts["identifier"]
        owner = s.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           GLib.Variant("(s)", (identifier,)), "(s)")[0]
        owner_pid = s.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", GLib.Variant("(s)", (owner,)), "(u)")[0]
        check(owner_pid == pids[0], "the bus name %s is owned by %r, not by version B (%r)" % (identifier, owner_pid,
                                                                                             pids[0]))
        code, _took, err = launch_from(s, [exe, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate",
                                           s.server.cert, "velmiron://open?path=/projects"], env)
        check(code == 0, "a launch with a link ended with %r: %s" % (code, err))
        s.wait_load("main", "/projects")

        # What is installed is version B's package, file for file, and nothing is left in the temporary
        # folder.
        with open(os.path.join(app_b, "Contents", "MacOS", "velmiron-dev"), "rb") as f, open(exe, "rb") as g:
            check(f.read() == g.read(), "the installed executable is not version B's")
        check(os.access(exe, os.X_OK), "the installed executable lost its execute bits")
        check(launcher_version(exe, env) == version_b, "the bundle's executable is not version B")
        left = [n for n in os.listdir(env["TMPDIR"]) if n.startswith("velmiron-update")]
        check(not left, "left in the temporary folder: %r" % left)

        # The running process is version B: its own check asks the server as version B.
        item_b = wait_until(lambda: [i for i in s.bus.snapshot("items") if i != item_a], timeout=30,
                            what="version B's status item")[-1]
        wait_until(lambda: menu_has(s, item_b, "Check for updates"), what="version B's update items")
        check(menu_has(s, item_b, "Restart to update"), "version B starts with an update staged")
        click_menu_item(s, item_b, "Check for updates")
        wait_until(lambda: notified(s, "You're up to date"), timeout=30, what="version B's up-to-date notice")
        check(checks[-1][0] == version_b, "version B checked as %r" % (checks[-1],))
        time.sleep(0.3)
        shot = os.path.join(s.out, "e2e-whole-update.png")
        s.desktop.screenshot(s.desktop.window(s.process.pid, s.hosts["main_title"]), shot)
        print("updated %s -> %s; checks %r" % (version_a, version_b, checks))
    finally:
        shutil.rmtree(work, ignore_errors=True)
# ---- one running instance and the remembered placement ----

def instance_socket(s):
    name = s.hosts["identifier"].replace("-", "_").replace(".", "_")
    return "/tmp/%s_si.sock" % name


def is_socket(path):
    try:
        return stat.S_ISSOCK(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def bare_start_seconds(s):
    """How long a start of the same program takes when it ends right after reading its settings: loading it
    and its libraries, which the machine's load stretches for every launch alike."""
    started = time.monotonic()
    subprocess.run([s.args.app, "--print-settings"], check=True, capture_output=True, env=s.desktop.environment(),
                   timeout=30)
    return time.monotonic() - started


def hand_over_seconds(s, cwd):
    """A later launch from another folder: its exit status, and the seconds it ran beyond a start that ends
    at once, timed just before and after it (the larger of the two), so that load does not count as hand-over."""
    before = bare_start_seconds(s)
    code, took, pid = launch_again(s, cwd)
    return code, took - max(before, bare_start_seconds(s)), pid


def launch_again(s, cwd):
    """A later launch of the program from another folder; its exit status and how long it ran."""
    cmd = [s.args.app, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert]
    started = time.monotonic()
    with s.log_file() as log:
        p = subprocess.Popen(cmd, cwd=cwd, env=s.desktop.environment(), stdout=log, stderr=log,
                             preexec_fn=die_with_parent)
        try:
            code = p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise Failure("a later launch did not end: it did not hand over") from None
    return code, time.monotonic() - started, p.pid


def wm_state(s, window):
    state = window.get_full_property(s.desktop.x.intern_atom("_NET_WM_STATE"), XLIB_X.AnyPropertyType)
    names = set()
    for atom in (state.value if state else []):
        names.add(s.desktop.x.get_atom_name(atom))
    return names


def send_wm_message(s, window, kind, data):
    event = XLIB_PROTOCOL.event.ClientMessage(window=window, client_type=s.desktop.x.intern_atom(kind),
                                              data=(32, data + [0] * (5 - len(data))))
    mask = XLIB_X.SubstructureRedirectMask | XLIB_X.SubstructureNotifyMask
    s.desktop.x.screen().root.send_event(event, event_mask=mask)
    s.desktop.x.flush()


def iconify(s, window):
    send_wm_message(s, window, "WM_CHANGE_STATE", [XLIB_XUTIL.IconicState])


def maximize(s, window):
    atom = s.desktop.x.intern_atom
    send_wm_message(s, window, "_NET_WM_STATE", [1, atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                                                 atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1])


def frame_origin(s, window):
    """The top-left corner of the window's frame on the screen: what the program records as its place."""
    (_, _), (x, y) = x_geometry(s, window)
    left, _, top, _ = frame_extents(s, window) or (0, 0, 0, 0)
    return x - left, y - top


def stop_app(s):
    """Ends the program as the session does at logout (an orderly exit)."""
    s.process.send_signal(signal.SIGTERM)
    s.process.wait(10)


def state_file(s):
    return os.path.join(s.desktop.home, ".config", s.hosts["identifier"], ".window-state.json")


def saved_main(s):
    with open(state_file(s), encoding="utf-8") as f:
        text = f.read()
    check(not text.endswith("\n"), "the window-state file ends with a line break")
    return json.loads(text)["main"]


@case
def second_launch_hands_over(s):
    s.desktop.start_window_manager()
    s.start()
    window = s.main_window()
    path = instance_socket(s)
    check(is_socket(path), "no socket at %s while the first instance runs" % path)
    elsewhere = tempfile.mkdtemp(prefix="velmiron-e2e-cwd-")

    # Hidden by its close button, then minimised: each later launch brings it forward and ends at once.
    for hide, what in ((s.desktop.close_button, "hidden"), (lambda w: iconify(s, w), "minimised")):
        hide(window)
        wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to be %s" % what)
        code, took, pid = hand_over_seconds(s, elsewhere)
        check(code == 0, "a later launch ended with %r" % code)
        check(took < 1.0, "a later launch took %.2f s longer than a start that ends at once" % took)
        wait_until(lambda: s.desktop.is_mapped(window), what="the %s main window to come forward" % what)
        check("_NET_WM_STATE_HIDDEN" not in wm_state(s, window), "the main window is still minimised")
        wait_until(lambda: active_window(s) in (window.id, window.query_tree().parent.id),
                   what="the main window to take the focus")
    titles = [t for _, t, _ in s.desktop.windows_of(s.process.pid)]
    check(titles.count(s.hosts["main_title"]) == 1, "more than one main window: %r" % titles)

    # A crash leaves the socket file behind; the next launch takes it over.
    s.process.kill()
    s.process.wait()
    check(is_socket(path), "the crashed instance's socket file is gone")
    s.start()
    s.main_window()
    code, took, _ = hand_over_seconds(s, elsewhere)
    check(code == 0 and took < 1.0, "a launch after the crash did not hand over (%r, %.2f s longer than a start "
          "that ends at once)" % (code, took))

    quit_with_keys(s)
    check(not os.path.exists(path), "Quit left the socket file %s" % path)


@case
def window_state_restored(s):
    s.desktop.start_window_manager()
    s.start()
    window = s.main_window()
    # The user moves and resizes the window (through the window manager, as its frame would).
    window.configure(x=150, y=120, width=1100, height=700)
    s.desktop.x.sync()
    wait_until(lambda: x_geometry(s, window)[0] == (1100, 700), what="the window manager to resize the window")
    wait_until(lambda: frame_origin(s, window) == (150, 120), what="the window manager to move the window")
    time.sleep(0.3)
    quit_with_keys(s)
    record = saved_main(s)
    check((record["width"], record["height"], record["x"], record["y"]) == (1100, 700, 150, 120),
          "the saved record %r" % record)
    check(list(record) == ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated",
                           "fullscreen"], "the record's members %r" % list(record))

    s.start()
    window = s.main_window()
    wait_until(lambda: x_geometry(s, window)[0] == (1100, 700) and frame_origin(s, window) == (150, 120),
               what="the size and place to come back (now %r at %r)" % (x_geometry(s, window)[0],
                                                                        frame_origin(s, window)))
    time.sleep(0.3)
    s.desktop.screenshot(window, os.path.join(s.out, "e2e-window-state-restored.png"))

    def quit_keeps_earlier_place(what):
        time.sleep(0.5)
        quit_with_keys(s)
        record = saved_main(s)
        check(record["maximized"] and (record["prev_x"], record["prev_y"]) == (150, 120), what % (record,))

    # Maximized: the earlier place and size are kept beside it.
    maximize(s, window)
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in wm_state(s, window), what="the window to maximize")
    quit_keeps_earlier_place("the maximized record %r")
    s.start()
    window = s.main_window()
    wait_until(lambda: {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= wm_state(s, window),
               what="the window to come back maximized")
    quit_keeps_earlier_place("the earlier place did not survive a restored maximize: %r")
    s.start()
    window = s.main_window()
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in wm_state(s, window), what="the window to come back maximized")

    # Full screen (F11) comes back too.
    s.desktop.press_keys(window, "F11")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(s, window), what="F11 to make it full screen")
    time.sleep(0.5)
    quit_with_keys(s)
    check(saved_main(s)["fullscreen"], "the full-screen state was not saved")
    s.start()
    window = s.main_window()
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in wm_state(s, window), what="the window to come back full screen")
    stop_app(s)

    # A saved place on no monitor there is now: the window keeps the place it is created at, in the saved size.
    with open(state_file(s), "w", encoding="utf-8") as f:
        json.dump({"main": {"width": 1000, "height": 640, "x": 4000, "y": 3000, "prev_x": 0, "prev_y": 0,
                            "maximized": False, "visible": True, "decorated": True, "fullscreen": False}}, f)
    s.start()
    window = s.main_window()
    wait_until(lambda: x_geometry(s, window)[0] == (1000, 640), what="the saved size on the off-screen record")
    screen = s.desktop.x.screen()
    x, y = frame_origin(s, window)
    check(0 <= x < screen.width_in_pixels and 0 <= y < screen.height_in_pixels,
          "the window was placed off the screen at %r" % ((x, y),))

    # Closed (hidden) and quit from the tray: saved as not shown. The configuration creates the main window
    # shown, so the next start shows it as created; the keeper's part is not to show it itself.
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    click_menu_item(s, status_item(s), "Quit")
    check(s.process.wait(15) == 0, "the tray's quit item did not end the process with 0")
    check(saved_main(s)["visible"] is False, "the hidden window was saved as %r" % saved_main(s))


# The desktop layer over a day's use: the tray menu after many project lists, notification text, the
# attention request, window icons, and a desktop without a tray host.

def send_projects(s, first, count=40):
    """The page sends a tray menu whose recent projects are `count` new ones, numbered from `first`."""
    s.page("""
        const projects = [];
        for (let i = %d; i < %d; i++) projects.push({id: 'p' + i, label: 'Project ' + i});
        await __SHELL_INTERNALS__.invoke('set_tray_menu', {content: {
          labels: {open: 'Open Velmiron', goTo: 'Go to', recentProjects: 'Recent projects', status: 'Status',
                   startAtLogin: 'Start at login', checkForUpdates: 'Check for updates',
                   restartToUpdate: 'Restart to update', quit: 'Quit'},
          projects}});
    """ % (first, first + count))


def layout_numbers(layout):
    """A dbusmenu layout as label -> item number."""
    nid, props, children = layout
    out = {props["label"]: nid} if "label" in props else {}
    for c in children:
        out.update(layout_numbers(c))
    return out


def menu_event(s, item, menu_path, number):
    """Event "clicked" on an item number, as a host sends it; gives the error the item answered, or None."""
    try:
        s.bus.call(item[0], menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (number, "clicked", GLib.Variant("s", ""), 0)))
        return None
    except GLib.Error as e:
        return e.message


@case
def tray_menu_long_session(s):
    """31 project lists of 40 new ids each, every one read by the host: the numbers of the layout the host
    holds keep working, for the open item, a project and quit."""
    s.start()
    item = status_item(s)
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's tray content")
    window = s.main_window()
    for round in range(31):
        send_projects(s, round * 40)
        menu_path, layout = menu_ids(s, item)
        numbers = layout_numbers(layout)
        check("Project %d" % (round * 40 + 39) in numbers, "list %d is not in the menu" % (round + 1))
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    error = menu_event(s, item, menu_path, numbers["Open Velmiron"])
    check(error is None, "the open item of the layout the host holds: %s" % error)
    wait_until(lambda: s.desktop.is_mapped(window), what="the open item to show the main window")
    error = menu_event(s, item, menu_path, numbers["Project 1239"])
    check(error is None, "a project of the layout the host holds: %s" % error)
    wait_until(lambda: s.page("return location.pathname") == "/projects/p1239/board", what="the project's board")
    error = menu_event(s, item, menu_path, numbers["Quit"])
    check(error is None, "the quit item of the layout the host holds: %s" % error)
    check(s.process.wait(15) == 0, "quit did not end the process with 0")


def panel_item_position(s, panel):
    """The middle of the status item in the panel: the first spot, from the left, that is not the panel's own
    background colour, read from a screenshot."""
    shot = os.path.join(s.out, "xfce-panel-probe.png")
    s.desktop.screenshot(panel, shot)
    geometry = panel.get_geometry()
    pixels = subprocess.run(["convert", shot, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    width, height = geometry.width, geometry.height
    row = height // 2
    background = pixels[(row * width + width - 2) * 3:(row * width + width - 1) * 3]
    for x in range(2, width - 2):
        if pixels[(row * width + x) * 3:(row * width + x + 1) * 3] != background:
            origin = panel.translate_coords(s.desktop.x.screen().root, 0, 0)
            return -origin.x + x + 10, -origin.y + row
    raise Failure("no status item in the panel (%s)" % shot)


def click_at(s, x, y, button):
    root = s.desktop.x.screen().root
    root.warp_pointer(x, y)
    s.desktop.x.sync()
    xtest.fake_input(s.desktop.x, XLIB_X.ButtonPress, button)
    xtest.fake_input(s.desktop.x, XLIB_X.ButtonRelease, button)
    s.desktop.x.sync()


def press_key(s, name):
    from Xlib import XK
    code = s.desktop.x.keysym_to_keycode(XK.string_to_keysym(name))
    xtest.fake_input(s.desktop.x, XLIB_X.KeyPress, code)
    xtest.fake_input(s.desktop.x, XLIB_X.KeyRelease, code)
    s.desktop.x.sync()


@case
def tray_menu_long_session_in_xfce_panel(s):
    """Xfce's panel reads each project list as the page sends it; after 31 and after 40 lists the user opens
    the menu in the panel and chooses, with the keyboard as in any GTK menu, "Open Velmiron", a project of
    the last list and "Quit"."""
    _bus, registered = start_panel(s)
    s.start()
    wait_until(registered, timeout=30, what="our item in the panel's watcher")
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's tray content")
    window = s.main_window()
    panel = panel_window(s)
    check(panel is not None, "no panel window")
    x, y = panel_item_position(s, panel)

    def send_lists(first, last):
        for round in range(first, last):
            send_projects(s, round * 40)
            time.sleep(0.3)  # the panel reads each new layout when it hears of it

    def hide_main():
        s.desktop.close_button(window)
        wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")

    def open_menu(*keys):
        click_at(s, x, y, 3)  # the right button: the panel shows the item's menu
        time.sleep(1)
        for key in keys:
            press_key(s, key)
            time.sleep(0.3)

    def screenshot(name):
        shot = os.path.join(s.out, name)
        subprocess.run(["import", "-window", "root", shot], check=True, env=s.desktop.environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print("panel menu screenshot: %s" % shot)

    # 31 lists: the map of item numbers outgrows its bound while the panel reads the last one.
    send_lists(0, 31)
    hide_main()
    open_menu("Down", "Return")
    wait_until(lambda: s.desktop.is_mapped(window), what="Open Velmiron in the panel's menu after 31 lists")
    # 40 lists: Recent projects (the third item), its first project, the 40th list's first.
    send_lists(31, 40)
    hide_main()
    open_menu("Down", "Down", "Down", "Right")
    screenshot("xfce-panel-menu.png")
    press_key(s, "Return")
    wait_until(lambda: s.desktop.is_mapped(window), what="the project item in the panel to show the main window")
    wait_until(lambda: s.page("return location.pathname") == "/projects/p1560/board", what="the project's board")
    hide_main()
    open_menu("Down", "Return")
    wait_until(lambda: s.desktop.is_mapped(window), what="Open Velmiron in the panel's menu to show the main window")
    open_menu("Up", "Return")  # the last item
    try:
        code = s.process.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("Quit in the panel's menu did not end the process") from None
    check(code == 0, "Quit in the panel's menu ended the process with %r" % code)


def notification_texts():
    return [("R&D <team> meeting", "if a<b and c>d"), ("Links", "see <https://x.example/a>"),
            ("Entities", "Q&A &amp; <b>not bold</b>")]


def pango_text(markup):
    """The text that Pango shows for markup, as dunst draws it."""
    import gi
    gi.require_version("Pango", "1.0")
    from gi.repository import Pango
    ok, _attrs, text, _accel = Pango.parse_markup(markup, -1, "\0")
    check(ok, "not markup: %r" % markup)
    return text


@case
def notification_markup(s):
    """Dunst reads markup in bodies: the page's text must still show exactly as the page wrote it."""
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    for title, body in notification_texts():
        s.page("await __SHELL_INTERNALS__.invoke('notify', {title: %s, body: %s})"
               % (json.dumps(title), json.dumps(body)))
    wait_until(lambda: s.dunst.displayed() == 3, what="dunst to show the three notifications")
    time.sleep(0.5)
    shot = os.path.join(s.out, "dunst-markup.png")
    subprocess.run(["import", "-window", "root", shot], check=True, env=s.desktop.environment(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("dunst screenshot: %s" % shot)
    s.dunst.ctl("close-all")
    history = wait_until(lambda: (lambda h: h if len(h) == 3 else None)(s.dunst.history()),
                         what="the notifications in dunst's history")
    for title, body in notification_texts():
        shown = [n for n in history if n["summary"] == title]
        check(len(shown) == 1, "%r in dunst: %r" % (title, history))
        n = shown[0]
        check(n["appname"] == "Velmiron", "the sender is %r" % n["appname"])
        # What dunst shows: its message, the bold summary and the body, as Pango renders that markup.
        check(pango_text(n["message"]) == "%s\n%s" % (title, body), "dunst shows %r for %r" % (n["message"], body))


DUNST_CASES.add("notification_markup")


def urgent(s, window):
    hints = window.get_wm_hints()
    return bool(hints and hints.flags & XLIB_XUTIL.UrgencyHint)


def activate_from_taskbar(s, window):
    """What a taskbar sends when the user clicks a window's button: _NET_ACTIVE_WINDOW from a pager."""
    send_wm_message(s, window, "_NET_ACTIVE_WINDOW", [2, XLIB_X.CurrentTime, 0, 0, 0])


@case
def attention_ends_on_activation(s):
    """The incoming call asks for attention on the main window; the request ends when the user comes to
    that window (show_main_window, or its button in a taskbar), not before."""
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    pid = s.process.pid
    main = s.main_window()
    press_page_button(s, "Timer window")
    s.wait_load("timer-7", "/time-popup/7")
    timer = s.desktop.window(pid, "Velmiron timer")
    wait_until(lambda: active_window(s) == timer.id, what="the timer window to be active")
    for how in ("show_main_window", "taskbar"):
        s.page("await __SHELL_INTERNALS__.invoke('show_incoming_call', {sessionId: 's-1'})")
        wait_until(lambda: urgent(s, main), what="the main window's urgency hint (%s)" % how)
        s.page("await __SHELL_INTERNALS__.invoke('close_incoming_call')")
        time.sleep(0.5)
        check(urgent(s, main), "the hint went before the user came to the window")
        if how == "show_main_window":
            s.page("await __SHELL_INTERNALS__.invoke('show_main_window', {})")
        else:
            activate_from_taskbar(s, main)
        wait_until(lambda: active_window(s) == main.id, what="the main window to be active (%s)" % how)
        wait_until(lambda: not urgent(s, main), what="the urgency hint to go (%s)" % how)
        activate_from_taskbar(s, timer)
        wait_until(lambda: active_window(s) == timer.id, what="the timer window to be active again")
    # With the user at the main window already, there is nothing to draw them to.
    activate_from_taskbar(s, main)
    wait_until(lambda: active_window(s) == main.id, what="the main window to be active")
    s.page("await __SHELL_INTERNALS__.invoke('show_incoming_call', {sessionId: 's-2'})")
    s.wait_load("incoming-call", "/calls/incoming/s-2")
    time.sleep(0.5)
    check(not urgent(s, main), "the active main window was flagged")


def wm_icon(s, window):
    """_NET_WM_ICON as (width, height, ARGB values) of its first image, or None."""
    prop = window.get_full_property(s.desktop.x.intern_atom("_NET_WM_ICON"), XLIB_X.AnyPropertyType)
    if not prop or len(prop.value) < 2:
        return None
    width, height = prop.value[0], prop.value[1]
    return width, height, list(prop.value[2:2 + width * height])


@case
def window_icon(s):
    """Every window carries the application's default window icon, as taskbars and frames read it."""
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    rgba = subprocess.run(["convert", os.path.join(HERE, "..", "..", "icons", "32x32.png"), "-depth", "8",
                           "rgba:-"], check=True, capture_output=True).stdout
    expected = [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]
                for i in range(0, len(rgba), 4)]
    press_page_button(s, "Call window")
    s.wait_load("call-42", "/calls/direct/42")
    for title in (s.hosts["main_title"], "Velmiron call"):
        icon = wait_until(lambda: wm_icon(s, s.desktop.window(s.process.pid, title)), what="the icon of %r" % title)
        check(icon[:2] == (32, 32), "%r has an icon of %r" % (title, icon[:2]))
        check(icon[2] == expected, "%r has another icon than icons/32x32.png" % title)
    # The window manager's frame shows it in the title bar.
    time.sleep(0.5)
    shot = os.path.join(s.out, "window-icon-frame.png")
    subprocess.run(["import", "-window", "root", shot], check=True, env=s.desktop.environment(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("window frame screenshot: %s" % shot)


@case
def no_tray_host(s):
    """A desktop without a status-notifier watcher: the program runs on and says once why there is no tray
    icon; a watcher that starts later gets the item."""
    s.bus.close()
    seen = os.path.getsize(s.log_path) if os.path.exists(s.log_path) else 0  # the log of earlier runs
    s.start()
    check(s.desktop.is_mapped(s.main_window()), "the main window is not shown")
    time.sleep(1)
    line = "tray: no status-notifier host on the session bus (org.kde.StatusNotifierWatcher); " \
           "the status item shows once one starts"
    with open(s.log_path, "rb") as f:
        f.seek(seen)
        lines = f.read().decode("utf-8", "replace").splitlines()
    check(lines.count(line) == 1, "the program said %r" % [l for l in lines if "tray" in l])
    s.bus = BusPeers()
    status_item(s)
    check(s.process.poll() is None, "the program ended")


# ---- the application's life in a desktop session: logout, closed to the tray, launches from elsewhere ----

def place_window(s, window, x, y, width, height):
    """Moves and resizes the main window as its frame would, and waits until the window manager did."""
    window.configure(x=x, y=y, width=width, height=height)
    s.desktop.x.sync()
    wait_until(lambda: x_geometry(s, window)[0] == (width, height), what="the window manager to resize")
    wait_until(lambda: frame_origin(s, window) == (x, y), what="the window manager to move the window")
    time.sleep(0.3)  # the program has seen the move


def unmaximize(s, window):
    atom = s.desktop.x.intern_atom
    send_wm_message(s, window, "_NET_WM_STATE", [0, atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                                                 atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 1])


def write_state(s, record):
    os.makedirs(os.path.dirname(state_file(s)), exist_ok=True)
    with open(state_file(s), "w", encoding="utf-8") as f:
        json.dump({"main": record}, f)


def saved_place(s):
    r = saved_main(s)
    return (r["x"], r["y"], r["width"], r["height"])


@case
def logout_keeps_window_state(s):
    # Logout, shutdown and `kill` end the program as Quit does: status 0, the place written, the socket gone.
    s.desktop.start_window_manager()
    path = instance_socket(s)
    for number, (sig, x, y) in enumerate(((signal.SIGTERM, 300, 140), (signal.SIGHUP, 340, 180),
                                          (signal.SIGINT, 380, 220))):
        s.start()
        window = s.main_window()
        if number == 0:
            check(not os.path.exists(state_file(s)), "a state file before the first exit")
        place_window(s, window, x, y, 1000, 640)
        s.process.send_signal(sig)
        code = s.process.wait(15)
        name = signal.Signals(sig).name
        check(code == 0, "%s ended the program with %r" % (name, code))
        check(saved_place(s) == (x, y, 1000, 640), "after %s the saved place is %r" % (name, saved_place(s)))
        check(not os.path.exists(path), "%s left the socket file" % name)

    # The next start comes back where the logout left it.
    s.start()
    window = s.main_window()
    wait_until(lambda: frame_origin(s, window) == (380, 220) and x_geometry(s, window)[0] == (1000, 640),
               what="the place from before the logout (now %r)" % (frame_origin(s, window),))
    time.sleep(0.5)
    s.desktop.screenshot(window, os.path.join(s.out, "e2e-restored-after-sigterm.png"))

    # The X server goes away (the session ends under the program): an orderly exit too.
    place_window(s, window, 420, 260, 1000, 640)
    s.desktop.x.close()
    s.desktop.xvfb.terminate()
    s.desktop.xvfb.wait(10)
    code = s.process.wait(15)
    check(code == 0, "the display going away ended the program with %r" % code)
    check(saved_place(s) == (420, 260, 1000, 640), "after the display went the saved place is %r" % (saved_place(s),))
    check(not os.path.exists(path), "the end of the display left the socket file")
    s.desktop.x = None


@case
def hidden_then_quit_keeps_place(s):
    # The usual way to quit a tray application: close the window (it hides), then Quit from the tray.
    s.desktop.start_window_manager()
    s.start()
    window = s.main_window()
    place_window(s, window, 700, 250, 1100, 700)
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    time.sleep(0.5)
    click_menu_item(s, status_item(s), "Quit")
    check(s.process.wait(15) == 0, "the tray's Quit did not end the process with 0")
    record = saved_main(s)
    check(saved_place(s) == (700, 250, 1100, 700), "the hidden window was saved at %r" % (record,))
    check(record["visible"] is False and record["maximized"] is False, "the hidden window's state: %r" % record)

    s.start()
    window = s.main_window()
    wait_until(lambda: frame_origin(s, window) == (700, 250) and x_geometry(s, window)[0] == (1100, 700),
               what="the place from before the close (now %r)" % (frame_origin(s, window),))
    time.sleep(0.5)
    s.desktop.screenshot(window, os.path.join(s.out, "e2e-restored-after-close-then-quit.png"))

    # Maximized, closed, Quit: it comes back maximized over the place it had before.
    maximize(s, window)
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in wm_state(s, window), what="the window to maximize")
    time.sleep(0.5)
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the maximized window to hide")
    time.sleep(0.5)
    click_menu_item(s, status_item(s), "Quit")
    check(s.process.wait(15) == 0, "the tray's Quit did not end the process with 0")
    record = saved_main(s)
    check(record["maximized"] is True, "the hidden maximized window was saved as %r" % record)
    check((record["prev_x"], record["prev_y"], record["width"], record["height"]) == (700, 250, 1100, 700),
          "the hidden maximized window's earlier place: %r" % record)
    s.start()
    window = s.main_window()
    wait_until(lambda: {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= wm_state(s, window),
               what="the window to come back maximized")
    quit_with_keys(s)


@case
def restored_maximized_keeps_size(s):
    # A record of a maximized window: it comes back maximized, and unmaximized it has the saved size and place.
    s.desktop.start_window_manager()
    write_state(s, {"width": 1000, "height": 600, "x": 0, "y": 0, "prev_x": 260, "prev_y": 170,
                    "maximized": True, "visible": True, "decorated": True, "fullscreen": False})
    s.start()
    window = s.main_window()
    wait_until(lambda: {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= wm_state(s, window),
               what="the window to come back maximized")
    time.sleep(0.5)
    unmaximize(s, window)
    wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in wm_state(s, window), what="the window to unmaximize")
    wait_until(lambda: x_geometry(s, window)[0] == (1000, 600),
               what="the saved size once unmaximized (now %r)" % (x_geometry(s, window)[0],))
    wait_until(lambda: frame_origin(s, window) == (260, 170),
               what="the earlier place once unmaximized (now %r)" % (frame_origin(s, window),))
    time.sleep(0.3)
    quit_with_keys(s)
    check(saved_place(s) == (260, 170, 1000, 600), "the next Quit saved %r" % (saved_main(s),))


def environment_without(s, *names):
    env = s.desktop.environment()
    for name in names:
        env.pop(name, None)
    return env


def launch_from(s, argv, env):
    """A launch from a terminal or a script; its exit status, how long it ran and what it printed."""
    started = time.monotonic()
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30, cwd="/")
    with s.log_file() as log:
        log.write(("--- %s\n%s%s" % (" ".join(argv), r.stdout, r.stderr)).encode())
    return r.returncode, time.monotonic() - started, r.stderr


@case
def launch_without_display_hands_over(s):
    # While an instance runs, a launch from a shell without a display hands over and ends with 0.
    install_scheme_handler(s)
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    window = s.main_window()
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    launcher = [s.args.app, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert]
    no_display = environment_without(s, "DISPLAY", "WAYLAND_DISPLAY")
    code, took, err = launch_from(s, launcher, no_display)
    check(code == 0, "a launch without a display ended with %r: %s" % (code, err.strip()))
    check(err == "", "a launch without a display printed %r" % err)
    wait_until(lambda: s.desktop.is_mapped(window), what="the main window to come forward")
    # With a URL of the scheme (a browser's sign-in callback, a script), the link reaches the instance.
    code, took, err = launch_from(s, launcher + ["velmiron://open?path=/projects"], no_display)
    check(code == 0, "a deep-link launch without a display ended with %r: %s" % (code, err.strip()))
    s.wait_load("main", "/projects")
    check(s.process.poll() is None, "the running instance ended")
    # With no instance running, a launch without a display still fails as it must.
    quit_with_keys(s)
    code, took, err = launch_from(s, launcher, no_display)
    check(code == 101 and "error while running the Velmiron desktop app: cannot open the display" in err,
          "a first launch without a display: %r %r" % (code, err))


def log_text(s):
    """What the program and the later launches printed in this run."""
    with open(s.log_path, "rb") as f:
        f.seek(s.log_start)
        return f.read().decode("utf-8", errors="replace")


@case
def no_session_bus(s):
    # A bare X session: no session bus. The program runs on and says once what it goes without.
    s.desktop.start_window_manager()
    env = s.desktop.environment()
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/velmiron-e2e-bus"
    s.start(env=env)
    window = s.main_window()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's start-up calls")
    check(s.page("return await __SHELL_INTERNALS__.invoke('set_unread_count', {count: 3})") is None,
          "set_unread_count did not reply null")
    time.sleep(1.0)
    check(s.process.poll() is None, "the program ended without a session bus: %r" % s.process.poll())
    lines = [line for line in log_text(s).splitlines() if "session bus" in line]
    check(len(lines) == 1, "lines about the session bus: %r" % lines)
    for what in ("tray", "notifications", "badge", "links"):
        check(what in lines[0], "the line does not say that the %s is missing: %r" % (what, lines[0]))
    check("Failed to setup app" not in log_text(s), "the setup step failed")

    # Later launches reach it through the single-instance socket, links included.
    s.desktop.close_button(window)
    wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
    launcher = [s.args.app, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert]
    code, _took, err = launch_from(s, launcher, env)
    check(code == 0, "a later launch ended with %r: %s" % (code, err))
    wait_until(lambda: s.desktop.is_mapped(window), what="the main window to come forward")
    code, _took, err = launch_from(s, launcher + ["velmiron://open?path=/projects"], env)
    check(code == 0, "a later launch with a link ended with %r: %s" % (code, err))
    s.wait_load("main", "/projects")
    quit_with_keys(s)
    check(not os.path.exists(instance_socket(s)), "Quit left the socket file")

    # A first launch with a link (the desktop entry's Exec line) opens it.
    drain(s.agent)
    s.start(argv=launcher + ["velmiron://open?path=/calendar"], env=env, wait_for_main=False)
    s.wait_load("main", "/calendar", timeout=60)
    quit_with_keys(s)


def quit_from_tray(s):
    click_menu_item(s, status_item(s), "Quit")
    code = s.process.wait(15)
    check(code == 0, "the tray's Quit ended the process with %r" % code)


def outer_origin(s, window):
    """The top-left corner of the frame a window manager put the window in (the window itself without one)."""
    root = s.desktop.x.screen().root
    while True:
        parent = window.query_tree().parent
        if parent.id == root.id:
            break
        window = parent
    origin = root.translate_coords(window, 0, 0)
    return origin.x, origin.y


@case
def wayland_prefers_xwayland(s):
    # A Wayland session that offers XWayland too: the program takes X11, where it can ask for and read its
    # windows' places. (Weston's own X window manager places new windows itself, so the place asked for is
    # not what the window gets here; what the program saves is the place the X server gives it.)
    s.start()
    window = s.main_window()  # an X window: found on XWayland's display
    check(x_geometry(s, window)[0] == (1280, 820), "the main window's size is %r" % (x_geometry(s, window)[0],))
    check("Wayland" not in log_text(s), "the program says it runs on Wayland")
    quit_from_tray(s)

    # A remembered size is applied; the place saved is the window's own.
    write_state(s, {"width": 1000, "height": 640, "x": 210, "y": 130, "prev_x": 0, "prev_y": 0,
                    "maximized": False, "visible": True, "decorated": True, "fullscreen": False})
    s.start()
    window = s.main_window()
    wait_until(lambda: x_geometry(s, window)[0] == (1000, 640),
               what="the remembered size on XWayland (now %r)" % (x_geometry(s, window)[0],))
    time.sleep(0.5)
    place = outer_origin(s, window)
    quit_from_tray(s)
    check(saved_place(s) == place + (1000, 640), "saved %r for a window at %r" % (saved_main(s), place))


@case
def wayland_only(s):
    # Only Wayland: the compositor places the window, so the file keeps the place it had, and the program
    # says once what does not work there.
    write_state(s, {"width": 1000, "height": 640, "x": 210, "y": 130, "prev_x": 0, "prev_y": 0,
                    "maximized": False, "visible": True, "decorated": True, "fullscreen": False})
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's start-up calls")
    time.sleep(1.0)
    quit_from_tray(s)
    record = saved_main(s)
    check((record["x"], record["y"]) == (210, 130), "the place in the file became %r" % (record,))
    lines = [line for line in log_text(s).splitlines() if "Wayland" in line]
    check(len(lines) == 1, "lines about Wayland: %r" % lines)
    for what in ("placed", "remembered", "attention"):
        check(what in lines[0], "the line does not say what does not work (%s): %r" % (what, lines[0]))


# Pages and frames.

def served(s, host, path):
    return [r for r in list(s.server.requests.queue) if r[1] == host and r[3].split("?")[0] == path]


EMBED_FRAMES = r"""
const add = (src) => new Promise((res) => {
  const frame = document.createElement('iframe');
  frame.className = 'e2e-embed';
  frame.onload = () => res(true);
  frame.src = src;
  document.body.append(frame);
});
const local = document.createElement('iframe');
local.className = 'e2e-embed';
local.srcdoc = '<a id="in-frame" href="https://' + PUBLIC + '/features">in the frame</a>';
const ready = new Promise((res) => { local.onload = res; });
document.body.append(local);
await Promise.all([add('https://' + PUBLIC + '/pricing'), add('https://' + PUBLIC_WWW + '/login'), ready]);
// A link followed inside an embedded frame navigates that frame only.
local.contentDocument.getElementById('in-frame').click();
return true;
"""


@case
def embedded_frames(s):
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's own start-up calls")
    public, www = s.hosts["public_host"], s.hosts["public_www_host"]
    href = s.page("return location.href")
    drain(s.agent)
    s.page("const PUBLIC = %s, PUBLIC_WWW = %s;\n%s" % (json.dumps(public), json.dumps(www), EMBED_FRAMES))
    # Frames of the public site, its sign-in page among them, and a link followed in a frame: each loads in
    # its frame, from the server, and nothing goes to the browser or to the in-app sign-in page.
    wait_until(lambda: served(s, public, "/pricing") and served(s, www, "/login") and served(s, public, "/features"),
               what="the embedded pages to be served")
    no_navigation(s, href, seconds=1.5)
    check(s.desktop.opened_addresses() == [], "embedded frames opened %r" % s.desktop.opened_addresses())
    check(not page_loads(s, "/desktop/sign-in"), "an embedded sign-in page opened the in-app sign-in page")
    time.sleep(0.3)
    s.desktop.screenshot(s.main_window(), os.path.join(s.out, "e2e-embedded-frames.png"))
    # Without frames, the page itself still leaves for the browser, and for the in-app sign-in page.
    s.page("document.querySelectorAll('.e2e-embed').forEach((f) => f.remove())")
    s.page("e2eAfterReply(() => document.getElementById('link-external').click())")
    wait_until(lambda: "https://example.org/docs" in s.desktop.opened_addresses(), what="the opener")
    no_navigation(s, href)
    s.page("e2eAfterReply(() => { location.href = 'https://' + %s + '/pricing?from=page'; })" % json.dumps(public))
    wait_until(lambda: "https://%s/pricing?from=page" % public in s.desktop.opened_addresses(),
               what="the page's own navigation to the public site in the browser")
    no_navigation(s, href)
    s.page("e2eAfterReply(() => document.getElementById('link-login').click())")
    s.wait_load("main", "/desktop/sign-in")
    check(s.desktop.opened_addresses() == ["https://example.org/docs", "https://%s/pricing?from=page" % public],
          "opened %r" % s.desktop.opened_addresses())
    # With a frame in it, the page's own navigation is told apart from the frame's when WebKit reports
    # whose it was: it goes to the browser all the same, and the page stays. (WebKit stops the page's
    # fetches as such a navigation starts, the test's own among them: nothing is asked of the page after.)
    drain(s.agent)
    s.page("const f = document.createElement('iframe'); f.src = 'https://' + %s + '/embedded';"
           "await new Promise((res) => { f.onload = res; document.body.append(f); });"
           "e2eAfterReply(() => { location.href = 'https://' + %s + '/pricing?with=frame'; })"
           % (json.dumps(public), json.dumps(public)))
    wait_until(lambda: "https://%s/pricing?with=frame" % public in s.desktop.opened_addresses(),
               what="the page's own navigation beside a frame in the browser")
    time.sleep(1.0)
    loads = [r for r in drain(s.agent) if r["kind"] == "load" and r["label"] == "main"]
    check(not loads, "the main window loaded another page: %r" % loads)
    check(len(served(s, public, "/pricing")) == 2, "the public site served %r" % served(s, public, "/pricing"))


KEEP_OPEN = r"""
const I = __SHELL_INTERNALS__;
const handler = I.transformCallback(() => { window.closeRequests = (window.closeRequests || 0) + 1; });
await I.invoke('plugin:event|listen', {event: 'shell://close-requested',
                                       target: {kind: 'WebviewWindow', label: 'call-42'}, handler});
return true;
"""


def call_windows(s):
    return [w for w, t, _m in s.desktop.windows_of(s.process.pid) if t == "Velmiron call"]


@case
def close_listener_ends_with_its_page(s):
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    press_page_button(s, "Call window")
    s.wait_load("call-42", "/calls/direct/42")
    call = s.desktop.window(s.process.pid, "Velmiron call")
    # The call page keeps its window open while it listens for the close request on its own label.
    s.page(KEEP_OPEN, label="call-42")
    s.desktop.close_button(call)
    wait_until(lambda: s.page("return window.closeRequests || 0", label="call-42") == 1,
               what="the page to hear the close request")
    check(len(call_windows(s)) == 1, "the listening page did not keep its window open")
    # Reloaded (twice), the page's listeners end with it: the close button closes the window again.
    for _ in range(2):
        s.page("e2eAfterReply(() => location.reload())", label="call-42")
        s.wait_load("call-42", "/calls/direct/42")
        time.sleep(0.5)
    s.desktop.close_button(call)
    wait_until(lambda: not call_windows(s), what="the reloaded call window to close with its close button")
    closed = wait_until(lambda: s.page("return workspace.events.filter(e => e.event === 'desktop://window-closed')"),
                        what="desktop://window-closed in the main page")
    check(closed[0]["payload"]["label"] == "call-42", "window-closed payload: %r" % closed)


@case
def page_prints(s):
    s.desktop.start_window_manager()
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's own start-up calls")
    pid = s.process.pid
    before = {w.id for w, _t, _m in s.desktop.windows_of(pid)}
    # print() answers when the dialog is closed: its outcome is kept on the page.
    s.page("window.printed = 'pending'; print().then((v) => { window.printed = {value: v}; },"
           " (e) => { window.printed = {error: String(e)}; }); return true")
    dialog = wait_until(lambda: [(w, t) for w, t, m in s.desktop.windows_of(pid) if w.id not in before and m],
                        what="the print dialog")[0]
    print("print dialog: %r" % dialog[1])
    check(s.page("return window.printed") == "pending", "print() answered before the dialog closed: %r"
          % s.page("return window.printed"))
    time.sleep(1.0)
    subprocess.run(["import", "-window", "root", os.path.join(s.out, "e2e-print-dialog.png")], check=True,
                   env=s.desktop.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.desktop.press_keys(dialog[0], "Escape")
    wait_until(lambda: not [w for w, _t, m in s.desktop.windows_of(pid) if w.id == dialog[0].id and m],
               what="the print dialog to close")
    wait_until(lambda: s.page("return window.printed") != "pending", what="print() to answer")
    check(s.page("return window.printed") == {"value": None}, "print() answered %r" % s.page("return window.printed"))


@case
def deep_link_cannot_sign_in(s):
    install_scheme_handler(s)
    s.start()
    wait_until(lambda: s.page("return workspace.loaded"), what="the page's listeners")
    window = s.main_window()
    # Another page sends the user to open links for the handoff's own pages: a completion with a code and
    # verifier of its choosing (as typed, in another case, and escaped twice), and the handoff page.
    links = ["velmiron://open?path=%2Fauth%2Fdesktop%3Fcode%3DX%26verifier%3D" + "v" * 43,
             "velmiron://open?path=/Auth/Desktop/?code=X",
             "velmiron://open?path=/auth/%2564esktop",
             "velmiron://open?path=/desktop/handoff?challenge=" + "c" * 43]
    for link in links:
        s.desktop.close_button(window)
        wait_until(lambda: not s.desktop.is_mapped(window), what="the main window to hide")
        status, _took = open_link(s, "xdg-open", link)
        check(status == 0, "xdg-open ended with status %d" % status)
        wait_until(lambda: s.desktop.is_mapped(window), what="the main window to come back for %s" % link)
    # A page's own emit of the receiver's event is no deep link either.
    s.page("await __SHELL_INTERNALS__.invoke('plugin:event|emit', {event: 'deep-link://new-url',"
           " payload: ['velmiron://open?path=/projects']})")
    time.sleep(1.5)
    challenges, completions = s.server.sign_in.snapshot()
    check(completions == [] and challenges == [], "the workspace saw %r %r" % (challenges, completions))
    check(not page_loads(s, "/auth/desktop") and not page_loads(s, "/desktop/handoff")
          and not page_loads(s, "/projects"), "the main window loaded %r"
          % [r["href"] for r in s.agent.history if r["kind"] == "load"])
    check(s.page("return location.pathname") == "/workspace", "the page moved")
    s.desktop.screenshot(window, os.path.join(s.out, "e2e-deep-link-refused.png"))
    # Other open links still load.
    status, _took = open_link(s, "xdg-open", "velmiron://open?path=/projects")
    s.wait_load("main", "/projects")


def main():
    if len(sys.argv) > 2 and sys.argv[1] in ("--exec", "--exec-without-peers"):
        return run_command(sys.argv[2:], tempfile.mkdtemp(prefix="velmiron-e2e-"), sys.argv[1] == "--exec")
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--app")
    parser.add_argument("--bare")
    parser.add_argument("--product")
    parser.add_argument("--desktop-entry")
    parser.add_argument("--next", help="the development launcher built as a later version")
    parser.add_argument("--bundle", help="the build's portable bundle")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.app:
        args.app = os.path.abspath(args.app)  # some cases launch it from another folder
    os.makedirs(args.out, exist_ok=True)
    session = Session(args)
    try:
        CASES[args.case](session)
        print("e2e %s: passed" % args.case)
        return 0
    except Skipped as why:
        print("e2e %s: skipped: %s" % (args.case, why))
        return SKIPPED
    except Exception:
        traceback.print_exc()
        print("e2e %s: FAILED (application output in %s)" % (args.case, session.log_path))
        return 1
    finally:
        session.stop()


if __name__ == "__main__":
    sys.exit(main())
