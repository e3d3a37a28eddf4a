// The Debug section: log level, previews, the update-check lock, tuning sliders, the keyboard
// diagnostic and the live log panel.
export function debugScenarios({ baseSettings, calls, expect, keyboardWalk, openSection, waitForCalls }) {
  const debug = (extra = {}) => baseSettings({ debug_mode: true, log_level: "info", ...extra });
  const open = (page) => openSection(page, "Debug");
  const emitLogs = (page, count, from = 0) =>
    page.evaluate(([n, start]) => {
      for (let i = 0; i < n; i++) window.__emit("log://log", { level: (i % 5) + 1, message: `record ${start + i}` });
    }, [count, from]);
  return [
    ...["light", "dark"].map((scheme) => [
      `debug screenshot ${scheme}`,
      { scheme, settings: debug({ theme: scheme }), viewport: { width: 900, height: 1400 } },
      async (page, _, shot) => {
        await open(page);
        await page.getByText("Waiting for logs").waitFor();
        await emitLogs(page, 6);
        await page.getByTestId("log-count").filter({ hasText: "6 lines" }).waitFor();
        await shot(page, `debug-${scheme}`);
      },
    ]),

    ["debug live logs show only the last 1000 of a burst, and keep records while paused", { settings: debug() }, async (page) => {
      await open(page);
      await page.getByText("Waiting for logs").waitFor();
      await emitLogs(page, 1500);
      await page.getByTestId("log-count").filter({ hasText: "1000 lines" }).waitFor();
      const first = await page.locator("[role=log] > div").first().textContent();
      expect(first.includes("record 500"), `first line ${first}`);
      await page.getByRole("button", { name: "Pause" }).click();
      await emitLogs(page, 3, 2000);
      await page.waitForTimeout(600);
      expect((await page.getByTestId("log-count").textContent()) === "1000 lines", "paused view does not grow");
      await page.getByRole("button", { name: "Resume" }).click();
      await page.locator("[role=log]").getByText("record 2002").waitFor();
      await page.getByRole("button", { name: "Clear" }).click();
      await page.getByText("Waiting for logs").waitFor();
    }],

    // What the native side sends is the log file's line, date, time and level in front.
    ["debug live logs show each record's time and level once", { settings: debug() }, async (page) => {
      await open(page);
      await page.getByText("Waiting for logs").waitFor();
      await page.evaluate(() =>
        window.__emit("log://log", { level: 3, message: "[2026-12-27][21:04:05][INFO][parlen_app_lib::tray] Tray menu rebuilt" }),
      );
      const line = page.locator("[role=log] > div").first();
      await line.getByText("Tray menu rebuilt").waitFor();
      const text = (await line.textContent()).replace(/\s+/g, " ");
      expect(/^\d{2}:\d{2}:\d{2} ?INFO ?\[parlen_app_lib::tray\] Tray menu rebuilt$/.test(text), `line reads ${text}`);
      expect(!text.includes("[INFO]") && !text.includes("2026-12-27"), `time and level twice: ${text}`);
    }],

    ["debug scrolling up stops following the log, scrolling down resumes", { settings: debug() }, async (page) => {
      await open(page);
      await emitLogs(page, 200);
      await page.getByTestId("log-count").filter({ hasText: "200 lines" }).waitFor();
      const log = page.locator("[role=log]");
      const atBottom = () => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 24);
      expect(await atBottom(), "follows the newest line");
      await log.evaluate((el) => el.scrollTo({ top: 0 }));
      await emitLogs(page, 10, 200);
      await page.getByTestId("log-count").filter({ hasText: "210 lines" }).waitFor();
      expect(!(await atBottom()), "stays where the user scrolled");
      await log.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await page.waitForTimeout(50);
      await emitLogs(page, 10, 300);
      await page.getByTestId("log-count").filter({ hasText: "220 lines" }).waitFor();
      expect(await atBottom(), "follows again at the bottom");
    }],

    ["debug update checks are off and disabled when locked by the environment", {
      settings: debug({ update_checks_enabled: true }),
      answers: { is_update_checks_locked: true },
    }, async (page) => {
      await open(page);
      const toggle = page.getByRole("switch", { name: "Check for Updates" });
      await toggle.waitFor({ state: "attached" });
      expect(await toggle.isDisabled(), "disabled");
      expect(!(await toggle.isChecked()), "shown off");
    }],

    ["debug log level is not rewritten when unchanged", { settings: debug() }, async (page) => {
      await open(page);
      await page.locator("button:has-text('Info')").click();
      await page.getByRole("option", { name: "Info" }).click();
      expect((await calls(page, "set_log_level")).length === 0, "same level writes nothing");
      await page.locator("button:has-text('Info')").click();
      await page.getByRole("option", { name: "Trace" }).click();
      const sent = await waitForCalls(page, "set_log_level");
      expect(sent[0].level === "trace", `sent ${sent[0].level}`);
    }],

    ["debug What's New preview opens the newest note without marking it seen", { settings: debug() }, async (page) => {
      await open(page);
      await page.getByRole("button", { name: "Preview", exact: true }).click();
      await page.getByRole("dialog").getByText("New in Parlen v0.3.1").waitFor();
      await page.getByRole("dialog").getByRole("heading", { name: "Streaming models" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      expect((await calls(page, "change_whats_new_last_seen_version_setting")).length === 0, "not marked seen");
    }],

    ["debug onboarding preview calls nothing and exits back to Debug", { settings: debug({ onboarding_completed: true }) }, async (page) => {
      await open(page);
      const before = await page.evaluate(() => window.__calls.length);
      await page.getByRole("button", { name: "Permissions" }).click();
      await page.getByText("All set!").waitFor();
      await page.getByRole("button", { name: "Exit Preview" }).click();
      await page.getByText("Live Logs").waitFor();
      const made = await page.evaluate((n) => window.__calls.slice(n).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:")), before);
      expect(!made.some((c) => /permission|skip_onboarding|set_active_model|download_model/.test(c)), `called ${made}`);
    }],

    ["debug keyboard diagnostic reports counts and a verdict on macOS", {
      settings: debug(),
      answers: {
        "plugin:os|platform": "macos", "plugin:macos-permissions|check_accessibility_permission": true,
        "plugin:macos-permissions|check_microphone_permission": true,
        run_keyboard_diagnostic: { secure_input_enabled: true, culprit_pid: 42, culprit_name: "loginwindow", key_down: 0, key_up: 0, flags_changed: 2, mouse: 5, duration_ms: 10000 },
      },
    }, async (page) => {
      await open(page);
      await page.getByRole("button", { name: "Run 10s diagnostic" }).click();
      await page.getByText("Secure Input: enabled — held by loginwindow (pid 42)").waitFor();
      await page.getByText("Key down: 0 · Key up: 0 · Modifiers: 2 · Mouse: 5").waitFor();
      await page.getByText("Secure Input is blocking key events").waitFor();
      const sent = await calls(page, "run_keyboard_diagnostic");
      expect(sent[0].durationSecs === 10, "ten seconds");
    }],

    ["debug keyboard walk", { settings: debug() }, async (page) => {
      await open(page);
      await emitLogs(page, 3);
      await page.getByTestId("log-count").filter({ hasText: "3 lines" }).waitFor();
      const walk = await keyboardWalk(page);
      expect(walk.missing.length === 0, `not reachable: ${walk.missing.join(", ")}`);
      expect(walk.ringless.length === 0, `no focus ring: ${walk.ringless.join(", ")}`);
      const slider = page.getByRole("slider").first();
      await slider.focus();
      await page.keyboard.press("ArrowRight");
      await waitForCalls(page, "change_word_correction_threshold_setting");
    }],
  ];
}
