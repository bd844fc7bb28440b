"""A private desktop for the end-to-end tests: an X server, the session bus's desktop peers (notification
service, status-item watcher, launcher-entry listener), a default handler for addresses, and the X
requests a window manager or a user would make (close button, key presses, screenshots)."""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from Xlib import X, XK, display as xdisplay, protocol  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
 <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def die_with_parent():
    """In a child before exec: the kernel ends it when the test driver ends, however that happens."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def wait_until(predicate, timeout=15.0, what="condition", interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


class BusPeers:
    """The desktop's services on the session bus, served from a GLib loop on a thread of their own. With
    `notifications` off, a real notification server (Dunst below) serves that name instead."""

    def __init__(self, notifications=True):
        self.serve_notifications = notifications
        self.lock = threading.Lock()
        self.notifications = []  # dicts: id, app_name, summary, body, actions, hints, timeout, sender
        self.closed_by_app = []
        self.items = []  # registered status items: (bus name, object path)
        self.launcher_updates = []  # (app uri, properties)
        self.next_id = 1
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, name="bus-peers", daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def close(self):
        """Leaves the bus: names and objects go with the connection. Once; later calls do nothing."""
        if getattr(self, "_closed", False):
            return
        self._closed = True
        self._call_soon(lambda: self.loop.quit())
        self.thread.join(10)
        self.bus.close_sync(None)

    def _run(self):
        self.context.push_thread_default()
        # A connection of its own, so that several desktops in one process each serve the names.
        self.bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        notif = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/Notifications", notif, self._notifications_call, None, None)
        self.bus.register_object("/StatusNotifierWatcher", watcher, self._watcher_call, self._watcher_get, None)
        names = ["org.kde.StatusNotifierWatcher"]
        if self.serve_notifications:
            names.append("org.freedesktop.Notifications")
        for name in names:
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
        self.bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                                  Gio.DBusSignalFlags.NONE, self._launcher_update)
        self.ready.set()
        self.loop.run()

    def _notifications_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            with self.lock:
                nid = replaces or self.next_id
                if not replaces:
                    self.next_id += 1
                self.notifications.append(dict(id=nid, app_name=app, summary=summary, body=body, actions=actions,
                                               hints=hints, timeout=timeout, sender=sender))
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            with self.lock:
                self.closed_by_app.append(nid)
            invocation.return_value(None)
            self.emit_closed(nid, 3)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "velmiron", "1", "1.2")))

    def _emit(self, path, iface, name, value):
        def send():
            self.bus.emit_signal(None, path, iface, name, value)
            return False
        self._call_soon(send)

    def _call_soon(self, fn):
        source = GLib.idle_source_new()
        source.set_callback(lambda *_: fn())
        source.attach(self.context)

    def click_notification(self, nid, action="default"):
        """What the notification server sends when the user clicks the notification (or an action)."""
        self._emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                   GLib.Variant("(us)", (nid, action)))
        self.emit_closed(nid, 2)

    def emit_closed(self, nid, reason):
        self._emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed",
                   GLib.Variant("(uu)", (nid, reason)))

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            if service.startswith("/"):
                item = (sender, service)
            else:
                item = (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _watcher_get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [a + b for a, b in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _launcher_update(self, conn, sender, path, iface, signal, params):
        uri, props = params.unpack()
        with self.lock:
            self.launcher_updates.append((uri, props))

    # Reads made by the tests, from their own thread (a connection of their own).
    def client(self):
        if not hasattr(self, "_client"):
            self._client = Gio.DBusConnection.new_for_address_sync(
                Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
        return self._client

    def call(self, name, path, iface, method, args=None, reply=None):
        result = self.client().call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                         Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def get_property(self, name, path, iface, prop):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, prop)),
                         "(v)")[0]

    def snapshot(self, attr):
        with self.lock:
            return list(getattr(self, attr))


class Dunst:
    """Debian's dunst as the desktop's notification server, on the test's session bus and X server, with
    notifications that stay until the user acts and a left click that performs the default action."""

    CONFIG = """[global]
    timeout = 0
    history_length = 100
    mouse_left_click = do_action, close_current
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
"""

    def __init__(self, desktop):
        self.env = desktop.environment()
        config = os.path.join(desktop.home, "dunstrc")
        with open(config, "w") as f:
            f.write(self.CONFIG)
        self.log = open(os.path.join(desktop.home, "dunst.log"), "wb")
        self.process = subprocess.Popen(["dunst", "-config", config], env=self.env, stdout=self.log,
                                        stderr=self.log, preexec_fn=die_with_parent)
        wait_until(lambda: self.ctl("is-paused", check=False) is not None, what="dunst on the bus")

    def ctl(self, *args, check=True):
        r = subprocess.run(["dunstctl", *args], env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            if check:
                raise RuntimeError("dunstctl %s: %s" % (" ".join(args), r.stderr.strip()))
            return None
        return r.stdout

    def displayed(self):
        return int(self.ctl("count", "displayed").strip())

    def history(self):
        """The notifications dunst keeps after they left the screen: dicts of summary, body, appname, ..."""
        data = json.loads(self.ctl("history"))
        return [{k: v.get("data") for k, v in entry.items()} for entry in data["data"][0]]

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class Desktop:
    """Xvfb on a display of its own (or a Wayland compositor, weston, with or without XWayland), and a home
    folder whose default handler for addresses records them."""

    def __init__(self, out_dir, width=1600, height=1000, server="xvfb"):
        self.out_dir = out_dir
        self.home = tempfile.mkdtemp(prefix="velmiron-e2e-home-")
        self.wm = None
        self.xvfb = None
        self.compositor = None
        self.wayland_display = None
        self.opened = os.path.join(self.home, "opened.txt")
        if server != "xvfb":
            self._start_weston(width, height, xwayland=server == "weston-xwayland")
            self._default_handler()
            return
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display_name = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display_name
        self.x = xdisplay.Display(self.display_name)
        self._default_handler()

    def _start_weston(self, width, height, xwayland):
        """Weston's headless backend as the session's compositor; with XWayland, an X server beside it."""
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)  # where XWayland's socket goes
        log = os.path.join(self.home, "weston.log")
        argv = ["weston", "--backend=headless-backend.so", "--socket=wayland-e2e", "--width=%d" % width,
                "--height=%d" % height, "--idle-time=0", "--log=" + log]
        if xwayland:
            argv.append("--xwayland")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.home)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.compositor = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           preexec_fn=die_with_parent)
        wait_until(lambda: os.path.exists(os.path.join(self.home, "wayland-e2e")), what="weston's socket")
        self.wayland_display = "wayland-e2e"
        self.display_name = None
        self.x = None
        os.environ.pop("DISPLAY", None)
        if xwayland:
            def listening():
                with open(log, errors="replace") as f:
                    m = re.search(r"xserver listening on display (:\d+)", f.read())
                return m.group(1) if m else None
            self.display_name = wait_until(listening, what="weston's XWayland")
            os.environ["DISPLAY"] = self.display_name
            self.x = xdisplay.Display(self.display_name)

    def _default_handler(self):
        apps = os.path.join(self.home, ".local/share/applications")
        os.makedirs(apps)
        os.makedirs(os.path.join(self.home, ".config"))
        recorder = os.path.join(self.home, "record-open")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "e2e-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n" % recorder)
        with open(os.path.join(self.home, ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in ("http", "https", "mailto", "tel"):
                f.write("x-scheme-handler/%s=e2e-opener.desktop\n" % scheme)

    def start_window_manager(self):
        """A window manager, for what only a window manager does (full screen, maximise)."""
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.environment(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        supporting = self.x.intern_atom("_NET_SUPPORTING_WM_CHECK")
        wait_until(lambda: self.x.screen().root.get_full_property(supporting, X.AnyPropertyType),
                   what="the window manager")

    def environment(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if self.display_name:
            env["DISPLAY"] = self.display_name
        if self.wayland_display:
            env["WAYLAND_DISPLAY"] = self.wayland_display
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.home,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            # Xvfb has no GPU: WebKit's DMA-BUF renderer would show blank pages there.
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        })
        return env

    def opened_addresses(self):
        try:
            with open(self.opened) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    # X requests.
    def windows_of(self, pid):
        """Top-level windows whose _NET_WM_PID is `pid`, as (window, title, mapped)."""
        pid_atom = self.x.intern_atom("_NET_WM_PID")
        name_atom = self.x.intern_atom("_NET_WM_NAME")
        utf8 = self.x.intern_atom("UTF8_STRING")
        found = []
        # Top-level windows are the root's children, or their children when a window manager framed them.
        candidates = []
        for w in self.x.screen().root.query_tree().children:
            candidates.append(w)
            try:
                candidates += w.query_tree().children
            except Exception:
                pass
        for w in candidates:
            try:
                prop = w.get_full_property(pid_atom, X.AnyPropertyType)
                if not prop or prop.value[0] != pid:
                    continue
                name = w.get_full_property(name_atom, utf8)
                title = name.value.decode() if name else (w.get_wm_name() or "")
                found.append((w, title, w.get_attributes().map_state == X.IsViewable))
            except Exception:  # a window that went away while we looked
                continue
        return found

    def window(self, pid, title):
        def find():
            for w, t, mapped in self.windows_of(pid):
                if t == title:
                    return w
            return None
        return wait_until(find, what="a window titled %r" % title)

    def close_button(self, window):
        """What a window manager sends when the user clicks a window's close button."""
        wm_protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=wm_protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.x.flush()

    def is_mapped(self, window):
        return window.get_attributes().map_state == X.IsViewable

    def press_keys(self, window, *names):
        """Presses the keys together (modifiers first) in `window`, as a user at the keyboard would."""
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.x.sync()
        codes = [self.x.keysym_to_keycode(XK.string_to_keysym(n)) for n in names]
        for c in codes:
            xtest.fake_input(self.x, X.KeyPress, c)
        for c in reversed(codes):
            xtest.fake_input(self.x, X.KeyRelease, c)
        self.x.sync()

    def screenshot(self, window, path):
        subprocess.run(["import", "-window", str(window.id), path], check=True, env=self.environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        try:
            self.x.close()
        except Exception:
            pass
        if self.wm:
            self.wm.terminate()
            self.wm.wait(10)
        for server in (self.xvfb, self.compositor):
            if server:
                server.terminate()
                server.wait(10)
        shutil.rmtree(self.home, ignore_errors=True)
