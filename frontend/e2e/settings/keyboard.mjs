// Keyboard-only use of the whole main window: every section is opened from the sidebar with
// the keyboard, then every control of the sidebar, the section and the footer must be reached
// with Tab, show a visible focus ring there, and answer its key (Enter, Space, an arrow or a
// typed character) with a visible change or a command.
const providers = [
  { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false, models_endpoint: "/models", supports_structured_output: true },
  { id: "custom", label: "Custom", base_url: "", allow_base_url_edit: true, models_endpoint: "/models", supports_structured_output: false },
];
const model = (id, extra = {}) => ({
  id, name: id, description: `About ${id}`, filename: `${id}.gguf`, source: "Local", size_mb: 300, is_downloaded: false,
  is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5,
  supports_translation: true, is_recommended: false, supported_languages: ["en", "de"], supports_language_selection: true,
  is_custom: false, supports_streaming: false, supports_language_detection: true, ...extra,
});
const entry = (id) => ({
  id, file_name: `parlen-${id}.wav`, timestamp: 1765000000 + id * 600, saved: id === 2, title: "", transcription_text: `Dictation ${id}`,
  post_processed_text: null, post_process_prompt: null, post_process_requested: false,
});

// Which section is drawn, told by something each one always shows once its data is in.
const SECTIONS = [
  ["General", "text=Alpha Settings"],
  ["History", "[data-history-id]"],
  ["Models", "[data-model-id]"],
  ["Advanced", "text=ONNX Acceleration"],
  ["Post Process", "text=Update Prompt"],
  ["Debug", "text=Live Logs"],
  ["About", "text=Theme"],
];

const CONTROLS = "nav button, main button, main input, main textarea, main select, main a[href], main [tabindex='0'], footer button";

// Numbers every enabled, shown control; answers their names.
function markControls(selector) {
  document.querySelectorAll("[data-ctl]").forEach((el) => delete el.dataset.ctl);
  const all = [...document.querySelectorAll(selector)].filter(
    (el) => !el.disabled && el.getAttribute("tabindex") !== "-1" && el.getAttribute("aria-disabled") !== "true" && el.getClientRects().length > 0,
  );
  return all.map((el, i) => {
    el.dataset.ctl = String(i);
    return el.getAttribute("aria-label") || el.getAttribute("title") || el.getAttribute("placeholder") || el.textContent?.trim().slice(0, 40) || el.tagName;
  });
}

function focusInfo() {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const ringOf = (node) => {
    const style = getComputedStyle(node);
    return (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== "none";
  };
  const ring = ringOf(el) || (el.getAttribute("role") === "switch" && !!el.nextElementSibling && ringOf(el.nextElementSibling));
  if (!el.dataset.seen) el.dataset.seen = String(Math.random());
  return { ctl: el.dataset.ctl ?? null, seen: el.dataset.seen, ring, label: el.getAttribute("aria-label") || el.getAttribute("title") || el.textContent?.trim().slice(0, 40) || el.tagName };
}

// The key that operates a control of this kind.
function keyFor(i) {
  const el = document.querySelector(`[data-ctl="${i}"]`);
  if (!el || !el.isConnected || el.disabled) return null;
  el.focus();
  const type = el.getAttribute("type");
  if (el.tagName === "INPUT" && (type === "checkbox" || type === "radio")) return "Space";
  // A position slider with nothing loaded yet has no range to move in.
  if (el.tagName === "INPUT" && type === "range") return Number(el.max) > Number(el.min) ? "ArrowRight" : null;
  if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") return "7";
  if (el.tagName === "SELECT") return "ArrowDown";
  // A region that takes the focus only to be scrolled (a log) has nothing to operate.
  if (["log", "region", "status"].includes(el.getAttribute("role") ?? "")) return null;
  if (!el.getAttribute("role") && el.tagName !== "BUTTON" && el.tagName !== "A") return "ArrowDown";
  return "Enter";
}

function snapshot(i) {
  const el = document.querySelector(`[data-ctl="${i}"]`);
  window.__mutations = 0;
  return { calls: window.__calls.length, value: el?.value ?? null, checked: el?.checked ?? null, scroll: el?.scrollTop ?? 0, active: document.activeElement === el };
}

function changedSince([i, before]) {
  const el = document.querySelector(`[data-ctl="${i}"]`);
  return (
    window.__calls.length > before.calls ||
    window.__mutations > 0 ||
    !el ||
    (el.value ?? null) !== before.value ||
    (el.checked ?? null) !== before.checked ||
    el.scrollTop !== before.scroll ||
    (document.activeElement === el) !== before.active
  );
}

export function keyboardScenarios({ baseSettings, expect }) {
  const settings = baseSettings({
    debug_mode: true, experimental_enabled: true, audio_feedback: true, custom_words: ["Parlen"], log_level: "info",
    post_process_enabled: true, post_process_providers: providers, post_process_provider_id: "openai",
    post_process_api_keys: { openai: "sk-old" }, post_process_models: { openai: "gpt-4o" },
    post_process_prompts: [{ id: "p1", name: "Improve Transcriptions", prompt: "Clean this up: ${output}" }],
    post_process_selected_prompt_id: "p1", selected_model: "alpha", word_correction_threshold: 0.18, paste_delay_ms: 60,
    paste_delay_after_ms: 60, hold_threshold_ms: 300, extra_recording_buffer_ms: 0,
  });
  const answers = {
    get_available_models: [model("alpha", { name: "Alpha", is_downloaded: true }), model("beta", { name: "Beta", is_recommended: true })],
    get_current_model: "alpha", get_transcription_model_status: "alpha", get_microphone_channels: 2,
    get_available_microphones: [{ index: "default", name: "Default", is_default: true }, { index: "1", name: "USB Microphone", is_default: false }],
    get_available_output_devices: [{ index: "default", name: "Default", is_default: true }],
    get_history_entries: { entries: [3, 2, 1].map(entry), has_more: false },
    get_available_accelerators: { transcribe: ["auto", "cpu", "gpu"], ort: ["cpu", "cuda"], gpu_devices: [] },
    get_app_dir_path: "/home/user/.local/share/com.parlen.desktop", get_log_dir_path: "/home/user/.local/share/com.parlen.desktop/logs",
    fetch_post_process_models: ["gpt-4o", "o3"], check_apple_intelligence_available: false, get_audio_file_path: "/data/recordings/parlen-3.wav",
  };

  const openByKeyboard = async (page, title) => {
    await page.evaluate(() => document.activeElement?.blur());
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press("Tab");
      if (await page.evaluate((t) => document.activeElement?.closest("nav") && document.activeElement.title === t, title)) {
        await page.keyboard.press("Enter");
        return;
      }
    }
    throw new Error(`${title}: the sidebar entry is not reached with Tab`);
  };
  const current = (page) => page.evaluate(() => document.querySelector("nav [aria-current=page]")?.title ?? null);
  // Back to the section after a control took the window elsewhere (a preview, another section).
  const recover = async (page, title, ready) => {
    const exit = page.getByRole("button", { name: "Exit Preview" });
    if (await exit.count()) await exit.click();
    await page.keyboard.press("Escape");
    if ((await current(page)) !== title) await page.locator("nav button", { hasText: title }).click();
    await page.waitForSelector(ready);
  };

  // What the focus is on and what the open list is: its name (from aria-labelledby or
  // aria-label), its options and the focused one.
  const state = (page) => page.evaluate(() => {
    const el = document.activeElement;
    const list = document.querySelector("[role=listbox]");
    const named = list?.getAttribute("aria-labelledby");
    return {
      focus: el?.getAttribute("role") === "option" ? `option:${[...list.querySelectorAll("[role=option]")].indexOf(el)}` : (el?.getAttribute("aria-label") || el?.textContent?.trim() || el?.tagName),
      onTrigger: !!el?.matches("[aria-haspopup=listbox], [role=combobox]"),
      list: list ? (named ? named.split(" ").map((id) => document.getElementById(id)?.textContent.trim()).join(" ") : list.getAttribute("aria-label")) : null,
      options: list ? [...list.querySelectorAll("[role=option]")].map((o) => o.textContent.trim()) : [],
    };
  });
  // The list control of the setting row titled `row`, or the first control `selector` finds.
  const focusList = async (page, { selector, row }) => {
    if (selector) return page.locator(selector).first().focus();
    const found = await page.evaluate((title) => {
      let node = [...document.querySelectorAll("main h3")].find((h) => h.textContent.trim() === title);
      while (node && !node.querySelector("[aria-haspopup=listbox]")) node = node.parentElement;
      node?.querySelector("[aria-haspopup=listbox]").focus();
      return !!node;
    }, row);
    if (!found) throw new Error(`no list in the row ${row}`);
  };
  // Opens with `key`, then Down, End, Home, Down and Enter: the option reached is the one taken,
  // the list closes and the focus is back on the control; Escape closes a list reopened the same way.
  const walkList = async (page, problems, what, where, { key = "Enter", name, chosen }) => {
    await focusList(page, where);
    await page.keyboard.press(key);
    let now = await state(page);
    if (now.list !== name) problems.push(`${what}: the open list is named ${now.list}, not ${name}`);
    const at = chosen === undefined ? -1 : now.options.findIndex((o) => o.startsWith(chosen));
    if (chosen && now.focus !== `option:${at}`) problems.push(`${what}: opened on ${now.focus}, not the chosen ${chosen}`);
    if (!chosen && now.focus.startsWith("option:")) problems.push(`${what}: opened on ${now.focus}, not its search field`);
    const options = now.options;
    await page.keyboard.press("ArrowDown");
    now = await state(page);
    const down = Math.min(at + 1, options.length - 1);
    if (now.focus !== `option:${down}`) problems.push(`${what}: Down reached ${now.focus}, not ${options[down]}`);
    await page.keyboard.press("End");
    now = await state(page);
    if (now.focus !== `option:${options.length - 1}`) problems.push(`${what}: End reached ${now.focus}, not ${options.at(-1)}`);
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowDown");
    now = await state(page);
    const picked = options[1];
    if (now.focus !== "option:1") problems.push(`${what}: Home then Down reached ${now.focus}, not ${picked}`);
    await page.keyboard.press("Enter");
    // A list whose control is disabled while the pick is saved gives the focus back once it is usable.
    await page.waitForFunction(() => !document.querySelector("[role=listbox]") && document.activeElement?.matches("[aria-haspopup=listbox], [role=combobox]"), null, { timeout: 2000 }).catch(() => {});
    now = await state(page);
    if (now.list !== null) problems.push(`${what}: the list stays open after Enter`);
    if (!now.onTrigger) problems.push(`${what}: after Enter the focus is on ${now.focus}, not the control`);
    await page.keyboard.press(key === "Enter" ? "ArrowDown" : key);
    now = await state(page);
    if (now.list === null) problems.push(`${what}: does not open again`);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    now = await state(page);
    if (now.list !== null) problems.push(`${what}: the list stays open after Escape`);
    if (!now.onTrigger) problems.push(`${what}: after Escape the focus is on ${now.focus}, not the control`);
    return picked;
  };

  return [
    ["keyboard tooltips open on focus and Enter, close on Escape and Tab, and describe their button", {
      settings, answers, viewport: { width: 1000, height: 900 },
    }, async (page) => {
      await page.locator("nav button", { hasText: "Debug" }).click();
      await page.waitForSelector("text=Live Logs");
      const problems = [];
      const tip = () => page.evaluate(() => {
        const el = document.activeElement;
        const described = document.getElementById(el?.getAttribute("aria-describedby") ?? "");
        const shown = [...document.querySelectorAll("[role=tooltip]")].filter((t) => t.getClientRects().length > 0);
        return { on: el?.getAttribute("aria-label"), described: described?.textContent.trim() ?? null, shown: shown.map((t) => t.textContent.trim()) };
      });
      const icons = page.getByRole("button", { name: "More information" });
      const count = await icons.count();
      if (count < 5) problems.push(`only ${count} information buttons in Debug`);
      for (let i = 0; i < count; i++) {
        await icons.nth(i).focus();
        let now = await tip();
        if (!now.described) problems.push(`button ${i}: described by nothing`);
        if (now.shown.length !== 1 || now.shown[0] !== now.described) problems.push(`button ${i}: focus shows ${JSON.stringify(now.shown)}`);
        await page.keyboard.press("Escape");
        now = await tip();
        if (now.shown.length !== 0 || now.on !== "More information") problems.push(`button ${i}: after Escape ${JSON.stringify(now.shown)} shown, focus on ${now.on}`);
        await page.keyboard.press("Enter");
        if ((await tip()).shown.length !== 1) problems.push(`button ${i}: Enter does not show it again`);
        await page.keyboard.press("Tab");
        if ((await tip()).shown.filter((t) => t === now.described).length !== 0) problems.push(`button ${i}: still shown after Tab`);
      }
      expect(problems.length === 0, problems.join("; "));
    }],

    ["keyboard sliders move with the arrows and switches turn with Space, saying their new value", {
      settings, answers, viewport: { width: 1000, height: 900 },
    }, async (page) => {
      await page.locator("nav button", { hasText: "Debug" }).click();
      await page.waitForSelector("text=Live Logs");
      const problems = [];
      const slider = page.getByRole("slider", { name: "Paste Delay (Before)", exact: true });
      await slider.focus();
      const said = () => slider.getAttribute("aria-valuetext");
      const before = await said();
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction((b) => document.activeElement?.getAttribute("aria-valuetext") !== b, before, { timeout: 2000 }).catch(() => {});
      const up = await said();
      if (up === before || parseFloat(up) <= parseFloat(before)) problems.push(`Paste Delay: Right took ${before} to ${up}`);
      await page.keyboard.press("Home");
      await page.waitForFunction((u) => document.activeElement?.getAttribute("aria-valuetext") !== u, up, { timeout: 2000 }).catch(() => {});
      if (parseFloat(await said()) >= parseFloat(before)) problems.push(`Paste Delay: Home left ${await said()}`);
      const toggle = page.getByRole("switch").first();
      const was = await toggle.isChecked();
      await toggle.focus();
      await page.keyboard.press("Space");
      await page.waitForFunction((w) => document.activeElement?.checked !== w, was, { timeout: 2000 }).catch(() => {});
      if ((await toggle.isChecked()) === was) problems.push("a switch does not turn with Space");
      expect(problems.length === 0, problems.join("; "));
    }],

    ["keyboard lists open, move and pick with their keys and give the focus back", {
      settings, viewport: { width: 1000, height: 900 },
      answers: { ...answers, get_available_models: [model("alpha", { name: "Alpha", is_downloaded: true }), model("beta", { name: "Beta", is_downloaded: true })] },
    }, async (page) => {
      const problems = [];
      const open = async (title, ready) => {
        await page.locator("nav button", { hasText: title }).click();
        await page.waitForSelector(ready);
      };
      await open("Debug", "text=Live Logs");
      const level = await walkList(page, problems, "Log Level", { row: "Log Level" }, { key: "Enter", name: "Log Level", chosen: "Info" });
      const sent = await page.evaluate(() => window.__callsOf("set_log_level"));
      if (sent.at(-1)?.level !== level.toLowerCase()) problems.push(`Log Level: picked ${level}, stored ${sent.at(-1)?.level}`);
      // Space opens too; Tab out of an open list closes it.
      await focusList(page, { row: "Log Level" });
      await page.keyboard.press(" ");
      if ((await state(page)).list === null) problems.push("Log Level: Space does not open the list");
      await page.keyboard.press("Tab");
      const after = await state(page);
      if (after.list !== null || after.focus.startsWith("option:")) problems.push(`Log Level: Tab from the list leaves it open on ${after.focus}`);

      await walkList(page, problems, "footer model selector", { selector: "footer [data-model-status]" }, { key: "ArrowDown", name: "Transcription Models", chosen: "Alpha" });

      await open("Models", "[data-model-id]");
      const filter = await walkList(page, problems, "language filter", { selector: "main button[aria-haspopup=listbox]:has-text('All Languages')" }, { key: "Enter", name: "Language" });
      if (!(await page.locator(`main button[aria-haspopup=listbox]:has-text('${filter}')`).count())) problems.push(`language filter: ${filter} not shown as chosen`);

      await open("General", "text=/(Alpha|Beta) Settings/");
      const spoken = await walkList(page, problems, "spoken language", { row: "Language" }, { key: " ", name: "Language" });
      if (!(await page.locator(`main button[aria-haspopup=listbox]:has-text('${spoken}')`).count())) problems.push(`spoken language: ${spoken} not shown as chosen`);

      await open("Post Process", "text=Update Prompt");
      const combo = "main [role=combobox]";
      await page.locator(combo).focus();
      await page.keyboard.press("ArrowDown");
      let now = await state(page);
      if (now.list !== "Model") problems.push(`post-process model: the list is named ${now.list}`);
      if (now.focus !== `option:${now.options.indexOf("gpt-4o")}`) problems.push(`post-process model: Down reached ${now.focus}, not the chosen gpt-4o`);
      await page.keyboard.press("End");
      now = await state(page);
      const last = now.options.at(-1);
      if (now.focus !== `option:${now.options.length - 1}`) problems.push(`post-process model: End reached ${now.focus}, not ${last}`);
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.matches("[role=combobox]"), null, { timeout: 2000 }).catch(() => {});
      now = await state(page);
      if (now.list !== null || !now.onTrigger) problems.push(`post-process model: after Enter the list is ${now.list} and the focus on ${now.focus}`);
      const stored = await page.evaluate(() => window.__callsOf("change_post_process_model_setting").at(-1)?.model);
      if (stored !== last) problems.push(`post-process model: picked ${last}, stored ${stored}`);
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Escape");
      now = await state(page);
      if (now.list !== null || !now.onTrigger) problems.push(`post-process model: after Escape the list is ${now.list} and the focus on ${now.focus}`);
      expect(problems.length === 0, problems.join("; "));
    }],

    ["keyboard every control of every section is reached, ringed and operable", {
      settings, answers, viewport: { width: 1000, height: 900 },
    }, async (page) => {
      await page.waitForSelector("nav button");
      await page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((records) => (window.__mutations += records.length)).observe(document.body, {
          subtree: true, childList: true, attributes: true, characterData: true,
        });
      });
      const problems = [];
      for (const [title, ready] of SECTIONS) {
        await openByKeyboard(page, title);
        await page.waitForSelector(ready);
        if ((await current(page)) !== title) problems.push(`${title}: Enter on its sidebar entry did not open it`);
        await page.waitForTimeout(150);

        // The notices of the section before (4 s each) are let go first: they hold the focus
        // for themselves while shown.
        await page.waitForFunction(() => document.querySelectorAll("[data-sonner-toast]").length === 0, null, { timeout: 10000 });
        const names = await page.evaluate(markControls, CONTROLS);
        await page.evaluate(() => document.activeElement?.blur());
        const reached = new Set();
        let first = null;
        let last = null;
        for (let i = 0; i < 400; i++) {
          await page.keyboard.press("Tab");
          const info = await page.evaluate(focusInfo);
          // Tab past the last control leaves the page for a step; the focus seems to stay.
          if (!info || info.seen === last) continue;
          last = info.seen;
          if (first === info.seen) break;
          first ??= info.seen;
          if (info.ctl !== null) reached.add(Number(info.ctl));
          if (!info.ring) problems.push(`${title}: no focus ring on ${info.label}`);
        }
        names.forEach((name, i) => reached.has(i) || problems.push(`${title}: ${name} not reached with Tab`));

        // Each control of the section and the footer, one at a time, from a settled page (the
        // sidebar's entries are operated by the section changes themselves).
        let known = names;
        for (let i = 0; i < names.length; i++) {
          const now = await page.evaluate(markControls, CONTROLS);
          // Operating a control may add or take away others (an open form, a removed word).
          known = now;
          if (await page.evaluate((n) => !!document.querySelector(`nav [data-ctl="${n}"]`), i)) continue;
          const key = await page.evaluate(keyFor, i);
          if (key === null) continue;
          await page.waitForTimeout(60);
          const before = await page.evaluate(snapshot, i);
          await page.keyboard.press(key);
          await page.waitForTimeout(120);
          let changed = await page.evaluate(changedSince, [i, before]);
          if (!changed) {
            // A busy machine may answer late; look once more before calling it inert.
            await page.waitForTimeout(400);
            changed = await page.evaluate(changedSince, [i, before]);
          }
          if (!changed && key === "ArrowRight") {
            await page.keyboard.press("ArrowLeft");
            await page.waitForTimeout(120);
            changed = await page.evaluate(changedSince, [i, before]);
          }
          if (!changed) problems.push(`${title}: ${known[i]} does not answer ${key}`);
          // Put back what was changed, so the later controls meet the section as it was: a
          // switch or a pressed toggle goes back, a typed character is taken out.
          const pressed = await page.evaluate((n) => document.querySelector(`[data-ctl="${n}"]`)?.hasAttribute("aria-pressed") ?? false, i);
          if (key === "Space" || pressed) {
            await page.keyboard.press(key);
            await page.waitForTimeout(120);
          }
          if (key === "7") await page.keyboard.press("Backspace");
          await page.keyboard.press("Escape");
          if ((await page.locator("[role=listbox]").count()) > 0) problems.push(`${title}: the list of ${known[i]} stays open after Escape`);
          if ((await current(page)) !== title) {
            try {
              await recover(page, title, ready);
            } catch {
              problems.push(`${title}: the section did not come back after ${known[i]}`);
              break;
            }
          }
        }
      }
      expect(problems.length === 0, problems.join("; "));
    }],
  ];
}
