// Right-to-left (Arabic) and German pages: what is drawn, checked in the browser, with
// screenshots of the main window's sections in both languages.

import { readFileSync } from "node:fs";

const arText = JSON.parse(readFileSync(new URL("../../src/locales/ar/translation.json", import.meta.url), "utf8"));

// The colours of a drawn element at points along its middle row, read back from a screenshot.
async function colours(page, locator, fractions) {
  const png = (await locator.screenshot()).toString("base64");
  return page.evaluate(
    async ({ png, fractions }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = Object.assign(document.createElement("canvas"), { width: image.width, height: image.height });
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const y = Math.floor(image.height / 2);
      return fractions.map((f) => [...context.getImageData(Math.floor(image.width * f), y, 1, 1).data.slice(0, 3)]);
    },
    { png, fractions },
  );
}
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);

// The colour of the filled part of a slider track, drawn once on its own.
async function fillColour(page) {
  await page.evaluate(() => {
    const probe = document.createElement("div");
    probe.id = "fill-probe";
    probe.style.cssText = "position:fixed;left:0;top:0;width:40px;height:20px;z-index:9999;background:var(--color-background-ui)";
    document.body.append(probe);
  });
  const [colour] = await colours(page, page.locator("#fill-probe"), [0.5]);
  await page.evaluate(() => document.getElementById("fill-probe").remove());
  return colour;
}

const model = (extra) => ({
  id: "m1", name: "Moonshine Base", description: "", filename: "m1.gguf", source: "Local", size_mb: 58,
  is_downloaded: true, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "SpeechLibrary",
  accuracy_score: 0.5, speed_score: 0.8, supports_translation: false, is_recommended: false, supported_languages: ["en"],
  supports_language_selection: false, is_custom: false, supports_streaming: false, supports_language_detection: false, ...extra,
});
const folders = { get_app_dir_path: "/home/user/.local/share/com.parlen.desktop", get_log_dir_path: "/home/user/.local/share/com.parlen.desktop/logs" };

export function languageScenarios({ baseSettings, expect, openSection }) {
  const arabic = (extra = {}) => baseSettings({ app_language: "ar", audio_feedback: true, audio_feedback_volume: 0.25, post_process_enabled: true, ...extra });
  const answers = { ...folders, get_available_models: [model()], get_current_model: "m1", get_available_microphones: [{ index: "1", name: "USB Microphone", is_default: false }] };
  return [
    ["arabic slider fill and thumb on the same side", { settings: arabic(), answers, viewport: { width: 900, height: 1100 } }, async (page, _, shot) => {
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      const slider = page.getByRole("slider", { name: arText.settings.sound.volume.title });
      await slider.waitFor();
      // A quarter of the way from the start edge, the right one: the fill is the right quarter.
      const [left, right] = await colours(page, slider, [0.06, 0.94]);
      const fill = await fillColour(page);
      expect(near(right, fill), `the filled part is at the right, where the thumb starts (right ${right}, fill ${fill})`);
      expect(!near(left, fill), `the left end is unfilled (left ${left}, fill ${fill})`);
      await shot(page, "main-ar-general");
    }],

    ["arabic paths keys and placeholders read left to right", { settings: arabic(), answers }, async (page, _, shot) => {
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      await openSection(page, arText.sidebar.postProcessing);
      const key = page.locator('input[type="password"]');
      await key.waitFor();
      expect((await key.evaluate((e) => getComputedStyle(e).direction)) === "ltr", "the API key field runs left to right");
      await page.getByRole("button", { name: arText.settings.postProcessing.prompts.createNew }).click();
      const instructions = page.locator("textarea");
      await instructions.waitFor();
      const placeholder = await instructions.getAttribute("placeholder");
      expect(placeholder.includes("\u2066${output}\u2069"), `\${output} is isolated in the instructions placeholder: ${placeholder}`);
      const code = page.locator("code", { hasText: "${output}" });
      expect((await code.evaluate((e) => getComputedStyle(e).direction)) === "ltr", "the tip's ${output} runs left to right");
      await shot(page, "main-ar-postprocess");
      await openSection(page, arText.sidebar.about);
      const path = page.getByText("/home/user/.local/share/com.parlen.desktop/logs");
      await path.waitFor();
      expect((await path.evaluate((e) => getComputedStyle(e).direction)) === "ltr", "a path runs left to right");
      await shot(page, "main-ar-about");
      await openSection(page, arText.sidebar.models);
      await page.waitForSelector("[data-model-id]");
      await shot(page, "main-ar-models");
    }],

    // A Latin model name too long for the footer is cut at its end in Arabic too: its start shows.
    ["arabic footer keeps the start of a long model name", {
      settings: arabic(),
      answers: { ...answers, get_available_models: [model({ name: "Whisper Large V3 Turbo Quantized" })] },
    }, async (page) => {
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      const status = page.locator("[data-model-status-text]");
      await status.filter({ hasText: "Whisper Large" }).waitFor();
      const { cut, first, box } = await status.evaluate((span) => {
        const range = document.createRange();
        range.setStart(span.firstChild, 0);
        range.setEnd(span.firstChild, 1);
        const letter = range.getBoundingClientRect();
        const shown = span.getBoundingClientRect();
        return { cut: span.scrollWidth > span.clientWidth, first: [letter.left, letter.right], box: [shown.left, shown.right] };
      });
      expect(cut, "the name is long enough to be cut");
      expect(first[0] >= box[0] - 0.5 && first[1] <= box[1] + 0.5, `the name's first letter ${first} lies inside the shown box ${box}`);
    }],

    ["german sidebar labels whole and german names", {
      settings: baseSettings({ app_language: "de", post_process_enabled: true, debug_mode: true, selected_microphone: "Default" }),
      answers,
    }, async (page, _, shot) => {
      await page.waitForFunction(() => document.documentElement.lang === "de");
      const cut = await page.locator("nav button span").evaluateAll((spans) =>
        spans.filter((s) => s.scrollWidth > s.clientWidth + 1 || s.scrollHeight > s.clientHeight + 1).map((s) => s.textContent),
      );
      expect(cut.length === 0, `sidebar labels cut: ${cut.join(", ")}`);
      await page.getByRole("button", { name: /Standard/ }).first().waitFor();
      await shot(page, "main-de-general");
      await openSection(page, "Modelle");
      await page.waitForSelector("[data-model-id]");
      const card = await page.locator("[data-model-id]").first().textContent();
      expect(card.includes("Englisch") && !card.includes("English"), `the model's language in German: ${card}`);
      // Each score's label ends before its bar begins, however long the word ("Genauigkeit").
      const overlaps = await page.locator("[data-scores] [data-score]").evaluateAll((rows) =>
        rows.flatMap((row) => {
          const label = row.querySelector("[data-score-label]").getBoundingClientRect();
          const bar = row.querySelector("[data-score-bar]").getBoundingClientRect();
          return label.right > bar.left || row.querySelector("[data-score-label]").scrollWidth > label.width + 1
            ? [row.textContent] : [];
        }),
      );
      expect(overlaps.length === 0, `score labels over their bars: ${overlaps.join(", ")}`);
      await shot(page, "main-de-models");
      await page.locator("nav button[title*=bearbeitung]").click();
      await page.locator('input[type="password"]').waitFor();
      await shot(page, "main-de-postprocess");
    }],
  ];
}
