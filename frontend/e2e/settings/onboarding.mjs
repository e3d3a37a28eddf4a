// Onboarding: the permissions step per platform class, polling, and the returning user; the
// model step with its featured cards, the show-all toggle, downloads, selection and skipping.
const mac = (answers) => ({ "plugin:os|platform": "macos", ...answers });

const model = (id, extra = {}) => ({
  id, name: id, description: `About ${id}`, filename: `${id}.gguf`, source: "Local", size_mb: 300, is_downloaded: false,
  is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Whisper", accuracy_score: 0.5, speed_score: 0.5,
  supports_translation: false, is_recommended: false, supported_languages: ["en"], supports_language_selection: false,
  is_custom: false, supports_streaming: false, supports_language_detection: false, ...extra,
});
const LEGACY = { Url: { url: "https://example.com/ggml-old.bin", sha256: null } };
// Five recommended models to download, four others, a legacy file on disk and one that is not.
const CATALOGUE = [
  model("turbo", { name: "Whisper Turbo", is_recommended: true, size_mb: 1600 }),
  model("parakeet-tdt-0.6b-v3", { name: "Parakeet V3", is_recommended: true, supports_streaming: true }),
  model("small", { name: "Whisper Small", is_recommended: true }),
  model("moonshine-base", { name: "Moonshine Base", is_recommended: true }),
  model("sense-voice-int8", { name: "SenseVoice", is_recommended: true, supported_languages: ["zh", "en", "ja"] }),
  model("medium", { name: "Whisper Medium" }),
  model("large", { name: "Whisper Large" }),
  model("breeze-asr", { name: "Breeze ASR" }),
  model("gigaam-v3-e2e-ctc", { name: "GigaAM v3", supported_languages: ["ru"] }),
  model("ggml-base", { name: "Base (old file)", source: LEGACY, is_downloaded: true }),
  model("ggml-tiny", { name: "Tiny (old file)", source: LEGACY }),
];
const ids = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => e.dataset.modelId));
const modelStep = (page) => page.locator("[data-onboarding-step=model]").waitFor();
// Lets a scenario answer download_model when it chooses to, as the native side answers only at the end.
const holdDownloads = (page) =>
  page.evaluate(() => {
    window.__downloads = {};
    window.__handlers.download_model = ({ modelId }) => new Promise((resolve, reject) => (window.__downloads[modelId] = { resolve, reject }));
  });

export function onboardingScenarios({ baseSettings, calls, expect, waitForCalls }) {
  const first = (extra = {}) => baseSettings({ onboarding_completed: false, ...extra });
  const catalogue = (models = CATALOGUE, extra = {}) => ({ settings: first(extra.settings), answers: { get_available_models: models, ...extra.answers }, ...extra.options });
  return [
    ...["light", "dark"].map((scheme) => [
      `onboarding model step cards and the show-all toggle ${scheme}`,
      { ...catalogue(CATALOGUE, { settings: { theme: scheme } }), scheme, viewport: { width: 900, height: 1100 } },
      async (page, _, shot) => {
        await modelStep(page);
        await page.getByText("To get started, choose a transcription model").waitFor();
        const downloadable = "[data-group=downloadable] [data-model-id]";
        expect(JSON.stringify(await ids(page, `${downloadable}[data-variant=featured]`)) === '["turbo","parakeet-tdt-0.6b-v3"]', "two featured cards");
        expect(JSON.stringify(await ids(page, `${downloadable}[data-variant=default]`)) === '["small","moonshine-base","sense-voice-int8"]', "three plain recommended cards");
        expect(JSON.stringify(await ids(page, "[data-group=downloaded] [data-model-id]")) === '["ggml-base"]', "the legacy file on disk is compatible");
        expect((await page.locator('[data-model-id="ggml-tiny"]').count()) === 0, "a legacy file is never offered for download");
        expect((await page.locator('[data-group=downloaded] [data-model-id="ggml-base"]').textContent()).includes("Legacy"), "legacy badge");
        expect(!(await page.locator("[data-group=downloaded]").textContent()).includes("Recommended"), "no recommended badge on disk");
        expect((await page.locator("[data-group=downloaded]").getByRole("button", { name: "Skip for now" }).count()) === 0, "skip sits with the downloads");
        expect((await page.getByRole("button", { name: "Skip for now" }).getAttribute("title")) === "You can download a model later from the Models tab", "skip hint");
        const toggle = page.getByRole("button", { name: "Show all 9 models" });
        expect((await toggle.getAttribute("aria-expanded")) === "false", "collapsed at first");
        await shot(page, `onboarding-models-${scheme}`);
        await toggle.click();
        const expanded = page.getByRole("button", { name: "Show fewer models" });
        expect((await expanded.getAttribute("aria-expanded")) === "true", "expanded");
        expect((await expanded.locator("svg.rotate-180").count()) === 1, "chevron turned over");
        const all = await ids(page, downloadable);
        expect(all.length === 9 && all.slice(5).join() === "medium,large,breeze-asr,gigaam-v3-e2e-ctc", `expanded list ${all}`);
        await shot(page, `onboarding-models-expanded-${scheme}`);
        await expanded.click();
        expect((await ids(page, downloadable)).length === 5, "collapsed again");
      },
    ]),

    ["onboarding model step without recommended models shows them all and no toggle",
      catalogue(CATALOGUE.map((m) => ({ ...m, is_recommended: false }))),
      async (page) => {
        await modelStep(page);
        expect((await ids(page, "[data-group=downloadable] [data-model-id]")).length === 9, "all nine downloadable");
        expect((await page.locator("[data-group=downloadable] [data-variant=featured]").count()) === 0, "no featured card");
        expect((await page.getByRole("button", { name: /Show all|Show fewer/ }).count()) === 0, "no toggle");
      }],

    ["onboarding model step with nothing to download carries skip on the compatible heading",
      catalogue([model("ggml-base", { source: LEGACY, is_downloaded: true }), model("ggml-tiny", { source: LEGACY })]),
      async (page) => {
        await modelStep(page);
        expect((await page.locator("[data-group=downloaded]").getByRole("button", { name: "Skip for now" }).count()) === 1, "skip on the compatible heading");
        expect((await page.locator("[data-group=downloadable]").count()) === 0, "no download heading");
      }],

    ...["light", "dark"].map((scheme) => [
      `onboarding model download with progress and cancel, then a completed download is selected ${scheme}`,
      { ...catalogue(CATALOGUE, { settings: { theme: scheme }, answers: { cancel_download: null } }), scheme },
      async (page, _, shot) => {
        await modelStep(page);
        await holdDownloads(page);
        await page.locator('[data-model-id="turbo"]').click();
        await page.waitForSelector('[data-model-id="turbo"][data-status=downloading]');
        expect((await calls(page, "download_model"))[0].modelId === "turbo", "download names the model");
        await page.getByText("Downloading 0%").waitFor();
        await page.evaluate(() => window.__emit("model-download-progress", { model_id: "turbo", downloaded: 100 << 20, total: 235 << 20, percentage: 42.6 }));
        await page.getByText("Downloading 43%").waitFor();
        await page.waitForTimeout(600);
        await page.evaluate(() => window.__emit("model-download-progress", { model_id: "turbo", downloaded: 130 << 20, total: 235 << 20, percentage: 55.3 }));
        await page.locator('[data-model-id="turbo"]', { hasText: "MB/s" }).waitFor();
        // While one model is pending every other card and the skip button hold still.
        expect((await page.locator('[data-model-id="small"]').getAttribute("aria-disabled")) === "true", "other cards disabled");
        expect(await page.getByRole("button", { name: "Skip for now" }).isDisabled(), "skip refused while pending");
        await page.locator('[data-model-id="small"]').click({ force: true });
        expect((await calls(page, "download_model")).length === 1, "a disabled card starts nothing");
        await shot(page, `onboarding-models-downloading-${scheme}`);

        await page.getByRole("button", { name: "Cancel download" }).click();
        await waitForCalls(page, "cancel_download");
        expect((await calls(page, "cancel_download"))[0].modelId === "turbo", "cancel names the model");
        await page.evaluate(() => {
          window.__downloads.turbo.reject("Download cancelled");
          window.__emit("model-download-cancelled", "turbo");
        });
        await page.waitForSelector('[data-model-id="turbo"][data-status=downloadable]');
        expect(!(await page.getByRole("button", { name: "Skip for now" }).isDisabled()), "skip free again");

        // A second try runs to its end: the list then reports the model on disk and it becomes active.
        await page.locator('[data-model-id="parakeet-tdt-0.6b-v3"]').click();
        await waitForCalls(page, "download_model", 2);
        await page.evaluate(() => window.__emit("model-verification-started", "parakeet-tdt-0.6b-v3"));
        await page.getByText("Verifying...").waitFor();
        await page.evaluate(() => {
          window.__answers.get_available_models = window.__answers.get_available_models.map((m) =>
            m.id === "parakeet-tdt-0.6b-v3" ? { ...m, is_downloaded: true } : m,
          );
          window.__emit("model-verification-completed", "parakeet-tdt-0.6b-v3");
          window.__downloads["parakeet-tdt-0.6b-v3"].resolve(null);
          window.__emit("model-download-complete", "parakeet-tdt-0.6b-v3");
        });
        await waitForCalls(page, "set_active_model");
        expect((await calls(page, "set_active_model"))[0].modelId === "parakeet-tdt-0.6b-v3", "the downloaded model is selected");
        await page.locator("nav button").first().waitFor();
        await page.waitForTimeout(200);
        expect((await calls(page, "set_active_model")).length === 1, "selected once");
      },
    ]),

    ["onboarding the late end of a cancelled download leaves the next choice pending", catalogue(CATALOGUE, { answers: { cancel_download: null } }), async (page) => {
      await modelStep(page);
      await holdDownloads(page);
      await page.locator('[data-model-id="turbo"]').click();
      await page.getByRole("button", { name: "Cancel download" }).click();
      await page.waitForSelector('[data-model-id="turbo"][data-status=downloadable]');
      await page.locator('[data-model-id="small"]').click();
      await page.waitForSelector('[data-model-id="small"][data-status=downloading]');
      await page.evaluate(() => window.__downloads.turbo.reject("Download cancelled"));
      await page.waitForTimeout(200);
      expect(await page.getByRole("button", { name: "Skip for now" }).isDisabled(), "the second choice is still pending");
      expect((await page.locator('[data-model-id="turbo"]').getAttribute("aria-disabled")) === "true", "other cards still held");
    }],

    ["onboarding a failed download returns the step to idle", catalogue(), async (page) => {
      await modelStep(page);
      await page.evaluate(() => (window.__handlers.download_model = () => Promise.reject("Download failed: HTTP 404")));
      await page.locator('[data-model-id="small"]').click();
      await waitForCalls(page, "download_model");
      await page.waitForSelector('[data-model-id="small"][data-status=downloadable]');
      expect((await page.locator('[data-model-id="turbo"]').getAttribute("aria-disabled")) === null, "cards enabled again");
    }],

    ["onboarding choosing a model already on disk makes it active", catalogue(), async (page) => {
      await modelStep(page);
      await page.locator('[data-model-id="ggml-base"] [data-model-choose]').focus();
      await page.keyboard.press("Enter");
      await waitForCalls(page, "set_active_model");
      expect((await calls(page, "set_active_model"))[0].modelId === "ggml-base", "selects the model on disk");
      await page.locator("nav button").first().waitFor();
      expect((await calls(page, "download_model")).length === 0, "nothing downloaded");
    }],

    ["onboarding a refused selection shows a notice and frees the cards", catalogue(), async (page) => {
      await modelStep(page);
      await page.evaluate(() => (window.__handlers.set_active_model = () => Promise.reject("Model file is corrupt")));
      await page.locator('[data-model-id="ggml-base"]').click();
      await page.waitForSelector("[data-sonner-toast]:has-text('Failed to select model')");
      await page.waitForSelector('[data-model-id="ggml-base"][data-status=available]');
      expect((await page.locator("[data-onboarding-step=model]").count()) === 1, "the step stays");
      expect((await calls(page, "set_active_model")).length === 1, "tried once");
    }],

    ["onboarding skip leads to the main layout", catalogue(CATALOGUE, { answers: { skip_onboarding: null } }), async (page) => {
      await modelStep(page);
      await page.getByRole("button", { name: "Skip for now" }).click();
      await waitForCalls(page, "skip_onboarding");
      await page.locator("nav button").first().waitFor();
    }],

    ["onboarding a failed skip keeps the step", catalogue(), async (page) => {
      await modelStep(page);
      await page.evaluate(() => (window.__handlers.skip_onboarding = () => Promise.reject("settings store is read-only")));
      await page.getByRole("button", { name: "Skip for now" }).click();
      await waitForCalls(page, "skip_onboarding");
      await page.waitForTimeout(200);
      expect((await page.locator("[data-onboarding-step=model]").count()) === 1, "the step stays");
    }],

    ["onboarding model preview from Debug calls nothing whatever is clicked",
      { settings: baseSettings({ debug_mode: true }), answers: { get_available_models: CATALOGUE } },
      async (page) => {
        await page.locator("nav button", { hasText: "Debug" }).click();
        await page.getByRole("button", { name: "Model Selection", exact: true }).click();
        await modelStep(page);
        const before = await page.evaluate(() => window.__calls.length);
        await page.locator('[data-model-id="turbo"]').click();
        await page.locator('[data-model-id="ggml-base"]').click();
        await page.getByRole("button", { name: "Skip for now" }).click();
        await page.getByRole("button", { name: "Show all 9 models" }).click();
        await page.waitForTimeout(200);
        const made = await page.evaluate((n) => window.__calls.slice(n).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:")), before);
        expect(made.length === 0, `called ${made}`);
        await page.getByRole("button", { name: "Exit Preview" }).click();
        await page.getByText("Live Logs").waitFor();
      }],

    ["onboarding a first start on Linux passes the permissions step at once", { settings: first() }, async (page) => {
      await page.waitForFunction(() => document.documentElement.hasAttribute("data-onboarding-active") || document.querySelector("nav"));
      expect((await page.getByText("Permissions Required").count()) === 0, "no permission cards on Linux");
      const asked = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => c.includes("permission")));
      expect(asked.length === 0, `asked ${asked}`);
    }],

    ...["light", "dark"].map((scheme) => [
      `onboarding permission cards screenshot ${scheme}`,
      {
        scheme,
        settings: first({ theme: scheme }),
        answers: mac({ "plugin:macos-permissions|check_accessibility_permission": false, "plugin:macos-permissions|check_microphone_permission": true }),
      },
      async (page, _, shot) => {
        await page.getByText("Permissions Required").waitFor();
        await page.getByText("Granted").waitFor();
        await shot(page, `onboarding-permissions-${scheme}`);
      },
    ]),

    ["onboarding macOS cards poll until both permissions are granted", {
      settings: first(),
      answers: mac({
        "plugin:macos-permissions|check_accessibility_permission": false, "plugin:macos-permissions|check_microphone_permission": false,
        "plugin:macos-permissions|request_microphone_permission": null, "plugin:macos-permissions|request_accessibility_permission": null,
      }),
    }, async (page) => {
      await page.getByText("Microphone Access").waitFor();
      await page.getByText("Accessibility Access").waitFor();
      const grants = page.getByRole("button", { name: "Grant Permission" });
      expect((await grants.count()) === 2, "two grant buttons");
      await grants.first().click();
      await page.getByText("Waiting...").waitFor();
      await page.evaluate(() => (window.__answers["plugin:macos-permissions|check_microphone_permission"] = true));
      await page.getByText("Granted").waitFor();
      await page.getByRole("button", { name: "Grant Permission" }).click();
      await page.evaluate(() => (window.__answers["plugin:macos-permissions|check_accessibility_permission"] = true));
      // "All set!" stands only until the step completes, so the completion is what is awaited:
      // a first start goes on to the model step.
      await page.locator("[data-onboarding-step=model]").waitFor({ timeout: 8000 });
      await waitForCalls(page, "initialize_shortcuts");
      await waitForCalls(page, "get_available_output_devices");
    }],

    ["onboarding three failed checks in a row stop polling with one toast", {
      settings: first(),
      answers: mac({
        "plugin:macos-permissions|check_accessibility_permission": false, "plugin:macos-permissions|check_microphone_permission": false,
        "plugin:macos-permissions|request_microphone_permission": null,
      }),
    }, async (page) => {
      await page.getByRole("button", { name: "Grant Permission" }).first().click();
      await page.evaluate(() => {
        window.__handlers["plugin:macos-permissions|check_accessibility_permission"] = () => Promise.reject("denied by test");
      });
      await page.waitForSelector("[data-sonner-toast]:has-text('Failed to check permissions. Please try again.')", { timeout: 8000 });
      const checks = (await calls(page, "plugin:macos-permissions|check_accessibility_permission")).length;
      await page.waitForTimeout(1500);
      expect((await calls(page, "plugin:macos-permissions|check_accessibility_permission")).length === checks, "polling stopped");
      expect((await page.locator("[data-sonner-toast]").count()) === 1, "one toast");
    }],

    ["onboarding a returning user who lost accessibility skips the model step", {
      settings: baseSettings({ onboarding_completed: true }),
      answers: mac({
        "plugin:macos-permissions|check_accessibility_permission": false, "plugin:macos-permissions|check_microphone_permission": true,
        "plugin:macos-permissions|request_accessibility_permission": null, show_main_window_command: null,
      }),
    }, async (page) => {
      await page.getByText("Accessibility Access").waitFor();
      await waitForCalls(page, "show_main_window_command");
      await page.getByRole("button", { name: "Grant Permission" }).click();
      await page.evaluate(() => (window.__answers["plugin:macos-permissions|check_accessibility_permission"] = true));
      await page.locator("nav button").first().waitFor({ timeout: 8000 });
    }],
  ];
}
