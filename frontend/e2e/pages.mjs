// Drives the built pages in Debian's Chromium with a stand-in for the native side, checks what
// they draw in each state, and writes screenshots (light, dark, right-to-left) into --out.
//   node e2e/pages.mjs --dist <built pages> --out <folder> [--chromium /usr/bin/chromium]
import { readFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { chromium } from "playwright-core";

import { addNativeStandIn, STARTUP_ANSWERS } from "./native_channel.mjs";
import { finishRun, parseArgs, servePages } from "./serve.mjs";
import { lowContrastTexts } from "./settings/contrast.mjs";

const args = parseArgs(process.argv.slice(2));
const dist = args.dist;
const out = args.out;
if (!dist || !out) {
  console.error("usage: pages.mjs --dist <built pages> --out <folder>");
  process.exit(2);
}
await mkdir(out, { recursive: true });

const { base, close } = await servePages(dist);
const arText = JSON.parse(readFileSync(new URL("../src/locales/ar/translation.json", import.meta.url), "utf8"));
const heText = JSON.parse(readFileSync(new URL("../src/locales/he/translation.json", import.meta.url), "utf8"));

// Runs in the page before its scripts, after the native channel: answers commands from a table.
function installMockNative({ settings, startup }) {
  const answers = {
    ...startup,
    get_app_settings: settings,
    get_default_settings: settings,
    change_debug_mode_setting: null,
    cancel_operation: null,
  };
  window.__answer = (id, cmd) =>
    cmd in answers ? window.__reply(id, true, answers[cmd]) : window.__reply(id, false, `Command ${cmd} not found`);
}

const failures = [];
function check(condition, what) {
  if (!condition) failures.push(what);
}

const browser = await chromium.launch({
  executablePath: args.chromium ?? "/usr/bin/chromium",
  args: ["--disable-gpu", "--disable-dev-shm-usage"],
});

async function openPage(path, { settings, scheme, viewport }) {
  const context = await browser.newContext({ viewport, colorScheme: scheme });
  const page = await context.newPage();
  page.on("pageerror", (error) => failures.push(`${path}: ${error.message}`));
  await addNativeStandIn(page, installMockNative, { settings, startup: STARTUP_ANSWERS });
  await page.goto(`${base}${path}`);
  return { page, context };
}

const settings = (extra) => ({
  bindings: {}, onboarding_completed: true, debug_mode: false, post_process_enabled: false,
  app_language: "en", theme: "system", overlay_position: "bottom", ...extra,
});

// Main page: its sections, the debug key, a toast, in both palettes and in Arabic.
for (const [name, scheme, extra] of [
  ["main-light", "light", {}],
  ["main-dark", "dark", { theme: "dark" }],
  ["main-rtl-ar", "light", { app_language: "ar" }],
]) {
  const { page, context } = await openPage("/", { settings: settings(extra), scheme, viewport: { width: 900, height: 620 } });
  await page.waitForSelector("nav button");
  if (name === "main-light") {
    const entries = await page.locator("nav button").allTextContents();
    check(JSON.stringify(entries) === JSON.stringify(["General", "History", "Models", "Advanced", "About"]), `sidebar ${entries}`);
    await page.keyboard.press("Control+Shift+D");
    await page.waitForFunction(() => document.querySelectorAll("nav button").length === 6);
    await page.keyboard.press("Control+Shift+D");
    await page.waitForFunction(() => document.querySelectorAll("nav button").length === 5);
    const version = await page.locator("footer").textContent();
    check(version.includes("v0.3.1"), `footer ${version}`);
  }
  if (name === "main-rtl-ar") {
    await page.waitForFunction(() => document.documentElement.dir === "rtl");
    check((await page.locator("nav button").first().textContent()) === "عام", "Arabic sidebar");
  }
  if (name === "main-dark") {
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  }
  await page.evaluate(() => window.__emit("paste-error", null));
  await page.waitForSelector("[data-sonner-toast]");
  const toastTitle = await page.locator("[data-sonner-toast] [data-title]").textContent();
  const wanted = name === "main-rtl-ar" ? arText.errors.pasteFailedTitle : "Failed to Paste Text";
  check(toastTitle === wanted, `${name} paste toast ${toastTitle}`);
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(out, `${name}.png`) });
  await context.close();
}

// Overlay: each state at the panel's own size.
const overlayStates = [
  ["recording", { width: 256, height: 50 }, [["show-overlay", "recording"], ["recording-ready", null], ...new Array(6).fill(["mic-level", [0.2, 0.5, 0.9, 0.6, 0.3, 0.8, 0.4, 0.7, 0.1]])], ".scard.compact .sdot.ready"],
  ["transcribing", { width: 256, height: 50 }, [["show-overlay", "transcribing"]], ".scard.compact.cworking .sspinner"],
  ["streaming", { width: 400, height: 120 }, [["show-overlay", "streaming"], ["recording-ready", null], ["stream-text-event", { committed: "The quick brown fox jumps over the lazy dog", tentative: "and keeps" }]], ".scard.open .scaret"],
  ["streaming-working", { width: 400, height: 120 }, [["show-overlay", "streaming"], ["stream-phase-event", { phase: "working", kind: "polishing" }]], ".scard.working .swork-label"],
];
for (const [scheme, extra, suffix] of [["light", {}, "light"], ["dark", { theme: "dark" }, "dark"], ["light", { app_language: "he" }, "rtl-he"]]) {
  for (const [state, viewport, events, selector] of overlayStates) {
    const { page, context } = await openPage("/src/overlay/index.html", { settings: settings(extra), scheme, viewport });
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "plugin:event|listen").length >= 7);
    for (const [event, payload] of events) {
      await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
      await page.waitForTimeout(50);
    }
    try {
      await page.waitForSelector(selector, { timeout: 5000 });
    } catch {
      failures.push(`overlay ${state} (${suffix}) lacks ${selector}`);
    }
    if (state === "transcribing") {
      const label = await page.locator(".swork-label").textContent();
      if (suffix === "rtl-he") check(label === "מתמלל...", `Hebrew label ${label}`);
      else check(label === "Transcribing...", `label ${label}`);
    }
    // What a screen reader is told of the state, in the page's language, and the cancel button's name.
    const spoken = await page.evaluate(() => ({
      status: document.querySelector("[role=status]")?.textContent, lang: document.querySelector("[role=status]")?.lang,
      cancel: document.querySelector(".sx")?.getAttribute("aria-label"),
    }));
    const hebrew = suffix === "rtl-he";
    const said = { recording: hebrew ? "מקליט" : "Recording", transcribing: hebrew ? "מתמלל..." : "Transcribing...", streaming: hebrew ? "מקליט" : "Recording" }[state];
    if (said) check(spoken.status === said && spoken.lang === (hebrew ? "he" : "en"), `overlay ${state} (${suffix}) says ${JSON.stringify(spoken)}`);
    check(spoken.cancel === (hebrew ? heText.common.cancel : "Cancel"), `overlay ${state} (${suffix}) cancel named ${spoken.cancel}`);
    await page.waitForTimeout(600);
    for (const text of await page.evaluate(lowContrastTexts)) failures.push(`overlay ${state} (${suffix}): low contrast ${text}`);
    await page.screenshot({ path: join(out, `overlay-${state}-${suffix}.png`), omitBackground: true });
    await context.close();
  }
}

await finishRun(browser, close, failures, `pages checked; screenshots in ${out}`);
