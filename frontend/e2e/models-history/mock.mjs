// Shared pieces of the browser tests: a static server for the built pages, Debian's Chromium,
// and a stand-in for the native side that answers commands from a table of handlers.
import { chromium } from "playwright-core";

import { addNativeStandIn, STARTUP_ANSWERS } from "../native_channel.mjs";

export { finishRun, parseArgs, servePages } from "../serve.mjs";

export function launchChromium(executablePath = "/usr/bin/chromium") {
  return chromium.launch({ executablePath, args: ["--disable-gpu", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"] });
}

// Runs in the page before its scripts, after the native channel. `setup` is the source of a function that receives the
// handler table and may add to it; a handler answers a value, throws to refuse, or returns
// window.__HOLD to keep the call open until the test releases it with window.__release(cmd, value).
function installMockNative({ settings, setup, startup }) {
  const handlers = {
    // A fresh copy on each call, as the native side sends.
    ...Object.fromEntries(Object.entries(startup).map(([cmd, value]) => [cmd, () => structuredClone(value)])),
    get_app_settings: () => window.__settings,
    get_default_settings: () => window.__settings,
    get_transcription_model_status: () => null,
    get_history_entries: () => ({ entries: [], has_more: false }),
  };
  window.__settings = settings;
  window.__HOLD = Symbol("hold");
  window.__held = {};
  // eslint-disable-next-line no-new-func
  new Function("handlers", setup)(handlers);
  window.__handlers = handlers;
  const reply = window.__reply;
  window.__release = (cmd, value, ok = true) => {
    const waiting = window.__held[cmd]?.shift();
    if (waiting !== undefined) reply(waiting, ok, value);
  };
  window.__answer = (id, cmd, args) => {
    const handler = window.__handlers[cmd];
    if (!handler) return reply(id, false, `Command ${cmd} not found`);
    try {
      const value = handler(args);
      if (value === window.__HOLD) {
        (window.__held[cmd] ??= []).push(id);
        return;
      }
      reply(id, true, value ?? null);
    } catch (error) {
      reply(id, false, String(error?.message ?? error));
    }
  };
}

export async function addMockNative(page, { settings, setup }) {
  await addNativeStandIn(page, installMockNative, { settings, setup, startup: STARTUP_ANSWERS });
}

export const baseSettings = (extra = {}) => ({
  bindings: {}, onboarding_completed: true, debug_mode: false, post_process_enabled: false,
  app_language: "en", theme: "system", overlay_position: "bottom", update_checks_enabled: false,
  show_whats_new_on_update: false, whats_new_last_seen_version: "0.3.1", ...extra,
});

// Collects failed checks; the script exits non-zero when any failed.
export function checker() {
  const failures = [];
  return {
    failures,
    check(condition, what) {
      if (!condition) failures.push(what);
    },
  };
}

// Walks the page with Tab from the start of `container` and answers, for every element that
// takes the focus inside it, whether it shows a focus ring (an outline or a box shadow).
export async function walkFocus(page, container, maxSteps = 200) {
  await page.evaluate((selector) => {
    const start = document.createElement("button");
    start.id = "__focus_start";
    start.style.position = "fixed";
    start.style.opacity = "0";
    const box = document.querySelector(selector);
    box.parentElement.insertBefore(start, box);
    start.focus();
  }, container);
  const seen = [];
  for (let step = 0; step < maxSteps; step++) {
    await page.keyboard.press("Tab");
    const info = await page.evaluate((selector) => {
      const el = document.activeElement;
      const box = document.querySelector(selector);
      if (!el || !box || !box.contains(el)) return null;
      const style = getComputedStyle(el);
      const ring = (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || (style.boxShadow && style.boxShadow !== "none");
      const name = el.getAttribute("aria-label") || el.getAttribute("title") || el.getAttribute("placeholder") || el.textContent.trim().slice(0, 40);
      return { name, tag: el.tagName.toLowerCase(), ring };
    }, container);
    if (!info) break;
    seen.push(info);
  }
  await page.evaluate(() => document.getElementById("__focus_start")?.remove());
  return seen;
}
