// Test agent, served only when the workspace server runs for the end-to-end tests: reports the page's
// life to the test and runs the steps the test sends (each the body of an async function).
"use strict";
(function () {
  const internals = window.__SHELL_INTERNALS__;
  const label = internals ? internals.metadata.currentWindow.label : new URLSearchParams(location.search).get("e2e-label") || "bare";
  // This page's own id: a page that replaced it in the window takes over its steps.
  const instance = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const post = (path, body) =>
    fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const report = (kind, extra) => post("/__e2e/report", Object.assign({ kind, label, instance, href: location.href }, extra));
  window.e2eReport = report;
  report("script");
  // The page's clock: when its navigation started (epoch ms) and how long the load took from there.
  window.addEventListener("load", () =>
    report("load", { timeOrigin: performance.timeOrigin, sinceOrigin: performance.now() }));
  // For steps that leave the page (a click on a link that loads another one): runs after the step's
  // result has reached the test, so the answer is not lost with the page.
  let afterReply = [];
  window.e2eAfterReply = (fn) => afterReply.push(fn);
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  async function loop() {
    for (;;) {
      let step = null;
      try {
        const r = await fetch("/__e2e/next?label=" + encodeURIComponent(label) + "&instance=" + instance);
        if (r.status === 200) step = await r.json();
      } catch (e) {
        await new Promise((res) => setTimeout(res, 200));
        continue;
      }
      if (!step) continue;
      let ok = true, value;
      try {
        value = await new AsyncFunction(step.code)();
      } catch (e) {
        ok = false;
        value = String(e && e.message !== undefined ? e.message : e);
      }
      await post("/__e2e/result", { id: step.id, ok, value: value === undefined ? null : value });
      const after = afterReply;
      afterReply = [];
      for (const fn of after) fn();
    }
  }
  loop();
})();
