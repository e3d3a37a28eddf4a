// Onboarding: the permissions step per platform class, polling, and the returning user.
const mac = (answers) => ({ "plugin:os|platform": "macos", ...answers });

export function onboardingScenarios({ baseSettings, calls, expect, waitForCalls }) {
  const first = (extra = {}) => baseSettings({ onboarding_completed: false, ...extra });
  return [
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
      // "All set!" stands only until the step completes, so the completion is what is awaited.
      await page.locator("nav button").first().waitFor({ timeout: 8000 });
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
