// Text contrast of every section in light and dark (WCAG 1.4.3): each shown text of an enabled
// control or of the page reaches 4.5:1 against what lies behind it (3:1 for large text), with
// the colours as the browser composes them, opacity and translucent layers included.
const SECTIONS = [
  ["General", "text=Alpha Settings"],
  ["Models", "[data-model-id]"],
  ["Advanced", "text=ONNX Acceleration"],
  ["Post Process", "text=Update Prompt"],
  ["Debug", "text=Live Logs"],
  ["About", "text=Theme"],
];

// Runs in the page: the texts under 4.5:1 (3:1 when large), with their colours and ratio.
export function lowContrastTexts() {
  // Any CSS colour (oklch, color-mix, …) as the browser paints it, through one canvas pixel.
  const canvas = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
  const parse = (value) => {
    const m = value.match(/^rgba?\(([^)]+)\)$/);
    if (m) {
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    }
    canvas.clearRect(0, 0, 1, 1);
    canvas.fillStyle = value;
    canvas.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = canvas.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
  const luminance = ([r, g, b]) => {
    const c = [r, g, b].map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  // The colour behind an element: its own and its ancestors' backgrounds, composed from the page's.
  const backdrop = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] === 1) break;
    }
    let color = [255, 255, 255, 1];
    for (const layer of layers.reverse()) color = over(layer, color);
    return color;
  };
  const opacity = (el) => {
    let o = 1;
    for (let n = el; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || seen.has(el) || !node.textContent.trim()) continue;
    seen.add(el);
    if (el.closest("[aria-hidden=true], :disabled, [aria-disabled=true], [data-sonner-toaster], svg, input[type=range]")) continue;
    const rects = el.getClientRects();
    const style = getComputedStyle(el);
    if (rects.length === 0 || style.visibility !== "visible" || rects[0].width <= 1 || rects[0].height <= 1) continue;
    // A setting row dimmed as unavailable is inactive: contrast does not apply to it.
    if (opacity(el) <= 0.5) continue;
    const bg = backdrop(el);
    const fg = parse(style.color);
    const shown = over([fg[0], fg[1], fg[2], fg[3] * opacity(el)], bg);
    const [L1, L2] = [luminance(shown), luminance(bg)].sort((a, b) => b - a);
    const ratio = (L1 + 0.05) / (L2 + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5) - 0.005)
      found.push(`"${node.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}:1 (${style.color} on rgb(${bg.slice(0, 3).map(Math.round).join(",")}))`);
  }
  return found;
}

export function contrastScenarios({ baseSettings, expect }) {
  const model = (id, extra = {}) => ({
    id, name: id, description: `About ${id}`, filename: `${id}.gguf`, source: "Local", size_mb: 300, is_downloaded: false,
    is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5,
    supports_translation: true, is_recommended: false, supported_languages: ["en", "de"], supports_language_selection: true,
    is_custom: false, supports_streaming: true, supports_language_detection: true, ...extra,
  });
  const answers = {
    get_available_models: [model("alpha", { name: "Alpha", is_downloaded: true }), model("beta", { name: "Beta", is_recommended: true }), model("gamma", { name: "Gamma", is_downloaded: true, is_custom: true })],
    get_current_model: "alpha", get_transcription_model_status: "alpha",
    fetch_post_process_models: ["gpt-4o"],
    get_available_accelerators: { transcribe: ["auto", "cpu", "gpu"], ort: ["cpu", "cuda"], gpu_devices: [] },
    get_available_microphones: [{ index: "default", name: "Default", is_default: true }],
    get_available_output_devices: [{ index: "default", name: "Default", is_default: true }],
    get_app_dir_path: "/home/user/.local/share/com.parlen.desktop", get_log_dir_path: "/home/user/.local/share/com.parlen.desktop/logs",
  };
  const settings = baseSettings({
    debug_mode: true, experimental_enabled: true, post_process_enabled: true, selected_model: "alpha",
    post_process_providers: [{ id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false, models_endpoint: "/models", supports_structured_output: true }],
    post_process_provider_id: "openai", post_process_models: { openai: "gpt-4o" },
    post_process_prompts: [{ id: "p1", name: "Improve Transcriptions", prompt: "Clean this up: ${output}" }], post_process_selected_prompt_id: "p1",
  });
  const onboarding = ["light", "dark"].map((scheme) => [`contrast of the onboarding's model step in ${scheme}`, {
    settings: baseSettings({ onboarding_completed: false }), answers, scheme, viewport: { width: 900, height: 1100 },
  }, async (page) => {
    await page.locator("[data-onboarding-step=model] [data-model-id]").first().waitFor();
    await page.waitForTimeout(100);
    const low = await page.evaluate(lowContrastTexts);
    expect(low.length === 0, `${low.length} low: ${low.join("; ")}`);
  }]);
  return [...onboarding, ...["light", "dark"].map((scheme) => [`contrast of every section's text in ${scheme}`, { settings, answers, scheme, viewport: { width: 1000, height: 900 } }, async (page) => {
    const problems = [];
    for (const [title, ready] of SECTIONS) {
      await page.locator("nav button", { hasText: title }).click();
      await page.waitForSelector(ready);
      await page.waitForTimeout(100);
      for (const text of await page.evaluate(lowContrastTexts)) problems.push(`${title}: ${text}`);
    }
    expect(problems.length === 0, `${problems.length} low: ${problems.join("; ")}`);
  }])];
}
