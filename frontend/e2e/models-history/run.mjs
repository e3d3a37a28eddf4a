// Drives the Models and History sections and the footer's model selector in Debian's Chromium
// with a stand-in native side: downloads with progress, speed and cancellation, switching,
// deleting, history paging, playback, keyboard-only use, and screenshots in light and dark.
//   node e2e/models-history/run.mjs --dist <built pages> --out <folder> [--chromium /usr/bin/chromium]
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { addMockNative, baseSettings, checker, finishRun, launchChromium, parseArgs, servePages, walkFocus } from "./mock.mjs";

const args = parseArgs(process.argv.slice(2));
if (!args.dist || !args.out) {
  console.error("usage: models-history/run.mjs --dist <built pages> --out <folder>");
  process.exit(2);
}
await mkdir(args.out, { recursive: true });
const { base, close } = await servePages(args.dist);
const browser = await launchChromium(args.chromium);
const { failures, check } = checker();

async function openMain({ scheme = "light", settings = baseSettings(), setup = "", viewport = { width: 900, height: 700 } }) {
  const context = await browser.newContext({ viewport, colorScheme: scheme });
  const page = await context.newPage();
  page.on("pageerror", (error) => failures.push(`page error: ${error.message}`));
  await addMockNative(page, { settings, setup });
  await page.goto(`${base}/`);
  await page.waitForSelector("nav button");
  return { page, context };
}
const section = (page, title) => page.locator("nav button", { hasText: title }).click();
const calls = (page, cmd) => page.evaluate((c) => window.__callsOf(c), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
async function expectText(page, selector, text, what) {
  try {
    await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent?.includes(t), [selector, text], { timeout: 5000 });
  } catch {
    failures.push(`${what}: ${selector} lacks "${text}", has "${await page.locator(selector).first().textContent().catch(() => "nothing")}"`);
  }
}
async function scenario(name, body) {
  try {
    await body();
  } catch (error) {
    failures.push(`${name}: ${error.message.split("\n")[0]}`);
  }
}

// The model list the stand-in answers: downloaded and active, downloaded, custom, a legacy file
// that is missing, and three downloadable ones.
const MODELS_SETUP = `
  const model = (id, extra) => ({ id, name: id, description: "", filename: id + "-q5_k_m.gguf", source: "Local",
    size_mb: 487, is_downloaded: false, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper",
    accuracy_score: 0.6, speed_score: 0.8, supports_translation: false, is_recommended: false, supported_languages: ["en"],
    supports_language_selection: false, is_custom: false, supports_streaming: false, supports_language_detection: false, ...extra });
  window.__models = [
    model("small", { name: "Whisper Small", is_downloaded: true, supported_languages: ["en", "de", "fr"], supports_translation: true }),
    model("moonshine-base", { name: "Moonshine Base", is_downloaded: true, size_mb: 58 }),
    model("my-finetune", { name: "My Finetune", is_custom: true, is_downloaded: true, accuracy_score: 0, speed_score: 0 }),
    model("ggml-tiny", { name: "Tiny (old)", source: { Url: { url: "https://x/ggml-tiny.bin", sha256: null } } }),
    model("turbo", { name: "Whisper Turbo", is_recommended: true, size_mb: 1536, supported_languages: ["en", "zh-Hant", "ja"] }),
    model("parakeet-tdt-0.6b-v3", { name: "Parakeet V3", supports_streaming: true, size_mb: 640 }),
    model("sense-voice-int8", { name: "SenseVoice", supported_languages: ["zh", "en", "ja", "ko", "yue"], size_mb: 228 }),
  ];
  window.__current = "small";
  window.__recording = false;
  handlers.get_available_models = () => window.__models;
  handlers.get_current_model = () => window.__current;
  handlers.get_transcription_model_status = () => (window.__holdStatus ? window.__HOLD : window.__current);
  handlers.download_model = () => window.__HOLD;
  handlers.cancel_download = () => null;
  handlers.set_active_model = ({ modelId }) => { window.__current = modelId; return null; };
  handlers.is_recording = () => window.__recording;
  handlers["plugin:dialog|ask"] = () => window.__askAnswer ?? false;
  handlers.delete_model = () => null;
`;

await scenario("models: groups, badges and filters", async () => {
  const { page, context } = await openMain({ setup: MODELS_SETUP });
  await section(page, "Models");
  await page.waitForSelector("[data-section=models] [data-group=downloaded]");
  const order = (group) => page.locator(`[data-group=${group}] [data-model-id]`).evaluateAll((els) => els.map((e) => e.dataset.modelId));
  const downloaded = await order("downloaded");
  check(JSON.stringify(downloaded) === JSON.stringify(["small", "moonshine-base", "my-finetune"]), `downloaded group ${downloaded}`);
  const available = await order("available");
  check(JSON.stringify(available) === JSON.stringify(["turbo", "parakeet-tdt-0.6b-v3", "sense-voice-int8"]), `available group ${available}`);
  const active = page.locator('[data-model-id="small"]');
  check((await active.getAttribute("role")) === "group" && (await active.locator("[data-model-choose]").count()) === 0, "the active card offers no select button");
  check((await active.textContent()).includes("Active"), "active badge");
  check((await page.locator('[data-model-id="my-finetune"]').textContent()).includes("Not officially supported"), "custom description");
  check((await page.locator('[data-model-id="turbo"]').textContent()).includes("Recommended"), "recommended badge in the available group");
  check((await page.locator('[data-model-id="turbo"]').textContent()).includes("1.5 GB"), "size in GB");
  check((await page.locator('[data-model-id="moonshine-base"]').textContent()).includes("English only"), "single language");
  check((await page.locator('[data-model-id="my-finetune"] [data-scores]').count()) === 0, "no scores when both are 0");
  await expectText(page, "[data-model-status-text]", "Whisper Small", "footer shows the active model");

  await page.fill("[data-section=models] input[type=search]", "whisper");
  check(JSON.stringify([...(await order("downloaded")), ...(await order("available"))]) === JSON.stringify(["small", "turbo"]), "search");
  await page.fill("[data-section=models] input[type=search]", "");
  await page.getByRole("button", { name: "Filter models that support live streaming transcription" }).click();
  check(JSON.stringify(await order("available")) === JSON.stringify(["parakeet-tdt-0.6b-v3"]), "streaming filter");
  await page.getByRole("button", { name: "Filter models that support live streaming transcription" }).click();
  await page.locator("[data-section=models] button", { hasText: "All Languages" }).click();
  await page.keyboard.type("Chin");
  await page.keyboard.press("Enter");
  const chinese = [...(await order("downloaded")), ...(await order("available"))];
  check(JSON.stringify(chinese) === JSON.stringify(["turbo", "sense-voice-int8"]), `Chinese filter ${chinese}`);
  await page.locator("[data-section=models] button", { hasText: "Chinese" }).click();
  await page.keyboard.type("klingon");
  check((await page.getByText("No languages found").count()) === 1, "no languages found");
  await page.keyboard.press("Escape");
  await page.screenshot({ path: join(args.out, "models-filter-chinese.png") });
  await context.close();
});

await scenario("models: download progress, speed and cancel", async () => {
  const { page, context } = await openMain({ setup: MODELS_SETUP });
  await section(page, "Models");
  await page.locator('[data-model-id="turbo"]').click();
  await page.waitForSelector('[data-model-id="turbo"][data-status=downloading]');
  check((await calls(page, "download_model")).length === 1, "download_model called once");
  // The card stays under the pointer that started its download.
  check((await page.locator('[data-group=available] [data-model-id="turbo"]').count()) === 1, "the downloading card keeps its group");
  await expectText(page, "[data-model-status-text]", "Downloading 0%", "footer at 0 %");
  await emit(page, "model-download-progress", { model_id: "turbo", downloaded: 100 << 20, total: 235 << 20, percentage: 42.6 });
  await expectText(page, '[data-model-id="turbo"]', "Downloading 43%", "card percentage");
  await expectText(page, "[data-model-status-text]", "Downloading 43%", "footer percentage");
  await expectText(page, "[data-download-indicator]", "Downloading...", "indicator without speed");
  await page.waitForTimeout(700);
  await emit(page, "model-download-progress", { model_id: "turbo", downloaded: 120 << 20, total: 235 << 20, percentage: 51 });
  await page.waitForFunction(() => /MB\/s/.test(document.querySelector("[data-download-indicator]")?.textContent ?? ""));
  check(/\d+\.\dMB\/s/.test(await page.locator("[data-download-indicator]").textContent()), "indicator speed without a space");
  check(/\d+\.\d MB\/s/.test(await page.locator('[data-model-id="turbo"]').textContent()), "card speed");
  await page.screenshot({ path: join(args.out, "models-downloading-light.png") });

  // A second download: two bars and the count.
  await page.locator('[data-model-id="sense-voice-int8"]').click();
  await emit(page, "model-download-progress", { model_id: "sense-voice-int8", downloaded: 1, total: 100, percentage: 1 });
  await expectText(page, "[data-model-status-text]", "Downloading 2 models...", "footer with two downloads");
  await expectText(page, "[data-download-indicator]", "2 downloading...", "indicator with two downloads");

  await page.getByRole("button", { name: "Cancel download" }).first().click();
  await page.waitForFunction(() => window.__callsOf("cancel_download").length === 1);
  check((await calls(page, "cancel_download"))[0].modelId === "turbo", "cancel names the model");
  await page.evaluate(() => window.__release("download_model", "cancelled", false));
  await emit(page, "model-download-cancelled", "turbo");
  await page.waitForSelector('[data-model-id="turbo"][data-status=downloadable]');
  await expectText(page, "[data-model-status-text]", "Downloading 1%", "one download left");

  // The other download completes: the selector switches to it half a second later.
  await page.evaluate(() => {
    window.__models.find((m) => m.id === "sense-voice-int8").is_downloaded = true;
  });
  await emit(page, "model-verification-started", "sense-voice-int8");
  await expectText(page, "[data-model-status-text]", "Verifying SenseVoice...", "footer verifying");
  await emit(page, "model-verification-completed", "sense-voice-int8");
  await page.evaluate(() => window.__release("download_model", null));
  await emit(page, "model-download-complete", "sense-voice-int8");
  await page.waitForFunction(() => window.__callsOf("set_active_model").length === 1, null, { timeout: 5000 });
  check((await calls(page, "set_active_model"))[0].modelId === "sense-voice-int8", "switched to the downloaded model");
  check((await page.locator("[data-download-indicator]").count()) === 0, "indicator gone");
  await context.close();
});

await scenario("models: no switch while recording, failed download, delete and quick switch", async () => {
  const { page, context } = await openMain({ setup: MODELS_SETUP });
  await section(page, "Models");
  await page.evaluate(() => {
    window.__recording = true;
  });
  await emit(page, "model-download-complete", "moonshine-base");
  await page.waitForTimeout(900);
  check((await calls(page, "set_active_model")).length === 0, "no switch while recording");

  await page.locator('[data-model-id="parakeet-tdt-0.6b-v3"]').click();
  await emit(page, "model-download-failed", { model_id: "parakeet-tdt-0.6b-v3", error: "Download failed: HTTP 404" });
  await page.waitForSelector("[data-sonner-toast]");
  check((await page.locator("[data-sonner-toast]").textContent()).includes("Download failed: HTTP 404"), "failure toast");
  await page.waitForSelector('[data-model-id="parakeet-tdt-0.6b-v3"][data-status=downloadable]');

  await page.evaluate(() => {
    window.__askAnswer = true;
  });
  await page.locator('[data-model-id="small"]').getByRole("button", { name: /Delete/ }).click();
  await page.waitForFunction(() => window.__callsOf("delete_model").length === 1);
  const [question] = await calls(page, "plugin:dialog|ask");
  check(question.title === "Delete Model" && question.kind === "warning", `dialog ${JSON.stringify(question)}`);
  check(question.message.startsWith("Whisper Small is your active model."), `active question ${question.message}`);

  await page.locator("[data-model-status]").click();
  const rows = await page.locator("[role=option]").allTextContents();
  check(rows.length === 3 && rows[0].includes("Active"), `quick-switch rows ${rows}`);
  // The status the switch asks for answers only after the load has started: that older answer
  // must not turn the footer's "Loading" back into the settled name.
  await page.evaluate(() => {
    window.__holdStatus = true;
  });
  await page.locator("[role=option]", { hasText: "Moonshine Base" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__callsOf("set_active_model").some((a) => a.modelId === "moonshine-base"));
  await page.waitForFunction(() => window.__held.get_transcription_model_status?.length === 1, null, { timeout: 5000 });
  await emit(page, "model-state-changed", { event_type: "loading_started", model_id: "moonshine-base" });
  await expectText(page, "[data-model-status-text]", "Loading Moonshine Base...", "footer loading");
  await page.evaluate(() => window.__release("get_transcription_model_status", "moonshine-base"));
  // The release answers on the page's next task; a later timer of the page runs after it.
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
  await expectText(page, "[data-model-status-text]", "Loading Moonshine Base...", "footer loading after a late status answer");
  await emit(page, "model-state-changed", { event_type: "loading_failed", model_id: "moonshine-base", error: "bad file" });
  await expectText(page, "[data-model-status-text]", "bad file", "footer error text");
  await context.close();
});

// Sixty-five stored dictations, newest first, answered page by page by cursor.
const HISTORY_SETUP = `
  window.__history = Array.from({ length: 65 }, (_, i) => ({ id: 65 - i, file_name: "parlen-" + (65 - i) + ".wav",
    timestamp: 1765000000 + (65 - i) * 600, saved: i === 1, title: "", transcription_text: i === 2 ? "   " : "Dictation number " + (65 - i),
    post_processed_text: null, post_process_prompt: null, post_process_requested: false }));
  window.__refuseDelete = false;
  handlers.get_history_entries = ({ cursor, limit }) => {
    const older = window.__history.filter((e) => cursor == null || e.id < cursor);
    const page = older.slice(0, limit ?? older.length);
    return { entries: page, has_more: older.length > page.length };
  };
  handlers.toggle_history_entry_saved = () => null;
  handlers.delete_history_entry = ({ id }) => {
    if (window.__refuseDelete) throw new Error("database is locked");
    window.__history = window.__history.filter((e) => e.id !== id);
    return null;
  };
  handlers.retry_history_entry_transcription = () => { throw new Error("Recording contains no speech"); };
  handlers.get_audio_file_path = ({ fileName }) => "/data/recordings/" + fileName;
  handlers.open_recordings_folder = () => null;
  // A second of a 440 Hz tone as 16 kHz mono 16-bit WAV.
  const rate = 16000, samples = rate;
  const bytes = new Uint8Array(44 + samples * 2);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF"); view.setUint32(4, 36 + samples * 2, true); text(8, "WAVE"); text(12, "fmt ");
  view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true); view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true); view.setUint16(32, 2, true); view.setUint16(34, 16, true); text(36, "data");
  view.setUint32(40, samples * 2, true);
  for (let i = 0; i < samples; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
  handlers["plugin:fs|read_file"] = ({ path }) => {
    if (!path.startsWith("/data/recordings/")) throw new Error("forbidden path: " + path);
    return Array.from(bytes);
  };
`;

await scenario("history: pages of 30, 30 and 5, events, refusals and playback", async () => {
  const { page, context } = await openMain({ setup: HISTORY_SETUP });
  await section(page, "History");
  await page.waitForSelector("[data-history-id]");
  const rows = () => page.locator("[data-history-id]").count();
  check((await rows()) === 30, `first page ${await rows()}`);
  for (const expected of [60, 65]) {
    await page.locator("[data-history-end]").scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll("[data-history-id]").length === n, expected, { timeout: 5000 });
  }
  await page.locator("[data-history-end]").scrollIntoViewIfNeeded();
  await page.waitForTimeout(300);
  const pages = await calls(page, "get_history_entries");
  check(JSON.stringify(pages) === JSON.stringify([{ cursor: null, limit: 30 }, { cursor: 36, limit: 30 }, { cursor: 6, limit: 30 }]), `page calls ${JSON.stringify(pages)}`);

  // The blank transcript: failure text, copy disabled, re-transcription refused with a notice.
  const blank = page.locator('[data-history-id="63"]');
  check((await blank.textContent()).includes("Transcription failed. You can re-transcribe using the retry icon."), "failure text");
  check(await blank.getByRole("button", { name: "Copy transcription to clipboard" }).isDisabled(), "copy disabled on a blank transcript");
  await blank.getByRole("button", { name: "Re-transcribe" }).click();
  await page.waitForSelector("[data-sonner-toast]");
  check((await page.locator("[data-sonner-toast]").textContent()).includes("Failed to re-transcribe. Please try again."), "re-transcribe notice");

  await emit(page, "history-update-payload", { action: "added", entry: { id: 66, file_name: "parlen-66.wav", timestamp: 1765100000, saved: false, title: "", transcription_text: "Fresh dictation", post_processed_text: null, post_process_prompt: null, post_process_requested: false } });
  await page.waitForFunction(() => document.querySelector("[data-history-id]")?.dataset.historyId === "66");
  await emit(page, "history-update-payload", { action: "updated", entry: { id: 999, file_name: "x.wav", timestamp: 1, saved: false, title: "", transcription_text: "ghost", post_processed_text: null, post_process_prompt: null, post_process_requested: false } });
  await page.waitForTimeout(100);
  check((await page.getByText("ghost").count()) === 0, "update of an unknown entry changes nothing");

  // Playback: the recording comes through the file service as an in-memory object once its
  // row is in view, so its length shows before it plays; the audio element gets it with the
  // press (WebKitGTK's player starts late by as long as it sat ready with a source).
  const first = page.locator('[data-history-id="66"]');
  await page.waitForFunction(() => window.__callsOf("plugin:fs|read_file").some((c) => c.path === "/data/recordings/parlen-66.wav"));
  await expectText(page, '[data-history-id="66"] .tabular-nums.text-end', "0:01", "length before playing");
  check(await page.evaluate(() => !document.querySelector('[data-history-id="66"] audio').getAttribute("src")), "no source before the press");
  await first.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(args.out, "history-playback-before.png") });
  await first.getByRole("button", { name: "Play" }).click();
  await first.getByRole("button", { name: "Pause" }).waitFor({ timeout: 5000 });
  check(await page.evaluate(() => document.querySelector('[data-history-id="66"] audio').src.startsWith("blob:")), "the press gave the recording");
  const position = first.getByRole("slider", { name: "Playback position" });
  check((await position.getAttribute("max")) === "1", "the slider runs over the recording's length");
  check(Number(await position.inputValue()) <= 1, "the position stays within the length");
  await page.screenshot({ path: join(args.out, "history-playback-playing.png") });
  const second = page.locator('[data-history-id="65"]');
  await second.getByRole("button", { name: "Play" }).click();
  await second.getByRole("button", { name: "Pause" }).waitFor({ timeout: 5000 });
  await first.getByRole("button", { name: "Play" }).waitFor({ timeout: 5000 });
  check(await page.evaluate(() => document.querySelector('[data-history-id="66"] audio').paused), "starting another recording pauses the first");

  // Star flips at once; a refused delete reloads the first page.
  await page.locator('[data-history-id="62"]').getByRole("button", { name: "Save transcription" }).click();
  check((await page.locator('[data-history-id="62"]').getByRole("button", { name: "Remove from saved" }).count()) === 1, "star flipped");
  await page.evaluate(() => {
    window.__refuseDelete = true;
  });
  await page.locator('[data-history-id="60"]').getByRole("button", { name: "Delete entry" }).click();
  await page.waitForFunction(() => document.querySelectorAll("[data-history-id]").length === 30, null, { timeout: 5000 });
  check((await page.locator('[data-history-id="60"]').count()) === 1, "refused delete brings the row back");
  await context.close();
});

await scenario("keyboard-only use with a visible focus ring", async () => {
  for (const [title, selector, setup] of [
    ["Models", "[data-section=models]", MODELS_SETUP],
    ["History", "[data-section=history]", HISTORY_SETUP],
  ]) {
    const { page, context } = await openMain({ setup });
    await section(page, title);
    await page.waitForSelector(`${selector} button`);
    const stops = await walkFocus(page, selector, 400);
    check(stops.length > 5, `${title}: only ${stops.length} focus stops`);
    const bare = stops.filter((s) => !s.ring).map((s) => `${s.tag} ${s.name}`);
    check(bare.length === 0, `${title}: no focus ring on ${bare.join(", ")}`);
    if (title === "Models") {
      // Enter on a downloadable card starts its download.
      await page.locator('[data-model-id="turbo"] [data-model-choose]').focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.__callsOf("download_model").length === 1);
      const footer = await walkFocus(page, "footer", 20);
      check(footer.some((s) => s.tag === "button" && s.ring), "footer selector reachable with a ring");
    } else {
      const names = stops.map((s) => s.name);
      for (const wanted of ["Open Recordings Folder", "Copy transcription to clipboard", "Delete entry", "Play", "Playback position"])
        check(names.includes(wanted), `History: ${wanted} not reachable`);
    }
    await context.close();
  }
});

await scenario("screenshots in light and dark", async () => {
  for (const scheme of ["light", "dark"]) {
    for (const [title, setup, file] of [["Models", MODELS_SETUP, "models"], ["History", HISTORY_SETUP, "history"]]) {
      const { page, context } = await openMain({ scheme, setup, settings: baseSettings({ theme: scheme }) });
      await section(page, title);
      await page.waitForSelector(file === "models" ? "[data-model-id]" : "[data-history-id]");
      if (file === "models") {
        await page.locator("[data-model-status]").click();
        await page.waitForSelector("[role=option]");
      }
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(args.out, `${file}-${scheme}.png`) });
      await context.close();
    }
  }
});

await finishRun(browser, close, failures, `sections checked; screenshots in ${args.out}`);
