// Shared kit of the browser scenarios: serves the built pages on 127.0.0.1, starts Debian's
// Chromium, and installs a stand-in for the native side whose settings follow the setting
// commands, whose answers a scenario can replace, and which records every call.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { addNativeStandIn, STARTUP_ANSWERS } from "../native_channel.mjs";

export { finishRun, parseArgs, servePages as serve } from "../serve.mjs";

// Runs in the page before its scripts, after the native channel.
function installMockNative({ settings, answers, startup }) {
  // Setting commands that store their argument into the settings record, as the native side does.
  const stores = {
    change_theme_setting: ["theme", "theme"], change_app_language_setting: ["app_language", "language"],
    change_debug_mode_setting: ["debug_mode", "enabled"], change_audio_feedback_setting: ["audio_feedback", "enabled"],
    change_post_process_enabled_setting: ["post_process_enabled", "enabled"],
    change_experimental_enabled_setting: ["experimental_enabled", "enabled"],
    change_shortcut_activation_setting: ["shortcut_activation", "activation"],
    update_custom_words: ["custom_words", "words"], update_history_limit: ["history_limit", "limit"],
    change_paste_method_setting: ["paste_method", "method"], change_typing_tool_setting: ["typing_tool", "tool"],
    change_auto_submit_setting: ["auto_submit", "enabled"],
    change_auto_submit_key_setting: ["auto_submit_key", "key"], set_log_level: ["log_level", "level"],
    change_overlay_style_setting: ["overlay_style", "style"], set_post_process_selected_prompt: ["post_process_selected_prompt_id", "id"],
    change_show_whats_new_on_update_setting: ["show_whats_new_on_update", "enabled"],
    change_whats_new_last_seen_version_setting: ["whats_new_last_seen_version", "version"],
    change_update_checks_setting: ["update_checks_enabled", "enabled"],
  };
  window.__settings = settings;
  window.__handlers = {};
  const base = {
    ...startup, "plugin:os|arch": "x86_64", "plugin:updater|check": null,
    get_available_typing_tools: ["auto", "xdotool"],
    cancel_operation: null, get_microphone_channels: 1, is_laptop: false,
    suspend_all_bindings: null, resume_all_bindings: null,
    start_quiro_keys_recording: null, stop_quiro_keys_recording: null,
    change_binding: { success: true, binding: null, error: null }, reset_binding: { success: true, binding: null, error: null }, get_transcription_model_status: null, is_recording: false,
  };
  window.__answers = { ...base, ...answers };
  const reply = window.__reply;
  window.__answer = (id, cmd, args) => {
    const handler = window.__handlers[cmd];
    if (handler) {
      Promise.resolve()
        .then(() => handler(args))
        .then(
          (value) => reply(id, true, value ?? null),
          (error) => reply(id, false, error),
        );
      return;
    }
    if (cmd === "get_app_settings" || cmd === "get_default_settings")
      return reply(id, true, JSON.parse(JSON.stringify(window.__settings)));
    if (cmd in stores) {
      const [key, arg] = stores[cmd];
      window.__settings[key] = args[arg];
      return reply(id, true, null);
    }
    if (cmd in window.__answers) return reply(id, true, window.__answers[cmd]);
    if (/^(change_|set_|update_)/.test(cmd)) return reply(id, true, null);
    reply(id, false, `Command ${cmd} not found`);
  };
}

export const BINDINGS = {
  transcribe: { id: "transcribe", name: "Transcribe", description: "Converts your speech into text.", default_binding: "ctrl+space", current_binding: "ctrl+space" },
  cancel: { id: "cancel", name: "Cancel", description: "Cancels the current recording.", default_binding: "esc", current_binding: "esc" },
  transcribe_with_post_process: {
    id: "transcribe_with_post_process", name: "Transcribe with Post-Processing",
    description: "Converts your speech into text and applies AI post-processing.", default_binding: "ctrl+shift+space", current_binding: "ctrl+shift+space",
  },
};

export function baseSettings(extra = {}) {
  return {
    bindings: structuredClone(BINDINGS), onboarding_completed: true, debug_mode: false, post_process_enabled: false,
    app_language: "en", theme: "system", overlay_position: "bottom", audio_feedback: false, audio_feedback_volume: 0.5,
    sound_theme: "marimba", shortcut_activation: "hold_or_toggle", keyboard_implementation: "shell_service",
    selected_language: "auto", update_checks_enabled: true, show_whats_new_on_update: true, whats_new_last_seen_version: "0.3.1",
    ...extra,
  };
}

export async function startBrowser(executablePath = "/usr/bin/chromium") {
  return chromium.launch({ executablePath, args: ["--disable-gpu", "--disable-dev-shm-usage"] });
}

export class Scenarios {
  constructor(browser, base, out) {
    this.browser = browser;
    this.base = base;
    this.out = out;
    this.failures = [];
    this.passed = 0;
  }

  // `init` runs in the page before its scripts, after the stand-in.
  async open({ settings = baseSettings(), answers = {}, scheme = "light", viewport = { width: 900, height: 700 }, path = "/", init } = {}) {
    const context = await this.browser.newContext({ viewport, colorScheme: scheme });
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(error.message));
    await addNativeStandIn(page, installMockNative, { settings, answers, startup: STARTUP_ANSWERS });
    if (init) await page.addInitScript(init);
    // Loading the page is not what a scenario checks: a busy machine may take longer than its 5 s.
    await page.goto(`${this.base}${path}`, { timeout: 30000 });
    return page;
  }

  // Runs one scenario in its own page; a thrown error or a failed check fails only that scenario.
  async run(name, options, body) {
    const page = await this.open(options);
    try {
      await body(page, this, (p, name) => this.shot(p, name));
      if (page.errors.length > 0) throw new Error(`page errors: ${page.errors.join("; ")}`);
      this.passed++;
    } catch (error) {
      this.failures.push(`${name}: ${error.message.split("\n")[0]}`);
      await page.screenshot({ path: join(this.out, `FAILED-${name.replace(/[^\w-]+/g, "_")}.png`) }).catch(() => {});
    } finally {
      await page.context().close();
    }
  }

  async shot(page, name) {
    await mkdir(this.out, { recursive: true });
    await page.screenshot({ path: join(this.out, `${name}.png`), fullPage: false });
  }
}

export function expect(condition, what) {
  if (!condition) throw new Error(what);
}

export async function calls(page, cmd) {
  return page.evaluate((c) => window.__callsOf(c), cmd);
}

// Waits until a command has been called `count` times and answers its calls.
export async function waitForCalls(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => window.__callsOf(c).length >= n, [cmd, count], { timeout: 5000 });
  return calls(page, cmd);
}

export async function openSection(page, label) {
  await page.waitForSelector("nav button");
  await page.locator("nav button", { hasText: label }).click();
}

// Marks every enabled control of the content column, then walks the page with Tab and answers
// the controls never reached and those reached without a visible focus ring.
export async function keyboardWalk(page, limit = 150) {
  const controls = await page.evaluate(() => {
    const all = [...document.querySelectorAll("main button, main input, main textarea, main select, main [tabindex='0']")];
    return all
      .filter((el) => !el.disabled && el.getAttribute("tabindex") !== "-1" && el.getClientRects().length > 0)
      .map((el, i) => {
        el.dataset.ctl = String(i);
        return el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent?.trim().slice(0, 40) || el.tagName;
      });
  });
  await page.evaluate(() => document.activeElement?.blur());
  const reached = new Set();
  const ringless = [];
  let first = null;
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const ringOf = (node) => {
        const style = getComputedStyle(node);
        return (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== "none";
      };
      const ring = ringOf(el) || (el.getAttribute("role") === "switch" && !!el.nextElementSibling && ringOf(el.nextElementSibling));
      if (!el.dataset.seen) el.dataset.seen = String(Math.random());
      return { ctl: el.dataset.ctl ?? null, seen: el.dataset.seen, ring, label: el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.tagName };
    });
    if (!info) continue;
    if (first === info.seen) break;
    first ??= info.seen;
    if (info.ctl !== null) reached.add(Number(info.ctl));
    if (!info.ring) ringless.push(info.label);
  }
  const missing = controls.filter((_, i) => !reached.has(i));
  return { count: controls.length, missing, ringless };
}
