// The pages in a narrow window: a tiling window manager gives the main window half or a third
// of a screen whatever its minimum size, so every section, onboarding, their lists and the toasts
// stay whole and usable down to 400 px wide. Screenshots of each at that width.
const WIDTH = 400;
const model = (id, extra = {}) => ({
  id, name: "Whisper Large V3 Turbo", description: "A model whose description takes more than one line here", filename: `${id}.gguf`,
  source: "Local", size_mb: 1600, is_downloaded: true, is_downloading: false, partial_size: 0, is_directory: false,
  engine_type: "SpeechLibrary", accuracy_score: 0.5, speed_score: 0.5, supports_translation: true, is_recommended: true,
  supported_languages: ["en", "de", "fr"], supports_language_selection: true, is_custom: false, supports_streaming: true,
  supports_language_detection: true, ...extra,
});
const answers = {
  get_available_models: [model("m1"), model("m2", { name: "Parakeet TDT 0.6B V3", is_downloaded: false })],
  get_current_model: "m1",
  get_available_microphones: [{ index: "1", name: "USB Microphone with a long name", is_default: false }],
  get_microphone_channels: 2,
  get_app_dir_path: "/home/user/.local/share/com.parlen.desktop",
  get_log_dir_path: "/home/user/.local/share/com.parlen.desktop/logs",
  get_history_entries: {
    entries: [{ id: 1, file_name: "a.wav", timestamp: 1700000000, saved: false, title: "t", transcription_text: "A dictation long enough to wrap onto a second line in a narrow window.", post_processed_text: null, post_process_prompt: null, post_process_requested: false }],
    has_more: false,
  },
};

// What of the page lies outside what the window shows: the drawn elements that stick out of the
// window or of the scrolling column they sit in (cut off there, reachable by no scrolling), and
// whether the page or a column scrolls sideways. A text cut with an ellipsis on purpose is whole.
function outside(width) {
  const found = [];
  // Shown to screen readers only (a 1 px box, as the sidebar's labels in a narrow window).
  const unseen = (el) => {
    for (let p = el; p; p = p.parentElement) {
      const r = p.getBoundingClientRect();
      if (r.width <= 1 && r.height <= 1 && getComputedStyle(p).position === "absolute") return true;
    }
    return false;
  };
  const name = (el) => `${el.tagName} "${(el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 30)}"`;
  if (document.documentElement.scrollWidth > width) found.push(`the page is ${document.documentElement.scrollWidth} px wide`);
  for (const el of document.querySelectorAll("body *")) {
    const style = getComputedStyle(el);
    if (style.overflowX !== "visible" && el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== "ellipsis" && !unseen(el))
      found.push(`${name(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || style.visibility === "hidden" || unseen(el)) continue;
    let left = 0;
    let right = width;
    let cut = false;
    for (let p = el.parentElement; p; p = p.parentElement) {
      const ps = getComputedStyle(p);
      if (ps.overflowX === "visible") continue;
      if (ps.textOverflow === "ellipsis") cut = true;
      const box = p.getBoundingClientRect();
      left = Math.max(left, box.left);
      right = Math.min(right, box.right);
    }
    if (cut) continue;
    if (r.right > right + 0.5 || r.left < left - 0.5) found.push(`${name(el)} ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(left)}..${Math.round(right)}`);
  }
  // A control squeezed below any use.
  for (const el of document.querySelectorAll("button, [role=switch], input[type=range]")) {
    if (unseen(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.width < 16) found.push(`${name(el)} only ${r.width} px wide`);
  }
  return found;
}

export function narrowScenarios({ baseSettings, expect, openSection }) {
  const settings = () => baseSettings({ post_process_enabled: true, debug_mode: true, experimental_enabled: true, audio_feedback: true });
  const options = (extra = {}) => ({ settings: settings(), answers, viewport: { width: WIDTH, height: 700 }, ...extra });
  const whole = async (page, what) => {
    const found = await page.evaluate(outside, WIDTH);
    expect(found.length === 0, `${what} at ${WIDTH} px: ${found.slice(0, 5).join("; ")}`);
  };
  const sections = [["General", "general"], ["History", "history"], ["Models", "models"], ["Advanced", "advanced"], ["Post Process", "postprocess"], ["Debug", "debug"], ["About", "about"]];
  return [
    ...sections.map(([label, name]) => [
      `narrow ${name} section stays whole, with its lists, at ${WIDTH} px`,
      options(),
      async (page, _, shot) => {
        await openSection(page, label);
        await page.waitForTimeout(400);
        await whole(page, label);
        await shot(page, `narrow-${name}`);
        // Each list opens inside the window.
        const triggers = page.locator("main [aria-haspopup=listbox]:not([disabled])");
        for (let i = 0; i < (await triggers.count()); i++) {
          const trigger = triggers.nth(i);
          await trigger.scrollIntoViewIfNeeded();
          await trigger.click();
          const list = page.locator("[role=listbox]").first();
          await list.waitFor();
          const box = await list.boundingBox();
          expect(box.x >= -0.5 && box.x + box.width <= WIDTH + 0.5, `${label}: list ${i} spans ${Math.round(box.x)}..${Math.round(box.x + box.width)}`);
          await page.keyboard.press("Escape");
          await list.waitFor({ state: "detached" }).catch(() => trigger.click());
        }
      },
    ]),

    ["narrow footer model list and a toast stay inside the window", options(), async (page) => {
      await page.locator("[data-model-status]").click();
      const list = page.locator("[role=listbox]");
      await list.waitFor();
      const box = await list.boundingBox();
      expect(box.x >= -0.5 && box.x + box.width <= WIDTH + 0.5, `footer list spans ${Math.round(box.x)}..${Math.round(box.x + box.width)}`);
      await page.keyboard.press("Escape");
      await page.evaluate(() =>
        window.__emit("recording-error", { error_type: "unknown", detail: "Failed to open recorder: a failure with a long text to wrap" }),
      );
      const toast = page.locator("[data-sonner-toast]");
      await toast.waitFor();
      await page.waitForTimeout(500);
      const t = await toast.boundingBox();
      expect(t.x >= -0.5 && t.x + t.width <= WIDTH + 0.5, `toast spans ${Math.round(t.x)}..${Math.round(t.x + t.width)}`);
    }],

    ["narrow onboarding model step stays whole", options({ settings: baseSettings({ onboarding_completed: false }) }), async (page, _, shot) => {
      await page.locator("[data-onboarding-step=model]").waitFor();
      await page.waitForTimeout(300);
      await whole(page, "the model step");
      await shot(page, "narrow-onboarding");
    }],
  ];
}
