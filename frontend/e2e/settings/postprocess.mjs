// The Post Process section: providers, key and address fields, the model combobox and prompts.
const providers = [
  { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false, models_endpoint: "/models", supports_structured_output: true },
  { id: "apple_intelligence", label: "Apple Intelligence", base_url: "", allow_base_url_edit: false, models_endpoint: null, supports_structured_output: true },
  { id: "custom", label: "Custom", base_url: "", allow_base_url_edit: true, models_endpoint: "/models", supports_structured_output: false },
];

const ppSettings = (baseSettings, extra = {}) =>
  baseSettings({
    post_process_enabled: true, post_process_providers: structuredClone(providers), post_process_provider_id: "openai",
    post_process_api_keys: { openai: "sk-old" }, post_process_models: { openai: "gpt-4o" },
    post_process_prompts: [{ id: "p1", name: "Improve Transcriptions", prompt: "Clean this up: ${output}" }],
    post_process_selected_prompt_id: "p1", ...extra,
  });

// Stores what the provider, prompt and field commands write, as the native side does.
function installPromptStore() {
  const s = () => window.__settings;
  Object.assign(window.__handlers, {
    set_post_process_provider: ({ providerId }) => void (s().post_process_provider_id = providerId),
    change_post_process_api_key_setting: ({ providerId, apiKey }) => void (s().post_process_api_keys[providerId] = apiKey),
    change_post_process_model_setting: ({ providerId, model }) => void (s().post_process_models[providerId] = model),
    change_post_process_base_url_setting: ({ providerId, baseUrl }) => void (s().post_process_providers.find((p) => p.id === providerId).base_url = baseUrl),
    add_post_process_prompt: ({ name, prompt }) => {
      const entry = { id: `p${s().post_process_prompts.length + 1}`, name, prompt };
      s().post_process_prompts.push(entry);
      return entry;
    },
    update_post_process_prompt: ({ id, name, prompt }) => Object.assign(s().post_process_prompts.find((p) => p.id === id), { name, prompt }) && null,
    delete_post_process_prompt: ({ id }) => void (s().post_process_prompts = s().post_process_prompts.filter((p) => p.id !== id)),
    fetch_post_process_models: () => ["gpt-4o", " gpt-4.1 ", "o3"],
    check_apple_intelligence_available: () => false,
  });
}

export function postProcessScenarios({ baseSettings, calls, expect, keyboardWalk, openSection, waitForCalls }) {
  const open = async (page) => {
    await openSection(page, "Post Process");
    await page.evaluate(installPromptStore);
  };
  const providerButton = (page) => page.locator("div.min-h-12", { has: page.locator("h3:text-is('Provider')") }).locator("button").first();
  return [
    ...["light", "dark"].map((scheme) => [
      `postprocess screenshot ${scheme}`,
      { scheme, settings: ppSettings(baseSettings, { theme: scheme }), viewport: { width: 900, height: 1000 } },
      async (page, _, shot) => {
        await open(page);
        await page.getByRole("button", { name: "Update Prompt" }).waitFor();
        await shot(page, `postprocess-${scheme}`);
      },
    ]),

    ["postprocess prompt editing, creating and deleting", { settings: ppSettings(baseSettings) }, async (page) => {
      await open(page);
      const update = page.getByRole("button", { name: "Update Prompt" });
      expect(await update.isDisabled(), "unchanged prompt cannot be updated");
      expect(await page.getByRole("button", { name: "Delete Prompt" }).isDisabled(), "the only prompt cannot be deleted");
      await page.getByPlaceholder("Enter prompt name").fill("  Tidy  ");
      await update.click();
      const updated = await waitForCalls(page, "update_post_process_prompt");
      expect(updated[0].name === "Tidy" && updated[0].prompt === "Clean this up: ${output}", `sent ${JSON.stringify(updated[0])}`);
      await page.getByRole("button", { name: "Create New Prompt" }).click();
      const create = page.getByRole("button", { name: "Create Prompt" });
      expect((await page.getByPlaceholder("Enter prompt name").inputValue()) === "", "creating starts empty");
      await page.getByPlaceholder("Enter prompt name").fill("Formal");
      expect(await create.isDisabled(), "create needs instructions");
      await page.getByPlaceholder(/Write the instructions/).fill("Make it formal: ${output}");
      await create.click();
      const added = await waitForCalls(page, "add_post_process_prompt");
      expect(added[0].name === "Formal", "prompt added");
      const selected = await waitForCalls(page, "set_post_process_selected_prompt");
      expect(selected[0].id === "p2", `selected ${selected[0].id}`);
      await page.getByRole("button", { name: "Delete Prompt" }).click();
      const deleted = await waitForCalls(page, "delete_post_process_prompt");
      expect(deleted[0].id === "p2", "deleted the new prompt");
    }],

    ["postprocess an edit is discarded by choosing another prompt", {
      settings: ppSettings(baseSettings, {
        post_process_prompts: [{ id: "p1", name: "One", prompt: "1 ${output}" }, { id: "p2", name: "Two", prompt: "2 ${output}" }],
      }),
    }, async (page) => {
      await open(page);
      await page.getByPlaceholder("Enter prompt name").fill("Changed");
      await page.locator("button:has-text('One')").first().click();
      await page.getByRole("option", { name: "Two" }).click();
      await waitForCalls(page, "set_post_process_selected_prompt");
      await page.waitForFunction(() => document.querySelector("input[placeholder='Enter prompt name']").value === "Two");
    }],

    ["postprocess key field writes only a change, on leaving it", { settings: ppSettings(baseSettings) }, async (page) => {
      await open(page);
      const key = page.getByLabel("API Key");
      await key.focus();
      await key.blur();
      expect((await calls(page, "change_post_process_api_key_setting")).length === 0, "unchanged key writes nothing");
      await key.fill("");
      await key.blur();
      const sent = await waitForCalls(page, "change_post_process_api_key_setting");
      expect(sent[0].apiKey === "" && sent[0].providerId === "openai", "emptied key written");
    }],

    // Where the keyring did not take a key, the section says so and why; saving the same key
    // again asks the keyring once more, and the notice goes when the native side says it took it.
    ["postprocess a key the keyring did not take is named, and saving it again retries", {
      settings: ppSettings(baseSettings),
      answers: { get_api_key_storage_notices: { openai: "there is no default keyring, and making one needs your password" } },
    }, async (page) => {
      await open(page);
      const notice = page.getByRole("alert").filter({ hasText: "could not be saved to the keyring" });
      await notice.waitFor();
      const text = await notice.innerText();
      expect(text.includes("The API key could not be saved to the keyring: there is no default keyring, and making one needs your password."), `notice: ${text}`);
      expect(!text.includes("sk-old"), "the notice never shows the key");
      const key = page.getByLabel("API Key");
      await key.focus();
      await key.blur();
      const sent = await waitForCalls(page, "change_post_process_api_key_setting");
      expect(sent.length === 1 && sent[0].apiKey === "sk-old" && sent[0].providerId === "openai", `saved again: ${JSON.stringify(sent)}`);
      await page.evaluate(() => {
        window.__answers.get_api_key_storage_notices = {};
        window.__emit("api-key-storage-changed", null);
      });
      await notice.waitFor({ state: "detached" });
    }],

    ["postprocess custom provider without address fetches nothing; an address resets the model", { settings: ppSettings(baseSettings) }, async (page) => {
      await open(page);
      await providerButton(page).click();
      await page.getByRole("option", { name: "Custom" }).click();
      await waitForCalls(page, "set_post_process_provider");
      await page.getByLabel("Base URL").waitFor();
      expect((await calls(page, "fetch_post_process_models")).length === 0, "no fetch without an address");
      await page.getByLabel("Base URL").fill("http://127.0.0.1:8080/v1");
      await page.getByLabel("Base URL").blur();
      await waitForCalls(page, "change_post_process_base_url_setting");
      const models = await waitForCalls(page, "change_post_process_model_setting");
      expect(models[0].model === "" && models[0].providerId === "custom", "model reset");
    }],

    ["postprocess model combobox filters, takes free text and offers it afterwards", { settings: ppSettings(baseSettings) }, async (page) => {
      await open(page);
      await page.getByRole("button", { name: "Refresh models" }).click();
      await waitForCalls(page, "fetch_post_process_models");
      const box = page.getByRole("combobox");
      await box.click();
      let options = await page.getByRole("option").allTextContents();
      expect(JSON.stringify(options) === JSON.stringify(["gpt-4o", "gpt-4.1", "o3"]), `options ${options}`);
      await box.fill("my-local-model");
      await page.getByRole("option", { name: 'Use "my-local-model"' }).click();
      const sent = await waitForCalls(page, "change_post_process_model_setting");
      expect(sent[0].model === "my-local-model", `sent ${sent[0].model}`);
      await page.waitForFunction(() => document.querySelector("[role=combobox]").value === "my-local-model");
      await box.click();
      options = await page.getByRole("option").allTextContents();
      expect(options.at(-1) === "my-local-model", `typed model last: ${options}`);
    }],

    // Off macOS the on-device model reports itself unavailable: it is not offered, though the
    // stored list keeps it and a stored choice of it still shows.
    ["postprocess lists the on-device model only where it is available", { settings: ppSettings(baseSettings) }, async (page) => {
      await open(page);
      await waitForCalls(page, "check_apple_intelligence_available");
      await providerButton(page).click();
      await page.getByRole("option", { name: "Custom" }).waitFor();
      const offered = await page.getByRole("option").allTextContents();
      expect(!offered.some((o) => o.includes("Apple Intelligence")), `offered: ${offered}`);
      expect(offered.some((o) => o.includes("OpenAI")), `offered: ${offered}`);
    }],

    ["postprocess keeps a stored choice of the unavailable on-device model shown", {
      settings: ppSettings(baseSettings, { post_process_provider_id: "apple_intelligence" }),
    }, async (page) => {
      await open(page);
      await waitForCalls(page, "check_apple_intelligence_available");
      await providerButton(page).filter({ hasText: "Apple Intelligence" }).waitFor();
    }],

    ["postprocess unavailable on-device model shows the alert until chosen again", {
      settings: ppSettings(baseSettings),
      answers: { check_apple_intelligence_available: true },
    }, async (page) => {
      await openSection(page, "Post Process");
      await waitForCalls(page, "check_apple_intelligence_available");
      // Offered while it said it was there; gone by the time it is chosen.
      await page.evaluate(installPromptStore);
      await providerButton(page).click();
      await page.getByRole("option", { name: "Apple Intelligence" }).click();
      await page.getByRole("alert").waitFor();
      expect((await page.getByLabel("API Key").count()) === 0, "no key row for the on-device model");
      await providerButton(page).click();
      await page.getByRole("option", { name: "Apple Intelligence" }).click();
      await page.getByRole("alert").waitFor({ state: "detached" });
    }],

    ["postprocess keyboard walk", { settings: ppSettings(baseSettings) }, async (page) => {
      await open(page);
      await page.getByRole("button", { name: "Update Prompt" }).waitFor();
      const walk = await keyboardWalk(page);
      expect(walk.missing.length === 0, `not reachable: ${walk.missing.join(", ")}`);
      expect(walk.ringless.length === 0, `no focus ring: ${walk.ringless.join(", ")}`);
    }],
  ];
}
