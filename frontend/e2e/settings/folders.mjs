// Models put into the models folder by hand: the onboarding says to press Rescan afterwards, and
// where no application opens folders, "Open models folder" shows the folder's full path to select.
const model = (id, extra = {}) => ({
  id, name: id, description: "", filename: `${id}.gguf`, source: "Local", size_mb: 300, is_downloaded: false,
  is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5,
  supports_translation: false, is_recommended: true, supported_languages: ["en"], supports_language_selection: false,
  is_custom: false, supports_streaming: false, supports_language_detection: false, ...extra,
});
const DATA = "/home/user/.local/share/com.parlen.desktop";
const NO_OPENER = "Failed to open models folder: No application is registered as handling this file";

export function folderScenarios({ baseSettings, expect, openSection, waitForCalls }) {
  const noOpener = (page) =>
    page.evaluate((error) => {
      window.__handlers.open_models_folder = () => Promise.reject(error);
    }, NO_OPENER);
  // The toast's path, selected as a user selects it (a triple click), and what the selection holds.
  const selectPath = async (page) => {
    const path = page.locator("[data-sonner-toast] [data-folder-path]");
    await path.waitFor();
    await path.click({ clickCount: 3 });
    return { shown: await path.textContent(), selected: await page.evaluate(() => window.getSelection().toString().trim()) };
  };
  return [
    ["onboarding says to press Rescan and shows the models folder without an opener", {
      settings: baseSettings({ onboarding_completed: false }),
      answers: { get_available_models: [model("small", { name: "Whisper Small" })], get_app_dir_path: DATA },
    }, async (page) => {
      await page.locator("[data-onboarding-step=model]").waitFor();
      const hint = await page.locator("[data-group=local-file] p").textContent();
      expect(hint === "Already have a model file? Put it into the models folder, then press Rescan.", `hint: ${hint}`);
      await noOpener(page);
      await page.locator("[data-group=local-file]").getByRole("button", { name: "Open models folder" }).click();
      await waitForCalls(page, "get_app_dir_path");
      const { shown, selected } = await selectPath(page);
      expect(shown === `${DATA}/models`, `path shown: ${shown}`);
      expect(selected === `${DATA}/models`, `selection: ${selected}`);
      expect((await page.locator("[data-sonner-toast]").textContent()).includes("No application is registered"), "the cause stays");
    }],

    ["models section shows the models folder without an opener", {
      settings: baseSettings(),
      answers: { get_available_models: [model("small", { name: "Whisper Small", is_downloaded: true })], get_current_model: "small", get_app_dir_path: `${DATA}/` },
    }, async (page) => {
      await openSection(page, "Models");
      await page.waitForSelector("[data-model-id]");
      await noOpener(page);
      await page.getByRole("button", { name: "Open models folder" }).first().click();
      const { shown, selected } = await selectPath(page);
      expect(shown === `${DATA}/models` && selected === shown, `path shown ${shown}, selected ${selected}`);
    }],
  ];
}
