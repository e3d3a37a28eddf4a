// The Advanced section: multi-write choices, custom words, accelerators and back-end switches.
const accelerators = (ort) => ({
  transcribe: ["auto", "cpu", "gpu"], ort,
  gpu_devices: [{ id: '["Vulkan","id","0"]', name: "Radeon RX", total_vram_mb: 8192 }],
});

export function advancedScenarios({ baseSettings, calls, expect, keyboardWalk, openSection, waitForCalls }) {
  const toast = (page, text) => page.waitForSelector(`[data-sonner-toast]:has-text(${JSON.stringify(text)})`);
  const row = (page, title) => page.locator("div.min-h-12", { has: page.locator(`h3:text-is(${JSON.stringify(title)})`) });
  const open = async (page) => openSection(page, "Advanced");
  return [
    ...["light", "dark"].map((scheme) => [
      `advanced screenshot ${scheme}`,
      {
        scheme,
        settings: baseSettings({ theme: scheme, experimental_enabled: true, custom_words: ["Parlen", "New York"] }),
        answers: { get_available_accelerators: accelerators(["cpu", "cuda"]) },
        viewport: { width: 900, height: 1800 },
      },
      async (page, _, shot) => {
        await open(page);
        await page.waitForSelector("text=ONNX Acceleration");
        await shot(page, `advanced-${scheme}`);
      },
    ]),

    ["advanced custom words are cleaned, bounded and kept unique", { settings: baseSettings({ custom_words: ["Parlen"] }) }, async (page) => {
      await open(page);
      const field = page.getByPlaceholder("Add a word");
      await field.fill('  "New   <York>"  ');
      await field.press("Enter");
      const first = await waitForCalls(page, "update_custom_words");
      expect(JSON.stringify(first[0].words) === JSON.stringify(["Parlen", "New York"]), `stored ${JSON.stringify(first[0].words)}`);
      expect((await field.inputValue()) === "", "the field is emptied");
      await field.fill("x".repeat(51));
      expect(await page.getByRole("button", { name: "Add", exact: true }).isDisabled(), "51 characters cannot be added");
      await field.fill("Parlen");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await toast(page, '"Parlen" already exists');
      await page.getByRole("button", { name: "Remove Parlen" }).click();
      const second = await waitForCalls(page, "update_custom_words", 2);
      expect(JSON.stringify(second[1].words) === JSON.stringify(["New York"]), `removed ${JSON.stringify(second[1].words)}`);
    }],

    ["advanced auto submit writes the key, then switches it on", { settings: baseSettings({ auto_submit: false }) }, async (page) => {
      await open(page);
      await row(page, "Auto Submit").locator("button").first().click();
      await page.getByRole("option", { name: "Enter", exact: true }).click();
      await waitForCalls(page, "change_auto_submit_setting");
      const keys = await calls(page, "change_auto_submit_key_setting");
      expect(keys.length === 1 && keys[0].key === "enter", "key written first");
      const order = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => c.startsWith("change_auto_submit")));
      expect(order.join() === "change_auto_submit_key_setting,change_auto_submit_setting", `order ${order}`);
      await row(page, "Auto Submit").locator("button").first().click();
      await page.getByRole("option", { name: "Ctrl+Enter" }).click();
      await waitForCalls(page, "change_auto_submit_key_setting", 2);
      expect((await calls(page, "change_auto_submit_setting")).length === 1, "auto submit already on: only the key");
    }],

    ["advanced paste method offers every method of Linux, Direct selectable, and the typing tools found", { settings: baseSettings({ paste_method: "direct" }) }, async (page) => {
      await open(page);
      await row(page, "Paste Method").locator("button").first().click();
      for (const name of ["Clipboard (Ctrl+V)", "Clipboard (Ctrl+Shift+V)", "Clipboard (Shift+Insert)", "Direct", "External Script", "None"])
        expect(!(await page.getByRole("option", { name, exact: true }).isDisabled()), `${name} selectable`);
      await page.getByRole("option", { name: "Clipboard (Ctrl+Shift+V)" }).click();
      const sent = await waitForCalls(page, "change_paste_method_setting");
      expect(sent.at(-1).method === "ctrl_shift_v", "the terminal chord is stored");
      await row(page, "Typing Tool").locator("button").first().click();
      await page.getByRole("option", { name: "xdotool" }).click();
      const tool = await waitForCalls(page, "change_typing_tool_setting");
      expect(tool.at(-1).tool === "xdotool", "the tool is stored");
    }],

    // The stored tool is kept in the list, marked, when it cannot run in this session.
    ["advanced typing tool marks a stored tool this session cannot run", {
      settings: baseSettings({ paste_method: "direct", typing_tool: "wtype" }),
      answers: { get_available_typing_tools: ["auto", "xdotool"] },
    }, async (page) => {
      await open(page);
      await row(page, "Typing Tool").getByText("wtype (not found)").waitFor();
      await row(page, "Typing Tool").locator("button").first().click();
      const offered = await page.getByRole("option").allTextContents();
      expect(offered.join("|") === "Auto|xdotool|wtype (not found)", `offered: ${offered.join("|")}`);
    }],

    ["advanced external script method shows its name and the path field", { settings: baseSettings({ paste_method: "external_script", external_script_path: "" }) }, async (page) => {
      await open(page);
      await row(page, "Paste Method").getByText("External Script").waitFor();
      await page.getByPlaceholder("/path/to/your/script.sh").fill("/x.sh");
      const sent = await waitForCalls(page, "change_external_script_path_setting");
      expect(sent.at(-1).path === "/x.sh", "every edit is written");
    }],

    // Every write of the limit trims the history at once: typing "10" over "50" must not pass
    // through a limit of 1. The limit is written on Enter or when the field is left, once.
    ["advanced history limit is written when committed, not while typing", { settings: baseSettings({ history_limit: 50, recording_retention_period: "preserve_limit" }) }, async (page) => {
      await open(page);
      await page.getByText("Keep latest 50").waitFor();
      const field = page.getByLabel("History Limit");
      await field.selectText();
      // Each key's events are handled before the next is sent, so a write per keystroke would
      // already be among the calls here.
      await page.keyboard.type("10");
      expect((await calls(page, "update_history_limit")).length === 0, "nothing written while typing");
      await field.press("Enter");
      const sent = await waitForCalls(page, "update_history_limit");
      expect(sent.length === 1 && sent[0].limit === 10, `written once with 10: ${JSON.stringify(sent)}`);
      await page.getByText("Keep latest 10").waitFor();
      await page.getByRole("switch", { name: "Start Hidden" }).focus();
      expect((await calls(page, "update_history_limit")).length === 1, "leaving the field after Enter writes nothing more");

      // Leaving the field commits too; a limit of 0 is a limit like any other.
      await field.selectText();
      await page.keyboard.type("0");
      expect((await calls(page, "update_history_limit")).length === 1, "nothing written while typing");
      await page.getByRole("switch", { name: "Start Hidden" }).focus();
      const left = await waitForCalls(page, "update_history_limit", 2);
      expect(left[1].limit === 0, `written with 0: ${JSON.stringify(left[1])}`);
      await page.getByText("Keep latest 0").waitFor();

      // What is not a whole number of 0 or more writes nothing and shows the stored limit again.
      await field.selectText();
      await page.keyboard.type("-3");
      await field.press("Enter");
      expect((await calls(page, "update_history_limit")).length === 2, "a negative limit is not written");
      expect((await field.inputValue()) === "0", `the stored limit shown again: ${await field.inputValue()}`);
    }],

    ["advanced keyboard back end switch warns of reset shortcuts", {
      settings: baseSettings({ experimental_enabled: true }),
      answers: { get_available_accelerators: accelerators(["cpu"]), change_keyboard_implementation_setting: { success: true, reset_bindings: ["transcribe"] } },
    }, async (page) => {
      await open(page);
      await page.evaluate(() => {
        window.__handlers.change_keyboard_implementation_setting = ({ implementation }) => {
          window.__settings.keyboard_implementation = implementation;
          window.__settings.bindings.transcribe.current_binding = "option+space";
          return { success: true, reset_bindings: ["transcribe"] };
        };
      });
      await row(page, "Keyboard Implementation").locator("button").first().click();
      await page.getByRole("option", { name: "Parlen Keys" }).click();
      await toast(page, "Keyboard shortcuts were incompatible and reset to defaults");
      expect((await page.locator("text=ONNX Acceleration").count()) === 0, "ONNX row hidden with auto and cpu only");
      await openSection(page, "General");
      await page.waitForSelector("[data-shortcut-box=transcribe]:has-text('Alt + Space')");
    }],

    ["advanced voice activity back-end refusal is shown and reverted", {
      settings: baseSettings({ experimental_enabled: true, vad_backend: "silero" }),
      answers: { get_available_accelerators: accelerators(["cpu", "cuda"]) },
    }, async (page) => {
      await open(page);
      await page.evaluate(() => {
        window.__handlers.change_vad_backend_setting = () => Promise.reject("Cannot change the VAD backend while recording");
      });
      await row(page, "Voice Activity Backend").locator("button").first().click();
      await page.getByRole("option", { name: "Energy Detector" }).click();
      await toast(page, "Cannot change the VAD backend while recording");
      await row(page, "Voice Activity Backend").getByText("Silero").waitFor();
      await row(page, "Whisper Acceleration").locator("button").first().click();
      await page.getByRole("option", { name: "Radeon RX (8.0 GB)" }).click();
      await waitForCalls(page, "change_transcribe_accelerator_setting");
      const order = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => c.startsWith("change_transcribe")));
      expect(order.join() === "change_transcribe_gpu_device,change_transcribe_accelerator_setting", `order ${order}`);
    }],

    ["advanced keyboard walk", {
      settings: baseSettings({ experimental_enabled: true, custom_words: ["Parlen"] }),
      answers: { get_available_accelerators: accelerators(["cpu", "cuda"]) },
      viewport: { width: 900, height: 900 },
    }, async (page) => {
      await open(page);
      await page.waitForSelector("text=ONNX Acceleration");
      const walk = await keyboardWalk(page);
      expect(walk.missing.length === 0, `not reachable: ${walk.missing.join(", ")}`);
      expect(walk.ringless.length === 0, `no focus ring: ${walk.ringless.join(", ")}`);
      await page.getByRole("switch", { name: "Start Hidden" }).focus();
      await page.keyboard.press("Space");
      await waitForCalls(page, "change_start_hidden_setting");
    }],
  ];
}
