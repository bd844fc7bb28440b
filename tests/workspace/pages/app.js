// The local workspace: a small single-page app that talks to the desktop shell the way the hosted
// workspace does, through window.__SHELL_INTERNALS__ and the event component's commands.
"use strict";

const shell = window.__SHELL_INTERNALS__;
const config = window.WORKSPACE_CONFIG || {};
const label = shell ? shell.metadata.currentWindow.label : null;

// What happened in this page, for people and for the end-to-end tests.
const workspace = (window.workspace = { label, log: [], events: [], status: null, loaded: false });

function note(text) {
  workspace.log.push(text);
  const el = document.getElementById("log");
  if (el) el.textContent = workspace.log.slice(-40).join("\n");
}

function invoke(cmd, args) {
  if (!shell) return Promise.reject("not running in the desktop app");
  return shell.invoke(cmd, args);
}

async function listen(event, handler) {
  const id = shell.transformCallback((e) => {
    workspace.events.push({ event: e.event, payload: e.payload });
    handler(e.payload);
  });
  return invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function action(text, fn) {
  return el("button", {
    onclick: async () => {
      try {
        note(text + ": " + JSON.stringify(await fn()));
      } catch (e) {
        note(text + " failed: " + e);
      }
    },
  }, text);
}

const pages = [
  ["/workspace", "Dashboard"], ["/projects", "Projects"], ["/messages", "Messages"],
  ["/calendar", "Calendar"], ["/desk", "Desk"], ["/time", "Time tracking"],
];

function workspaceView(path) {
  const publicWww = config.publicWwwHost || "www.example.invalid";
  let unread = 0;
  return [
    el("nav", {}, ...pages.map(([p, t]) => el("a", { href: p }, t))),
    el("h1", { id: "title" }, (pages.find(([p]) => path.startsWith(p)) || [path, path])[1]),
    el("p", { class: "muted", id: "route" }, path + location.search),
    el("section", {}, el("h2", {}, "Desktop"),
      action("Unread +1", () => invoke("set_unread_count", { count: ++unread })),
      action("Unread 0", () => invoke("set_unread_count", { count: (unread = 0) })),
      action("Notify", () => invoke("notify", { title: "New message", body: "From the local workspace", path: "/messages" })),
      action("Web notification", () => new Notification("Hello", { body: "A page notification" }) && null),
      action("Call window", () => invoke("open_app_window", { kind: "call", path: "/calls/direct/42" })),
      action("Timer window", () => invoke("open_app_window", { kind: "timer", path: "/time-popup/7" })),
      action("Incoming call", () => invoke("show_incoming_call", { sessionId: "s-1" })),
      action("Sign in", () => invoke("start_browser_sign_in"))),
    el("section", {}, el("h2", {}, "Links"),
      el("a", { id: "link-inapp", href: "/projects/7?tab=board" }, "A project"), " · ",
      el("a", { id: "link-external", href: "https://example.org/docs" }, "Another site"), " · ",
      el("a", { id: "link-login", href: "https://" + publicWww + "/login" }, "Public-site login"), " · ",
      el("a", { id: "link-blank", href: "https://example.org/blank", target: "_blank" }, "New tab")),
    el("section", {}, el("h2", {}, "Account"),
      el("span", { id: "session" }, "…"), " ",
      action("Stay signed in", async () => {
        await fetch("/api/session", { method: "POST" });
        return showSession();
      })),
    el("section", {}, el("h2", {}, "Log"), el("div", { id: "log" })),
  ];
}

// Whether the workspace's sign-in cookie came with the request, as the server saw it.
async function showSession() {
  const state = await (await fetch("/api/session")).json();
  const s = document.getElementById("session");
  if (s) s.textContent = state.signedIn ? "signed in" : "signed out";
  return state;
}

function signInView() {
  return [
    el("h1", { id: "title" }, "Sign in"),
    el("p", {}, "Sign in to Velmiron in your browser; you come back here when done."),
    action("Continue in the browser", () => invoke("start_browser_sign_in")),
    el("div", { id: "log" }),
  ];
}

function callView(path) {
  const incoming = path.startsWith("/calls/incoming/");
  return [
    el("h1", { id: "title" }, incoming ? "Incoming call" : "Call"),
    el("p", { class: "muted", id: "route" }, path),
    incoming ? action("Decline", () => invoke("close_incoming_call")) : action("Hang up", () => invoke("close_current_window")),
    incoming ? "" : action("Join with camera and microphone", joinCall),
    el("p", { id: "capture" }),
    action("Open workspace", () => invoke("show_main_window", { path: "/workspace" })),
    el("div", { id: "log" }),
  ];
}

// A call's capture: the camera and the microphone, as the hosted app's call page asks for them. What
// became of the request is kept in workspace.capture.
async function joinCall() {
  const shown = document.getElementById("capture");
  workspace.capture = { pending: true };
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
    workspace.stream = stream;
    workspace.capture = { ok: true, tracks: stream.getTracks().map((t) => t.kind + " " + t.readyState).sort() };
  } catch (e) {
    workspace.capture = { ok: false, error: e.name };
  }
  if (shown) shown.textContent = workspace.capture.ok ? "on the call: " + workspace.capture.tracks.join(", ")
    : "no camera or microphone: " + workspace.capture.error;
  return workspace.capture;
}

function timerView(path) {
  const started = Date.now();
  const clock = el("p", { id: "clock" }, "0:00");
  setInterval(() => {
    const s = Math.floor((Date.now() - started) / 1000);
    clock.textContent = Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }, 1000);
  return [el("h1", { id: "title" }, "Timer"), el("p", { class: "muted", id: "route" }, path), clock,
    action("Stop", () => invoke("close_current_window")), el("div", { id: "log" })];
}

function render() {
  const path = location.pathname;
  let view;
  if (path === "/desktop/sign-in") view = signInView();
  else if (path.startsWith("/calls/")) view = callView(path);
  else if (path.startsWith("/time-popup/")) view = timerView(path);
  else view = workspaceView(path);
  document.getElementById("view").replaceChildren(...view);
  workspace.route = path + location.search;
  if (document.getElementById("session")) showSession().catch(() => {});
}

// In-app links route without a page load, as the hosted app's router does.
document.addEventListener("click", (e) => {
  const a = e.target.closest && e.target.closest("a");
  if (!a || e.defaultPrevented || a.target || e.ctrlKey || e.shiftKey || e.metaKey) return;
  const url = new URL(a.href);
  if (url.origin !== location.origin) return;
  e.preventDefault();
  history.pushState(null, "", url.pathname + url.search);
  render();
});
window.addEventListener("popstate", render);

async function start() {
  render();
  document.getElementById("shell-state").textContent = shell
    ? "desktop shell: window " + label
    : "not in the desktop app: desktop features are off";
  if (!shell) return;
  try {
    await listen("desktop://navigate", (p) => {
      history.pushState(null, "", p.path);
      render();
      note("navigate " + p.path);
    });
    await listen("desktop://set-status", (p) => {
      workspace.status = p.status;
      const s = document.getElementById("status");
      s.textContent = p.status;
      s.hidden = false;
    });
    await listen("desktop://window-closed", (p) => note("window closed " + JSON.stringify(p)));
    if (label === "main") {
      await invoke("set_tray_menu", {
        content: {
          labels: { open: "Open Velmiron", goTo: "Go to", recentProjects: "Recent projects", status: "Status",
            startAtLogin: "Start at login", checkForUpdates: "Check for updates",
            restartToUpdate: "Restart to update", quit: "Quit" },
          pages: pages.map(([id, text]) => ({ id, label: text })),
          projects: [{ id: "7", label: "Website relaunch" }],
          statuses: [{ id: "online", label: "Online" }, { id: "away", label: "Away" }],
        },
      });
    }
    note("ready");
  } catch (e) {
    note("start-up call failed: " + e);
  }
  workspace.loaded = true;
}

start();
