// What a screen reader is told about the controls: each control of a setting row is named by
// the row's title (with its value, for a list or a shortcut) and described by the row's
// description, a slider says the value the page shows, and a model card is a group named by its
// model holding separate buttons, none inside another.
export function nameScenarios({ baseSettings, expect }) {
  const model = (id, extra = {}) => ({
    id, name: id, description: `About ${id}`, filename: `${id}.gguf`, source: "Local", size_mb: 300, is_downloaded: false,
    is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5,
    supports_translation: true, is_recommended: false, supported_languages: ["en", "de"], supports_language_selection: true,
    is_custom: false, supports_streaming: false, supports_language_detection: true, ...extra,
  });
  const answers = {
    get_available_models: [model("alpha", { name: "Alpha", is_downloaded: true }), model("beta", { name: "Beta", is_downloaded: true }), model("gamma", { name: "Gamma" })],
    get_current_model: "alpha",
  };
  const settings = baseSettings({ debug_mode: true, log_level: "info", paste_delay_ms: 60, selected_model: "alpha" });
  // The text an element's aria-describedby points at.
  const described = (locator) => locator.evaluate((el) => (el.getAttribute("aria-describedby") ?? "").split(" ").map((id) => document.getElementById(id)?.textContent.trim() ?? "").join(" ").trim());

  // Runs in the page: the headings in reading order as "level text", and the landmarks.
  const outline = () => ({
    headings: [...document.querySelectorAll("h1, h2, h3, h4, h5, h6")].map((h) => `${h.tagName[1]} ${h.textContent.trim()}`),
    main: document.querySelectorAll("main").length,
  });
  const orderProblems = (where, { headings, main }, title) => {
    const problems = [];
    const ones = headings.filter((h) => h.startsWith("1 "));
    if (ones.length !== 1 || (title && ones[0] !== `1 ${title}`)) problems.push(`${where}: h1 ${JSON.stringify(ones)}`);
    if (main !== 1) problems.push(`${where}: ${main} main landmarks`);
    headings.forEach((h, i) => {
      if (i > 0 && Number(h[0]) > Number(headings[i - 1][0]) + 1) problems.push(`${where}: "${headings[i - 1]}" then "${h}"`);
    });
    return problems;
  };

  return [
    ["headings: one h1 per section, levels in order, the onboarding in a main landmark", { settings, answers }, async (page) => {
      const problems = [];
      for (const [title, ready, heading] of [
        ["General", "text=Alpha Settings", "General"], ["Models", "[data-model-id]", "Transcription Models"], ["Advanced", "text=Advanced", "Advanced"],
        ["Debug", "text=Live Logs", "Debug"], ["About", "text=Theme", "About"], ["History", "main", "History"],
      ]) {
        await page.locator("nav button", { hasText: title }).click();
        await page.waitForSelector(ready);
        await page.waitForTimeout(100);
        problems.push(...orderProblems(title, await page.evaluate(outline), heading));
      }
      expect(problems.length === 0, problems.join("; "));
    }],

    ["headings of the onboarding's model step, in a main landmark", { settings: baseSettings({ onboarding_completed: false }), answers }, async (page) => {
      await page.locator("[data-onboarding-step=model]").waitFor();
      const problems = orderProblems("model step", await page.evaluate(outline));
      expect(problems.length === 0, problems.join("; "));
    }],

    ["names controls of setting rows by their titles, sliders by their shown value, model cards as groups", { settings, answers }, async (page) => {
      const problems = [];
      const one = async (what, locator) => {
        const count = await locator.count();
        if (count !== 1) problems.push(`${what}: ${count} found`);
        return count === 1 ? locator : null;
      };
      const open = async (title, ready) => {
        await page.locator("nav button", { hasText: title }).click();
        await page.waitForSelector(ready);
      };
      await open("Debug", "text=Live Logs");
      const level = await one("Log Level list", page.getByRole("button", { name: "Log Level Info", exact: true }));
      if (level && (await described(level)) !== "Set the verbosity of logging") problems.push(`Log Level described by "${await described(level)}"`);
      const delay = await one("Paste Delay slider", page.getByRole("slider", { name: "Paste Delay (Before)", exact: true }));
      if (delay && (await delay.getAttribute("aria-valuetext")) !== "60ms") problems.push(`Paste Delay says ${await delay.getAttribute("aria-valuetext")}`);
      if (delay && !(await described(delay))) problems.push("Paste Delay described by nothing");
      const switches = page.getByRole("switch");
      for (let i = 0; i < (await switches.count()); i++) {
        if (!(await described(switches.nth(i)))) problems.push(`switch ${i} described by nothing`);
      }

      await open("General", "text=Alpha Settings");
      const box = await one("Transcribe shortcut box", page.getByRole("button", { name: "Transcribe Shortcut Ctrl + Space", exact: true }));
      if (box && !(await described(box))) problems.push("shortcut box described by nothing");
      const volume = await one("Volume slider", page.getByRole("slider", { name: "Volume", exact: true }));
      if (volume && (await volume.getAttribute("aria-valuetext")) !== "50%") problems.push(`Volume says ${await volume.getAttribute("aria-valuetext")}, not 50%`);
      await one("spoken language list", page.getByRole("button", { name: "Language Auto Detect", exact: true }));

      await open("Models", "[data-model-id]");
      const card = await one("Alpha card", page.getByRole("group", { name: "Alpha", exact: true }));
      if (card) {
        await one("Alpha's Delete", card.getByRole("button", { name: "Delete", exact: true }));
        await one("Gamma's download button", page.getByRole("group", { name: "Gamma", exact: true }).getByRole("button", { name: "Gamma", exact: true }));
      }
      const nested = await page.evaluate(() =>
        [...document.querySelectorAll("button, [role=button], a[href]")].filter((el) => el.querySelector("button, [role=button], a[href], input, [tabindex='0']")).length,
      );
      if (nested) problems.push(`${nested} controls hold another control`);
      expect(problems.length === 0, problems.join("; "));
    }],
  ];
}
