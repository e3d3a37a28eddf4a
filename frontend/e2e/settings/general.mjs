// The General section: shortcut recorders of both back ends, the model's language, the Sound group.
const transcribeBox = "[data-shortcut-box=transcribe]";

const model = (extra) => ({
  id: "m1", name: "Model One", description: "d", filename: "m1.gguf", source: "Local", size_mb: 100,
  is_downloaded: true, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "SpeechLibrary",
  accuracy_score: 0.5, speed_score: 0.5, supports_translation: false, is_recommended: false, supported_languages: [],
  supports_language_selection: false, is_custom: false, supports_streaming: false, supports_language_detection: true, ...extra,
});

export function generalScenarios({ baseSettings, calls, expect, keyboardWalk, waitForCalls }) {
  const toast = (page, text) => page.waitForSelector(`[data-sonner-toast]:has-text(${JSON.stringify(text)})`, { timeout: 5000 });
  return [
    ...["light", "dark"].map((scheme) => [
      `general screenshot ${scheme}`,
      {
        scheme,
        settings: baseSettings({ theme: scheme, audio_feedback: true }),
        answers: {
          get_available_models: [model({ supported_languages: ["en", "de", "fr"], supports_language_selection: true, supports_translation: true })],
          get_current_model: "m1",
          get_microphone_channels: 2,
          get_available_microphones: [{ index: "1", name: "USB Microphone", is_default: false }],
        },
        viewport: { width: 900, height: 1100 },
      },
      async (page, _, shot) => {
        await page.waitForSelector("text=Model One Settings");
        await page.waitForSelector("text=Input Channel");
        await shot(page, `general-${scheme}`);
      },
    ]),

    ["general shell recorder commits the grown combination and suspends bindings", {}, async (page) => {
      await page.click(transcribeBox);
      await waitForCalls(page, "suspend_all_bindings");
      expect((await page.textContent(transcribeBox)) === "Press keys...", "recording box reads Press keys...");
      await page.keyboard.down("Control");
      await page.keyboard.down("KeyA");
      await page.keyboard.down("KeyA"); // auto-repeat adds nothing
      await page.keyboard.up("KeyA");
      expect((await calls(page, "change_binding")).length === 0, "releasing A while Control is held commits nothing");
      await page.keyboard.down("KeyB");
      await page.keyboard.up("KeyB");
      await page.keyboard.up("Control");
      const changes = await waitForCalls(page, "change_binding");
      expect(changes[0].binding === "ctrl+a+b", `committed ${changes[0].binding}`);
      await waitForCalls(page, "resume_all_bindings");
      await page.waitForSelector(`${transcribeBox}:has-text("Ctrl + A + B")`);
    }],

    ["general shell recorder leaves on Escape and Tab with the stored shortcut, and records Ctrl+Escape", {}, async (page) => {
      await page.click(transcribeBox);
      await page.keyboard.press("Escape");
      let changes = await waitForCalls(page, "change_binding");
      expect(changes[0].binding === "ctrl+space", `Escape kept the stored shortcut: committed ${changes[0].binding}`);
      await waitForCalls(page, "resume_all_bindings");
      await page.click(transcribeBox);
      await page.keyboard.press("Tab");
      changes = await waitForCalls(page, "change_binding", 2);
      expect(changes[1].binding === "ctrl+space", `Tab kept the stored shortcut: committed ${changes[1].binding}`);
      const focused = await page.evaluate((box) => document.activeElement !== document.querySelector(box), transcribeBox);
      expect(focused, "Tab moved the focus on from the box");
      await page.click(transcribeBox);
      await page.keyboard.down("Control");
      await page.keyboard.press("Escape");
      await page.keyboard.up("Control");
      changes = await waitForCalls(page, "change_binding", 3);
      expect(changes[2].binding === "ctrl+esc", `committed ${changes[2].binding}`);
    }],

    ["general shell recorder puts the previous shortcut back after a refusal", {}, async (page) => {
      await page.evaluate(() => {
        window.__handlers.change_binding = ({ binding }) =>
          binding === "ctrl+space" ? { success: true, binding: null, error: null } : { success: false, binding: null, error: "Shortcut 'shift' is already in use" };
      });
      await page.click(transcribeBox);
      await page.keyboard.press("Shift");
      await toast(page, "Failed to set shortcut: Error: Shortcut 'shift' is already in use");
      const changes = await waitForCalls(page, "change_binding", 2);
      expect(changes[1].binding === "ctrl+space", `restored ${changes[1].binding}`);
      await page.waitForSelector(`${transcribeBox}:has-text("Ctrl + Space")`);
    }],

    ["general shell recorder cancels on an outside click and ignores clicks inside", {}, async (page) => {
      await page.click(transcribeBox);
      await page.click(transcribeBox);
      expect((await calls(page, "change_binding")).length === 0, "a click inside neither commits nor cancels");
      await page.keyboard.down("Control");
      await page.mouse.click(5, 650);
      const changes = await waitForCalls(page, "change_binding");
      expect(changes[0].binding === "ctrl+space", `restored ${changes[0].binding}`);
      await waitForCalls(page, "resume_all_bindings");
      await page.keyboard.up("Control");
    }],

    ["general own-hook recorder commits the combination of the last key-down", { settings: baseSettings({ keyboard_implementation: "quiro_keys" }) }, async (page) => {
      await page.click(transcribeBox);
      const started = await waitForCalls(page, "start_quiro_keys_recording");
      expect(started[0].bindingId === "transcribe", "recording started for transcribe");
      const send = (hotkey_string, key, modifiers, is_key_down) =>
        page.evaluate((p) => window.__emit("quiro-keys-event", p), { hotkey_string, key, modifiers, is_key_down });
      await send("command_left", null, ["command"], true);
      await send("command_left+shift_left", null, ["command", "shift"], true);
      await send("command_left+shift_left+k", "k", ["command", "shift"], true);
      await page.waitForSelector(`${transcribeBox}:has-text("Left Super + Left Shift + K")`);
      await send("shift_left+k", null, ["shift"], false);
      await send("k", "k", [], false);
      const changes = await waitForCalls(page, "change_binding");
      expect(changes[0].binding === "command_left+shift_left+k", `committed ${changes[0].binding}`);
      await waitForCalls(page, "stop_quiro_keys_recording");
      expect((await calls(page, "suspend_all_bindings")).length === 0, "the hook recorder never suspends bindings");
    }],

    ["general own-hook recorder refuses to start under Secure Input", { settings: baseSettings({ keyboard_implementation: "quiro_keys" }) }, async (page) => {
      await page.evaluate(() => {
        window.__handlers.start_quiro_keys_recording = () => Promise.reject("secure-input-active: held by loginwindow");
      });
      await page.click(transcribeBox);
      await toast(page, "Can't record shortcuts right now");
      expect((await page.textContent(transcribeBox)) === "Ctrl + Space", "recording did not start");
    }],

    ["general Chinese-only model offers both written forms", {
      answers: { get_available_models: [model({ supported_languages: ["zh-Hans", "zh-Hant"], supports_language_detection: false })], get_current_model: "m1" },
      settings: baseSettings({ selected_language: "fr" }),
    }, async (page) => {
      await page.waitForSelector("text=Model One Settings");
      await page.click("button:has-text('Chinese (Simplified)')");
      const options = await page.locator("[role=option]").allTextContents();
      expect(JSON.stringify(options) === JSON.stringify(["Chinese (Simplified)", "Chinese (Traditional)"]), `options ${options}`);
      await page.keyboard.type("trad");
      await page.keyboard.press("Enter");
      const sent = await waitForCalls(page, "change_selected_language_setting");
      expect(sent[0].language === "zh-Hant", `sent ${sent[0].language}`);
    }],

    ["general channel row follows the microphone's channel count", {
      answers: { get_microphone_channels: 2 },
      settings: baseSettings({ selected_channel: 3 }),
    }, async (page) => {
      const row = page.locator("button:has-text('Average all channels')");
      await row.click();
      const options = await page.locator("[role=option]").allTextContents();
      expect(JSON.stringify(options) === JSON.stringify(["Average all channels", "Channel 1", "Channel 2"]), `options ${options}`);
      await page.click("[role=option]:has-text('Channel 2')");
      const sent = await waitForCalls(page, "set_selected_channel");
      expect(sent[0].channel === 1, `sent ${sent[0].channel}`);
    }],

    ["general output device and volume are dimmed while audio feedback is off", {}, async (page) => {
      await page.waitForSelector("text=Output Device");
      expect(await page.locator("input[type=range]").isDisabled(), "volume disabled");
      await page.getByRole("switch", { name: "Audio Feedback" }).focus();
      await page.keyboard.press("Space");
      await waitForCalls(page, "change_audio_feedback_setting");
      await page.waitForFunction(() => !document.querySelector("input[type=range]").disabled);
    }],

    // sway (and GNOME) start a dictation only through a shortcut of their own bound to the command
    // line: the help says how on that desktop, and the behaviour row has nothing to choose.
    ["general binding help on sway gives the configuration lines and offers no hold", {
      settings: baseSettings({ bindings: { ...baseSettings().bindings, transcribe: { ...baseSettings().bindings.transcribe, current_binding: "ctrl+option+space" } } }),
      answers: {
        get_shortcut_service_status: {
          provider: "none", own_hook_available: false, triggers: {}, desktop: "sway",
          commands: [{ id: "transcribe", command: "parlen --toggle-transcription" }, { id: "cancel", command: "parlen --cancel" }],
        },
      },
    }, async (page) => {
      const line = page.locator('[data-binding-line="transcribe"]');
      await line.waitFor();
      expect((await line.textContent()) === "bindsym Ctrl+Alt+space exec parlen --toggle-transcription", `line: ${await line.textContent()}`);
      expect((await page.locator('[data-binding-line="cancel"]').textContent()) === "bindsym Ctrl+Alt+Escape exec parlen --cancel", "cancel line");
      await page.getByText("Add these lines to your sway configuration").waitFor();
      expect((await page.getByText("Shortcut Behavior").count()) === 0, "no behaviour to choose");
    }],

    ["general keyboard walk", {
      answers: { get_available_models: [model({ supported_languages: ["en", "de"], supports_language_selection: true, supports_translation: true })], get_current_model: "m1", get_microphone_channels: 2 },
      settings: baseSettings({ audio_feedback: true }),
    }, async (page) => {
      await page.waitForSelector("text=Model One Settings");
      const walk = await keyboardWalk(page);
      expect(walk.missing.length === 0, `not reachable: ${walk.missing.join(", ")}`);
      expect(walk.ringless.length === 0, `no focus ring: ${walk.ringless.join(", ")}`);
      // Operate the behaviour drop-down and a switch from the keyboard alone.
      await page.focus("button:has-text('Auto')");
      // Enter opens the list on the chosen option; Down moves to the next.
      await page.keyboard.press("Enter");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      const sent = await waitForCalls(page, "change_shortcut_activation_setting");
      expect(sent[0].activation === "push_to_talk", `sent ${sent[0].activation}`);
      await page.focus("input[role=switch]");
      await page.keyboard.press("Space");
      await waitForCalls(page, "change_translate_to_english_setting");
    }],
  ];
}
